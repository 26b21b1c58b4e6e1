// veltrane-helper: the entry point only; everything else lives in the libraries.
#include "src/cli/entry.hpp"

int main(int argc, char** argv) { return veltrane::helper::run_main(argc, argv); }
