// The agents' end-to-end set-up, shared by the end-to-end tests and the benchmarks: a computer
// with its own helper home, and a workspace (the test backend fronting a fake workspace) whose user
// has a Claude agent that the computer runs through the built helper.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/time_format.hpp"
#include "src/agents/files.hpp"
#include "src/home/address.hpp"
#include "tests/support/acp_agents.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_workspace.hpp"
#include "tests/support/helper_process.hpp"
#include "tests/support/pocketbase.hpp"
#include "tests/support/temp_folder.hpp"

namespace veltrane::test {

// A computer paired with nothing yet: a helper home, a profile, an agent host home and a folder of
// programs first on PATH, all in one temporary folder.
struct AgentsComputer {
  TempFolder root;
  std::filesystem::path home = root / "home";
  std::filesystem::path agent_home = root / "agent-host";

  EnvironmentVariables variables() const {
    return {{"HOME", (root / "profile").string()}, {"VELTRANE_AGENT_HOST_HOME", agent_home.string()}};
  }
  Ran run(const std::vector<std::string>& args) const {
    return run_helper(home, args, helper_environment(variables(), root / "bin"));
  }
  void program(const std::string& name, const std::string& body) const {
    write_text(root / "bin" / name, "#!/bin/sh\n" + body);
    std::filesystem::permissions(root / "bin" / name, std::filesystem::perms::owner_all);
  }
  // Claude Code, signed in.
  void signed_in_claude() const {
    program("claude",
            "if [ \"$1 $2 $3\" = \"auth status --json\" ]; then echo '{\"loggedIn\":true,\"email\":\"u@example.com\"}'; fi\n"
            "exit 0\n");
  }
};

// One workspace (the test backend fronting a fake workspace) with the user's Claude agent, and a
// computer whose signed-in Claude Code has the SDK fake agent, following `scenario`, as its
// adapter: paired, linked, switched on and running.
class AgentsAtWork {
 public:
  // `front`: the address the computer is paired with, when not the backend's own (a proxy in
  // front of it).
  explicit AgentsAtWork(Json scenario, std::string front = {})
      : AgentsAtWork(make_fake_agent(std::move(scenario)), false, std::move(front)) {}

  // The same with another scripted agent as the adapter (make_raw_agent), started by its command.
  AgentsAtWork(ScriptedAgent agent, bool by_command, std::string front = {})
      : address(front.empty() ? backend.base_url() : std::move(front)), fake(std::move(agent)), by_command_(by_command) {
    workspace.set_long_poll_hold(std::chrono::seconds(2));
    workspace.set_session(backend.token_for(user, std::chrono::hours(2)), user);
    computer.signed_in_claude();
  }

  // Empty when the helper runs with its agent host started; else what went wrong. The helper is
  // killed once it has run for `limit`.
  std::string start(std::chrono::seconds limit = std::chrono::seconds(180)) {
    helper::AgentsConfig tools;
    tools.programs.claude_acp = !claude_acp.empty() ? claude_acp
                                : by_command_ ? write_command_launcher(fake, computer.root / "adapters" / "claude-acp").string()
                                              : write_fake_agent_launcher(fake, computer.root / "adapters", "claude-acp").string();
    if (helper::write_agents_file(computer.home, tools)) return "cannot write the agents file";
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"pair", address, "--name", "Test PC", "--no-browser", "--no-run"}, {"agents", "link", "claude"}, {"agents", "on"}}) {
      const Ran ran = computer.run(args);
      if (ran.code != 0) return fmt::format("helper {} failed: {}{}", args[0], ran.out, ran.err);
    }
    helper.emplace(computer.home, std::vector<std::string>{"run"}, computer.variables(), computer.root / "bin", limit);
    if (!eventually([&] { return base::text_at(agents_block(), "state") == "running"; })) {
      helper->interrupt();
      const Ran ran = helper->wait();
      return "the agent host did not start:\n" + ran.out + ran.err;
    }
    device = read_text(computer.agent_home / "device");
    return device.empty() ? "the agent host has no device id" : "";
  }

  // The status file's agents block; null while the helper replaces the file.
  Json agents_block() const {
    const auto status = base::parse_json(read_text(helper::workspace_folder(computer.home, address).dir / "status.json"));
    return status ? Json(base::json_member(*status, "agents")) : Json();
  }

  // A chat with the user's agent, as the web application opens it; its record id. Active now, as
  // the web application marks it: a message written before the helper's realtime stream has
  // subscribed is found by the catch-up, which looks only at recently active chats.
  std::string open_chat(const std::string& title) {
    const Json fields = {{"user", user},
                         {"title", title},
                         {"backend", {{"kind", "acp"}, {"agent", agent}}},
                         {"last_active", base::format_now()}};
    return backend.as(user_token, "POST", "/api/collections/ai_chat_sessions/records", &fields).body.value("id", "");
  }
  // A user message written as the web application writes it; the created record.
  PbReply write_message(const std::string& session_id, const std::string& content, int seq) {
    const Json fields = {{"session", session_id}, {"role", "user"}, {"content", content},
                         {"cid", fmt::format("web-{}", seq)}, {"seq", seq}};
    return backend.as(user_token, "POST", "/api/collections/ai_chat_messages/records", &fields);
  }
  // The chat's messages in their order.
  Json messages(const std::string& session_id) {
    const PbReply listed = backend.admin(
        "GET", fmt::format("/api/collections/ai_chat_messages/records?perPage=200&sort=seq&filter=session%3D%27{}%27",
                           session_id));
    return base::json_member(listed.body, "items");
  }

  // The chat's assistant messages once there is one and none is streaming any more (the turn's
  // answer stored settled); empty when that does not come within `limit`.
  std::vector<Json> settled_answers(const std::string& session_id, std::chrono::milliseconds limit) {
    std::vector<Json> answers;
    const bool settled = eventually(
        [&] {
          answers.clear();
          bool streaming = false;
          for (const Json& row : messages(session_id)) {
            if (base::text_at(row, "role") != "assistant") continue;
            answers.push_back(row);
            streaming = streaming || base::truthy(base::find_key(base::json_member(row, "extra"), "streaming"));
          }
          return !answers.empty() && !streaming;
        },
        limit);
    if (!settled) answers.clear();
    return answers;
  }

  FakeWorkspace workspace;
  PocketBase backend{PocketBaseOptions{.helpers_upstream = workspace.address()}};
  const std::string address = backend.base_url();
  const std::string user = backend.user_id();
  const std::string agent = backend.create_user(
      "agent@veltrane.test",
      {{"name", "Claude"}, {"owner", user}, {"agent_acp_brand", "claude"}, {"agent_local_access", true}});
  const std::string user_token = backend.user_token(std::chrono::hours(2));
  AgentsComputer computer;
  ScriptedAgent fake;
  // The Claude adapter program set before start(); empty: a launcher of `fake`.
  std::string claude_acp;
  std::optional<RunningHelper> helper;
  std::string device;

 private:
  bool by_command_ = false;
};

}  // namespace veltrane::test
