/*
 * Drives ToolChecks, which reports for each supported coding tool whether it is installed and
 * signed in, which account it uses and whether it is billed by subscription or API. The tests run
 * over a fake environment, a test clock and real shell scripts written to a temporary folder.
 * Tools builds that world: HOME points at a temporary profile, the script folder joins the
 * ProgramFinder's search, and each script logs its arguments, so tests can count how often a check
 * really ran. Answers are cached per check slot, with lifetimes that depend on the answer, and
 * forget_tool_checks clears them.
 */
#include "agent-host/src/tools/checks.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "tests/support/fake_environment.hpp"
#include "tests/support/fake_program_locator.hpp"
#include "tests/support/temp_folder.hpp"

namespace veltrane::host {
namespace {

namespace fs = std::filesystem;
using base::Json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using test::FakeEnvironment;
using test::TempFolder;
using ::testing::ElementsAre;

constexpr SignInState kIn = SignInState::signed_in;
constexpr SignInState kOut = SignInState::signed_out;
constexpr SignInState kUnknown = SignInState::unknown;

// A profile folder, a folder of stand-in programs (the extra program folder) and the checks over
// a fake environment and clock. Each stand-in appends one line per run to runs/<name>.
struct Tools {
  // The two Timings limits bound how long status commands may run; KilledAtItsLimit lowers both to
  // 300 ms.
  explicit Tools(ToolChecks::Timings timings = {milliseconds(20'000), milliseconds(20'000)},
                 std::map<std::string, std::string> vars = {})
      : environment(with_home(std::move(vars), profile.path())),
        finder(environment, locator, clock),
        checks(environment, finder, clock, timings) {
    // Scripts in bin are found by name, so a test adds a tool just by writing its script.
    finder.set_extra_program_dir(bin.path());
  }

  static std::map<std::string, std::string> with_home(std::map<std::string, std::string> vars,
                                                      const fs::path& home) {
    // try_emplace keeps any HOME or PATH the test passes, an empty one included, which lets a test
    // run with no profile.
    vars.try_emplace("HOME", home.string());
    // The stand-ins are shell scripts: their children need the system's programs.
    const char* path = std::getenv("PATH");
    vars.try_emplace("PATH", path != nullptr ? path : "/usr/bin:/bin");
    return vars;
  }

