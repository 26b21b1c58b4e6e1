/*
 * Returns the compiled-in minisign release public key as its two-line text form.
 */
#include "src/update/release_key.hpp"

namespace veltrane::helper {

std::string_view release_public_key() {
  return "untrusted comment: minisign public key 9652E49D375BD1DD\n"
         "RWTd0Vs3neRSlnEf6XKlzj/0xaIlSy1gWU51u/xcENNU3prPHU/ontdA\n";
}

}  // namespace veltrane::helper
