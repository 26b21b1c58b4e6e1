// One file carried inside the program byte for byte (generated at build time by
// cmake/embed.cmake).
#pragma once

#include <string_view>

namespace veltrane::base {

struct EmbeddedFile {
  std::string_view name;     // file name, e.g. "__init__.py"
  std::string_view content;  // the file's exact bytes; the storage lives for the whole program
};

}  // namespace veltrane::base
