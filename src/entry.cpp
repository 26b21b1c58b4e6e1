/*
 * Writes one version line to standard output and returns exit status 0.
 */
#include "src/entry.hpp"

#include <cstdio>

namespace veltrane::helper {

int run_main(int argc, char** argv) {
  std::fputs("veltrane-helper 0.2.27 (d169d76)\n", stdout);
  return 0;
}

}  // namespace veltrane::helper
