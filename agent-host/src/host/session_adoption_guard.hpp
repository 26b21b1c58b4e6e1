// The one adoption of a chat session at a time: a guard that enters the session id into the host's
// `adopting_sessions` and takes it out again however the adoption ends, an abort in the middle of
// a wait included, so that a lost adoption never blocks the session.
#pragma once

#include <string>

namespace veltrane::host {

struct HostState;

class SessionAdoptionGuard {
 public:
  // Enters `session_id` unless an adoption of it runs already (then owns() is false and the set is
  // left alone).
  SessionAdoptionGuard(HostState& state, std::string session_id);
  SessionAdoptionGuard(const SessionAdoptionGuard&) = delete;
  SessionAdoptionGuard& operator=(const SessionAdoptionGuard&) = delete;
  ~SessionAdoptionGuard();

  bool owns() const { return owns_; }

 private:
  HostState& state_;
  std::string session_id_;
  bool owns_ = false;
};

}  // namespace veltrane::host
