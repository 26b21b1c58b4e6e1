// What the backend client's tests share: running a coroutine to its end, a scripted token
// provider that records its calls, and JWTs with a chosen expiry.
#pragma once

#include <sodium.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent-host/src/pb/client.hpp"
#include "base/async/run.hpp"

namespace veltrane::test {

// Runs the coroutine on a fresh io_context until it ends; rethrows what it threw.
template <class T>
T run_async(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  return base::async::run_to_completion(io, std::move(task));
}

inline std::string base64url(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// A JWT-shaped token whose payload is the given JSON text (its signature is not valid anywhere).
inline std::string jwt_with_payload(std::string_view payload) {
  return base64url(R"({"alg":"HS256","typ":"JWT"})") + "." + base64url(payload) + ".c2lnbmF0dXJl";
}

inline std::string jwt_expiring_at(std::int64_t exp) {
  return jwt_with_payload(R"({"id":"u1","exp":)" + std::to_string(exp) + "}");
}

inline std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A token the backend refuses although it reads like a valid one: the signature is changed.
// The signature's first character is changed: it carries six whole bits (the last carries
// padding bits that a decoder may ignore).
inline std::string with_broken_signature(std::string token) {
  char& first = token[token.rfind('.') + 1];
  first = first == 'A' ? 'B' : 'A';
  return token;
}

// Answers from a script (or a function) and records every call's rejected token.
class ScriptedTokenProvider : public host::TokenProvider {
 public:
  using Answer = std::expected<host::PbSession, std::string>;

  void push(Answer answer) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(answer));
  }
  void answer_with(std::function<Answer(const std::optional<std::string>&)> fn) {
    std::lock_guard lock(mutex_);
    fn_ = std::move(fn);
  }
  std::vector<std::optional<std::string>> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  boost::asio::awaitable<Answer> fetch_token(std::optional<std::string> rejected) override {
    std::lock_guard lock(mutex_);
    calls_.push_back(rejected);
    if (!script_.empty()) {
      Answer answer = std::move(script_.front());
      script_.pop_front();
      co_return answer;
    }
    if (fn_) co_return fn_(rejected);
    co_return std::unexpected(std::string("no session scripted"));
  }

 private:
  mutable std::mutex mutex_;
  std::deque<Answer> script_;
  std::function<Answer(const std::optional<std::string>&)> fn_;
  std::vector<std::optional<std::string>> calls_;
};

}  // namespace veltrane::test
