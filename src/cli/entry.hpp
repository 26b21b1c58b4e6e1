// The program's entry: parses the command line, applies the global options, finds the helper
// home, moves an older layout into the current one and dispatches the command.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "platform/environment.hpp"
#include "platform/known_folders.hpp"
#include "src/cli/dispatch.hpp"

namespace veltrane::helper {

// Runs the whole program and returns its exit status.
int run_main(int argc, char** argv);

// The program over the given arguments (the first the program's path), environment, known
// folders, streams and handlers; returns the exit status (the handler's code clamped to 0..255).
// Sets the process-wide managed flag when --managed is given.
int run_entry(const std::vector<std::string>& args, platform::Environment& environment,
              const platform::KnownFolders& folders, std::ostream& out, std::ostream& err,
              const CommandHandlers& handlers);

// A handler's code as a process exit status: below 0 gives 0, above 255 gives 255.
int clamp_exit_code(int code);

}  // namespace veltrane::helper