  // A stand-in that records its arguments, then runs `body`.
  void program(const std::string& name, const std::string& body) {
    // Each script first appends its whole argument line to runs-<name>, then runs body; runs()
    // reads that log back.
    const fs::path file = bin / name;
    test::write_text(file, "#!/bin/sh\necho \"$*\" >> '" + (bin / ("runs-" + name)).string() + "'\n" + body + "\n");
    // The scripts need the execute bit to be run as programs.
    fs::permissions(file, fs::perms::owner_all);
  }
  // A stand-in that prints `output` and exits with `code`.
  void printing(const std::string& name, const std::string& output, int code = 0) {
    // The output goes to a file that the script cats, so it never has to be quoted into the script
    // text.
    test::write_text(bin / (name + ".out"), output);
    program(name, "cat '" + (bin / (name + ".out")).string() + "'\nexit " + std::to_string(code));
  }
  std::vector<std::string> runs(const std::string& name) const {
    std::vector<std::string> lines;
    // A missing log means the script never ran, which gives an empty list.
    std::istringstream in(base::read_whole_file(bin / ("runs-" + name)).value_or(""));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // profile and bin are declared before environment, finder and checks, so they exist when the
  // initialiser list uses them.
  TempFolder profile;
  TempFolder bin;
  FakeEnvironment environment;
  test::FakeProgramLocator locator;
  base::TestClock clock;
  ProgramFinder finder;
  ToolChecks checks;
};

// Each row rewrites the script and forgets cached answers, so every row really runs it. loggedIn
// must be a boolean, or the answer is unknown. A non-empty API key source or a provider other than
// firstParty counts as signed in even when loggedIn is false, while an empty one does not.
// loggedIn true is believed whatever the exit code. Text that is not JSON, or JSON holding an
// invalid UTF-8 byte, is unknown.
TEST(ClaudeSignIn, ProbeTable) {
  const struct {
    const char* output;
    int code;
    SignInState expected;
  } cases[] = {
      {R"({"loggedIn": false, "apiKeySource": "ANTHROPIC_API_KEY"})", 0, kIn},
      {R"({"apiKeySource": "ANTHROPIC_API_KEY"})", 0, kUnknown},
      {R"({"loggedIn": false, "apiProvider": "firstParty"})", 0, kOut},
      {R"({"loggedIn": false, "apiProvider": "bedrock"})", 0, kIn},
      {R"({"loggedIn": false, "apiProvider": ""})", 0, kOut},
      {R"({"loggedIn": false, "apiKeySource": ""})", 0, kOut},
      {R"({"loggedIn": true})", 1, kIn},
      {R"({"loggedIn": "true"})", 0, kUnknown},
      {"  \n", 0, kUnknown},
      {"Not signed in", 0, kUnknown},
      {"{\"loggedIn\": true, \"x\": \"\xff\"}", 0, kUnknown},
  };
  Tools tools;
  for (const auto& c : cases) {
    tools.printing("claude", c.output, c.code);
    tools.checks.forget_tool_checks();
    EXPECT_EQ(tools.checks.check_claude_sign_in("claude"), c.expected) << c.output;
  }
  // Every run passes the same arguments.
  EXPECT_THAT(tools.runs("claude"), ::testing::Each(std::string("auth status --json")));
  // A program that cannot be found is unknown, both before and after forgetting.
  EXPECT_EQ(tools.checks.check_claude_sign_in("claude-missing"), kUnknown);
  tools.checks.forget_tool_checks();
  EXPECT_EQ(tools.checks.check_claude_sign_in("claude-missing"), kUnknown);
}

TEST(StatusCommand, RunsWithoutTerminalWithChildPathAndItsVariables) {
  Tools tools;
  const fs::path record = tools.bin / "record";
  // Through a file, the script reports NO_OPEN_BROWSER, its PATH, its pid, and field six of
  // /proc/<pid>/stat, which is its session id.
  tools.program("agent",
                "echo \"$NO_OPEN_BROWSER|$PATH|$$|$(cut -d' ' -f6 /proc/$$/stat)\" > '" + record.string() +
                    "'\necho '{\"isAuthenticated\": true, \"email\": \" ann@example.com \"}'");
  const auto status = tools.checks.check_cursor_sign_in("agent");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, (CursorStatus{true, "ann@example.com"}));
  EXPECT_THAT(tools.runs("agent"), ElementsAre("status --format json"));
  std::string line = base::read_whole_file(record).value_or("");
  ASSERT_FALSE(line.empty());
  // Drops the newline that echo wrote.
  line.pop_back();
  std::vector<std::string> fields;
  std::istringstream in(line);
  for (std::string field; std::getline(in, field, '|');) fields.push_back(field);
  ASSERT_EQ(fields.size(), 4u);
  EXPECT_EQ(fields[0], "1");
  EXPECT_EQ(fields[1], tools.finder.build_child_path());
  // A pid equal to the session id means the child was started as the leader of a new session, away
  // from the test's terminal.
  EXPECT_EQ(fields[2], fields[3]) << "the command leads a session of its own";
}

// If output were read only after the command exited, the script would block on a full pipe and the
// check would end at its limit instead of answering signed in.
TEST(StatusCommand, OutputIsDrainedWhileTheCommandRuns) {
  Tools tools;
  // 100 KiB of blanks before the answer: more than a pipe holds.
  tools.program("claude", "head -c 102400 /dev/zero | tr '\\0' ' '\necho '{\"loggedIn\": true}'");
  EXPECT_EQ(tools.checks.check_claude_sign_in("claude"), kIn);
}

// Both scripts sleep for 30 s. With 300 ms limits both checks must be unknown, and the test must
// end well under 20 s, so the children are killed rather than waited for. A signed-in line printed
// before the limit still counts as unknown.
TEST(StatusCommand, KilledAtItsLimit) {
  Tools tools({milliseconds(300), milliseconds(300)});
  tools.program("claude", "echo '{\"loggedIn\": true}'\nsleep 30");
  tools.program("codex", "sleep 30");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(tools.checks.check_claude_sign_in("claude"), kUnknown);
  // Left open, `codex login status` would keep the check waiting: it has a limit too.
  EXPECT_EQ(tools.checks.check_codex_sign_in("codex"), kUnknown);
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(20));
}

// With no auth.json in the default home (the profile's .codex), the exit code of `login status`
// decides: 0 is signed in and a nonzero code signed out.
TEST(CodexSignIn, AuthFileThenLoginStatus) {
  Tools tools({milliseconds(20'000), milliseconds(20'000)}, {});
  const fs::path home = tools.profile / ".codex";
  tools.program("codex", "exit \"$(cat '" + (tools.bin / "code").string() + "')\"");
  test::write_text(tools.bin / "code", "0");
  EXPECT_EQ(tools.checks.check_codex_sign_in("codex"), kIn);
  test::write_text(tools.bin / "code", "3");
  tools.checks.forget_tool_checks();
  EXPECT_EQ(tools.checks.check_codex_sign_in("codex"), kOut);
  EXPECT_THAT(tools.runs("codex"), ElementsAre("login status", "login status"));

  // An auth.json folder does not count; any auth.json file does, whatever it holds.
  fs::create_directories(home / "auth.json");
  // A folder named auth.json is ignored, so the program runs again and its code of 3 gives signed
  // out.
  tools.checks.forget_tool_checks();
  EXPECT_EQ(tools.checks.check_codex_sign_in("codex"), kOut);
  fs::remove(home / "auth.json");
  test::write_text(home / "auth.json", "not json");
  tools.checks.forget_tool_checks();
  EXPECT_EQ(tools.checks.check_codex_sign_in("codex"), kIn);
  // Three runs, not four: the auth.json file answered without running the program.
  EXPECT_EQ(tools.runs("codex").size(), 3u);

  fs::remove(home / "auth.json");
  tools.checks.forget_tool_checks();
  // No file and no program gives unknown.
  EXPECT_EQ(tools.checks.check_codex_sign_in("codex-missing"), kUnknown);
}

// CODEX_HOME replaces the default, and the file there answers even though the program does not
// exist. An empty CODEX_HOME gives an empty path, not the profile's folder.
TEST(CodexSignIn, HomeVariable) {
  TempFolder elsewhere;
  Tools tools({}, {{"CODEX_HOME", elsewhere.path().string()}});
  test::write_text(elsewhere / "auth.json", "");
  EXPECT_EQ(tools.checks.codex_home(), elsewhere.path());
  EXPECT_EQ(tools.checks.check_codex_sign_in("codex-missing"), kIn);
  Tools empty({}, {{"CODEX_HOME", ""}});
  EXPECT_EQ(empty.checks.codex_home(), fs::path());
}

// A GEMINI_API_KEY of only blanks counts as no key, so with no settings the setup is signed out. A
// string auth type in settings.json gives "settings". Passing true gives "api-key" and the method
// id "gemini-api-key" whatever the variable holds. With no download for the platform, the result
// is unknown.
TEST(AntigravitySetup, KeysSettingsAndPlatform) {
  TempFolder gemini;
  Tools tools({}, {{"GEMINI_HOME", gemini.path().string()}, {"GEMINI_API_KEY", "  \t"}});
  const std::optional<std::string> url = "https://downloads.example/agy.zip";
  EXPECT_EQ(tools.checks.gemini_settings_dir(), gemini / "antigravity-acp");
  EXPECT_EQ(tools.checks.gemini_auth_type(false), std::nullopt);
  EXPECT_EQ(tools.checks.check_antigravity_setup(false, url), kOut);

  test::write_text(gemini / "antigravity-acp/settings.json", R"({"auth": {"type": "oauth-personal"}})");
  tools.checks.forget_tool_checks();
  EXPECT_EQ(tools.checks.gemini_auth_type(false), "settings");
  EXPECT_EQ(tools.checks.gemini_auth_method_id(false), std::nullopt);
  EXPECT_EQ(tools.checks.check_antigravity_setup(false, url), kIn);
  EXPECT_EQ(tools.checks.gemini_auth_type(true), "api-key");
  EXPECT_EQ(tools.checks.gemini_auth_method_id(true), "gemini-api-key");

  // No server for this platform: unknown, whatever the keys say.
  tools.checks.forget_tool_checks();
  EXPECT_EQ(tools.checks.check_antigravity_setup(true, std::nullopt), kUnknown);

  test::write_text(gemini / "antigravity-acp/settings.json", R"({"auth": {"type": 7}})");
  // No forgetting before this call: gemini_auth_type reads the settings afresh, so the non-string
  // type shows at once and counts as none.
  EXPECT_EQ(tools.checks.gemini_auth_type(false), std::nullopt);
  Tools google({}, {{"GOOGLE_API_KEY", "k"}});
  // GOOGLE_API_KEY counts as an API key too; without GEMINI_HOME, the settings folder sits under
  // the profile.
  EXPECT_EQ(google.checks.gemini_auth_type(false), "api-key");
  EXPECT_EQ(google.checks.gemini_settings_dir(), google.profile / ".gemini/antigravity-acp");
}

// A boolean isAuthenticated is required, or the result is nullopt. An email is kept only when
// authenticated, trimmed and non-blank. email wins over userEmail, a blank email falls through to
// user.email, and a user that is a plain string is passed over for account.email. A non-string
// email gives none.
TEST(CursorStatus, Parsing) {
  const struct {
    const char* output;
    std::optional<CursorStatus> expected;
  } cases[] = {
      {R"({"isAuthenticated": true})", CursorStatus{true, std::nullopt}},
      {R"({"isAuthenticated": false, "userEmail": "a@example.com"})", CursorStatus{false, std::nullopt}},
      {R"({"isAuthenticated": "true", "email": "a@example.com"})", std::nullopt},
      {R"({"email": "a@example.com"})", std::nullopt},
      {R"({"isAuthenticated": true, "email": "  ", "user": {"email": " u@example.com "}})",
       CursorStatus{true, "u@example.com"}},
      {R"({"isAuthenticated": true, "userEmail": "x@example.com", "email": "e@example.com"})",
       CursorStatus{true, "e@example.com"}},
      {R"({"isAuthenticated": true, "user": "u@example.com", "account": {"email": "c@example.com"}})",
       CursorStatus{true, "c@example.com"}},
      {R"({"isAuthenticated": true, "email": 5})", CursorStatus{true, std::nullopt}},
      {"[true]", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_cursor_status(c.output), c.expected) << c.output;
}

// Each row gets a fresh profile, and an empty GROK_AUTH_PATH falls back to the profile's
// .grok/auth.json. An object file is signed in when any value is an object, and signed out
// otherwise. With a missing or unreadable file, a program that can be found gives signed out and
// no program gives unknown.
TEST(GrokSignIn, FileThenProgram) {
  const struct {
    std::optional<std::string> file;
    bool program;
    SignInState expected;
  } cases[] = {
      {"{}", false, kOut},
      {R"({"a": 1})", true, kOut},
      {R"({"a": {}})", false, kIn},
      {"[1]", true, kOut},
      {"[1]", false, kUnknown},
      {"not json", true, kOut},
      {std::nullopt, false, kUnknown},
      {std::nullopt, true, kOut},
  };
  for (const auto& c : cases) {
    Tools tools({}, {{"GROK_AUTH_PATH", ""}});
    if (c.file) test::write_text(tools.profile / ".grok/auth.json", *c.file);
    if (c.program) tools.program("grok", "exit 0");
    EXPECT_EQ(tools.checks.check_grok_sign_in("grok"), c.expected) << c.file.value_or("(none)") << c.program;
    EXPECT_THAT(tools.runs("grok"), ElementsAre()) << "the program is only looked up";
  }
  TempFolder elsewhere;
  Tools named({}, {{"GROK_AUTH_PATH", (elsewhere / "grok.json").string()}});
  // A non-empty GROK_AUTH_PATH names the file directly.
  EXPECT_EQ(named.checks.grok_auth_path(), elsewhere / "grok.json");
  test::write_text(elsewhere / "grok.json", R"({"x": {"email": "g@example.com"}})");
  EXPECT_EQ(named.checks.check_grok_sign_in("grok"), kIn);

  // Lists one entry per object value, holding its trimmed email or nullopt when blank; non-object
  // values are skipped.
  EXPECT_EQ(read_grok_accounts(R"( {"a": {"email": " "}, "b": 2, "c": {"email": " c@x "}} )"),
            (std::vector<std::optional<std::string>>{std::nullopt, "c@x"}));
}

// A signed-in answer is reused until 60 s have passed: 59.999 s still hits and 60 s runs again. A
// signed-out answer lasts 3 s.
TEST(CheckSlots, FreshnessInWholeSeconds) {
  Tools tools;
  tools.printing("claude", R"({"loggedIn": true})");
  EXPECT_EQ(tools.checks.check_claude_sign_in("claude"), kIn);
  tools.clock.advance(milliseconds(59'999));
  EXPECT_EQ(tools.checks.check_claude_sign_in("other-name"), kIn);  // slots are keyed by nothing
  EXPECT_EQ(tools.runs("claude").size(), 1u);
  tools.clock.advance(milliseconds(1));
  tools.printing("claude", R"({"loggedIn": false})");
  EXPECT_EQ(tools.checks.check_claude_sign_in("claude"), kOut);
  EXPECT_EQ(tools.runs("claude").size(), 2u);
  tools.clock.advance(milliseconds(2'999));
  EXPECT_EQ(tools.checks.check_claude_sign_in("claude"), kOut);
  EXPECT_EQ(tools.runs("claude").size(), 2u);
  tools.clock.advance(milliseconds(1));
  EXPECT_EQ(tools.checks.check_claude_sign_in("claude"), kOut);
  EXPECT_EQ(tools.runs("claude").size(), 3u);

  // Cursor: a signed-in answer 60 s, an unknown one 3 s.
  tools.printing("agent", R"({"isAuthenticated": "yes"})");
  // isAuthenticated must be a boolean, so "yes" is unknown.
  EXPECT_EQ(tools.checks.cursor_sign_in_state("agent"), kUnknown);
  tools.clock.advance(seconds(3));
  tools.printing("agent", R"({"isAuthenticated": true})");
  EXPECT_EQ(tools.checks.cursor_sign_in_state("agent"), kIn);
  // 59 s after the signed-in answer it still holds, leaving two runs in all.
  tools.clock.advance(seconds(59));
  EXPECT_EQ(tools.checks.cursor_sign_in_state("agent"), kIn);
  EXPECT_EQ(tools.runs("agent").size(), 2u);

  // Forgetting probes again at once, also looking the program up afresh.
  EXPECT_EQ(tools.checks.check_grok_sign_in("grok"), kUnknown);
  tools.program("grok", "exit 0");
  tools.checks.forget_tool_checks();
  EXPECT_EQ(tools.checks.check_claude_sign_in("claude"), kOut);
  EXPECT_EQ(tools.runs("claude").size(), 4u);
  EXPECT_EQ(tools.checks.cursor_sign_in_state("agent"), kIn);
  EXPECT_EQ(tools.runs("agent").size(), 3u);
  // Signed out now, because forgetting also repeated the lookup and found the new script.
  EXPECT_EQ(tools.checks.check_grok_sign_in("grok"), kOut);
}

// Encodes bytes as base64url without padding. A leftover single byte gives two characters and two
// bytes give three, so no '=' is ever added.
std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(v >> shift) & 63];
  }
  if (bytes.size() - i == 1) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (bytes.size() - i == 2) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    for (int shift : {18, 12, 6}) out += kAlphabet[(v >> shift) & 63];
  }
  return out;
}

TEST(AccountEmails, EachToolsSource) {
  Tools tools;
  test::write_text(tools.profile / ".claude.json", R"({"oauthAccount": {"emailAddress": " ann@example.com"}})");
  // The emailAddress comes back as written, untrimmed.
  EXPECT_EQ(tools.checks.claude_account_email(), " ann@example.com");

  const std::string payload = base64url(R"({"email":"cod@example.com","sub":"x"})");
  ASSERT_EQ(payload.find('='), std::string::npos);
  const struct {
    std::string token;
    std::optional<std::string> email;
  } tokens[] = {
      {"head." + payload + ".sig", "cod@example.com"},
      {"head." + payload, "cod@example.com"},
      {"head." + payload + "==.sig", std::nullopt},
      {payload, std::nullopt},
      {"head.!!!.sig", std::nullopt},
      {"head." + base64url(R"({"email":""})") + ".sig", std::nullopt},
  };
  // The file is rewritten for each token with no forgetting in between, so codex_account_email
  // reads it afresh every time.
  for (const auto& t : tokens) {
    test::write_text(tools.profile / ".codex/auth.json", Json{{"tokens", {{"id_token", t.token}}}}.dump());
    EXPECT_EQ(tools.checks.codex_account_email(), t.email) << t.token;
  }

  test::write_text(tools.profile / ".grok/auth.json", R"({"first": {"name": "x"}, "second": {"email": "g@example.com"}})");
  // The first account that has an email answers; accounts without one are skipped.
  EXPECT_EQ(tools.checks.grok_account_email(), "g@example.com");

  TempFolder config;
  // With CLAUDE_CONFIG_DIR set, the profile's file is ignored and only the file in that folder is
  // read; an empty emailAddress there gives nothing.
  Tools configured({}, {{"CLAUDE_CONFIG_DIR", config.path().string()}});
  test::write_text(configured.profile / ".claude.json", R"({"oauthAccount": {"emailAddress": "home@example.com"}})");
  EXPECT_EQ(configured.checks.claude_account_email(), std::nullopt);
  test::write_text(config / ".claude.json", R"({"oauthAccount": {"emailAddress": ""}})");
  EXPECT_EQ(configured.checks.claude_account_email(), std::nullopt);
}

// The cursor email comes from the same cached status answer as cursor_sign_in_state, with
// userEmail supplying it here, so the script runs only once. The whole set is reused 10 s later,
// even though the first file changed. After forgetting, a status that is not authenticated gives
// no cursor email.
TEST(AccountEmails, CachedFifteenSecondsAndSharingTheCursorSlot) {
  Tools tools;
  test::write_text(tools.profile / ".claude.json", R"({"oauthAccount": {"emailAddress": "a@example.com"}})");
  tools.printing("agent", R"({"isAuthenticated": true, "userEmail": "cur@example.com"})");
  EXPECT_EQ(tools.checks.cursor_sign_in_state("agent"), kIn);
  const ToolAccounts first = tools.checks.tool_account_emails("agent");
  EXPECT_EQ(first, (ToolAccounts{"a@example.com", std::nullopt, std::nullopt, "cur@example.com", std::nullopt}));
  EXPECT_EQ(tools.runs("agent").size(), 1u);

  test::write_text(tools.profile / ".claude.json", R"({"oauthAccount": {"emailAddress": "b@example.com"}})");
  tools.clock.advance(seconds(10));
  EXPECT_EQ(tools.checks.tool_account_emails("agent"), first);
  tools.checks.forget_tool_checks();
  tools.printing("agent", R"({"isAuthenticated": false, "userEmail": "cur@example.com"})");
  EXPECT_EQ(tools.checks.tool_account_emails("agent"),
            (ToolAccounts{"b@example.com", std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
}

// Subscription needs loggedIn true. With authMethod oauth_token, the subscriptionType key must
// also be present, even if it is null. A key source or a provider other than firstParty gives api.
// A non-boolean loggedIn, or text that is not JSON, gives the empty string.
TEST(BillingKind, ClaudeRules) {
  const struct {
    const char* output;
    const char* kind;
  } cases[] = {
      {R"({"apiProvider": "firstParty", "loggedIn": true, "authMethod": "claude.ai"})", "subscription"},
      {R"({"apiProvider": "firstParty", "loggedIn": false, "authMethod": "claude.ai"})", ""},
      {R"({"loggedIn": true, "authMethod": "oauth_token"})", ""},
      {R"({"loggedIn": true, "authMethod": "oauth_token", "subscriptionType": null})", "subscription"},
      {R"({"loggedIn": true})", "subscription"},
      {R"({"loggedIn": false, "apiKeySource": "env"})", "api"},
      {R"({"apiProvider": "vertex"})", "api"},
      {R"({"loggedIn": "true"})", ""},
      {"nope", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_claude_billing_kind(c.output), c.kind) << c.output;
}

// An exact lower-case auth_mode decides first: chatgpt is subscription, and apikey and api_key are
// api. Other spellings fall through to a non-empty OPENAI_API_KEY (api), then a tokens object
// (subscription), and then to the empty string.
TEST(BillingKind, CodexRules) {
  const struct {
    const char* text;
    const char* kind;
  } cases[] = {
      {R"({"auth_mode": "chatgpt", "OPENAI_API_KEY": "sk-1"})", "subscription"},
      {R"({"auth_mode": "apikey"})", "api"},
      {R"({"auth_mode": "api_key", "tokens": {}})", "api"},
      {R"({"auth_mode": "ChatGPT", "OPENAI_API_KEY": "sk-1"})", "api"},
      {R"({"auth_mode": "ChatGPT", "tokens": {}})", "subscription"},
      {R"({"OPENAI_API_KEY": "", "tokens": null})", ""},
      {R"({"tokens": {}})", "subscription"},
      {"{", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_codex_billing_kind(c.text), c.kind) << c.text;
}

// An empty brand is treated as the brand behind the given program, and brands without a billing
// check give the empty string. The answer is reused 599 s later without a new run.
// codex_billing_kind also keeps its first answer, taken with no file, until 600 s have passed.
TEST(BillingKind, PerBrandAndCached) {
  Tools tools;
  tools.printing("claude", R"({"loggedIn": true, "authMethod": "claude.ai"})");
  EXPECT_EQ(tools.checks.tool_billing_kind("", "claude"), "subscription");
  EXPECT_EQ(tools.checks.tool_billing_kind("cursor", "claude"), "");
  EXPECT_EQ(tools.checks.tool_billing_kind("grok", "claude"), "");
  tools.clock.advance(seconds(599));
  EXPECT_EQ(tools.checks.tool_billing_kind("claude", "claude"), "subscription");
  EXPECT_EQ(tools.runs("claude").size(), 1u);

  EXPECT_EQ(tools.checks.tool_billing_kind("codex", "claude"), "");
  test::write_text(tools.profile / ".codex/auth.json", R"({"OPENAI_API_KEY": "sk"})");
  EXPECT_EQ(tools.checks.codex_billing_kind(), "");
  tools.clock.advance(seconds(600));
  EXPECT_EQ(tools.checks.codex_billing_kind(), "api");
}

TEST(ToolSignIns, AllFiveAndTheEmails) {
  Tools tools;
  tools.printing("claude", R"({"loggedIn": true})");
  tools.program("codex", "exit 1");
  tools.printing("agent", R"({"isAuthenticated": true, "email": "c@example.com"})");
  test::write_text(tools.profile / ".grok/auth.json", R"({"u": {"email": "g@example.com"}})");
  // The last two arguments decide the fifth state: a known key and a download give signed in. The
  // cursor status serves both its sign-in and its email with a single run.
  const ToolSignIns sign_ins = tools.checks.read_tool_sign_ins("claude", "codex", "agent", "grok", true, "https://x/agy.zip");
  EXPECT_EQ(sign_ins, (ToolSignIns{kIn, kOut, kIn, kIn, kIn,
                                   ToolAccounts{std::nullopt, std::nullopt, std::nullopt, "c@example.com", "g@example.com"}}));
  EXPECT_EQ(tools.runs("agent").size(), 1u);
}

// size_mb is the byte count divided by 1 MiB, rounded down: 157286400 gives 150 and 1048575 gives
// 0. An unknown sign-in is written with ok null. A runtime that is not installed reports
// will_download when the fourth argument is true and node_missing when it is false. The server
// download is always reported as 300 MB.
TEST(StatusDocuments, Shapes) {
  EXPECT_EQ(base::dump_json_compact(describe_tool_status(true, kUnknown, false, true, 157'286'400, false)),
            R"([{"key":"cli","ok":true,"code":"found"},{"key":"auth","ok":null,"code":"unknown"},)"
            R"({"key":"runtime","ok":true,"code":"will_download","size_mb":150},{"key":"skill","ok":false,"code":"missing"}])");
  EXPECT_EQ(base::dump_json_compact(describe_tool_status(false, kIn, true, true, 5, true)),
            R"([{"key":"cli","ok":false,"code":"not_found"},{"key":"auth","ok":true,"code":"signed_in"},)"
            R"({"key":"runtime","ok":true,"code":"installed"},{"key":"skill","ok":true,"code":"installed"}])");
  EXPECT_EQ(base::dump_json_compact(describe_tool_status(true, kOut, false, true, 1'048'575, true))
                .find(R"("size_mb":0)") != std::string::npos,
            true);
  EXPECT_EQ(base::dump_json_compact(describe_tool_status(true, kOut, false, false, 0, true)),
            R"([{"key":"cli","ok":true,"code":"found"},{"key":"auth","ok":false,"code":"signed_out"},)"
            R"({"key":"runtime","ok":false,"code":"node_missing"},{"key":"skill","ok":true,"code":"installed"}])");
  EXPECT_EQ(base::dump_json_compact(describe_tool_runtime(false, false, kOut)),
            R"([{"key":"server","ok":false,"code":"unsupported"},{"key":"key","ok":false,"code":"missing"}])");
  EXPECT_EQ(base::dump_json_compact(describe_tool_runtime(true, false, kUnknown)),
            R"([{"key":"server","ok":true,"code":"will_download","size_mb":300},{"key":"key","ok":null,"code":"unknown"}])");
  EXPECT_EQ(base::dump_json_compact(describe_tool_runtime(true, true, kIn)),
            R"([{"key":"server","ok":true,"code":"installed"},{"key":"key","ok":true,"code":"set"}])");
  EXPECT_EQ(base::dump_json_compact(summarize_tool_auth(false, kUnknown)),
            R"([{"key":"cli","ok":false,"code":"not_found"},{"key":"auth","ok":null,"code":"unknown"}])");
}

// The shared .agents skills folder counts for two brands, the .codex folder only for its own, and
// a file under .grok does not count. An empty HOME means no profile: no skill file is found, and
// the path and config helpers return nullopt.
TEST(SkillFiles, PerBrand) {
  Tools tools;
  test::write_text(tools.profile / ".agents/skills/veltrane/SKILL.md", "x");
  test::write_text(tools.profile / ".grok/skills/veltrane/SKILL.md", "x");
  EXPECT_TRUE(tools.checks.has_skill_file("claude"));
  EXPECT_TRUE(tools.checks.has_skill_file("codex"));
  EXPECT_FALSE(tools.checks.has_skill_file("grok"));
  Tools bare;
  test::write_text(bare.profile / ".codex/skills/veltrane/SKILL.md", "x");
  EXPECT_FALSE(bare.checks.has_skill_file("claude"));
  EXPECT_TRUE(bare.checks.has_skill_file("codex"));
  Tools no_profile({}, {{"HOME", ""}});
  EXPECT_FALSE(no_profile.checks.has_skill_file("codex"));
  EXPECT_EQ(no_profile.checks.grok_auth_path(), std::nullopt);
  EXPECT_EQ(no_profile.checks.codex_home(), std::nullopt);
  EXPECT_EQ(no_profile.checks.read_claude_config(), std::nullopt);
}

}  // namespace
}  // namespace veltrane::host
