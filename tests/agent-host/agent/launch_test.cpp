/*
 * Checks the agent launch helpers: brand parsing and key normalization, the environment each
 * adapter gets, default program names, choosing the command that starts each brand's adapter, and
 * the per-session working folders. BuilderTest gives each test its own search path and home
 * folder. A test places fake executables where a lookup will find them, and calls forget() after
 * changing the search path once lookups have run. The session-folder tests drive a TestClock, so
 * folder names and prune ages come out fixed.
 */
#include "agent-host/src/agent/launch.hpp"

#include <gtest/gtest.h>

#include "agent-host/src/agent/agy_acp.hpp"
#include "agent-host/src/agent/node_rt.hpp"
#include "tests/support/search_path.hpp"
#include "tests/support/temp_folder.hpp"

namespace veltrane::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempFolder;
using test::write_text;

// Writes a shell script that exits 0 and gives the owner read, write and execute rights, so
// lookups that need an executable file accept it. Returns the script's path.
fs::path install_program(const fs::path& folder, const std::string& name) {
  const fs::path program = folder / name;
  write_text(program, "#!/bin/sh\nexit 0\n");
  fs::permissions(program, fs::perms::owner_all);
  return program;
}

// Only the exact lower-case names pass, and an empty name maps to "claude". A change of case, a
// surrounding space or an unknown name is refused, and the error quotes the name as given.
TEST(ParseBrand, ExactNamesOnly) {
  const struct {
    const char* in;
    const char* out;  // null: refused
  } cases[] = {
      {"", "claude"},        {"claude", "claude"}, {"codex", "codex"},     {"cursor", "cursor"},
      {"grok", "grok"},      {"antigravity", "antigravity"},             {"Claude", nullptr},
      {" claude", nullptr},  {"cursor ", nullptr}, {"gemini", nullptr},
  };
  for (const auto& c : cases) {
    auto brand = parse_brand(c.in);
    if (c.out) {
      EXPECT_EQ(brand, c.out) << '"' << c.in << '"';
    } else {
      // ASSERT rather than EXPECT, because error() is read on the next line and needs a refused
      // result.
      ASSERT_FALSE(brand) << c.in;
      EXPECT_EQ(brand.error(), fmt::format("unsupported agent brand `{}`", c.in));
    }
  }
}

// An empty brand becomes "claude". For that brand only, an empty model becomes "fable". A model of
// one space is not treated as empty here and stays. Effort passes through untouched in every case.
TEST(NormalizeAgentKey, CanonicalBrandAndClaudeDefaultModel) {
  const struct {
    AgentKey in;
    AgentKey out;
  } cases[] = {
      {{"claude", "", "high"}, {"claude", "fable", "high"}},
      {{"", "", ""}, {"claude", "fable", ""}},
      {{"claude", " ", ""}, {"claude", " ", ""}},
      {{"codex", "", ""}, {"codex", "", ""}},
      {{"grok", "", "low"}, {"grok", "", "low"}},
  };
  for (const auto& c : cases) {
    AgentKey key = c.in;
    ASSERT_TRUE(normalize_agent_key(key));
    EXPECT_EQ(key, c.out) << c.in.brand << "/" << c.in.model;
  }
  // A refused key is left exactly as given, trailing space included.
  AgentKey bad{"cursor ", "m", "e"};
  auto refused = normalize_agent_key(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "unsupported agent brand `cursor `");
  EXPECT_EQ(bad, (AgentKey{"cursor ", "m", "e"})) << "left as it was";

  // The hash keeps field boundaries: moving "b" from model to effort must change it, which joining
  // the fields without a separator would not do.
  EXPECT_NE(AgentKeyHash{}(AgentKey{"a", "b", ""}), AgentKeyHash{}(AgentKey{"a", "", "b"}));
}

