// Builds signed the way releases are: the real `minisign` over a file, with the test key whose
// public half the test programs link as their release key, or with a key made for the test.
#pragma once

#include <filesystem>
#include <string>

#include "src/update/self_update.hpp"
#include "tests/support/http_server.hpp"

namespace veltrane::test {

// The secret key behind the test programs' release key (no password).
std::filesystem::path test_release_secret_key();

// A fresh key pair in `folder` (no password); answers the secret key's path.
std::filesystem::path make_minisign_key(const std::filesystem::path& folder);

// `minisign -S` over `bytes` with the trusted comment; `legacy` makes the refused legacy kind.
// Answers the signature file's text.
std::string minisign_signature(const std::string& bytes, const std::string& trusted_comment,
                               const std::filesystem::path& secret_key = test_release_secret_key(),
                               bool legacy = false);

// A build served at `/builds/{name}` with its signature at `/builds/{name}.minisig`; answers the
// chosen update that points at it.
helper::ChosenUpdate serve_build(HttpServer& server, const std::string& name, const std::string& bytes,
                                 const std::string& version, const std::string& signature);

// The SHA-256 of the bytes in lower-case hex.
std::string sha256_of(const std::string& bytes);

}  // namespace veltrane::test
