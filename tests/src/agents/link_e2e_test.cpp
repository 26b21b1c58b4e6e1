// `agents link claude` through the built helper on a computer without npm: the private Node.js
// comes from a loopback distribution site (its address configured), is checked against the
// release's own list of digests, unpacked with its links, and its npm installs the adapter, which
// then starts with the runtime on its PATH.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "agent-host/src/agent/node_rt.hpp"
#include "base/process.hpp"
#include "tests/support/acp_agents.hpp"
#include "tests/support/archive_builder.hpp"
#include "tests/support/fake_workspace.hpp"
#include "tests/support/helper_process.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/temp_folder.hpp"

namespace veltrane::helper {
namespace {

namespace fs = std::filesystem;
using test::Ran;
using ::testing::HasSubstr;

// A computer whose PATH holds a signed-in Claude Code and the few system tools the runtime's
// scripts use, but neither npm nor npx nor node.
struct ComputerWithoutNpm {
  test::TempFolder root;
  fs::path home = root / "home";
  fs::path agent_home = root / "agent-host";
  // Where `agents link` installs what a tool needs.
  fs::path installs = home / "agents";
  std::string distribution;

  ComputerWithoutNpm() {
    write_program("bin/claude",
                  "if [ \"$1 $2 $3\" = \"auth status --json\" ]; then echo '{\"loggedIn\":true}'; fi\nexit 0\n");
    fs::create_directories(root / "tools");
    for (const char* tool : {"sh", "mkdir", "cp", "dirname", "cat", "chmod"}) {
      const auto found = base::locate_program(tool, "/usr/bin:/bin");
      if (found) fs::create_symlink(*found, root / "tools" / tool);
    }
  }
  void write_program(const std::string& relative, const std::string& body) const {
    test::write_text(root / relative, "#!/bin/sh\n" + body);
    fs::permissions(root / relative, fs::perms::owner_all);
  }
  Ran run(const std::vector<std::string>& args) const {
    return test::run_helper(home, args,
                            test::helper_environment({{"HOME", (root / "profile").string()},
                                                      {"VELTRANE_AGENT_HOST_HOME", agent_home.string()},
                                                      {"VELTRANE_NODE_DISTRIBUTION", distribution},
                                                      {"PATH", (root / "tools").string()}},
                                                     root / "bin"),
                            std::chrono::seconds(180));
  }
};

// The distribution's Linux archive, laid out as the real one: node in bin, npm's script in lib
// with bin/npm a link to it. The node stand-in notes each run; the npm stand-in runs that node and
// "installs" the adapter (the fake agent's launcher) into the folder it runs in.
std::string runtime_archive(const fs::path& node_runs, const fs::path& adapter_launcher) {
  const std::string top = fmt::format("node-v24.22.2-{}/", platform::kHostRuntimeTraits.node_platform);
  const std::string npm =
      "#!/bin/sh\n"
      "\"$(dirname \"$0\")/node\" --version >/dev/null || exit 3\n"
      "mkdir -p \"$PWD/node_modules/.bin\" && cp '" + adapter_launcher.string() +
      "' \"$PWD/node_modules/.bin/claude-agent-acp\"\n";
  return test::tar_xz_bytes({
      {.name = top},
      {.name = top + "bin/node",
       .data = "#!/bin/sh\necho \"node $*\" >> '" + node_runs.string() + "'\necho v24.22.2\n",
       .unix_mode = 0100755},
      {.name = top + "lib/node_modules/npm/bin/npm-cli.js", .data = npm, .unix_mode = 0100755},
      {.name = top + "bin/npm", .data = "../lib/node_modules/npm/bin/npm-cli.js", .unix_mode = 0120777},
      {.name = top + "include/node/node.h", .data = "//"},
  });
}

TEST(AgentsLinkEndToEnd, WithoutNpmThePrivateNodeIsDownloadedCheckedUnpackedAndUsed) {
  ComputerWithoutNpm computer;
  test::FakeWorkspace workspace;
  ASSERT_EQ(computer.run({"pair", workspace.address(), "--name", "Test PC", "--no-browser", "--no-run"}).code, 0);
  const test::ScriptedAgent agent = test::make_fake_agent(test::Json{{"env_journal", {"PATH"}}});
  const fs::path launcher = test::write_fake_agent_launcher(agent, computer.root / "adapters", "claude-acp");
  const std::string archive = runtime_archive(computer.root / "node-runs", launcher);
  const std::string name = host::node_archive_name().value();

  test::HttpServer site;
  computer.distribution = site.base_url() + "/dist";
  site.on("GET", "/dist/v24.22.2/" + name, test::Reply::text(200, archive, "application/x-xz"));

  // A list that names other bytes: refused, nothing unpacked, nothing linked.
  site.on("GET", "/dist/v24.22.2/SHASUMS256.txt",
          test::Reply::text(200, fmt::format("{}  {}\n", std::string(64, '0'), name)));
  const Ran refused = computer.run({"agents", "link", "claude"});
  EXPECT_EQ(refused.code, 1) << refused.out << refused.err;
  EXPECT_THAT(refused.err, HasSubstr("the Node.js runtime download did not match its published checksum"));
  EXPECT_FALSE(fs::exists(computer.installs / "node-runtime/v24.22.2/.installed"));

  // The release's own list: the download is checked, unpacked and used.
  site.on("GET", "/dist/v24.22.2/SHASUMS256.txt",
          test::Reply::text(200, fmt::format("{}  node-v24.22.2-win-x64.zip\n{}  {}\n", std::string(64, '1'),
                                             test::sha256_hex(archive), name)));
  site.clear_requests();
  const Ran linked = computer.run({"agents", "link", "claude"});
  ASSERT_EQ(linked.code, 0) << linked.out << linked.err;
  EXPECT_THAT(linked.out, ::testing::EndsWith("Linked. Your agents can run with it here.\n"));

  const auto requests = site.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/dist/v24.22.2/SHASUMS256.txt");
  EXPECT_EQ(requests[1].path, "/dist/v24.22.2/" + name);
  const fs::path programs = computer.installs / "node-runtime/v24.22.2" /
                            fmt::format("node-v24.22.2-{}", platform::kHostRuntimeTraits.node_platform) / "bin";
  EXPECT_TRUE(fs::exists(computer.installs / "node-runtime/v24.22.2/.installed"));
  EXPECT_TRUE(fs::is_symlink(programs / "npm"));
  EXPECT_EQ(test::read_text(computer.root / "node-runs"), "node --version\n") << "the private npm ran its node";
  const test::Json env = test::fake_agent_journal_entry(agent, "env");
  ASSERT_TRUE(env.is_object()) << "the installed adapter started";
  EXPECT_THAT(env.value("PATH", ""), HasSubstr(":" + programs.string())) << "the adapter finds the runtime";
}

}  // namespace
}  // namespace veltrane::helper
