/*
 * Makes signed builds for update tests by running the minisign program through base::run_process,
 * and serves a build with its signature from an HttpServer. Signing writes the bytes to a scratch
 * file and reads back the signature minisign writes beside it.
 */
#include "tests/support/signed_builds.hpp"

#include <gtest/gtest.h>

#include "base/process.hpp"
#include "src/home/secret.hpp"
#include "tests/support/temp_folder.hpp"

namespace veltrane::test {

namespace fs = std::filesystem;

namespace {

// The ASSERTs return only from this function on failure; the caller goes on and the test stays
// failed. Standard input is null so minisign cannot block reading it.
void run_minisign(std::vector<std::string> args) {
  base::SpawnOptions options;
  options.program = "minisign";
  options.args = std::move(args);
  options.stdin_mode = base::StdioMode::null;
  auto result = base::run_process(options);
  ASSERT_TRUE(result) << "minisign: " << result.error().text();
  ASSERT_TRUE(result->status.success()) << result->out << result->err;
}

}  // namespace

fs::path test_release_secret_key() { return fs::path(VELTRANE_SOURCE_DIR) / "tests/support/keys/test.key"; }

fs::path make_minisign_key(const fs::path& folder) {
  fs::create_directories(folder);
  // -f lets it overwrite a key pair already in the folder.
  run_minisign({"-G", "-W", "-f", "-p", (folder / "key.pub").string(), "-s", (folder / "key.key").string()});
  return folder / "key.key";
}

std::string minisign_signature(const std::string& bytes, const std::string& trusted_comment, const fs::path& secret_key,
                               bool legacy) {
  TempFolder scratch;
  const fs::path file = scratch / "build";
  write_text(file, bytes);
  std::vector<std::string> args{"-S", "-s", secret_key.string(), "-m", file.string(), "-t", trusted_comment};
  if (legacy) args.push_back("-l");
  run_minisign(std::move(args));
  // minisign writes the signature next to the signed file, under its name plus ".minisig".
  return read_text(scratch / "build.minisig");
}

helper::ChosenUpdate serve_build(HttpServer& server, const std::string& name, const std::string& bytes,
                                 const std::string& version, const std::string& signature) {
  server.on("GET", "/builds/" + name, Reply::text(200, bytes, "application/octet-stream"));
  server.on("GET", "/builds/" + name + ".minisig", Reply::text(200, signature));
  // The digest is taken over the same bytes the server answers with, so a download of this URL
  // matches it.
  return helper::ChosenUpdate{version, "binary", server.base_url() + "/builds/" + name, sha256_of(bytes)};
}

std::string sha256_of(const std::string& bytes) { return helper::hash_secret(bytes); }

}  // namespace veltrane::test
