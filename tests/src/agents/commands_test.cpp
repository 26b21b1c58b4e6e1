// The `agents` commands: linking with a scripted preparation (progress lines, failures, the pool's
// adapters shut down), the status rows, and through the built binary the exact texts and codes of
// link, unlink, on, off and status against a fake workspace.
#include "src/agents/commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "agent-host/src/agent/pool.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "src/agents/agents.hpp"
#include "src/home/address.hpp"
#include "src/home/status.hpp"
#include "tests/support/acp_agents.hpp"
#include "tests/support/fake_environment.hpp"
#include "tests/support/fake_workspace.hpp"
#include "tests/support/helper_process.hpp"
#include "tests/support/process_result.hpp"
#include "tests/support/temp_folder.hpp"

namespace veltrane::helper {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::FakeEnvironment;
using test::FakeWorkspace;
using test::read_text;
using test::TempFolder;
using test::write_text;

// A preparation that reports the given events and then gives `failure`, and a check that answers
// from a table.
struct ScriptedSetup {
  // Reported in order through the `progress` callback as (phase, event) pairs.
  std::vector<std::pair<std::string, base::Json>> events;
  // Returned by the preparation; an empty optional means the link succeeded.
  std::optional<LinkError> failure;
  // Shared so that every copy of the services counts into this one setup's counter.
  std::shared_ptr<std::atomic<int>> prepared = std::make_shared<std::atomic<int>>(0);
  // Looked up by tool name; a tool missing from the table gets a default `ToolCheck`.
  std::map<std::string, ToolCheck> checks;

