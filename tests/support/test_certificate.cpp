/*
 * Builds the shared test certificate on the first call by running openssl into a folder kept for
 * the rest of the program, and returns the same paths on every later call. If openssl fails, the
 * exception leaves the static unset, so the next call runs openssl again in the same folder.
 */
#include "tests/support/test_certificate.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "base/process.hpp"
#include "tests/support/temp_folder.hpp"

namespace veltrane::test {

const TlsFiles& test_certificate() {
  // Destroyed at program exit, which removes cert.pem and key.pem with the folder.
  static const TempFolder folder;
  static const TlsFiles files = [] {
    TlsFiles made{folder / "cert.pem", folder / "key.pem"};
    base::SpawnOptions options;
    // Tests may narrow PATH to a folder of their own: the system's folders are looked at too.
    const char* path = std::getenv("PATH");
    // When openssl is not on that search path, the bare name is run as is.
    options.program = base::locate_program("openssl", std::string(path ? path : "") + ":/usr/local/bin:/usr/bin:/bin")
                          .value_or("openssl");
    options.args = {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", made.key.string(), "-out", made.certificate.string(), "-days", "2",
                    "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"};
    options.stdin_mode = base::StdioMode::null;
    options.stdout_mode = base::StdioMode::pipe;
    options.stderr_mode = base::StdioMode::pipe;
    auto result = base::run_process(options, {});
    // A run that could not start, ended without exiting, or exited nonzero is a failure; openssl's
    // standard error goes into the message.
    if (!result || !result->status.exited() || result->status.code != 0) {
      throw std::runtime_error("openssl could not make the test certificate: " +
                               (result ? result->err : result.error().text()));
    }
    return made;
  }();
  return files;
}

}  // namespace veltrane::test
