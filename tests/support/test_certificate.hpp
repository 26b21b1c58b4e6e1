// A certificate for loopback https servers in tests, made when the test program first asks.
#pragma once

#include "tests/support/http_server.hpp"

namespace veltrane::test {

// A self-signed certificate for 127.0.0.1 and localhost with its key, made with openssl once per
// test program in a temporary folder (removed at exit); clients trust it by taking `certificate`
// as their CA file. Throws when openssl cannot make it.
const TlsFiles& test_certificate();

}  // namespace veltrane::test
