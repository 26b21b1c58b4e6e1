// The test programs' release key: tests/support/keys/test.key signs the builds they install.
#include "src/update/release_key.hpp"

namespace veltrane::helper {

std::string_view release_public_key() {
  return "untrusted comment: minisign public key 8C4F61237C3DB7EF\n"
         "RWTvtz18I2FPjBIwXLlBdqSoe7RYDwayVWYOWpCdygH6d+0zdBY3ZLSF\n";
}

}  // namespace veltrane::helper
