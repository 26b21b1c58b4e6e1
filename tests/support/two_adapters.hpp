// Two adapters side by side through the built helper against the test backend: the user's Claude
// agent runs one adapter program, which starts the "steady" adapter for every model but "sonnet"
// and the "odd" one for "sonnet", so a chat's model picks its adapter process. Shared by the
// end-to-end tests where one adapter misbehaves and the other's chat must be answered all the same.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/time_format.hpp"
#include "tests/support/acp_agents.hpp"
#include "tests/support/agents_at_work.hpp"
#include "tests/support/pocketbase.hpp"
#include "tests/support/temp_folder.hpp"

namespace veltrane::test {

// The helper with one adapter program for Claude Code that runs `odd` for the model "sonnet" and
// `steady` for any other (the sign-in check of the link included): each chat's model picks its
// adapter process.
class TwoAdapters {
 public:
  // Both adapters the SDK fake agent, each following its scenario.
  TwoAdapters(Json steady_scenario, Json odd_scenario)
      : at_work(std::move(steady_scenario)), odd(make_fake_agent(std::move(odd_scenario))) {
    const std::filesystem::path folder = at_work.computer.root / "adapters";
    route(write_fake_agent_launcher(at_work.fake, folder, "steady-acp"),
          write_fake_agent_launcher(odd, folder, "odd-acp"));
  }
  // The steady adapter the SDK fake agent; the odd one another scripted agent (make_raw_agent),
  // started by its command (`by_command` true; false: a launcher of its fake agent).
  TwoAdapters(Json steady_scenario, ScriptedAgent odd_agent, bool by_command)
      : at_work(std::move(steady_scenario)), odd(std::move(odd_agent)) {
    const std::filesystem::path folder = at_work.computer.root / "adapters";
    route(write_fake_agent_launcher(at_work.fake, folder, "steady-acp"),
          by_command ? write_command_launcher(odd, folder / "odd-acp") : write_fake_agent_launcher(odd, folder, "odd-acp"));
  }
  ~TwoAdapters() {
    if (at_work.helper) {
      at_work.helper->interrupt();
      at_work.helper->wait();
    }
  }
  TwoAdapters(const TwoAdapters&) = delete;
  TwoAdapters& operator=(const TwoAdapters&) = delete;

  // A chat with the user's agent on `model`; its record id.
  std::string open_chat(const std::string& title, const std::string& model) {
    const Json fields = {{"user", at_work.user},
                         {"title", title},
                         {"backend", {{"kind", "acp"}, {"agent", at_work.agent}, {"model", model}}},
                         {"last_active", base::format_now()}};
    return at_work.backend.as(at_work.user_token, "POST", "/api/collections/ai_chat_sessions/records", &fields)
        .body.value("id", "");
  }
  // A user message written after everything the chat holds (its seq the next one).
  bool write(const std::string& chat, const std::string& text) {
    std::int64_t seq = 0;
    for (const Json& row : at_work.messages(chat)) seq = std::max(seq, row.value("seq", std::int64_t{0}));
    return at_work.write_message(chat, text, static_cast<int>(seq + 1)).status == 200;
  }
  // How many assistant messages of the chat hold `text`.
  int replies(const std::string& chat, const std::string& text) {
    int found = 0;
    for (const Json& row : at_work.messages(chat)) {
      if (base::text_at(row, "role") == "assistant" && base::text_at(row, "content").find(text) != std::string::npos) {
        ++found;
      }
    }
    return found;
  }
  // How many approval cards the chat holds.
  int approvals(const std::string& chat) {
    const PbReply listed = at_work.backend.admin(
        "GET", fmt::format("/api/collections/ai_chat_messages/records?perPage=1&filter=session%3D%27{}%27%26%26kind%3D%27approval%27",
                           chat));
    return base::json_member(listed.body, "totalItems").is_number() ? listed.body["totalItems"].get<int>() : -1;
  }
  // The rows of the chat written by the helper (anything but the user's own messages).
  int helper_rows(const std::string& chat) {
    int found = 0;
    for (const Json& row : at_work.messages(chat)) found += base::text_at(row, "role") != "user" ? 1 : 0;
    return found;
  }
  // The methods the agent received, in order.
  static std::vector<std::string> methods(const ScriptedAgent& agent) {
    std::vector<std::string> found;
    for (const std::string& line : fake_agent_received_lines(agent)) {
      const auto parsed = base::parse_json(line);
      if (parsed) found.emplace_back(base::text_at(*parsed, "method"));
    }
    return found;
  }
  static int count(const std::vector<std::string>& list, std::string_view method) {
    return static_cast<int>(std::ranges::count(list, method));
  }
  std::string dump(const std::string& chat) { return at_work.messages(chat).dump() + "\n" + at_work.helper->output(); }

  // The helper's log: in `run` it goes to standard output, which the test keeps in "<home>.out".
  std::filesystem::path log_file() const {
    const std::filesystem::path& home = at_work.computer.home;
    return home.parent_path() / (home.filename().string() + ".out");
  }
  std::uintmax_t log_bytes() const {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(log_file(), error);
    return error ? 0 : size;
  }

  AgentsAtWork at_work;
  ScriptedAgent odd;

 private:
  void route(const std::filesystem::path& steady_launcher, const std::filesystem::path& odd_launcher) {
    const std::filesystem::path program = at_work.computer.root / "adapters" / "claude-acp";
    write_text(program, fmt::format("#!/bin/sh\ncase \"$ANTHROPIC_MODEL\" in\n  *sonnet*) exec '{}' \"$@\" ;;\n"
                                    "esac\nexec '{}' \"$@\"\n",
                                    odd_launcher.string(), steady_launcher.string()));
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    at_work.claude_acp = program.string();
  }
};

}  // namespace veltrane::test
