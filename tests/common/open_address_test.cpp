/*
 * Tests the open-link parser by running tables of URLs through expect_parse. That helper calls
 * parse_open_url_allowing and checks either the resulting OpenLink or the exact refusal message.
 * The cases cover the scheme and host, the total length, the order in which parameter faults and
 * value faults are reported, and the rules for repo, branch, sha and prompt_id. They also cover
 * the tool allowlist and the shell metacharacter check.
 */
#include "common/open_address.hpp"

#include <gtest/gtest.h>

namespace veltrane::common {
namespace {

// An empty error means the case expects acceptance, and link is compared. A non-empty error means
// refusal is expected, and link is ignored.
struct Expected {
  // Either the error's message, or the link.
  std::string error;
  OpenLink link;
};

// Builds an expectation of acceptance; the empty message is what expect_parse reads as "should
// parse".
Expected accepted(OpenLink link) { return {"", std::move(link)}; }
// Builds an expectation of refusal; the link stays default-constructed because expect_parse never
// looks at it in this branch.
Expected refused(std::string message) { return {std::move(message), {}}; }

// Unless the caller passes a narrower list, every tool is allowed, so only the URL itself decides.
// A failed ASSERT returns from this helper alone, so the calling loop still goes on to its next
// case.
void expect_parse(std::string_view name, std::string_view text, const Expected& expected,
                  std::span<const LaunchTool> allowed = kAllLaunchTools) {
  auto parsed = parse_open_url_allowing(text, allowed);
  if (expected.error.empty()) {
    // On an unexpected refusal the parser's own message is printed next to the case name.
    ASSERT_TRUE(parsed.has_value()) << name << ": " << parsed.error().message();
    EXPECT_EQ(*parsed, expected.link) << name;
  } else {
    ASSERT_FALSE(parsed.has_value()) << name;
    EXPECT_EQ(parsed.error().message(), expected.error) << name;
  }
}

constexpr std::string_view kShort = "git@github.com:acme/app.git";

TEST(ParseOpenUrl, JudgesTheAddressItself) {
  // The OpenLink fields are repo, branch, sha, prompt_id and tool, in that order. Here only repo
  // and tool are set.
  const OpenLink cursor{std::string(kShort), {}, {}, {}, LaunchTool::cursor};
  struct Case {
    const char* name;
    std::string text;
    Expected expected;
  };
  const std::string base = "veltrane://open?tool=cursor&repo=git@github.com:acme/app.git";
  // The scheme is matched without regard to case, but the host must be exactly "open" in lower
  // case. A path of "/" is allowed and any other path is refused. User, port and fragment are
  // ignored. The capture host is refused too, with the same message. Text that does not parse as a
  // URL, or has a port above 65535, gets the generic "invalid" message.
  const Case cases[] = {
      {"plain link", base, accepted(cursor)},
      {"path /", "veltrane://open/?tool=cursor&repo=git@github.com:acme/app.git", accepted(cursor)},
      {"scheme in capitals", "VELTRANE://open?tool=cursor&repo=git@github.com:acme/app.git",
       accepted(cursor)},
      {"port, user and fragment are not looked at",
       "veltrane://me@open:81?tool=cursor&repo=git@github.com:acme/app.git#x", accepted(cursor)},
      {"another path", "veltrane://open/x?tool=cursor&repo=git@github.com:acme/app.git",
       refused("URL must target veltrane://open or veltrane://capture")},
      {"no // before the host", "veltrane:open?tool=cursor&repo=git@github.com:acme/app.git",
       refused("URL must target veltrane://open or veltrane://capture")},
      {"host in capitals", "veltrane://Open?tool=cursor&repo=git@github.com:acme/app.git",
       refused("URL must target veltrane://open or veltrane://capture")},
      {"capture target", "veltrane://capture?tool=cursor&repo=git@github.com:acme/app.git",
       refused("URL must target veltrane://open or veltrane://capture")},
      {"https scheme", "https://open?tool=cursor&repo=git@github.com:acme/app.git",
       refused("open URL must use the veltrane scheme")},
      {"not a URL", "no scheme at all", refused("open URL is invalid")},
      {"bad port", "veltrane://open:99999?tool=cursor", refused("open URL is invalid")},
  };
  for (const Case& c : cases) expect_parse(c.name, c.text, c.expected);
}

TEST(ParseOpenUrl, LengthIsMeasuredWhole) {
  // The padding goes after '#', so it lands in the fragment, which is not inspected. The URL
  // therefore stays valid at exactly kMaxOpenUrlBytes bytes, which the case names call 8192.
  std::string at_limit = "veltrane://open?tool=cursor&repo=git@github.com:acme/app.git#";
  at_limit.resize(kMaxOpenUrlBytes, 'x');
  expect_parse("8192 bytes", at_limit,
               accepted({std::string(kShort), {}, {}, {}, LaunchTool::cursor}));
  std::string over = at_limit + "x";
  expect_parse("8193 bytes", over, refused("open URL is too long"));
  // A run of spaces that is one byte too long is reported as too long, not as invalid. This shows
  // that the length is checked before any parsing.
  expect_parse("8193 bytes of nonsense", std::string(kMaxOpenUrlBytes + 1, ' '),
               refused("open URL is too long"));
}

TEST(ParseOpenUrl, JudgesTheParameterListBeforeAnyValue) {
  struct Case {
    const char* name;
    std::string query;
    std::string error;
  };
  // Parameter-list faults (unknown key, empty value, duplicate key) are found in query order
  // before any value is looked at. Next come missing tool, then missing repo. Values are then
  // checked in the fixed order tool, repo, branch, sha, prompt_id, whatever their order in the
  // query. A duplicate key is refused even when both values are equal. In "tool=+cursor" the '+'
  // decodes to a space that is kept, which is why the message shows two spaces.
  const Case cases[] = {
      {"unknown key with a value", "tool=cursor&title=x&repo=a@b.c:d", "unknown parameter: title"},
      {"unknown key without a value", "title&tool=cursor", "unknown parameter: title"},
      {"known key with nothing after =", "tool=cursor&sha=&repo=a@b.c:d", "empty parameter: sha"},
      {"known key without =", "tool=cursor&branch&repo=a@b.c:d", "empty parameter: branch"},
      {"duplicate with equal values", "repo=a@b.c:d&tool=cursor&repo=a@b.c:d",
       "duplicate parameter: repo"},
      {"the first fault in the query decides", "tool=cursor&tool=&x=1", "empty parameter: tool"},
      {"a parameter fault before a bad tool", "tool=nope&tool=cursor", "duplicate parameter: tool"},
      {"no tool, no repo", "branch=main", "missing required parameter: tool"},
      {"no query", "", "missing required parameter: tool"},
      {"no repo", "tool=zed", "missing required parameter: repo"},
      {"tool in capitals", "tool=Cursor&repo=a@b.c:d", "tool is not recognized: Cursor"},
      {"tool after a space", "tool=+cursor&repo=a@b.c:d", "tool is not recognized:  cursor"},
      {"tool before repo", "repo=bad&tool=x", "tool is not recognized: x"},
      {"repo before branch", "tool=zed&repo=bad&branch=-x", "repo parameter is invalid"},
      {"branch before sha", "tool=zed&repo=a@b.c:d&sha=zz&branch=-x",
       "branch parameter is invalid"},
      {"sha before prompt id", "tool=zed&repo=a@b.c:d&prompt_id=a.b&sha=zz",
       "sha parameter is invalid"},
  };
  for (const Case& c : cases) {
    // An empty query is written as a URL with no '?', to check that a missing query is reported as
    // a missing tool.
    const std::string text = c.query.empty() ? "veltrane://open" : "veltrane://open?" + c.query;
    expect_parse(c.name, text, refused(c.error));
  }
  // Leading, doubled and trailing '&' produce empty pieces, which are skipped rather than reported
  // as empty parameters.
  expect_parse("empty pieces between & are skipped", "veltrane://open?&&tool=zed&&repo=a@b.c:d&",
               accepted({"a@b.c:d", {}, {}, {}, LaunchTool::zed}));
}

TEST(ParseOpenUrl, ChecksTheRemote) {
  struct Case {
    const char* name;
    std::string repo;  // as written in the query
    std::string stored;  // empty: refused
  };
  // Three forms are accepted: web remotes with no user or password, ssh remotes that may have a
  // user but no password, and the user@host:path short form. In the short form the host needs a
  // dot and the path must not start or end with '/' or hold '.' or '..' pieces. Spaces at either
  // end are trimmed whether written as '+' or %20. Inner spaces, shell characters, control
  // characters and non-ASCII bytes are refused. A prefix in capitals is not read as a scheme, so
  // it fails as a short form.
  const Case cases[] = {
      {"web remote", "https://github.com/acme/app", "https://github.com/acme/app"},
      {"http remote", "http://git.example.org/acme/app.git", "http://git.example.org/acme/app.git"},
      {"ssh remote with a user", "ssh://git@github.com/acme/app.git",
       "ssh://git@github.com/acme/app.git"},
      {"short form", "git@github.com:acme/app.git", "git@github.com:acme/app.git"},
      {"short form with a dotted user and ~", "my.user@git.example.org:~me/app",
       "my.user@git.example.org:~me/app"},
      {"spaces at both ends as +", "+git@github.com:acme/app+", "git@github.com:acme/app"},
      {"spaces at both ends escaped", "%20git@github.com:acme/app%20", "git@github.com:acme/app"},
      {"web remote with a user name", "https://me@github.com/acme/app", ""},
      {"web remote with a password", "https://:pw@github.com/acme/app", ""},
      {"ssh remote with a password", "ssh://git:pw@github.com/acme/app", ""},
      {"web remote with only /", "https://github.com/", ""},
      {"web remote with //", "https://github.com//", ""},
      {"web remote with a query", "https://github.com/acme/app%3Fx=1", ""},
      {"web remote with a fragment", "https://github.com/acme/app%23top", ""},
      {"ssh remote without a host", "ssh:///acme/app", ""},
      {"prefix in capitals is the short form", "HTTPS://github.com/acme/app", ""},
      {"short host without a dot", "git@localhost:acme/app", ""},
      {"short path beginning with /", "git@github.com:/acme/app", ""},
      {"short path ending with /", "git@github.com:acme/app/", ""},
      {"short path with ..", "git@github.com:acme/../app", ""},
      {"short path with .", "git@github.com:./app", ""},
      {"short path empty", "git@github.com:", ""},
      {"no user before @", "@github.com:acme/app", ""},
      {"no @", "github.com:acme/app", ""},
      {"no colon after @", "git@github.com/acme/app", ""},
      {"user that git would read as an option", "-oProxyCommand=x@github.com:acme/app", ""},
      {"user beginning with -", "-git@github.com:acme/app", ""},
      {"space inside", "git@github.com:acme/my+app", ""},
      {"semicolon", "git@github.com:acme/app%3Bx", ""},
      {"dollar", "https://github.com/acme/$app", ""},
      {"back quote", "https://github.com/acme/%60app%60", ""},
      {"control character", "https://github.com/acme/app%01", ""},
      {"non-breaking space inside", "https://github.com/acme%C2%A0app", ""},
  };
  for (const Case& c : cases) {
    const std::string text = "veltrane://open?tool=vscode&repo=" + c.repo;
    if (c.stored.empty()) {
      expect_parse(c.name, text, refused("repo parameter is invalid"));
    } else {
      expect_parse(c.name, text, accepted({c.stored, {}, {}, {}, LaunchTool::vscode}));
    }
  }
  expect_parse("2049 bytes", "veltrane://open?tool=vscode&repo=a@b.c:" + std::string(2043, 'x'),
               refused("repo parameter is invalid"));
  expect_parse("2048 bytes", "veltrane://open?tool=vscode&repo=a@b.c:" + std::string(2042, 'x'),
               accepted({"a@b.c:" + std::string(2042, 'x'), {}, {}, {}, LaunchTool::vscode}));
}

TEST(ParseOpenUrl, ChecksBranchShaAndPromptId) {
  struct Case {
    const char* name;
    std::string param;  // as written in the query
    OpenLink expected;  // repo "" means refused
    std::string error;
  };
  // Builds the link every accepted case expects: the fixed repo and claude_code, plus whichever of
  // branch, sha and prompt_id the case sets.
  const auto with = [](std::optional<std::string> branch, std::optional<std::string> sha,
                       std::optional<std::string> prompt_id) {
    return OpenLink{"a@b.c:d", std::move(branch), std::move(sha), std::move(prompt_id),
                    LaunchTool::claude_code};
  };
  const std::string bad_branch = "branch parameter is invalid";
  const std::string bad_sha = "sha parameter is invalid";
  const std::string bad_id = "prompt_id parameter is invalid";
  // Branches must be printable ASCII of at most 200 bytes, trimmed first. They must not start with
  // '-' or '/', end with '/', contain "..", "//", "@{" or a backslash, or have a piece that starts
  // with '.' or ends with ".lock". Sha is 7 to 64 hex digits and is stored in lower case.
  // prompt_id is 1 to 80 letters, digits, '_' or '-', with its case kept; the 80 case is 78 'a'
  // plus "_-".
  const Case cases[] = {
      {"branch with one /", "branch=feature/login", with("feature/login", {}, {}), ""},
      {"branch with - . _", "branch=fix-1.2_b", with("fix-1.2_b", {}, {}), ""},
      {"branch trimmed", "branch=+main+", with("main", {}, {}), ""},
      {"branch of one space", "branch=+", {}, bad_branch},
      {"branch beginning with -", "branch=-main", {}, bad_branch},
      {"branch beginning with /", "branch=/main", {}, bad_branch},
      {"branch ending with /", "branch=main/", {}, bad_branch},
      {"branch with ..", "branch=a..b", {}, bad_branch},
      {"branch with //", "branch=a//b", {}, bad_branch},
      {"branch with @{", "branch=a@%7Bb", {}, bad_branch},
      {"branch with a backslash", "branch=a%5Cb", {}, bad_branch},
      {"branch part beginning with .", "branch=a/.b", {}, bad_branch},
      {"branch part ending with .lock", "branch=a.lock/b", {}, bad_branch},
      {"branch with a letter outside ASCII", "branch=caf%C3%A9", {}, bad_branch},
      {"branch with a tab", "branch=a%09b", {}, bad_branch},
      {"branch of 200 bytes", "branch=" + std::string(200, 'b'),
       with(std::string(200, 'b'), {}, {}), ""},
      {"branch of 201 bytes", "branch=" + std::string(201, 'b'), {}, bad_branch},
      {"sha in capitals", "sha=ABCDEF0", with({}, "abcdef0", {}), ""},
      {"sha of 64", "sha=" + std::string(64, 'a'), with({}, std::string(64, 'a'), {}), ""},
      {"sha of 6", "sha=abcdef", {}, bad_sha},
      {"sha of 65", "sha=" + std::string(65, 'a'), {}, bad_sha},
      {"sha with g", "sha=abcdefg", {}, bad_sha},
      {"prompt id of 80", "prompt_id=" + std::string(78, 'a') + "_-",
       with({}, {}, std::string(78, 'a') + "_-"), ""},
      {"prompt id case kept", "prompt_id=Ab1", with({}, {}, "Ab1"), ""},
      {"prompt id of 81", "prompt_id=" + std::string(81, 'a'), {}, bad_id},
      {"prompt id with a space inside", "prompt_id=a+b", {}, bad_id},
      {"prompt id with .", "prompt_id=a.b", {}, bad_id},
      {"all three", "branch=main&sha=0123456789&prompt_id=p1", with("main", "0123456789", "p1"),
       ""},
  };
  for (const Case& c : cases) {
    // Each parameter follows a valid tool and repo, so only the parameter under test can cause a
    // refusal.
    const std::string text = "veltrane://open?tool=claude_code&repo=a@b.c:d&" + c.param;
    expect_parse(c.name, text, c.error.empty() ? accepted(c.expected) : refused(c.error));
  }
}

TEST(ParseOpenUrl, HonoursTheAllowedTools) {
  // The allowlist holds only editor tools. A known tool outside it gets the "not allowlisted"
  // message, which differs from the "not recognized" message for an unknown name.
  const LaunchTool editors[] = {LaunchTool::cursor, LaunchTool::vscode, LaunchTool::zed};
  expect_parse("agent not allowed", "veltrane://open?tool=codex_cli&repo=a@b.c:d",
               refused("tool is not allowlisted: codex_cli"), editors);
  expect_parse("editor allowed", "veltrane://open?tool=zed&repo=a@b.c:d",
               accepted({"a@b.c:d", {}, {}, {}, LaunchTool::zed}), editors);
  // Each id that launch_tool_id produces parses back to the same tool through parse_open_url,
  // which takes no allowlist and accepted every tool here.
  for (LaunchTool tool : kAllLaunchTools) {
    auto parsed = parse_open_url("veltrane://open?repo=a@b.c:d&tool=" +
                                 std::string(launch_tool_id(tool)));
    ASSERT_TRUE(parsed.has_value()) << launch_tool_id(tool);
    EXPECT_EQ(parsed->tool, tool);
  }
}

TEST(HasShellMetachar, FindsTheNineCharacters) {
  // Each of the nine characters is tested between two letters, so it is found in the middle of a
  // string and not only at its ends.
  for (char c : std::string_view("\"$&';<>`|")) {
    EXPECT_TRUE(has_shell_metachar(std::string("a") + c + "b")) << c;
  }
  // Parentheses, space, '~', '!', '#', '%', '*' and '?' are not among the characters counted.
  EXPECT_FALSE(has_shell_metachar("git@github.com:acme/app (1)~!#%*?"));
}

}  // namespace
}  // namespace veltrane::common