// Per brand: "claude" gets the model, "fable" when it is empty, and the effort only when it is
// set. Every "codex" case gets read-only mode plus a JSON config holding only the fields that are
// set, kept untrimmed. "cursor" and "antigravity" each get one browser variable, and "grok" gets
// none. An unknown brand is treated like "claude".
TEST(AdapterEnv, VariablesPerBrand) {
  using Env = EnvironmentList;
  const struct {
    const char* brand;
    AgentKey key;
    Env env;
  } cases[] = {
      {"claude", {"claude", "", ""}, {{"ANTHROPIC_MODEL", "fable"}}},
      {"claude", {"claude", "opus", "high"}, {{"ANTHROPIC_MODEL", "opus"}, {"CLAUDE_CODE_EFFORT_LEVEL", "high"}}},
      {"codex", {"codex", "", ""}, {{"INITIAL_AGENT_MODE", "read-only"}}},
      {"codex",
       {"codex", "m", "e"},
       {{"CODEX_CONFIG", R"({"model":"m","model_reasoning_effort":"e"})"}, {"INITIAL_AGENT_MODE", "read-only"}}},
      {"codex",
       {"codex", "", " e "},
       {{"CODEX_CONFIG", R"({"model_reasoning_effort":" e "})"}, {"INITIAL_AGENT_MODE", "read-only"}}},
      {"cursor", {"cursor", "m", "e"}, {{"NO_OPEN_BROWSER", "1"}}},
      {"antigravity", {"antigravity", "", ""}, {{"NO_BROWSER", "true"}}},
      {"grok", {"grok", "m", "e"}, {}},
      {"other", {"other", "", "x"}, {{"ANTHROPIC_MODEL", "fable"}, {"CLAUDE_CODE_EFFORT_LEVEL", "x"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(adapter_env(c.brand, c.key), c.env) << c.brand << "/" << c.key.model;
}

// Only the four CLI fields get defaults, and only when they are blank (empty or spaces): " "
// becomes "claude" and "" becomes "codex". Values that are set are kept untrimmed. The three
// adapter fields stay as given even when blank. Empty Programs shows the cursor and grok defaults,
// "agent" and "grok".
TEST(ApplyDefaultToolPaths, FillsOnlyBlankProgramEntries) {
  // Aggregate order, as the checks below read it: claude_code, codex_cli, cursor_cli, grok_cli,
  // claude_acp, codex_acp, antigravity_acp.
  Programs given{" ", "", "/opt/cursor agent", " grok2 ", "", " ", "x"};
  const Programs filled = apply_default_tool_paths(given);
  EXPECT_EQ(filled.claude_code, "claude");
  EXPECT_EQ(filled.codex_cli, "codex");
  EXPECT_EQ(filled.cursor_cli, "/opt/cursor agent");
  EXPECT_EQ(filled.grok_cli, " grok2 ") << "untrimmed";
  EXPECT_EQ(filled.claude_acp, "");
  EXPECT_EQ(filled.codex_acp, " ");
  EXPECT_EQ(filled.antigravity_acp, "x");
  EXPECT_EQ(apply_default_tool_paths(Programs{}).cursor_cli, "agent");
  EXPECT_EQ(apply_default_tool_paths(Programs{}).grok_cli, "grok");
}

// The builders against a search path of the test's own.
class BuilderTest : public ::testing::Test {
 protected:
  // The bool marks a pinned version. The tests below show that pinned and unpinned versions search
  // in different orders.
  ClaudeAdapterVersion unpinned{"0.109.0", false};
  ClaudeAdapterVersion pinned{"0.120.0", true};
  test::TestSearchPath search;
  TempFolder home;

  // Lays out an installed adapter copy the way the lookups expect it. The install folder comes
  // from the package reference, a marker file holds that reference, and an executable sits under
  // node_modules/.bin. Returns the executable's path.
  fs::path install_claude_copy(const std::string& version) {
    const std::string package_ref = "@agentclientprotocol/claude-agent-acp@" + version;
    const fs::path folder = adapter_install_dir(home.path(), "claude", package_ref);
    write_text(installed_marker_path(folder), package_ref);
    return install_program(folder / "node_modules" / ".bin", "claude-agent-acp");
  }
};

// Traced order of choice. Unpinned takes the search path first. Pinned takes the installed copy of
// its own version, then npx with that exact package, then the search path. With nothing on the
// search path, unpinned falls back to the installed copy matching 0.109.0.
TEST_F(BuilderTest, ClaudeChoosesAmongSearchPathInstalledCopyAndNpx) {
  const fs::path on_path = install_program(search.bin(), "claude-agent-acp");
  const fs::path npx = install_program(search.bin(), "npx");
  const fs::path copy = install_claude_copy("0.120.0");
  const fs::path builtin_copy = install_claude_copy("0.109.0");

  auto command = claude_codex_adapter_command("claude", "", unpinned, home.path());
  EXPECT_EQ(command, (AdapterCommand{on_path.string(), {}})) << "not pinned: the search path wins";

  command = claude_codex_adapter_command("claude", "", pinned, home.path());
  EXPECT_EQ(command, (AdapterCommand{copy.string(), {}})) << "pinned: the installed copy of the pin";

  // Three parent_path() steps climb from the executable to .bin, to node_modules, to the install
  // folder, so the pinned copy goes together with its marker.
  fs::remove_all(copy.parent_path().parent_path().parent_path());
  command = claude_codex_adapter_command("claude", "", pinned, home.path());
  EXPECT_EQ(command, (AdapterCommand{npx.string(), {"-y", "@agentclientprotocol/claude-agent-acp@0.120.0"}}));

  fs::remove(npx);
  search.forget();
  command = claude_codex_adapter_command("claude", "", pinned, home.path());
  EXPECT_EQ(command, (AdapterCommand{on_path.string(), {}})) << "only without npx the search path";

  fs::remove(on_path);
  search.forget();
  command = claude_codex_adapter_command("claude", "", unpinned, home.path());
  EXPECT_EQ(command, (AdapterCommand{builtin_copy.string(), {}}));
}

// A configured path wins even with npx present, and a missing one is an error naming it, with no
// fallback.
TEST_F(BuilderTest, ConfiguredPathIsTheOnlyChoice) {
  install_program(search.bin(), "npx");
  const fs::path mine = install_program(home.path(), "my-adapter");
  EXPECT_EQ(claude_codex_adapter_command("claude", mine.string(), unpinned, home.path()),
            (AdapterCommand{mine.string(), {}}));
  auto missing = claude_codex_adapter_command("codex", "/no/such/adapter", unpinned, home.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "the configured agent adapter `/no/such/adapter` was not found or is not executable");
}

// With no runnable adapter for the brand, the error says Node.js is needed. The global-install
// package it names follows AdapterVersions, here a package without a scope. Once npx exists, codex
// runs through npx with the default codex spec.
TEST_F(BuilderTest, NodeMessageWhenNothingCanRun) {
  install_claude_copy("0.109.0");  // a Claude copy does not serve Codex
  auto codex = claude_codex_adapter_command("codex", "", unpinned, home.path());
  ASSERT_FALSE(codex);
  EXPECT_EQ(codex.error(),
            "The Codex agent adapter needs Node.js. Install Node (https://nodejs.org/en/download), or install the "
            "adapter globally with `npm install -g @agentclientprotocol/codex-acp`, or set its full path in "
            "Veltrane Settings.");
  AdapterVersions versions;
  versions.claude_package = "claude-without-scope";
  auto claude = claude_codex_adapter_command("claude", "", ClaudeAdapterVersion{"1.0.0", true}, home.path(), versions);
  ASSERT_FALSE(claude);
  EXPECT_NE(claude.error().find("The Claude agent adapter needs Node.js."), std::string::npos);
  EXPECT_NE(claude.error().find("`npm install -g claude-without-scope`"), std::string::npos);

  const fs::path npx = install_program(search.bin(), "npx");
  search.forget();
  EXPECT_EQ(claude_codex_adapter_command("codex", "", unpinned, home.path()),
            (AdapterCommand{npx.string(), {"-y", "@agentclientprotocol/codex-acp@2.8.0"}}));
}

// Both find their program on the search path, under "grok" and "agent" when the configured value
// is blank. The configured name, model and effort are trimmed, and each flag appears only when its
// value is set. Cursor gets no effort flag even when effort is set.
TEST_F(BuilderTest, GrokAndCursorArguments) {
  const fs::path grok = install_program(search.bin(), "grok");
  const fs::path agent = install_program(search.bin(), "agent");
  const struct {
    const char* brand;
    const char* configured;
    AgentKey key;
    std::vector<std::string> args;
  } cases[] = {
      {"grok", "", {"grok", " grok-4 ", ""}, {"--no-auto-update", "agent", "--no-leader", "--model", "grok-4", "stdio"}},
      {"grok", "  ", {"grok", "", "high"}, {"--no-auto-update", "agent", "--no-leader", "--effort", "high", "stdio"}},
      {"grok", "", {"grok", "m", "e"}, {"--no-auto-update", "agent", "--no-leader", "--model", "m", "--effort", "e", "stdio"}},
      {"cursor", "", {"cursor", "", "high"}, {"--approve-mcps", "--trust", "acp"}},
      {"cursor", " agent ", {"cursor", " gpt-5 ", "high"}, {"--model", "gpt-5", "--approve-mcps", "--trust", "acp"}},
  };
  for (const auto& c : cases) {
    auto command = std::string(c.brand) == "grok" ? grok_adapter_command(c.configured, c.key)
                                                  : cursor_adapter_command(c.configured, c.key);
    ASSERT_TRUE(command) << command.error();
    EXPECT_EQ(command->program, (std::string(c.brand) == "grok" ? grok : agent).string());
    EXPECT_EQ(command->args, c.args) << c.brand << " " << c.key.model;
  }
  // The configured name is trimmed before lookup and appears trimmed in the error.
  auto no_grok = grok_adapter_command(" grok-x ", AgentKey{"grok", "", ""});
  ASSERT_FALSE(no_grok);
  EXPECT_EQ(no_grok.error(),
            "Grok Build's `grok-x` command was not found on this computer. Install it from https://x.ai/cli, or "
            "set its full path in Veltrane Settings.");
  auto no_cursor = cursor_adapter_command("cursor-agent", AgentKey{"cursor", "", ""});
  ASSERT_FALSE(no_cursor);
  EXPECT_EQ(no_cursor.error(),
            "the Cursor CLI `cursor-agent` was not found on this computer. Install it from https://cursor.com/cli, "
            "or set its full path in Veltrane Settings.");
}

// With no configured path and no install, the error gives an install hint, and a blank configured
// path counts as none. An install counts once the server program and the marker are in
// agy_install_dir. A missing configured path is an error, and find_agy_server does not fall back
// to the install.
TEST_F(BuilderTest, AntigravityConfiguredOrInstalled) {
  auto none = antigravity_adapter_command("", home.path());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(),
            "Google's Antigravity agent is not installed on this computer yet. Link Antigravity under Integrations "
            "to install it.");
  EXPECT_FALSE(find_agy_server(home.path(), "  ")) << "blank counts as none";

  const fs::path folder = agy_install_dir(home.path());
  const fs::path server = install_program(folder, std::string(platform::kHostRuntimeTraits.agy_program));
  write_text(installed_marker_path(folder), "1.2.1");
  EXPECT_EQ(antigravity_adapter_command("", home.path()), (AdapterCommand{server.string(), {}}));
  EXPECT_TRUE(find_agy_server(home.path(), ""));

  auto missing = antigravity_adapter_command("/no/agy", home.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "the configured Antigravity agent `/no/agy` was not found or is not executable");
  EXPECT_FALSE(find_agy_server(home.path(), "/no/agy")) << "a configured path is the only choice";
}

// Each brand reads only its own field of AdapterPaths. configured_adapter_path is checked by
// address, so it returns a reference to the struct's own member, not a copy.
TEST_F(BuilderTest, ChoiceByBrandUsesThatBrandsPath) {
  const fs::path mine = install_program(home.path(), "configured");
  const fs::path grok = install_program(search.bin(), "grok");
  AdapterPaths paths;
  paths.codex_acp = mine.string();
  EXPECT_EQ(adapter_command_for_key({"codex", "", ""}, paths, unpinned, home.path())->program, mine.string());
  EXPECT_EQ(adapter_command_for_key({"grok", "", ""}, paths, unpinned, home.path())->program, grok.string());
  EXPECT_FALSE(adapter_command_for_key({"claude", "fable", ""}, paths, unpinned, home.path()))
      << "the Codex path does not serve Claude";
  EXPECT_EQ(&configured_adapter_path(paths, "claude"), &paths.claude_acp);
  EXPECT_EQ(&configured_adapter_path(paths, "antigravity"), &paths.antigravity_acp);
  EXPECT_EQ(&configured_adapter_path(paths, "cursor"), &paths.cursor_cli);
  EXPECT_EQ(&configured_adapter_path(paths, "codex"), &paths.codex_acp);
  EXPECT_EQ(&configured_adapter_path(paths, "grok"), &paths.grok_cli);
}

// Blank configured paths fall back to lookup, while a set path must exist. Cursor and codex count
// only once their program is on the search path. A claude copy counts only for the version held in
// settings.
TEST_F(BuilderTest, AdapterAvailability) {
  AdapterSettings settings{home.path(), "0.109.0", {}};
  EXPECT_FALSE(adapter_available(settings, "grok", "  ")) << "blank: looks up grok";
  install_program(search.bin(), "grok");
  search.forget();
  EXPECT_TRUE(adapter_available(settings, "grok", "  "));
  EXPECT_FALSE(adapter_available(settings, "cursor", ""));
  EXPECT_FALSE(adapter_available(settings, "claude", " ")) << "blank configured path: nothing on the path";
  install_claude_copy("0.109.0");
  EXPECT_TRUE(adapter_available(settings, "claude", " ")) << "a blank path counts as none";
  EXPECT_FALSE(adapter_available(settings, "claude", "/no/such")) << "a configured path must be found";
  EXPECT_FALSE(adapter_available(settings, "codex", ""));
  install_program(search.bin(), "codex-acp");
  search.forget();
  EXPECT_TRUE(adapter_available(settings, "codex", ""));
  settings.claude_version = "0.110.0";
  EXPECT_FALSE(adapter_available(settings, "claude", "")) << "the copy of another version does not count";
}

// find_npm succeeds here once npx is on the search path.
TEST_F(BuilderTest, FindNpm) {
  EXPECT_FALSE(find_npm());
  install_program(search.bin(), "npx");
  search.forget();
  EXPECT_TRUE(find_npm());
}

// ---- Working folders ----

TEST(SessionDirs, EachCallerGetsANewFolder) {
  TempFolder home;
  // Folder names are the brand, a dash and the system clock in milliseconds. A clash adds -1, -2
  // and so on, so each of three calls at the same instant gets its own folder.
  base::TestClock clock(std::chrono::system_clock::time_point(1'700'000'000'123ms), std::chrono::steady_clock::now());
  auto first = create_session_dir(home.path(), "claude", clock);
  auto second = create_session_dir(home.path(), "claude", clock);
  auto third = create_session_dir(home.path(), "claude", clock);
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(*first, home / "agent-sessions" / "claude-1700000000123");
  EXPECT_EQ(*second, home / "agent-sessions" / "claude-1700000000123-1");
  EXPECT_EQ(*third, home / "agent-sessions" / "claude-1700000000123-2");

  // A time before the epoch is written as 0 in the name.
  base::TestClock before_epoch(std::chrono::system_clock::time_point(-5s), std::chrono::steady_clock::now());
  EXPECT_EQ(create_session_dir(home.path(), "codex", before_epoch), home / "agent-sessions" / "codex-0");

  // A file where the home folder should be makes creation fail, and the error carries the prefix
  // checked below.
  write_text(home / "blocked", "a file");
  auto failed = create_session_dir(home / "blocked", "claude", clock);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("could not create session dir: ")) << failed.error();
}

// Entries more than seven days (604800 s) old are removed, and exactly seven days is kept. New and
// future-dated folders stay. Plain files, listed in-use folders and folders that hold an in-use
// folder are kept whatever their age. A link to a folder outside is not followed, and the link
// itself stays.
TEST(SessionDirs, PruneRemovesOnlyOldUnusedFolders) {
  TempFolder home;
  TempFolder outside;
  const auto now = std::chrono::system_clock::now();
  base::TestClock clock(now, std::chrono::steady_clock::now());
  const fs::path sessions = home / "agent-sessions";
  // Turns an age into a file-clock time before the TestClock's now, the same now that pruning
  // measures from.
  const auto at = [&](std::chrono::seconds age) { return std::chrono::file_clock::from_sys(now - age); };
  const struct {
    const char* name;
    std::chrono::seconds age;
    bool folder;
    bool kept;
  } cases[] = {
      {"exactly-seven-days", 604'800s, true, true},
      {"a-second-older", 604'801s, true, false},
      {"new", 10s, true, true},
      {"future", -3600s, true, true},
      {"old-file", 10'000'000s, false, true},
      {"in-use", 10'000'000s, true, true},
      {"holds-in-use", 10'000'000s, true, true},
  };
  for (const auto& c : cases) {
    if (c.folder) {
      write_text(sessions / c.name / "inside.txt", "x");
    } else {
      write_text(sessions / c.name, "x");
    }
  }
  fs::create_directories(sessions / "holds-in-use" / "deeper");
  write_text(outside / "target" / "keep.txt", "precious");
  fs::create_directory_symlink(outside / "target", sessions / "a-link");
  // Times are set after every write, because creating entries inside a folder updates its
  // modification time.
  for (const auto& c : cases) fs::last_write_time(sessions / c.name, at(c.age));

  prune_session_dirs(home.path(), {sessions / "in-use", sessions / "holds-in-use" / "deeper"}, clock);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(sessions / c.name), c.kept) << c.name;
  EXPECT_TRUE(fs::exists(outside / "target" / "keep.txt")) << "a link is not followed";
  EXPECT_TRUE(fs::is_symlink(sessions / "a-link"));

  prune_session_dirs(home / "nothing-here", {}, clock);  // no folder: nothing happens
}

}  // namespace
}  // namespace veltrane::host
