// Bringing a coding tool to readiness, against fake tool programs on a search path of the test's
// own, the SDK fake agent as each adapter, and runtimes and servers from a loopback server.
#include "agent-host/src/setup/readiness.hpp"

#include <algorithm>
#include <mutex>

#include <gtest/gtest.h>

#include "agent-host/src/agent/agy_acp.hpp"
#include "tests/agent-host/agent/pool_fixture.hpp"
#include "tests/support/archive_builder.hpp"
#include "tests/support/fake_host_interface.hpp"
#include "tests/support/http_server.hpp"

namespace veltrane::host {
namespace {

using base::Json;

// One progress event as the test saw it.
struct Event {
  std::string phase;
  Json detail;
};

// Runs prepare_coding_tool against Linux runtime traits, the loopback server as the download
// source and a fake host. Every progress event is stored under mutex_, which the readers also
// take.
class SetupReadiness : public PoolFixture {
 protected:
  SetupReadiness() { traits_ = platform::kLinuxRuntimeTraits; }

  std::optional<SetupFailure> prepare(std::string tool, ReadinessOptions options = {}) {
    // The sources point at the server's /dist and /releases paths and hold traits_ by address, so
    // the digests a test sets on traits_ before calling prepare are the ones used.
    options.sources = InstallSources{.node_base = server_.base_url() + "/dist",
                                     .agy_base = server_.base_url() + "/releases",
                                     .traits = &traits_,
                                     .timings = {}};
    SetupProgress progress = [this](std::string_view phase, const Json& detail) {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(phase), detail});
    };
    // Setup can download and unpack archives, so the wait here is 120 s.
    return await(prepare_coding_tool(*host_, std::move(tool), progress, pool(), std::move(options)), 120s);
  }

  std::vector<std::string> phases() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& event : events_) names.push_back(event.phase);
    return names;
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // A program on the search path: a shell script with `body`.
  fs::path program(const std::string& name, const std::string& body) {
    // Writes an executable shell script into the test's search folder, then calls
    // search_.forget(), as the tests themselves do after removing or adding programs.
    fs::path path = search_.bin() / name;
    test::write_text(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all);
    search_.forget();
    return path;
  }
  // The fake `claude` answering `auth status --json` with `answer`.
  void claude_answering(const std::string& answer) {
    // The fake claude prints the answer only for exactly "auth status --json" and prints nothing
    // for any other arguments.
    program("claude", "if [ \"$1 $2 $3\" = \"auth status --json\" ]; then echo '" + answer + "'; fi\n");
  }

  test::HttpServer server_;
  test::TempFolder scratch_;
  platform::RuntimeTraits traits_;
  std::string pin_;  // the archive digest traits_ points at
  std::shared_ptr<test::FakeHostInterface> host_ = std::make_shared<test::FakeHostInterface>();
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

TEST_F(SetupReadiness, AnUnknownToolSendsNothingAndAsksNothing) {
  // Tool names are matched exactly, so "Claude" is unknown as well as "gemini". An unknown name
  // fails before any progress event or call on the host.
  for (const char* tool : {"gemini", "Claude"}) {
    auto failure = prepare(tool);
    ASSERT_TRUE(failure);
    EXPECT_EQ(*failure, (SetupFailure{"unknown_tool", std::string("Veltrane does not know a coding tool called ") + tool + "."}));
  }
  EXPECT_TRUE(phases().empty());
  EXPECT_TRUE(host_->calls().empty());
}