  CodingToolServices services() const {
    CodingToolServices services;
    // The script is captured by copy, so a change to the setup, such as resetting `failure`,
    // affects only services made afterwards.
    services.prepare = [events = events, failure = failure, prepared = prepared](
                           std::shared_ptr<host::AgentPool> pool, std::shared_ptr<host::HostInterface> host,
                           std::string tool, SetupProgress progress) -> asio::awaitable<std::optional<LinkError>> {
      EXPECT_TRUE(pool && host);
      // The pool handed to the preparation keeps its home in a folder named "agents".
      EXPECT_EQ(pool->home.filename(), "agents");
      // Events come from another thread too.
      std::thread([&] {
        for (const auto& [phase, event] : events) progress(phase, event);
      }).join();
      // Counted only once the events have been sent, just before the result is returned.
      prepared->fetch_add(1);
      co_return failure;
    };
    services.check = [checks = checks](const Programs&, std::string_view tool, bool) {
      auto found = checks.find(std::string(tool));
      // The StatusRows test shows that a default `ToolCheck` reads as a program not on this
      // computer.
      return found == checks.end() ? ToolCheck{} : found->second;
    };
    return services;
  }
};

struct Console {
  std::ostringstream out;
  std::ostringstream err;
  FakeEnvironment environment;
};

// Runs the agents command in-process on `home` and returns its exit code. `workspace`, when given,
// selects a single workspace.
int run_agents(const std::filesystem::path& home, AgentsCli cli, const ScriptedSetup& setup, Console& console,
               std::optional<std::string> workspace = std::nullopt) {
  const CommandContext context{home, std::move(workspace), console.out, console.err, console.environment};
  // Every paired workspace gets the same secret.
  const SecretReader secrets = [](const PairedWorkspace&) -> std::expected<std::string, std::string> {
    return std::string("vlt_s");
  };
  return agents_handler(context, cli, secrets, setup.services());
}

TEST(AgentsCommands, SetupProgressSentences) {
  // A size is printed only when `size_mb` is a whole number of at least zero. A missing, negative,
  // fractional or string size prints "about 0 MB". A phase with no sentence comes back as its own
  // name.
  const struct {
    std::string phase;
    base::Json event;
    std::string text;
  } cases[] = {
      {"checking_auth", base::Json::object(), "Checking it is signed in"},
      {"installing_runtime", {{"size_mb", 31}}, "Getting the Node.js it runs on (about 31 MB, once)"},
      {"installing_runtime", base::Json::object(), "Getting the Node.js it runs on (about 0 MB, once)"},
      {"installing_runtime", {{"size_mb", -3}}, "Getting the Node.js it runs on (about 0 MB, once)"},
      {"installing_adapter", {{"size_mb", 2.5}}, "Installing its agent adapter (about 0 MB, once)"},
      {"installing_adapter", {{"size_mb", "12"}}, "Installing its agent adapter (about 0 MB, once)"},
      {"starting_adapter", nullptr, "Starting its agent adapter"},
      {"warming_up", {{"size_mb", 1}}, "warming_up"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_setup_progress(c.phase, c.event), c.text) << c.phase;
}

TEST(AgentsCommands, LinkPrintsEachPhaseOnceAndRecordsTheTool) {
  TempFolder home;
  ScriptedSetup setup;
  // Five adapter events with growing sizes produce one line carrying the first size (12 MB), so
  // repeated events of a phase are not printed again.
  setup.events = {{"installing_adapter", {{"size_mb", 12}}}, {"installing_adapter", {{"size_mb", 13}}},
                  {"installing_adapter", {{"size_mb", 14}}}, {"installing_adapter", {{"size_mb", 15}}},
                  {"installing_adapter", {{"size_mb", 16}}}, {"starting_adapter", base::Json::object()}};
  // An agents file written beforehand with a program path, which the link must keep.
  AgentsConfig before;
  before.programs.codex_cli = "/opt/codex";
  ASSERT_EQ(write_agents_file(home.path(), before), std::nullopt);
  Console console;
  EXPECT_EQ(run_agents(home.path(), AgentsCli{AgentsLink{"codex"}}, setup, console), 0);
  // Each phase is printed as its sentence followed by "...", and the success sentence comes last.
  EXPECT_EQ(console.out.str(),
            "Installing its agent adapter (about 12 MB, once)...\n"
            "Starting its agent adapter...\n"
            "Linked. Your agents can run with it here.\n");
  EXPECT_EQ(console.err.str(), "");
  const AgentsConfig after = read_agents_file(home.path());
  EXPECT_TRUE(after.linked.codex);
  EXPECT_EQ(after.programs.codex_cli, "/opt/codex");  // kept as it was
}

TEST(AgentsCommands, AFailedLinkPrintsOnlyItsSentenceAndLeavesTheFileAlone) {
  TempFolder home;
  // An agents file that is not JSON.
  write_text(home / "agents.json", "{not json");
  ScriptedSetup setup;
  setup.events = {{"checking_auth", base::Json::object()}};
  // The failure's message is printed to stderr exactly as given, with a line feed added.
  setup.failure = LinkError{"auth_signed_out", "Grok Build is not signed in here: run grok and sign in."};
  Console console;
  EXPECT_EQ(run_agents(home.path(), AgentsCli{AgentsLink{"grok"}}, setup, console), 1);
  EXPECT_EQ(console.out.str(), "Checking it is signed in...\n");
  EXPECT_EQ(console.err.str(), "Grok Build is not signed in here: run grok and sign in.\n");
  // A failed link does not rewrite the file, even one that cannot be read.
  EXPECT_EQ(read_text(home / "agents.json"), "{not json");
  EXPECT_EQ(setup.prepared->load(), 1);

  // A home that cannot take agents.json: the write's failure.
  TempFolder other;
  // "home" is a regular file, so agents.json cannot be created beneath it.
  write_text(other / "home", "a file, not a folder");
  setup.failure.reset();
  // Called directly with no progress callback. The preparation succeeds, so the error comes only
  // from writing the file.
  const auto failed = link_coding_tool(other / "home", WorkspaceConfig{}, "claude", nullptr, setup.services());
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->code, "config_write_failed");
}

TEST(AgentsCommands, WrongToolNamesAndUnlink) {
  TempFolder home;
  ScriptedSetup setup;
  // Matching is exact and case-sensitive: "Claude", the empty name and a name outside the five are
  // all refused by both link and unlink.
  for (const char* name : {"Claude", "", "gemini"}) {
    Console console;
    EXPECT_EQ(run_agents(home.path(), AgentsCli{AgentsLink{name}}, setup, console), 1);
    EXPECT_EQ(console.err.str(), "Name one of: claude, codex, cursor, grok, antigravity.\n");
    Console unlink;
    EXPECT_EQ(run_agents(home.path(), AgentsCli{AgentsUnlink{name}}, setup, unlink), 1);
    EXPECT_EQ(unlink.err.str(), "Name one of: claude, codex, cursor, grok, antigravity.\n");
  }
  // No refused name ever reaches the preparation.
  EXPECT_EQ(setup.prepared->load(), 0);
  Console console;
  // Unlinking a tool that was never linked still succeeds with exit code 0.
  EXPECT_EQ(run_agents(home.path(), AgentsCli{AgentsUnlink{"cursor"}}, setup, console), 0);
  EXPECT_EQ(console.out.str(), "Unlinked. Your agents no longer run with it here.\n");
  EXPECT_TRUE(std::filesystem::exists(home / "agents.json"));  // written though it was never linked
}

// Writes a workspace config for `address` under `home`, as pairing would, with the given mode
// ("personal" or "shared").
WorkspaceFolder pair_folder(const std::filesystem::path& home, const std::string& address, const std::string& mode) {
  const WorkspaceFolder folder = workspace_folder(home, address);
  WorkspaceConfig config;
  config.workspace = address;
  config.helper_id = "hlp_1";
  config.name = "Test PC";
  config.mode = mode;
  config.secret_store = "file";
  EXPECT_TRUE(write_workspace_config(folder, config));
  return folder;
}

// Writes a status file with state "online", this test process's pid and the current time. The
// agents block is optional.
void write_running_status(const WorkspaceFolder& folder, std::optional<AgentsStatus> agents) {
  StatusRecord record;
  record.state = "online";
  record.workspace = "x";
  record.pid = static_cast<std::uint32_t>(::getpid());
  record.updated = status_clock_now();
  record.agents = std::move(agents);
  ASSERT_TRUE(write_status_file(folder, record));
}

TEST(AgentsCommands, StatusRows) {
  TempFolder home;
  pair_folder(home.path(), "https://shared.example", "shared");
  write_running_status(pair_folder(home.path(), "https://a-running.example", "personal"),
                       AgentsStatus{"running", "", "", 3, "c0011223344556677"});
  write_running_status(pair_folder(home.path(), "https://b-off.example", "personal"),
                       AgentsStatus{"off", "off", "Run my agents here is off.", 0, "c1"});
  write_running_status(pair_folder(home.path(), "https://c-waiting.example", "personal"),
                       AgentsStatus{"waiting", "error", "", 0, "c1"});
  // A status file with no agents block gives the same "not running" row as having no status file
  // at all.
  write_running_status(pair_folder(home.path(), "https://d-no-block.example", "personal"), std::nullopt);
  // Paired, with no status file written.
  pair_folder(home.path(), "https://e-a-rather-long-address.example", "personal");

  ScriptedSetup setup;
  // claude is installed but not signed in, codex is installed with its sign-in unknown, and grok
  // is not installed.
  setup.checks = {{"claude", {true, SignedIn::no}}, {"codex", {true, SignedIn::unknown}}, {"grok", {false, SignedIn::yes}}};
  AgentsConfig agents;
  agents.linked.cursor = true;  // linked, though its program is gone
  ASSERT_EQ(write_agents_file(home.path(), agents), std::nullopt);
  Console console;
  EXPECT_EQ(run_agents(home.path(), AgentsCli{}, setup, console), 0);
  EXPECT_EQ(console.out.str(),
            "https://a-running.example    running here, 3 task(s) now (device c0011223344556677)\n"
            "https://b-off.example        Run my agents here is off.\n"
            "https://c-waiting.example    waiting\n"
            "https://d-no-block.example   not running: start the helper (veltrane-helper run)\n"
            "https://e-a-rather-long-address.example not running: start the helper (veltrane-helper run)\n"
            "https://shared.example       never here: this computer runs the team's jobs for it\n"
            "\n"
            "  Claude Code  not signed in\n"
            "  Codex        not linked\n"
            "  Cursor       linked\n"
            "  Grok Build   not on this computer\n"
            "  Antigravity  not on this computer\n");

  Console one;
  // An address given without its scheme still selects the https workspace, and only that row is
  // printed before the tool rows.
  EXPECT_EQ(run_agents(home.path(), AgentsCli{AgentsShowStatus{}}, setup, one, "b-off.example"), 0);
  EXPECT_THAT(one.out.str(), ::testing::StartsWith("https://b-off.example        Run my agents here is off.\n\n"));
  TempFolder empty;
  Console none;
  // A home with no paired workspace exits with 2 and prints the pairing hint.
  EXPECT_EQ(run_agents(empty.path(), AgentsCli{}, setup, none), 2);
  EXPECT_EQ(none.err.str(), "This computer is not paired yet. Run: veltrane-helper pair <workspace>\n");
}

// The built binary against a fake workspace.
using test::Ran;

// A temporary root holding the helper's home, a profile folder, the agent host home and a bin
// folder for fake programs.
struct Binary {
  TempFolder root;
  std::filesystem::path home = root / "home";

