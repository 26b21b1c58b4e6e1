// A real PocketBase server for wire tests of the backend client: the test backend of
// tests/backend (built by the build tree's `veltrane_testbackend` target), started on a free
// loopback port with a temporary data folder that holds one superuser and one test user.
//
// The server runs while the object lives; stop() and start() restart it on the same port and data
// (to drop every open connection). Requests of the test itself (setting up records, minting
// tokens, writing as "another client") go through admin() and as(), which use their own HTTP
// client, not the code under test. Not thread-safe: use one object from one test thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <sys/types.h>

namespace veltrane::test {

struct PbReply {
  int status = 0;               // 0 when the request got no answer
  nlohmann::ordered_json body;  // the parsed answer; null when empty or not JSON
  std::string text;             // the raw answer
};

struct PocketBaseOptions {
  // A workspace helper API (a FakeWorkspace's address) that the server passes every request under
  // "/v1/helpers/" on to, except its own GET /v1/helpers/roots: one address then serves a whole
  // workspace. Empty: none.
  std::string helpers_upstream;
};

class PocketBase {
 public:
  // Starts the server; throws std::runtime_error with the server's log when it does not come up.
  PocketBase() : PocketBase(PocketBaseOptions{}) {}
  explicit PocketBase(PocketBaseOptions options);
  ~PocketBase();
  PocketBase(const PocketBase&) = delete;
  PocketBase& operator=(const PocketBase&) = delete;

  // Ends the server (its connections drop); the data stays.
  void stop();
  // Starts it again on the same port and data, and waits until it answers.
  void start();

  // "http://127.0.0.1:PORT", without a trailing "/".
  std::string base_url() const;
  int port() const { return port_; }

  // The test user: its record id, and tokens for it valid for the given time (minted by the
  // superuser through PocketBase's impersonation, so each call gives a different token).
  const std::string& user_id() const { return user_id_; }
  std::string user_token(std::chrono::seconds valid_for = std::chrono::hours(1));
  std::string token_for(std::string_view user_id, std::chrono::seconds valid_for);

  // Creates a user with the given fields besides email and password; answers its id.
  std::string create_user(std::string_view email, nlohmann::ordered_json fields = nlohmann::ordered_json::object());

  // One request as the superuser, or with the given token ("" sends none).
  PbReply admin(std::string_view method, std::string_view path,
                const nlohmann::ordered_json* body = nullptr);
  PbReply as(std::string_view token, std::string_view method, std::string_view path,
             const nlohmann::ordered_json* body = nullptr);

  // The server's output so far, for failure messages.
  std::string log() const;

 private:
  void launch();
  bool wait_healthy(std::chrono::milliseconds limit);

  PocketBaseOptions options_;
  std::filesystem::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::string superuser_token_;
  std::string user_id_;
};

}  // namespace veltrane::test