TEST_F(SetupReadiness, ClaudeCodesSignInDecides) {
  struct Case {
    const char* name;
    std::optional<std::string> answer;  // none: no claude program at all
    SetupFailure failure;
  };
  const Case cases[] = {
      {"signed out", R"({"loggedIn":false})",
       {"auth_signed_out", "Claude Code is not signed in on this computer. Run `claude auth login` in your terminal, then link."}},
      {"unreadable", "not json",
       {"auth_unknown",
        "Veltrane found Claude Code on this computer and could not read whether it is signed in. Run `claude auth "
        "status` in your terminal to see what it answers."}},
      {"no program", std::nullopt, {"cli_missing", "Claude Code's command was not found on this computer."}},
  };
  // Each case starts with no claude program and no recorded events, so phases holds only this
  // run's. Every sign-in failure stops after checking_auth, with no runtime folder and no
  // download.
  for (const auto& c : cases) {
    fs::remove(search_.bin() / "claude");
    if (c.answer) claude_answering(*c.answer);
    search_.forget();
    {
      std::lock_guard lock(mutex_);
      events_.clear();
    }
    auto failure = prepare("claude");
    ASSERT_TRUE(failure) << c.name;
    EXPECT_EQ(*failure, c.failure) << c.name;
    EXPECT_EQ(phases(), std::vector<std::string>{"checking_auth"}) << c.name;
  }
  EXPECT_FALSE(fs::exists(home_ / "node-runtime"));
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(SetupReadiness, ASignedInClaudeWithItsAdapterFoundStartsIt) {
  // Signed in, with an adapter launcher configured: the adapter is started and spoken to, and the
  // pool's adapter paths take the configured one.
  claude_answering(R"({"loggedIn":true})");
  auto agent = test::make_fake_agent(Json::object());
  host_->settings.programs.claude_acp = test::write_fake_agent_launcher(agent, scratch_.path(), "claude-acp").string();
  EXPECT_EQ(prepare("claude"), std::nullopt);
  EXPECT_EQ(phases(), (std::vector<std::string>{"checking_auth", "starting_adapter"}));
  EXPECT_EQ(pool()->adapter_paths.get().claude_acp, host_->settings.programs.claude_acp);
  EXPECT_FALSE(test::fake_agent_received_lines(agent).empty()) << "the adapter was started and spoken to";
}

TEST_F(SetupReadiness, AnAdapterThatFailsItsHandshake) {
  claude_answering(R"({"loggedIn":true})");
  // The adapter answers initialize with an error, so the failure is adapter_start_failed, and its
  // message carries the handshake error after a fixed prefix.
  auto agent = test::make_fake_agent(Json{{"initialize", Json{{"error", Json{{"code", -32603}, {"message", "boom"}}}}}});
  host_->settings.programs.claude_acp = test::write_fake_agent_launcher(agent, scratch_.path(), "claude-acp").string();
  auto failure = prepare("claude");
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code, "adapter_start_failed");
  EXPECT_TRUE(failure->message.starts_with("Claude Code is signed in, but its agent adapter could not start: agent initialize failed: "))
      << failure->message;
  EXPECT_EQ(phases(), (std::vector<std::string>{"checking_auth", "starting_adapter"}));
}

TEST_F(SetupReadiness, ASignedInGrokInstallsNothing) {
  // Grok counts as signed in through an auth file under the fake home next to the search folder.
  // With grok on the path it starts directly, with no runtime, no adapter folder and no download,
  // and the pool keeps the bare program name.
  test::write_text(search_.bin().parent_path() / "home/.grok/auth.json", R"({"acct":{"email":"a@b.c"}})");
  auto agent = test::make_fake_agent(Json::object());
  test::write_fake_agent_launcher(agent, search_.bin(), "grok");
  search_.forget();
  EXPECT_EQ(prepare("grok"), std::nullopt);
  EXPECT_EQ(phases(), (std::vector<std::string>{"checking_auth", "starting_adapter"}));
  EXPECT_FALSE(fs::exists(home_ / "node-runtime"));
  EXPECT_FALSE(fs::exists(home_ / "acp-adapters"));
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(pool()->adapter_paths.get().grok_cli, "grok");
}

TEST_F(SetupReadiness, AGrokWithoutSignInFileIsSignedOut) {
  // With grok present but no auth file, it counts as signed out.
  program("grok", "exit 0\n");
  auto failure = prepare("grok");
  ASSERT_TRUE(failure);
  EXPECT_EQ(*failure, (SetupFailure{"auth_signed_out",
                                    "Grok Build is not signed in on this computer. Run `grok login` in your terminal, then link."}));
}

