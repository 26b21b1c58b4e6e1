// The embedded Python package `veltrane`: its module texts, carried inside the helper byte for
// byte (generated at build time from python/veltrane/ by cmake/embed.cmake).
#pragma once

#include <span>

#include "base/embedded_file.hpp"

namespace veltrane::helper {

using base::EmbeddedFile;

// The package's files in the order they are installed: __init__.py, __main__.py, actions.py,
// client.py. The storage lives for the whole program.
std::span<const EmbeddedFile> embedded_python_package();

}  // namespace veltrane::helper
