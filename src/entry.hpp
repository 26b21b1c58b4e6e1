// The program's entry: parses the command line and dispatches the command.
#pragma once

namespace veltrane::helper {

// Runs the whole program and returns its exit code.
int run_main(int argc, char** argv);

}  // namespace veltrane::helper