TEST_F(SetupReadiness, TheSignInAnswerAsJudged) {
  struct Case {
    const char* name;
    const char* tool;
    std::optional<ToolSignIn> answer;  // none: the check throws
    SetupFailure failure;
  };
  const Case cases[] = {
      {"a check that breaks down, even signed in", "codex", std::nullopt,
       {"cli_missing", "Codex's command was not found on this computer."}},
      {"missing and signed out", "cursor", ToolSignIn{false, SignInState::signed_out},
       {"cli_missing", "Cursor's command was not found on this computer."}},
      {"antigravity without a server", "antigravity", ToolSignIn{false, SignInState::unknown},
       {"cli_missing", "Google publishes no Antigravity agent for this computer."}},
      {"antigravity signed out", "antigravity", ToolSignIn{true, SignInState::signed_out},
       {"key_missing", "Antigravity has no Gemini API key on this computer."}},
      {"antigravity unknown", "antigravity", ToolSignIn{true, SignInState::unknown},
       {"key_missing", "Antigravity has no Gemini API key on this computer."}},
      {"cursor unknown", "cursor", ToolSignIn{true, SignInState::unknown},
       {"auth_unknown",
        "Veltrane found Cursor on this computer and could not read whether it is signed in. Run `agent status` in "
        "your terminal to see what it answers."}},
      {"codex signed out", "codex", ToolSignIn{true, SignInState::signed_out},
       {"auth_signed_out", "Codex is not signed in on this computer. Run `codex login` in your terminal, then link."}},
  };
  for (const auto& c : cases) {
    ReadinessOptions options;
    // The replaced check answers whether the program was found, together with the sign-in state. A
    // throwing check counts as a missing program, and not found wins over signed out. For
    // antigravity, found but not signed in, unknown included, means a missing key. For the other
    // tools, unknown asks the user to run the tool's status command.
    options.check_sign_in = [answer = c.answer](Programs, std::string, bool) -> ToolSignIn {
      if (!answer) throw std::runtime_error("the check broke");
      return *answer;
    };
    auto failure = prepare(c.tool, std::move(options));
    ASSERT_TRUE(failure) << c.name;
    EXPECT_EQ(*failure, c.failure) << c.name;
  }
}

TEST_F(SetupReadiness, NotFoundButSignedInGoesOnToTheAdapter) {
  ReadinessOptions options;
  // A program reported as not found but signed in still goes on to start the configured adapter.
  options.check_sign_in = [](Programs, std::string, bool) { return ToolSignIn{false, SignInState::signed_in}; };
  auto agent = test::make_fake_agent(Json::object());
  host_->settings.programs.cursor_cli = test::write_fake_agent_launcher(agent, scratch_.path(), "agent").string();
  EXPECT_EQ(prepare("cursor", std::move(options)), std::nullopt);
  EXPECT_EQ(phases(), (std::vector<std::string>{"checking_auth", "starting_adapter"}));
}

// Codex signed in on a computer without npm, npx, runtime or adapter: the runtime comes from the
// loopback server, its npm installs the adapter, and the adapter starts.
TEST_F(SetupReadiness, CodexBringsTheRuntimeAndTheAdapterThenStarts) {
  // The auth file plus a codex program make Codex signed in. npm and the adapter come from the
  // runtime archive.
  test::write_text(search_.bin().parent_path() / "home/.codex/auth.json", "{}");
  program("codex", "exit 0\n");
  auto agent = test::make_fake_agent(Json::object());
  fs::path launcher = test::write_fake_agent_launcher(agent, scratch_.path(), "codex-acp");
  // The archive's top folder; the server route matches this version and platform.
  const std::string top = "node-v24.22.2-linux-x64/";
  // The runtime's npm "installs" the adapter: the fake agent's launcher as its command. It runs in
  // the install folder.
  const std::string bytes = test::tar_xz_bytes(
      {{.name = top + "bin/node", .data = "#!/bin/sh\n", .unix_mode = 0100755, .source = {}},
       {.name = top + "bin/npm",
        .data = "#!/bin/sh\nPATH=\"$PATH:/usr/bin:/bin\"\nmkdir -p \"$PWD/node_modules/.bin\" && cp '" + launcher.string() +
                "' \"$PWD/node_modules/.bin/codex-acp\"\n",
        .unix_mode = 0100755, .source = {}}});
  // The digest of the archive built here is pinned in traits_, so the download can match it.
  pin_ = test::sha256_hex(bytes);
  traits_.node_sha256 = pin_;
  server_.on("GET", "/dist/v24.22.2/node-v24.22.2-linux-x64.tar.xz", test::Reply::text(200, bytes, "application/x-xz"));

  EXPECT_EQ(prepare("codex"), std::nullopt);
  auto seen = events();
  // Expected events: checking_auth; installing_runtime from 0 bytes of 36 MB, repeated as bytes
  // arrive; installing_adapter from 0 of 118 MB, repeated; and starting_adapter last.
  ASSERT_GE(seen.size(), 5u);
  EXPECT_EQ(seen.front().phase, "checking_auth");
  EXPECT_EQ(base::dump_json_compact(seen[1].detail), R"({"bytes":0,"size_mb":36})");
  EXPECT_EQ(seen[1].phase, "installing_runtime");
  std::size_t at = 2;
  while (at < seen.size() && seen[at].phase == "installing_runtime") {
    EXPECT_EQ(seen[at].detail["size_mb"], 36);
    ++at;
  }
  EXPECT_GT(at, 2u) << "the download reported its bytes";
  ASSERT_LT(at, seen.size());
  EXPECT_EQ(seen[at].phase, "installing_adapter");
  EXPECT_EQ(base::dump_json_compact(seen[at].detail), R"({"bytes":0,"size_mb":118})");
  EXPECT_EQ(seen.back().phase, "starting_adapter");
  for (std::size_t i = at; i + 1 < seen.size(); ++i) EXPECT_EQ(seen[i].phase, "installing_adapter");
  EXPECT_FALSE(test::fake_agent_received_lines(agent).empty()) << "the installed adapter answered";
}