  // A program in the test's folder on PATH: a shell script with `body`.
  void program(const std::string& name, const std::string& body) const {
    write_text(root / "bin" / name, "#!/bin/sh\n" + body);
    // Read, write and execute for the owner only, so the script can run.
    std::filesystem::permissions(root / "bin" / name, std::filesystem::perms::owner_all);
  }

  Ran run(std::vector<std::string> args) const {
    // Coding tools come from the test's own folder first.
    return test::run_helper(home, args,
                            test::helper_environment({{"HOME", (root / "profile").string()},
                                                      {"VELTRANE_AGENT_HOST_HOME", (root / "agent-host").string()}},
                                                     root / "bin"));
  }
};

TEST(AgentsCommandsBinary, OnOffAndTheirFailures) {
  Binary computer;
  FakeWorkspace workspace;
  // Paired with a trailing "/". The messages below print the address without it, so the stored
  // address drops the slash.
  ASSERT_EQ(computer.run({"pair", workspace.address() + "/", "--name", "Test PC", "--no-browser", "--no-run"}).code, 0);
  const std::string address = workspace.address();

  Ran on = computer.run({"agents", "on"});
  EXPECT_EQ(on.code, 0) << on.err;
  EXPECT_EQ(on.out, fmt::format("Run my agents here is on for this computer in {}: a running helper starts them in a "
                                "moment.\n",
                                address));
  // Exactly one switch request was sent, with body {"on": true}.
  auto put = workspace.requests("PUT", "/self/agents");
  ASSERT_EQ(put.size(), 1u);
  EXPECT_EQ(put[0].json(), (base::Json{{"on", true}}));
  EXPECT_EQ(workspace.agents_switch(), true);

  Ran off = computer.run({"agents", "off"});
  EXPECT_EQ(off.code, 0) << off.err;
  EXPECT_EQ(off.out, fmt::format("Run my agents here is off for this computer in {}.\n", address));
  EXPECT_EQ(workspace.agents_switch(), false);

  // A refusal whose detail is an object: its message is appended to the sentence.
  workspace.reply_once("PUT", "/self/agents", test::Reply::json(409, {{"detail", {{"message", "Only the owner can."}}}}));
  Ran refused = computer.run({"agents", "on"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "Could not change Run my agents here: Only the owner can.\n");
  // A detail that is a plain string is not used; the sentence gives the status code and its reason
  // phrase instead.
  workspace.reply_once("PUT", "/self/agents", test::Reply::json(502, {{"detail", "Bad things."}}));
  Ran bad = computer.run({"agents", "on"});
  EXPECT_EQ(bad.err, "Could not change Run my agents here: the workspace answered 502 Bad Gateway\n");
  // A dropped connection gives "could not reach the workspace: " followed by a reason the test
  // does not check.
  workspace.reply_once("PUT", "/self/agents", test::Reply::dropped());
  Ran dropped = computer.run({"agents", "off"});
  EXPECT_EQ(dropped.code, 1);
  EXPECT_THAT(dropped.err, ::testing::StartsWith("Could not change Run my agents here: could not reach the workspace: "));
  // The switch is still off after the three failed attempts.
  EXPECT_EQ(workspace.agents_switch(), false);

  // Unpairing forgets the workspace's agent tokens and keeps the others.
  ASSERT_EQ(write_agent_tokens(computer.home, AgentTokens{{address + " agt_1", "t1"}, {address + " :gemini", "g"},
                                                          {"https://other.example agt_2", "t2"}}),
            std::nullopt);
  ASSERT_EQ(computer.run({"unpair"}).code, 0);
  EXPECT_EQ(read_agent_tokens(computer.home), (AgentTokens{{"https://other.example agt_2", "t2"}}));
}

TEST(AgentsCommandsBinary, ASharedHelperSendsNothingAndToolNamesAreChecked) {
  Binary computer;
  FakeWorkspace workspace;
  // The workspace reports this helper's mode as shared.
  workspace.set_helper_record({{"mode", "shared"}});
  ASSERT_EQ(computer.run({"pair", workspace.address(), "--name", "Box", "--no-browser", "--no-run"}).code, 0);
  for (const char* command : {"on", "off"}) {
    Ran ran = computer.run({"agents", command});
    EXPECT_EQ(ran.code, 1);
    EXPECT_EQ(ran.err, "A shared helper never runs anyone's agents: pair this computer for yourself to run yours.\n");
  }
  // Neither refused command sent a switch request.
  EXPECT_TRUE(workspace.requests("PUT", "/self/agents").empty());
  Ran status = computer.run({"agents"});
  EXPECT_EQ(status.code, 0);
  EXPECT_THAT(status.out, ::testing::StartsWith(fmt::format(
                              "{} never here: this computer runs the team's jobs for it\n\n", base::pad_end(workspace.address(), 28))));
  Ran wrong = computer.run({"agents", "link", "Claude"});
  EXPECT_EQ(wrong.code, 1);
  EXPECT_EQ(wrong.err, "Name one of: claude, codex, cursor, grok, antigravity.\n");
  // A refused name leaves no agents.json behind.
  EXPECT_FALSE(std::filesystem::exists(computer.home / "agents.json"));
  // Unlinking still works on a shared helper.
  Ran unlink = computer.run({"agents", "unlink", "codex"});
  EXPECT_EQ(unlink.code, 0);
  EXPECT_EQ(unlink.out, "Unlinked. Your agents no longer run with it here.\n");
}

}  // namespace
}  // namespace veltrane::helper

