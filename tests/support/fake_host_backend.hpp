// A recording fake of HostBackend: answers from values the test sets and records every call.
// Thread-safe.
//
// The backend operations answer what answer(operation, ...) scripted for them (a JSON value, or a
// PbError): a list operation answers the elements of a scripted array, a void one drops the
// value, board_repository_url the scripted text (empty when none or a failure). Unscripted, they
// fail with PbError{0, "not scripted"} (board_repository_url: "", presence_snapshot: none).
#pragma once

#include <deque>
#include <expected>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>


#include "agent-host/src/host_backend.hpp"

namespace veltrane::test {

class FakeHostBackend : public host::HostBackend {
 public:
  using AgentList = std::expected<std::vector<base::Json>, std::string>;
  using Answer = std::expected<base::Json, host::PbError>;

  // The next answers of list_user_agents, in order; once they are spent, the last one again.
  void answer_agents(AgentList answer) {
    std::lock_guard lock(mutex_);
    agent_answers_.push_back(std::move(answer));
  }
  void set_linked(base::Json linked) {
    std::lock_guard lock(mutex_);
    linked_ = std::move(linked);
  }
  void set_cached_list(std::string name, std::vector<std::string> list) {
    std::lock_guard lock(mutex_);
    cached_lists_[std::move(name)] = std::move(list);
  }
  void set_helper_label(std::string label) {
    std::lock_guard lock(mutex_);
    helper_label_ = std::move(label);
  }
  // What the operation named `operation` answers from now on.
  void answer(std::string operation, Answer value) {
    std::lock_guard lock(mutex_);
    answers_.insert_or_assign(std::move(operation), std::move(value));
  }

  int agent_list_calls() const {
    std::lock_guard lock(mutex_);
    return agent_list_calls_;
  }
  std::vector<std::string> cached_list_names() const {
    std::lock_guard lock(mutex_);
    return cached_list_names_;
  }
  // The backend operations called so far: the operation's name, then each argument after a
  // blank (JSON arguments as compact text).
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  host::BackendResult<base::Json> get_session_relay(std::string session_id) override {
    co_return respond("get_session_relay", {session_id});
  }
  host::BackendResult<base::Json> get_message_extra(std::string message_id) override {
    co_return respond("get_message_extra", {message_id});
  }
  host::BackendResult<void> update_chat_session(std::string session_id, base::Json fields) override {
    co_return drop(respond("update_chat_session", {session_id, fields.dump()}));
  }
  host::BackendResult<base::Json> get_card_board(std::string card_id) override {
    co_return respond("get_card_board", {card_id});
  }
  boost::asio::awaitable<std::string> board_repository_url(std::string board_id) override {
    Answer answer = respond("board_repository_url", {board_id});
    co_return answer && answer->is_string() ? answer->get<std::string>() : std::string();
  }
  host::BackendResult<base::Json> claim_kickoff(std::string kickoff_id, std::string device_id) override {
    co_return respond("claim_kickoff", {kickoff_id, device_id});
  }
  host::BackendResult<void> defer_kickoff(std::string kickoff_id, std::string reason) override {
    co_return drop(respond("defer_kickoff", {kickoff_id, reason}));
  }
  host::BackendResult<std::vector<base::Json>> list_my_kickoffs() override {
    co_return elements(respond("list_my_kickoffs", {}));
  }
  host::BackendResult<std::vector<base::Json>> list_recent_sessions(std::string since) override {
    co_return elements(respond("list_recent_sessions", {since}));
  }
  host::BackendResult<std::vector<base::Json>> list_messages_since(std::string session_id,
                                                                    std::string since) override {
    co_return elements(respond("list_messages_since", {session_id, since}));
  }
  boost::asio::awaitable<AgentList> list_user_agents() override {
    std::lock_guard lock(mutex_);
    ++agent_list_calls_;
    if (!agent_answers_.empty()) {
      last_agent_answer_ = std::move(agent_answers_.front());
      agent_answers_.pop_front();
    }
    co_return last_agent_answer_;
  }
  boost::asio::awaitable<std::vector<base::Json>> presence_snapshot() override {
    auto devices = elements(respond("presence_snapshot", {}));
    co_return devices ? std::move(*devices) : std::vector<base::Json>{};
  }
  base::Json linked_brands() const override {
    std::lock_guard lock(mutex_);
    return linked_;
  }
  std::string helper_label() const override {
    std::lock_guard lock(mutex_);
    return helper_label_;
  }
  std::vector<std::string> lookup_cached_list(std::string_view name) const override {
    std::lock_guard lock(mutex_);
    cached_list_names_.emplace_back(name);
    auto found = cached_lists_.find(std::string(name));
    return found == cached_lists_.end() ? std::vector<std::string>{} : found->second;
  }
  host::BackendResult<void> answer_change_request(std::string request_id, base::Json answer) override {
    co_return drop(respond("answer_change_request", {request_id, answer.dump()}));
  }
  // Answers the scripted text as the staged path; a scripted PbError fails with its message.
  boost::asio::awaitable<std::expected<std::string, std::string>> stage_attachment(
      std::string session_key, std::string file_path, std::string file_name) override {
    Answer answer = respond("stage_attachment", {session_key, file_path, file_name});
    if (!answer) co_return std::unexpected(answer.error().message);
    if (!answer->is_string()) co_return std::unexpected(std::string("not a text"));
    co_return answer->get<std::string>();
  }
  // Answers the scripted text as the folder; anything else (unscripted included) is none.
  boost::asio::awaitable<std::optional<std::string>> resolve_board_folder(std::string board_id,
                                                                          std::string folder) override {
    Answer answer = respond("resolve_board_folder", {board_id, folder});
    if (!answer || !answer->is_string()) co_return std::nullopt;
    co_return answer->get<std::string>();
  }

 private:
  Answer respond(std::string operation, std::vector<std::string> arguments) {
    std::lock_guard lock(mutex_);
    std::string call = operation;
    for (const auto& argument : arguments) call += " " + argument;
    calls_.push_back(std::move(call));
    auto found = answers_.find(operation);
    if (found == answers_.end()) return std::unexpected(host::PbError{0, "not scripted", nullptr});
    return found->second;
  }
  static std::expected<void, host::PbError> drop(Answer answer) {
    if (!answer) return std::unexpected(std::move(answer.error()));
    return {};
  }
  static std::expected<std::vector<base::Json>, host::PbError> elements(Answer answer) {
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (!answer->is_array()) return std::vector<base::Json>{};
    return std::vector<base::Json>(answer->begin(), answer->end());
  }

  mutable std::mutex mutex_;
  std::deque<AgentList> agent_answers_;
  AgentList last_agent_answer_ = std::unexpected(std::string("agent list failed: not scripted"));
  base::Json linked_ = base::Json::object();
  std::string helper_label_;
  std::map<std::string, std::vector<std::string>> cached_lists_;
  std::map<std::string, Answer> answers_;
  int agent_list_calls_ = 0;
  mutable std::vector<std::string> cached_list_names_;
  std::vector<std::string> calls_;
};

}  // namespace veltrane::test
