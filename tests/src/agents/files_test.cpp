// The agents files: their exact texts and defaults, the readers' rules, the tokens file's privacy
// and its changes from many threads, and one device id for several processes.
#include "src/agents/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "src/agents/host.hpp"
#include "src/home/address.hpp"
#include "tests/support/temp_folder.hpp"

namespace veltrane::helper {
namespace {

using test::read_text;
using test::TempFolder;
using test::write_text;

constexpr std::string_view kWorkspace = "https://team.example";

// Returns a folder's entry names, sorted, so a test can assert that a write left no helper or
// temporary file beside the file it made.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Missing files read as defaults: nothing linked, default workspace settings with keep_awake on,
// and no tokens. Each write then has to produce exactly the pretty-printed text checked here, with
// the field order as shown.
TEST(AgentsFiles, DefaultsAndTheirExactTexts) {
  TempFolder home;
  const AgentsConfig agents = read_agents_file(home.path());
  EXPECT_FALSE(agents.linked.claude || agents.linked.codex || agents.linked.cursor || agents.linked.grok ||
               agents.linked.antigravity);
  EXPECT_EQ(read_agent_settings(home.path(), kWorkspace), WorkspaceSettings{});
  EXPECT_TRUE(read_agent_settings(home.path(), kWorkspace).keep_awake);
  EXPECT_TRUE(read_agent_tokens(home.path()).empty());

  AgentsConfig linked;
  linked.linked.codex = true;
  linked.programs.claude_acp = "/opt/acp";
  // Neither folder level exists yet; the write must create both and report success as nullopt.
  ASSERT_EQ(write_agents_file(home / "new" / "home", linked), std::nullopt);
  EXPECT_EQ(read_text(home / "new" / "home" / "agents.json"),
            "{\n"
            "  \"linked\": {\n"
            "    \"claude\": false,\n"
            "    \"codex\": true,\n"
            "    \"cursor\": false,\n"
            "    \"grok\": false,\n"
            "    \"antigravity\": false\n"
            "  },\n"
            "  \"programs\": {\n"
            "    \"claude_code\": \"\",\n"
            "    \"codex_cli\": \"\",\n"
            "    \"cursor_cli\": \"\",\n"
            "    \"grok_cli\": \"\",\n"
            "    \"claude_acp\": \"/opt/acp\",\n"
            "    \"codex_acp\": \"\",\n"
            "    \"antigravity_acp\": \"\"\n"
            "  }\n"
            "}");
  // Only agents.json may remain, so any helper file the writer uses must be gone once it returns.
  EXPECT_EQ(names_in(home / "new" / "home"), std::vector<std::string>{"agents.json"});

  // The settings file is missing here, so even the defaults are written.
  write_agent_settings(home.path(), kWorkspace, WorkspaceSettings{});
  const auto settings_path = agent_settings_path(home.path(), kWorkspace);
  // Settings are kept per workspace, inside the folder workspace_folder picks for the address.
  EXPECT_EQ(settings_path, workspace_folder(home.path(), kWorkspace).dir / "agent-settings.json");
  EXPECT_EQ(read_text(settings_path),
            "{\n"
            "  \"clone_roots\": [],\n"
            "  \"clone_on_demand\": false,\n"
            "  \"task_limit\": 0,\n"
            "  \"keep_awake\": true,\n"
            "  \"tool_paths\": {\n"
            "    \"claude_code\": \"\",\n"
            "    \"codex_cli\": \"\",\n"
            "    \"cursor_cli\": \"\",\n"
            "    \"grok_cli\": \"\",\n"
            "    \"cursor\": \"\",\n"
            "    \"vscode\": \"\",\n"
            "    \"zed\": \"\"\n"
            "  }\n"
            "}");
}

TEST(AgentsFiles, ReadingSettingsAndAgentsFiles) {
  // Each text is written as the settings file and read back. A rejected text yields
  // WorkspaceSettings{} as a whole, never a partial parse. Unknown keys are skipped at both
  // levels. task_limit must be an integer from 0 to 4294967295, so -1, 2.5 and 4294967296 fail. A
  // null or mixed array fails, a duplicate key at either level fails, and a non-object or non-JSON
  // text fails.
  const struct {
    std::string text;
    std::optional<WorkspaceSettings> expected;  // none: all defaults (invalid)
  } cases[] = {
      {R"({"task_limit": 4294967295, "clone_roots": ["/a", "/b"], "extra": {"x": null}})",
       WorkspaceSettings{{"/a", "/b"}, false, 4294967295u, true, {}}},
      {R"({"keep_awake": false, "clone_on_demand": true, "tool_paths": {"zed": "/z", "other": 1}})",
       WorkspaceSettings{{}, true, 0, false, ToolPaths{.zed = "/z"}}},
      {R"({"task_limit": -1})", std::nullopt},
      {R"({"task_limit": 2.5})", std::nullopt},
      {R"({"task_limit": 4294967296})", std::nullopt},
      {R"({"clone_roots": null})", std::nullopt},
      {R"({"clone_roots": ["/a", 3]})", std::nullopt},
      {R"({"keep_awake": false, "keep_awake": false})", std::nullopt},
      {R"({"tool_paths": {"zed": "/z", "zed": "/y"}})", std::nullopt},
      {R"({"tool_paths": {"vscode": null}})", std::nullopt},
      {R"([])", std::nullopt},
      {"not json", std::nullopt},
  };
  // A fresh home for each case keeps one case's file from leaking into the next.
  for (const auto& c : cases) {
    TempFolder home;
    write_text(agent_settings_path(home.path(), kWorkspace), c.text);
    // value_or maps a rejected case to the defaults, which is what the reader returns for it.
    EXPECT_EQ(read_agent_settings(home.path(), kWorkspace), c.expected.value_or(WorkspaceSettings{})) << c.text;
  }

  TempFolder home;
  // Unknown keys at the top and inside both sections are skipped, while the known ones are still
  // read.
  write_text(home / "agents.json",
             R"({"extra": 1, "programs": {"codex_cli": "/c", "new": true}, "linked": {"grok": true, "later": "x"}})");
  AgentsConfig agents = read_agents_file(home.path());
  EXPECT_TRUE(agents.linked.grok);
  EXPECT_EQ(agents.programs.codex_cli, "/c");
  // Each of these texts has one bad part: a wrong type, a duplicate key or a null section. That
  // part throws away the whole record, so even the valid codex_cli path in the first text is not
  // kept.
  for (const char* invalid : {R"({"linked": {"claude": "yes"}, "programs": {"codex_cli": "/c"}})",
                              R"({"linked": {"grok": true, "grok": true}})", R"({"programs": null})"}) {
    write_text(home / "agents.json", invalid);
    agents = read_agents_file(home.path());
    EXPECT_FALSE(agents.linked.grok) << invalid;
    EXPECT_EQ(agents.programs.codex_cli, "") << invalid;
  }
}

TEST(AgentsFiles, SettingsAreWrittenOnlyWhenTheyChangeOrTheFileIsMissing) {
  TempFolder home;
  const auto path = agent_settings_path(home.path(), kWorkspace);
  // A malformed file reads as the defaults: handing the defaults over leaves it alone.
  write_text(path, "{broken");
  // The broken file already reads as the defaults, so handing over the defaults is no change and
  // nothing is written.
  write_agent_settings(home.path(), kWorkspace, WorkspaceSettings{});
  EXPECT_EQ(read_text(path), "{broken");

  WorkspaceSettings settings;
  settings.task_limit = 3;
  write_agent_settings(home.path(), kWorkspace, settings);
  EXPECT_EQ(read_agent_settings(home.path(), kWorkspace), settings);
  const auto written = std::filesystem::last_write_time(path);
  // The timestamp is set back an hour. A second write of equal settings must leave it there, which
  // shows the write was skipped and not repeated with the same bytes.
  std::filesystem::last_write_time(path, written - std::chrono::hours(1));
  write_agent_settings(home.path(), kWorkspace, settings);
  EXPECT_EQ(std::filesystem::last_write_time(path), written - std::chrono::hours(1));
  // The write goes to the settings file alone, with no leftover helper file in the workspace
  // folder.
  EXPECT_EQ(names_in(path.parent_path()), std::vector<std::string>{"agent-settings.json"});
}

// Returns the permission bits, or 0 when stat fails, so a missing file can never match 0600.
std::uint32_t file_mode(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 0777;
}

TEST(AgentsFiles, TokensAreCompactSortedPrivateAndForgottenByWorkspace) {
  TempFolder home;
  const auto path = agent_tokens_path(home.path());
  // An empty key with no file present means there is nothing to remove, so no file appears.
  keep_gemini_key(home.path(), kWorkspace, "");  // nothing to remove: no file made
  EXPECT_FALSE(std::filesystem::exists(path));

  keep_gemini_key(home.path(), kWorkspace, "g-key");
  // write_agent_tokens replaces the whole map. The text is compact and sorted by key bytes. "B z"
  // comes first because 'B' sorts before 'h'. The ':' name sorts before "a1" because ':' (58) is
  // below 'a' (97). "team.example a1" sorts before "team.example.org a1" because a space (32) is
  // below '.' (46).
  AgentTokens tokens{{"https://team.example.org a1", "t2"}, {"https://team.example a1", "t1"}, {"B z", "t3"}};
  tokens.insert_or_assign(agent_token_key(kWorkspace, kGeminiTokenName), "g-key");
  ASSERT_EQ(write_agent_tokens(home.path(), tokens), std::nullopt);
  EXPECT_EQ(read_text(path),
            R"({"B z":"t3","https://team.example :gemini":"g-key","https://team.example a1":"t1",)"
            R"("https://team.example.org a1":"t2"})");
  // The token file must be private to its owner, and the lock file stays beside it after the
  // write.
  EXPECT_EQ(file_mode(path), 0600u);
  EXPECT_EQ(names_in(home.path()), (std::vector<std::string>{"agent-tokens.json", "agent-tokens.json.lock"}));

  // The same key again writes nothing.
  const auto earlier = std::filesystem::last_write_time(path) - std::chrono::hours(1);
  std::filesystem::last_write_time(path, earlier);
  keep_gemini_key(home.path(), kWorkspace, "g-key");
  EXPECT_EQ(std::filesystem::last_write_time(path), earlier);

  // The space after the address is part of the prefix: team.example.org keeps its entry.
  forget_agent_tokens(home.path(), kWorkspace);
  EXPECT_EQ(read_agent_tokens(home.path()), (AgentTokens{{"B z", "t3"}, {"https://team.example.org a1", "t2"}}));
  EXPECT_EQ(file_mode(path), 0600u);
  forget_agent_tokens(home.path(), "https://team.example.org");
  forget_agent_tokens(home.path(), "B");
  // Once the last entry is forgotten the token file itself is removed.
  EXPECT_FALSE(std::filesystem::exists(path));
  forget_agent_tokens(home.path(), "B");  // nothing there: nothing happens

  // One value that is not a string makes the whole map read as empty. Any later change then leaves
  // the file untouched rather than overwriting it with a smaller map.
  write_text(path, R"({"a x": 1})");  // a value that is not a text: the map reads as empty
  EXPECT_TRUE(read_agent_tokens(home.path()).empty());
  keep_gemini_key(home.path(), kWorkspace, "k");  // and a change leaves the file as it is
  EXPECT_EQ(read_text(path), R"({"a x": 1})");
}

TEST(AgentsFiles, AnUnreadableTokenFileIsLeftAsItIsAndNamed) {
  TempFolder outside;
  write_text(outside / "elsewhere", R"({"https://team.example a": "t"})");
  const struct {
    const char* name;
    std::function<void(const std::filesystem::path&)> plant;
    const char* why;
  } cases[] = {
      {"not JSON", [](const auto& p) { write_text(p, "{"); }, "it is not JSON"},
      {"not an object", [](const auto& p) { write_text(p, "[]"); }, "it is not a JSON object"},
      {"a value of the wrong type", [](const auto& p) { write_text(p, R"({"https://team.example a": 1, "b c": "t"})"); },
       "the value of https://team.example a is not a text"},
      {"not UTF-8", [](const auto& p) { write_text(p, "{\"a b\": \"\xff\"}"); }, "it is not UTF-8 text"},
      {"too large", [](const auto& p) { write_text(p, std::string(2 << 20, ' ')); }, "it is larger than"},
      {"a link", [&](const auto& p) { std::filesystem::create_symlink(outside / "elsewhere", p); }, "it is a link"},
  };
  for (const auto& c : cases) {
    TempFolder home;
    const auto path = agent_tokens_path(home.path());
    c.plant(path);
    // A link's text cannot be compared without following it, so a link is recorded as "link" and
    // other files by their content.
    const auto before = std::filesystem::symlink_status(path).type() == std::filesystem::file_type::symlink
                            ? std::string("link")
                            : read_text(path);
    auto read = read_agent_tokens_checked(home.path());
    ASSERT_FALSE(read) << c.name;
    // Every checked-read error begins with "could not read <path>: " and is followed by the
    // reason.
    EXPECT_EQ(read.error().rfind("could not read " + path.string() + ": ", 0), 0u) << read.error();
    EXPECT_NE(read.error().find(c.why), std::string::npos) << c.name << ": " << read.error();

    // Neither unpairing's forget nor a change deletes or replaces it; both say why, naming it.
    for (const auto& failure : {forget_agent_tokens(home.path(), kWorkspace),
                                change_agent_tokens(home.path(), [](AgentTokens& tokens) {
                                  tokens["https://team.example x"] = "y";
                                  return true;
                                })}) {
      ASSERT_TRUE(failure) << c.name;
      EXPECT_NE(failure->find(path.string()), std::string::npos) << *failure;
      EXPECT_NE(failure->find("it is left as it is"), std::string::npos) << *failure;
    }
    // symlink_status does not follow the link, so a planted link counts as present even if it were
    // dangling.
    ASSERT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(path))) << c.name << ": deleted";
    const auto after = std::filesystem::symlink_status(path).type() == std::filesystem::file_type::symlink
                           ? std::string("link")
                           : read_text(path);
    EXPECT_EQ(after, before) << c.name;
  }
  // The link's target is unchanged, so nothing was written through the link.
  EXPECT_EQ(read_text(outside / "elsewhere"), R"({"https://team.example a": "t"})");
}

TEST(AgentsFiles, TokenChangesOfSeveralProcessesLoseNothing) {
  // Each process adds its tokens while the others do; the lock file beside the token file keeps
  // every read-change-write whole across processes.
  TempFolder home;
  constexpr int kProcesses = 4;
  constexpr int kEach = 15;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    // Each child makes 15 changes on its own keys and exits with 1 if any change reported an
    // error.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      bool ok = true;
      for (int i = 0; i < kEach; ++i) {
        // The change runs before ok is combined, so a failure does not skip the remaining changes.
        ok = !change_agent_tokens(home.path(), [&](AgentTokens& tokens) {
          tokens[fmt::format("{} p{}-{}", kWorkspace, p, i)] = "t";
          return true;
        }) && ok;
      }
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // 4 processes times 15 keys is 60 distinct keys; any lost read-change-write would leave fewer.
  EXPECT_EQ(read_agent_tokens(home.path()).size(), static_cast<std::size_t>(kProcesses * kEach));
}

TEST(AgentsFiles, AnUnreadableAgentsFileIsNeverReplacedByDefaults) {
  const struct {
    const char* name;
    const char* content;
    const char* why;
  } cases[] = {
      {"not JSON", "{\"linked\":", "could not read"},
      {"a wrong type", R"({"linked": {"claude": "yes"}})", "it is not a valid agents record"},
      {"not UTF-8", "{\"programs\": {\"claude\": \"\xff\"}}", "it is not UTF-8 text"},
  };
  for (const auto& c : cases) {
    TempFolder home;
    const auto path = home / "agents.json";
    write_text(path, c.content);
    // Readers that only look (the supervisor at run time) see the defaults and write nothing.
    EXPECT_FALSE(read_agents_file(home.path()).linked.claude) << c.name;
    auto checked = read_agents_file_checked(home.path());
    ASSERT_FALSE(checked) << c.name;
    EXPECT_NE(checked.error().find(path.string()), std::string::npos) << checked.error();
    EXPECT_NE(checked.error().find(c.why), std::string::npos) << c.name << ": " << checked.error();
    // A change must refuse to overwrite an unreadable file and return an error naming it. The file
    // must keep its exact text.
    auto failure = change_agents_file(home.path(), [](AgentsConfig& agents) { agents.linked.claude = true; });
    ASSERT_TRUE(failure) << c.name;
    EXPECT_NE(failure->find(path.string()), std::string::npos) << *failure;
    EXPECT_EQ(read_text(path), c.content) << c.name;
  }
  TempFolder fresh;  // a missing file is the defaults, and a change makes it
  // A missing file is read as the defaults, so the change creates the file with codex linked.
  EXPECT_EQ(change_agents_file(fresh.path(), [](AgentsConfig& agents) { agents.linked.codex = true; }), std::nullopt);
  EXPECT_TRUE(read_agents_file(fresh.path()).linked.codex);
}

TEST(AgentsFiles, ConcurrentTokenChangesLoseNothing) {
  TempFolder home;
  WorkspaceConfig config;
  config.workspace = std::string(kWorkspace);
  config.name = "Test PC";
  // The token calls go through the host interface, whose changes are expected to be serialised per
  // file.
  auto host = build_host_interface(home.path(), config);
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string name = fmt::format("agent-{}-{}", t, i);
        EXPECT_EQ(host->set_agent_token(config.workspace, name, "token"), std::nullopt);
        EXPECT_EQ(host->set_agent_token(config.workspace, name + "-gone", "token"), std::nullopt);
        // Each "-gone" token is set and then deleted, which mixes removals in among the additions.
        host->delete_agent_token(config.workspace, name + "-gone");
        // The ':' key is rewritten with a new value on i = 0, 5, 10, 15 and 20, but it stays a
        // single entry.
        if (i % 5 == 0) keep_gemini_key(home.path(), config.workspace, fmt::format("key-{}", i));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const AgentTokens tokens = read_agent_tokens(home.path());
  // 8 threads times 25 kept names is 200 entries, plus the one ':' key, giving 201.
  EXPECT_EQ(tokens.size(), kThreads * kEach + 1u);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) EXPECT_TRUE(tokens.contains(fmt::format("{} agent-{}-{}", kWorkspace, t, i)));
  }
  EXPECT_EQ(file_mode(agent_tokens_path(home.path())), 0600u);
  // The concurrent rewrites must leave only the token file and its lock, with no temporary files
  // behind.
  EXPECT_EQ(names_in(home.path()), (std::vector<std::string>{"agent-tokens.json", "agent-tokens.json.lock"}));
}

TEST(AgentsFiles, TheDeviceId) {
  TempFolder home;
  write_text(home / "given" / "device", "  c0123\n");
  // Surrounding whitespace is trimmed from a stored id.
  EXPECT_EQ(read_device_id(home / "given"), "c0123");
  write_text(home / "blank" / "device", " \n\t");
  // A blank file counts as no id, so a new one is made.
  const std::string made = read_device_id(home / "blank");
  // A new id is 'c' followed by 16 lowercase hex digits, 17 characters in all. It is stored with
  // no newline and returned unchanged on the next read.
  EXPECT_EQ(made.size(), 17u);
  EXPECT_EQ(made.find_first_not_of("0123456789abcdef", 1), std::string::npos);
  EXPECT_EQ(made[0], 'c');
  EXPECT_EQ(read_text(home / "blank" / "device"), made);
  EXPECT_EQ(read_device_id(home / "blank"), made);
}

TEST(AgentsFiles, ProcessesRacingForTheDeviceIdAgreeOnOne) {
  // The race is repeated five times, each in a fresh folder, to give overlapping starts more
  // chances.
  for (int round = 0; round < 5; ++round) {
    TempFolder root;
    // The nested folder does not exist, so the racing readers also race to create it.
    const auto agent_home = root / "agent-host" / "nested";
    constexpr int kProcesses = 4;
    std::vector<std::pair<pid_t, int>> children;
    // Each child blocks reading the go pipe. When the parent closes both of its ends after all the
    // forks, every child reads end of file and starts at the same moment.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    for (int i = 0; i < kProcesses; ++i) {
      int out[2];
      // Each child writes its id to its own pipe so the parent can compare them.
      ASSERT_EQ(::pipe(out), 0);
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        char byte;
        ::close(go[1]);
        (void)::read(go[0], &byte, 1);  // all start together once the parent closes its end
        // Each child's read_device_id call races the others to make and store the id.
        const std::string id = read_device_id(agent_home);
        (void)::write(out[1], id.data(), id.size());
        ::_exit(0);
      }
      ::close(out[1]);
      children.emplace_back(pid, out[0]);
    }
    ::close(go[0]);
    ::close(go[1]);
    std::set<std::string> ids;
    for (auto [pid, fd] : children) {
      char buffer[64];
      // One read is enough, since an id of 17 bytes fits in the 64-byte buffer.
      const auto n = ::read(fd, buffer, sizeof buffer);
      ::close(fd);
      int status = 0;
      ::waitpid(pid, &status, 0);
      ASSERT_GT(n, 0);
      ids.emplace(buffer, static_cast<std::size_t>(n));
    }
    // Every process must have returned the same id.
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(read_text(agent_home / "device"), *ids.begin());
    // The file holds that id, and no lock or temporary file is left in the folder.
    EXPECT_EQ(names_in(agent_home), std::vector<std::string>{"device"});
  }
}

}  // namespace
}  // namespace veltrane::helper
