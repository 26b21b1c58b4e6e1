// veltrane-helper: the entry point only; everything else lives in the libraries.
#include "platform/tree_keeper.hpp"
#include "src/cli/entry.hpp"

int main(int argc, char** argv) {
  // First of all: a copy of this program started to keep an agent adapter's process tree does
  // only that.
  veltrane::platform::enter_tree_keeper_or_offer_it(argc, argv);
  return veltrane::helper::run_main(argc, argv);
}