// A configured Claude Code adapter path that names no program: npm is looked for and, without it,
// the runtime is brought; "installing_adapter" is sent, but nothing is installed in place of the
// user's choice, and the start fails on the missing program.
TEST_F(SetupReadiness, AConfiguredAdapterPathNamingNoProgramIsNotInstalledOver) {
  // Signed in, and the configured adapter path names a file that does not exist.
  claude_answering(R"({"loggedIn":true})");
  const fs::path npm_ran = scratch_.path() / "npm-ran";
  const std::string top = "node-v24.22.2-linux-x64/";
  const std::string bytes = test::tar_xz_bytes(
      {{.name = top + "bin/node", .data = "#!/bin/sh\n", .unix_mode = 0100755, .source = {}},
       {.name = top + "bin/npm", .data = "#!/bin/sh\n: > '" + npm_ran.string() + "'\n", .unix_mode = 0100755, .source = {}}});
  // The runtime is pinned and served, so it can be brought when npm is not found.
  pin_ = test::sha256_hex(bytes);
  traits_.node_sha256 = pin_;
  server_.on("GET", "/dist/v24.22.2/node-v24.22.2-linux-x64.tar.xz", test::Reply::text(200, bytes, "application/x-xz"));
  host_->settings.programs.claude_acp = (scratch_.path() / "no-such-adapter").string();

  auto failure = prepare("claude");
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code, "adapter_start_failed");
  EXPECT_TRUE(failure->message.starts_with("Claude Code is signed in, but its agent adapter could not start: "))
      << failure->message;
  const std::vector<std::string> seen = phases();
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen[1], "installing_runtime");
  EXPECT_EQ(seen[seen.size() - 2], "installing_adapter");
  EXPECT_EQ(seen.back(), "starting_adapter");
  // installing_adapter is reported once, and never with the size progress of an install.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "installing_adapter"), 1) << "no install reported its size";
  // npm would create this file if it ran. Its absence, together with no adapter folder, shows the
  // configured path was not installed over.
  EXPECT_FALSE(fs::exists(npm_ran)) << "npm was not run";
  EXPECT_FALSE(fs::exists(home_ / "acp-adapters"));
  EXPECT_EQ(pool()->adapter_paths.get().claude_acp, host_->settings.programs.claude_acp);
}

TEST_F(SetupReadiness, ARuntimeThatCannotBeBroughtIsItsOwnFailure) {
  // Codex is signed in, but every /dist download answers 404.
  test::write_text(search_.bin().parent_path() / "home/.codex/auth.json", "{}");
  program("codex", "exit 0\n");
  server_.on("GET", "/dist/**", test::Reply::text(404, "no"));
  traits_.node_sha256 = "00";
  auto failure = prepare("codex");
  ASSERT_TRUE(failure);
  // The runtime failure names the tool and ends with the download's status text; the last event is
  // installing_runtime.
  EXPECT_EQ(*failure, (SetupFailure{"runtime_download_failed",
                                    "The Node.js Codex's agent adapter runs on could not be installed: could not download "
                                    "the Node.js runtime: status 404 Not Found"}));
  EXPECT_EQ(phases().back(), "installing_runtime");
}

