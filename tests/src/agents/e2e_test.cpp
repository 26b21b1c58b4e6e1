// "Run my agents here" through the built helper against one workspace address: the PocketBase
// test backend, which passes the helper API on to a fake workspace. The helper is paired, links a
// signed-in Claude Code whose adapter is the SDK fake agent, and runs; a chat message written in
// the backend reaches the agent and its reply lands in the chat. Then the switch goes off.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include "base/json.hpp"
#include "src/agents/files.hpp"
#include "src/agents/lock.hpp"
#include "src/home/address.hpp"
#include "src/home/status.hpp"
#include "tests/support/acp_agents.hpp"
#include "tests/support/agents_at_work.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_workspace.hpp"
#include "tests/support/helper_process.hpp"
#include "tests/support/json_parse.hpp"
#include "tests/support/pocketbase.hpp"
#include "tests/support/temp_folder.hpp"

namespace veltrane::helper {
namespace {

using namespace std::chrono_literals;
using base::Json;
using test::eventually;
using test::AgentsAtWork;
using test::AgentsComputer;
using test::FakeWorkspace;
using test::Ran;
using ::testing::HasSubstr;

// The processes whose command line names `text`.
std::vector<pid_t> processes_naming(const std::string& text) {
  std::vector<pid_t> found;
  std::error_code error;
  // With the error-code overload, a /proc that cannot be listed yields no entries and an empty
  // result rather than an exception.
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    // Only all-digit names in /proc are process ids.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    // The arguments are separated by NUL bytes, so a `text` with no NUL can only match inside a
    // single argument. A process that has exited by now gives an empty read and no match.
    const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.find(text) != std::string::npos) found.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return found;
}

// Gone for good: no process (a zombie included) has the id.
bool process_gone(pid_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

// The texts of a prompt's text blocks, joined by line feeds.
std::string prompt_text(const Json& params) {
  std::string text;
  // Blocks of any type other than "text" are skipped, and each text gets a trailing line feed.
  for (const Json& block : base::json_member(params, "prompt")) {
    if (base::text_at(block, "type") == "text") text += std::string(base::text_at(block, "text")) + "\n";
  }
  return text;
}

TEST(TestBackendHelperApi, OneAddressServesTheWorkspaceAndTheBackend) {
  FakeWorkspace workspace;
  // The backend passes helper API requests on to the fake workspace, so the helper needs only the
  // backend's address.
  test::PocketBase backend(test::PocketBaseOptions{.helpers_upstream = workspace.address()});
  const std::string address = backend.base_url();
  AgentsComputer computer;

  // Pairing and a change of the switch (a body) reach the fake workspace through the backend.
  const Ran paired = computer.run({"pair", address, "--name", "Test PC", "--no-browser", "--no-run"});
  ASSERT_EQ(paired.code, 0) << paired.out << paired.err << backend.log();
  ASSERT_TRUE(workspace.pairing_request());
  EXPECT_EQ(workspace.pairing_request()->value("name", ""), "Test PC");
  const Ran on = computer.run({"agents", "on"});
  EXPECT_EQ(on.code, 0) << on.err;
  EXPECT_EQ(workspace.agents_switch(), true);
  const auto put = workspace.requests("PUT", "/self/agents");
  ASSERT_EQ(put.size(), 1u);
  EXPECT_EQ(put[0].json(), (Json{{"on", true}}));
  // The passed-on switch request keeps the helper's "Helper " authorization.
  EXPECT_THAT(put[0].header("Authorization").value_or(""), ::testing::StartsWith("Helper "));

  // An answer that comes late is passed on as it comes; one that fails is passed on unchanged.
  workspace.reply_once("GET", "/self", test::Reply::json(418, {{"detail", "teapot"}}).after(1500ms));
  // The fake answers 418 after 1.5 s. The backend waits for it and passes on the status and body
  // unchanged, even though the token given is not a real one.
  const test::PbReply late = backend.as("Helper nothing", "GET", "/v1/helpers/self");
  EXPECT_EQ(late.status, 418) << late.text;
  EXPECT_EQ(late.body, (Json{{"detail", "teapot"}}));

  // The backend's own routes stay its own, with its token rules.
  const std::string token = backend.user_token();
  // The backend answers its own route itself (200 with a user token), and nothing reaches the
  // workspace.
  EXPECT_EQ(backend.as(token, "GET", "/v1/helpers/roots").status, 200);
  EXPECT_TRUE(workspace.requests("GET", "/roots").empty());
  // A forged bearer token is refused by the backend with 401.
  EXPECT_EQ(backend.as("Bearer forged", "GET", "/api/collections/users/records").status, 401);
}

TEST(AgentsEndToEnd, AChatMessageReachesTheAgentAndTheReplyLandsInTheChat) {
  // Modes the fake agent advertises when a session opens; the chat session's relay state must list
  // them later.
  const test::Json modes = {{"currentModeId", "default"},
                            {"availableModes", test::Json::array({{{"id", "default"}, {"name", "Default"}},
                                                                  {{"id", "plan"}, {"name", "Plan"}}})}};
  // Builds one message chunk for session "sess-1". The two chunks "Hello, " and "world." must end
  // up as a single assistant message, "Hello, world.".
  auto chunk = [](const char* text) {
    return test::Json{{"sessionId", "sess-1"},
                      {"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}}}};
  };
  AgentsAtWork at_work(
      {{"env_journal", {"PATH"}},
       {"session/new", {{"result", {{"sessionId", "sess-1"}, {"modes", modes}}}}},
       {"session/prompt", {{"updates", {chunk("Hello, "), chunk("world.")}}, {"result", {{"stopReason", "end_turn"}}}}}});
  // An empty string means the helper, backend and fake agent all started.
  ASSERT_EQ(at_work.start(), "");
  FakeWorkspace& workspace = at_work.workspace;
  test::PocketBase& backend = at_work.backend;
  const std::string& address = at_work.address;
  const std::string& agent = at_work.agent;
  const test::ScriptedAgent& fake = at_work.fake;
  AgentsComputer& computer = at_work.computer;
  test::RunningHelper& helper = *at_work.helper;
  const std::string& device = at_work.device;
  const auto agents_block = [&] { return at_work.agents_block(); };

  // The user writes to their agent.
  const std::string session_id = at_work.open_chat("Hello");
  ASSERT_FALSE(session_id.empty());
  // The last argument numbers the message in the chat; the agent's reply takes the next number.
  const test::PbReply message = at_work.write_message(session_id, "Say hello", 1);
  ASSERT_EQ(message.status, 200) << message.text;
  const std::string message_id = message.body.value("id", "");

  const auto messages = [&] { return at_work.messages(session_id); };
  const auto reply_landed = [&] {
    for (const Json& row : messages()) {
      if (base::text_at(row, "role") == "assistant" && base::text_at(row, "content") == "Hello, world.") return true;
    }
    return false;
  };
  // The wait is bounded at 60 s. On timeout the test records the messages and helper output and
  // goes on, so the checks below still report.
  if (!eventually(reply_landed, 60s)) {
    ADD_FAILURE() << "no reply in the chat within 60 s; messages: " << messages().dump()
                  << "\nhelper output:\n" << helper.output();
  }

  // What the agent was asked.
  std::vector<Json> opened, prompts;
  for (const std::string& line : test::fake_agent_received_lines(fake)) {
    const Json received = test::parse(line);
    if (base::text_at(received, "method") == "session/prompt") prompts.push_back(received["params"]);
    // Only session-opening requests are searched for MCP servers.
    if (base::text_at(received, "method") != "session/new") continue;
    for (const Json& server : base::json_member(received["params"], "mcpServers")) {
      // Kept only if one of its MCP servers is this address's "/mcp" endpoint.
      if (base::text_at(server, "url") == address + "/mcp") opened.push_back(received["params"]);
    }
  }
  ASSERT_EQ(opened.size(), 1u) << ::testing::PrintToString(test::fake_agent_received_lines(fake));
  const Json& server = opened[0]["mcpServers"][0];
  EXPECT_EQ(base::text_at(server, "url"), address + "/mcp") << server.dump();
  std::map<std::string, std::string> headers;
  for (const Json& header : base::json_member(server, "headers")) {
    headers[std::string(base::text_at(header, "name"))] = base::text_at(header, "value");
  }
  // The header holds a placeholder, not the token. The token itself travels in
  // `_meta.claudeCode.options.env` and must equal the one stored for "<address> <agent>".
  EXPECT_EQ(headers["Authorization"], "Bearer ${VELTRANE_SESSION_TOKEN}");
  EXPECT_EQ(headers["X-Veltrane-Tools"], "board");
  const AgentTokens tokens = read_agent_tokens(computer.home);
  const auto kept = tokens.find(address + " " + agent);
  ASSERT_NE(kept, tokens.end()) << ::testing::PrintToString(tokens);
  EXPECT_FALSE(kept->second.empty());
  EXPECT_EQ(base::text_at(base::json_member(
                              base::json_member(base::json_member(base::json_member(opened[0], "_meta"), "claudeCode"),
                                                "options"),
                              "env"),
                          "VELTRANE_SESSION_TOKEN"),
            kept->second);
  struct stat info {};
  ASSERT_EQ(::stat(agent_tokens_path(computer.home).c_str(), &info), 0);
  // The token file can be read and written by its owner only.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  ASSERT_EQ(prompts.size(), 1u);
  const std::string asked = prompt_text(prompts[0]);
  const std::size_t preamble = asked.find("preamble for " + agent);
  EXPECT_NE(preamble, std::string::npos) << asked;
  // The user's text must come after the preamble. If the preamble is missing, the search starts at
  // 0, so this check still says whether the text was sent at all.
  EXPECT_NE(asked.find("Say hello", preamble == std::string::npos ? 0 : preamble), std::string::npos) << asked;

  // What the chat holds.
  for (const Json& row : messages()) {
    if (base::text_at(row, "role") == "assistant") {
      // Every assistant row is stamped with the device that produced it.
      EXPECT_EQ(base::text_at(row, "device"), device) << row.dump();
    }
    // The user's message records in `extra.relay_claim` which device claimed it.
    if (base::text_at(row, "id") == message_id) {
      EXPECT_EQ(base::text_at(base::json_member(base::json_member(row, "extra"), "relay_claim"), "device"), device)
          << row.dump();
    }
  }
  const Json record = backend.admin("GET", "/api/collections/ai_chat_sessions/records/" + session_id).body;
  EXPECT_EQ(base::text_at(base::json_member(record, "backend"), "device"), device) << record.dump();
  EXPECT_EQ(base::text_at(record, "origin_machine"), "Test PC");
  EXPECT_FALSE(base::text_at(record, "relay_seen").empty());
  const Json& relay_state = base::json_member(record, "relay_state");
  std::set<std::string> mode_ids;
  for (const Json& mode : base::json_member(relay_state, "modes")) mode_ids.emplace(base::text_at(mode, "id"));
  EXPECT_EQ(mode_ids, (std::set<std::string>{"default", "plan"})) << relay_state.dump();
  ASSERT_TRUE(relay_state.is_object() && relay_state.contains("turn")) << relay_state.dump();
  // After the turn has ended, "turn" is still present in the relay state, but null.
  EXPECT_TRUE(relay_state["turn"].is_null()) << relay_state.dump();

  // Then the switch goes off from another process.
  const Ran off = computer.run({"agents", "off"});
  EXPECT_EQ(off.code, 0) << off.err;
  EXPECT_EQ(off.out, fmt::format("Run my agents here is off for this computer in {}.\n", address));
  const bool stopped = eventually(
      [&] {
        const std::string out = helper.output();
        // Both lines are needed: the stop and the reason taken from the switch.
        return out.find("Agents: stopping (off).\n") != std::string::npos &&
               out.find("Agents: Run my agents here is off.\n") != std::string::npos;
      },
      15s);
  EXPECT_TRUE(stopped) << helper.output();
  std::vector<pid_t> adapters;
  for (const Json& entry : test::read_fake_agent_journal(fake)) {
    // Each "start" entry in the fake's journal gives an adapter's pid; every one must be gone
    // within 15 s.
    if (entry.contains("start")) adapters.push_back(entry["start"].value("pid", 0));
  }
  ASSERT_FALSE(adapters.empty());
  for (pid_t pid : adapters) EXPECT_TRUE(eventually([&] { return process_gone(pid); }, 15s)) << pid;
  // The status file is rewritten after the host has stopped: wait for the "off" block.
  eventually([&] { return base::text_at(agents_block(), "state") == "off"; }, 15s);
  const Json block = agents_block();
  EXPECT_EQ(base::text_at(block, "state"), "off") << block.dump();
  EXPECT_EQ(base::text_at(block, "reason"), "off");
  EXPECT_EQ(base::text_at(block, "message"), "Run my agents here is off.");
  // The off block reports zero tasks and keeps the device id.
  EXPECT_EQ(base::json_member(block, "tasks"), Json(0));
  EXPECT_EQ(base::text_at(block, "device"), device);
  // The address's agents lock file is removed once the agents have stopped.
  EXPECT_FALSE(std::filesystem::exists(agents_lock_path(computer.agent_home, address)));

  // The agents jobs still run.
  workspace.add_job({{"id", "u1"}, {"title", "Unlink"}, {"action", "agents.unlink"}, {"inputs", {{"tool", "claude"}}}});
  ASSERT_TRUE(eventually([&] { return workspace.finish_report("u1").has_value(); }));
  EXPECT_EQ(base::text_at(*workspace.finish_report("u1"), "status"), "done") << workspace.finish_report("u1")->dump();

  helper.interrupt();
  const Ran ran = helper.wait();
  // 130 is 128 plus SIGINT's number, 2, reported after the interrupt.
  EXPECT_EQ(ran.code, 130) << ran.out << ran.err;
  // No process naming the test's root or the fake agent's folder is left behind.
  EXPECT_TRUE(eventually([&] { return processes_naming(computer.root.path().string()).empty(); }, 15s))
      << ::testing::PrintToString(processes_naming(computer.root.path().string()));
  EXPECT_TRUE(processes_naming(fake.dir.string()).empty());
}

// The workspace answers the switch's read with JSON of another shape while the agents run: that is
// no answer, so the agent host, its adapter and its chats go on as they were. A helper's record
// whose switch is null says off: then they stop.
TEST(AgentsEndToEnd, AWrongShapeLeavesTheAgentsRunningWhileANullSwitchStopsThem) {
  auto chunk = [](const char* text) {
    return test::Json{{"sessionId", "sess-1"},
                      {"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}}}};
  };
  AgentsAtWork at_work({{"env_journal", {"PATH"}},
                        {"session/new", {{"result", {{"sessionId", "sess-1"}}}}},
                        {"session/prompt", {{"updates", {chunk("Hello.")}}, {"result", {{"stopReason", "end_turn"}}}}}});
  ASSERT_EQ(at_work.start(), "");
  test::RunningHelper& helper = *at_work.helper;
  const std::string session_id = at_work.open_chat("Hello");
  const auto replies = [&] {
    std::size_t count = 0;
    for (const Json& row : at_work.messages(session_id)) {
      if (base::text_at(row, "role") == "assistant" && base::text_at(row, "content") == "Hello.") ++count;
    }
    return count;
  };
  ASSERT_EQ(at_work.write_message(session_id, "Say hello", 1).status, 200);
  ASSERT_TRUE(eventually([&] { return replies() == 1; }, 60s)) << helper.output();
  // The adapters running now (a start that only probed the adapter has ended already).
  std::size_t started = 0;
  std::vector<pid_t> adapters;
  for (const Json& entry : test::read_fake_agent_journal(at_work.fake)) {
    if (!entry.contains("start")) continue;
    ++started;
    const pid_t pid = entry["start"].value("pid", 0);
    // Only adapters still alive are watched from here on.
    if (!process_gone(pid)) adapters.push_back(pid);
  }
  ASSERT_FALSE(adapters.empty());

  // The next read of the switch gets another shape; the change of the switch makes the helper
  // read at once.
  const std::size_t reads = at_work.workspace.requests("GET", "/self").size();
  // A 200 answer with no "helper" object, which the helper logs as having no helper's record.
  at_work.workspace.reply_once("GET", "/self", test::Reply::json(200, {{"token", 5}, {"record", Json::array()}}));
  ASSERT_EQ(at_work.computer.run({"agents", "on"}).code, 0);
  ASSERT_TRUE(eventually(
      [&] {
        return helper.output().find("Agents: could not read Run my agents here: the workspace answered without the "
                                    "helper's record\n") != std::string::npos;
      },
      30s))
      << helper.output();
  // The pass after it reads the workspace's own answer again.
  ASSERT_TRUE(eventually([&] { return at_work.workspace.requests("GET", "/self").size() >= reads + 2; }, 30s))
      << helper.output();
  // No "stopping" line appeared at all, and the agents block still says "running".
  EXPECT_EQ(helper.output().find("Agents: stopping"), std::string::npos) << helper.output();
  EXPECT_EQ(base::text_at(at_work.agents_block(), "state"), "running") << at_work.agents_block().dump();
  for (pid_t pid : adapters) EXPECT_FALSE(process_gone(pid)) << pid << helper.output();

  // The same adapter answers the next message.
  const test::PbReply again = at_work.write_message(session_id, "Again", 3);  // 2 is the reply's
  ASSERT_EQ(again.status, 200) << again.text;
  EXPECT_TRUE(eventually([&] { return replies() == 2; }, 60s)) << helper.output();
  std::size_t started_after = 0;
  for (const Json& entry : test::read_fake_agent_journal(at_work.fake)) started_after += entry.contains("start") ? 1 : 0;
  // No adapter started after the first message, so the adapter that was already running answered.
  EXPECT_EQ(started_after, started);

  // A record whose "agents" is null, which the helper takes as the switch being off.
  at_work.workspace.reply_once("GET", "/self", test::Reply::json(200, {{"helper", {{"id", "x"}, {"agents", nullptr}}}}));
  ASSERT_EQ(at_work.computer.run({"agents", "on"}).code, 0);
  ASSERT_TRUE(eventually([&] { return helper.output().find("Agents: stopping (off).\n") != std::string::npos; }, 30s))
      << helper.output();
  for (pid_t pid : adapters) EXPECT_TRUE(eventually([&] { return process_gone(pid); }, 15s)) << pid;

  helper.interrupt();
  EXPECT_EQ(helper.wait().code, 130);
}

// The agent asks twice during a turn, an approval and then a form; each is decided in the web
// application, which writes the decision into the question's message, and the agent gets the
// answer it waits for.
TEST(AgentsEndToEnd, DecisionsMadeInTheWorkspaceAnswerTheAgentsWaitingRequests) {
  // A permission request with three options. Choosing "always allow" must answer with the option
  // id "opt-always".
  const Json permission = {
      {"method", "session/request_permission"},
      {"params",
       {{"sessionId", "sess-1"},
        {"toolCall", {{"toolCallId", "t1"}, {"title", "Edit a.txt"}, {"kind", "edit"}}},
        {"options", Json::array({Json{{"optionId", "opt-once"}, {"name", "Allow"}, {"kind", "allow_once"}},
                                 Json{{"optionId", "opt-always"}, {"name", "Always allow"}, {"kind", "allow_always"}},
                                 Json{{"optionId", "opt-no"}, {"name", "Reject"}, {"kind", "reject_once"}}})}}}};
  // A form request asking for one field whose value must be "red" or "blue".
  const Json form = {
      {"method", "elicitation/create"},
      {"params",
       {{"sessionId", "sess-1"},
        {"mode", "form"},
        {"message", "Which colour?"},
        {"requestedSchema",
         {{"type", "object"},
          {"properties", {{"colour", {{"type", "string"}, {"title", "Colour"}, {"enum", {"red", "blue"}}}}}}}}}}};
  const Json done = {{"sessionId", "sess-1"},
                     {"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", "Done."}}}}}};
  // During the prompt the fake sends the permission request, then the form, then the "Done."
  // chunk, each after the one before it has been answered.
  AgentsAtWork at_work({{"session/new", {{"result", {{"sessionId", "sess-1"}}}}},
                        {"session/prompt",
                         {{"steps", Json::array({Json{{"request", permission}}, Json{{"request", form}}, Json{{"update", done}}})},
                          {"result", {{"stopReason", "end_turn"}}}}}});
  ASSERT_EQ(at_work.start(), "");
  const std::string session_id = at_work.open_chat("Colours");
  ASSERT_EQ(at_work.write_message(session_id, "Paint it", 1).status, 200);

  // The question's message as the backend holds it, once there.
  const auto question = [&](std::string_view kind) {
    for (const Json& row : at_work.messages(session_id)) {
      if (base::text_at(row, "kind") == kind) return row;
    }
    return Json();
  };
  // What the web application writes when the user decides: the message's extra, with `decision`.
  const auto decide = [&](std::string_view kind, const Json& decision) {
    Json row;
    if (!eventually([&] { return !(row = question(kind)).is_null(); }, 60s)) return false;
    // Starts from an empty object when the message has no extra, or an extra that is not an
    // object.
    Json extra = base::json_member(row, "extra").is_object() ? Json(row["extra"]) : Json::object();
    for (const auto& [key, value] : decision.items()) extra[key] = value;
    const Json fields = {{"extra", extra}};
    const test::PbReply written = at_work.backend.as(
        at_work.user_token, "PATCH", "/api/collections/ai_chat_messages/records/" + row["id"].get<std::string>(), &fields);
    EXPECT_EQ(written.status, 200) << written.text;
    return written.status == 200;
  };
  const auto answered = [&](std::size_t count) {
    // Waits up to 60 s until the fake agent has received at least `count` answers.
    return eventually([&] { return test::answers_received(at_work.fake).size() >= count; }, 60s);
  };

  // A "remote_choice" of "allow_always" selects the option of that kind, "opt-always".
  ASSERT_TRUE(decide("approval", {{"remote_choice", "allow_always"}}))
      << at_work.messages(session_id).dump() << at_work.helper->output();
  ASSERT_TRUE(answered(1)) << at_work.helper->output();
  Json answers = Json(test::answers_received(at_work.fake));
  EXPECT_EQ(answers[0]["answered"], "session/request_permission");
  EXPECT_EQ(answers[0]["result"], (Json{{"outcome", {{"outcome", "selected"}, {"optionId", "opt-always"}}}}))
      << answers.dump();

  // An accepted form answer carries the given fields back to the agent as its content.
  ASSERT_TRUE(decide("ask", {{"remote_answer", true}, {"answers", {{"colour", "blue"}}}}))
      << at_work.messages(session_id).dump();
  ASSERT_TRUE(answered(2)) << at_work.messages(session_id).dump() << at_work.helper->output();
  answers = Json(test::answers_received(at_work.fake));
  EXPECT_EQ(answers[1]["answered"], "elicitation/create");
  EXPECT_EQ(answers[1]["result"], (Json{{"action", "accept"}, {"content", {{"colour", "blue"}}}})) << answers.dump();

  // The turn goes on to its reply, and the two questions show how they ended.
  EXPECT_TRUE(eventually(
      [&] {
        for (const Json& row : at_work.messages(session_id)) {
          if (base::text_at(row, "role") == "assistant" && base::text_at(row, "content").find("Done.") != std::string::npos) {
            return true;
          }
        }
        return false;
      },
      60s))
      << at_work.messages(session_id).dump();
  const auto extra_of = [&](std::string_view kind) { return Json(base::json_member(question(kind), "extra")); };
  // Once answered, the form shows "answered" with its answers, and the approval shows "apply" with
  // "always" set.
  EXPECT_TRUE(eventually([&] { return base::text_at(extra_of("ask"), "decided") == "answered"; }))
      << at_work.messages(session_id).dump();
  EXPECT_EQ(base::json_member(extra_of("ask"), "answers"), (Json{{"colour", "blue"}}));
  EXPECT_EQ(base::text_at(extra_of("approval"), "decided"), "apply");
  EXPECT_EQ(base::json_member(extra_of("approval"), "always"), Json(true));

  at_work.helper->interrupt();
  EXPECT_EQ(at_work.helper->wait().code, 130);
}

}  // namespace
}  // namespace veltrane::helper