namespace veltrane::helper {
namespace {

TEST(AgentsCommandsBinary, LinkMakesTheToolReadyOrSaysWhyNot) {
  Binary computer;
  FakeWorkspace workspace;
  ASSERT_EQ(computer.run({"pair", workspace.address(), "--name", "Test PC", "--no-browser", "--no-run"}).code, 0);
  // A fake ACP agent with an empty script. Its launcher is recorded as the claude adapter program,
  // so linking claude starts this fake.
  auto agent = test::make_fake_agent(base::Json::object());
  AgentsConfig agents;
  agents.programs.claude_acp = test::write_fake_agent_launcher(agent, computer.root / "adapters", "claude-acp").string();
  ASSERT_EQ(write_agents_file(computer.home, agents), std::nullopt);
  // Kept so the file can be compared byte for byte after the refused link.
  const std::string before = read_text(computer.home / "agents.json");

  // A fake `claude` that answers only "auth status --json", here reporting that it is signed out.
  computer.program("claude", "if [ \"$1 $2 $3\" = \"auth status --json\" ]; then echo '{\"loggedIn\":false}'; fi\n");
  Ran refused = computer.run({"agents", "link", "claude"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.out, "Checking it is signed in...\n");
  EXPECT_EQ(refused.err,
            "Claude Code is not signed in on this computer. Run `claude auth login` in your terminal, then link.\n");
  EXPECT_EQ(read_text(computer.home / "agents.json"), before);

  // The same fake, now reporting that it is signed in.
  computer.program("claude", "if [ \"$1 $2 $3\" = \"auth status --json\" ]; then echo '{\"loggedIn\":true}'; fi\n");
  Ran linked = computer.run({"agents", "link", "claude"});
  EXPECT_EQ(linked.code, 0) << linked.err;
  EXPECT_THAT(linked.out, ::testing::StartsWith("Checking it is signed in...\n"));
  // Phase lines between the first and the last are not checked.
  EXPECT_THAT(linked.out, ::testing::EndsWith("Starting its agent adapter...\nLinked. Your agents can run with it here.\n"));
  EXPECT_EQ(linked.err, "");
  const AgentsConfig after = read_agents_file(computer.home);
  EXPECT_TRUE(after.linked.claude);
  EXPECT_EQ(after.programs.claude_acp, agents.programs.claude_acp);
  // The fake adapter received at least one line, so linking really started it.
  EXPECT_FALSE(test::fake_agent_received_lines(agent).empty()) << "the adapter was started";

  Ran status = computer.run({"agents", "status"});
  EXPECT_EQ(status.code, 0);
  // The Claude Code row reads "linked" and is followed directly by the Codex row.
  EXPECT_THAT(status.out, ::testing::HasSubstr("\n  Claude Code  linked\n  Codex        "));
}

}  // namespace
}  // namespace veltrane::helper