TEST_F(SetupReadiness, TheAntigravityServerIsInstalledHereEvenWhenOneIsConfigured) {
  // A working configured server exists. The pinned archive is still downloaded once and installed
  // under the home, with no install event, and the start succeeds.
  auto agent = test::make_fake_agent(Json::object());
  fs::path launcher = test::write_fake_agent_launcher(agent, scratch_.path(), "agy");
  const std::string bytes =
      test::zip_bytes({{.name = "agy_acp_server", .data = test::read_text(launcher), .unix_mode = 0100755, .source = {}}});
  pin_ = test::sha256_hex(bytes);
  traits_.agy_sha256 = pin_;
  server_.on("GET", "/releases/linux/agy-acp-server-1.2.1-linux-x86_64.zip", test::Reply::text(200, bytes, "application/zip"));
  ReadinessOptions signed_in;
  signed_in.check_sign_in = [](Programs, std::string, bool) { return ToolSignIn{true, SignInState::signed_in}; };

  // A configured server that exists: no event, but the server is installed all the same.
  host_->settings.programs.antigravity_acp = launcher.string();
  EXPECT_EQ(prepare("antigravity", signed_in), std::nullopt);
  EXPECT_EQ(phases(), (std::vector<std::string>{"checking_auth", "starting_adapter"}));
  EXPECT_TRUE(agy_server_exe_path(home_.path(), traits_));
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(SetupReadiness, WhileNoAntigravityDigestIsPinnedTheConfiguredServerIsUsedOrItsPathAskedFor) {
  // An empty antigravity digest: nothing is downloaded.
  traits_.agy_sha256 = "";
  ReadinessOptions signed_in;
  signed_in.check_sign_in = [](Programs, std::string, bool) { return ToolSignIn{true, SignInState::signed_in}; };

  // Nothing configured or installed: nothing to download, the user is told what to do.
  auto failure = prepare("antigravity", signed_in);
  ASSERT_TRUE(failure);
  // Without a configured server the failure tells the user to set its program path, and only
  // checking_auth is reported.
  EXPECT_EQ(*failure, (SetupFailure{"adapter_download_failed",
                                    "This build cannot download the Antigravity server; set its program path."}));
  EXPECT_EQ(phases(), (std::vector<std::string>{"checking_auth"}));
  EXPECT_TRUE(server_.requests().empty());

  // A configured server: used as it is, nothing downloaded.
  auto agent = test::make_fake_agent(Json::object());
  host_->settings.programs.antigravity_acp = test::write_fake_agent_launcher(agent, scratch_.path(), "agy").string();
  EXPECT_EQ(prepare("antigravity", signed_in), std::nullopt);
  // Events are not cleared between the two calls, so checking_auth appears twice. The configured
  // server is used as it is, and nothing is installed under the home.
  EXPECT_EQ(phases(), (std::vector<std::string>{"checking_auth", "checking_auth", "starting_adapter"}));
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(agy_server_exe_path(home_.path(), traits_));
  EXPECT_FALSE(test::fake_agent_received_lines(agent).empty()) << "the configured server answered";
}

TEST_F(SetupReadiness, AnAntigravityInstallFailureKeepsItsText) {
  // Every /releases download answers 404, with a digest set.
  server_.on("GET", "/releases/**", test::Reply::text(404, "no"));
  traits_.agy_sha256 = "00";
  ReadinessOptions signed_in;
  signed_in.check_sign_in = [](Programs, std::string, bool) { return ToolSignIn{true, SignInState::signed_in}; };
  auto failure = prepare("antigravity", signed_in);
  ASSERT_TRUE(failure);
  // The code is adapter_download_failed and the download's own text is kept. Events are
  // checking_auth, then installing_adapter from 0 bytes of 300 MB.
  EXPECT_EQ(failure->code, "adapter_download_failed");
  EXPECT_TRUE(failure->message.starts_with("could not download the Antigravity agent")) << failure->message;
  auto seen = events();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].phase, "installing_adapter");
  EXPECT_EQ(base::dump_json_compact(seen[1].detail), R"({"bytes":0,"size_mb":300})");
}

}  // namespace
}  // namespace veltrane::host
