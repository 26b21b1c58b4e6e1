/*
 * Tests the folder probe, which reports a folder's git state, its docker compose stacks and which
 * of their published ports answer HTTP, and the cache kept in front of that probe. The Probe
 * fixture builds a real git sandbox repository, points the probe at the real git program and
 * replaces docker with a shell script that prints preset `ps` lines and appends one line to a
 * counter file per call. Each test drives the probe coroutine to its end through run and then
 * checks the returned JSON. In that JSON, "partial" marks a command time-out or a spent budget,
 * and "ready" marks that some port answered. SilentPort and closed_port supply loopback ports that
 * accept and stay silent, or refuse.
 */
#include "agent-host/src/agent/probe.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent-host/src/agent/worktree.hpp"
#include "base/async/run.hpp"
#include "base/process.hpp"
#include "tests/support/fake_environment.hpp"
#include "tests/support/fake_program_locator.hpp"
#include "tests/support/git_sandbox.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/temp_folder.hpp"

namespace veltrane::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::GitSandbox;
using test::HttpServer;
using test::Reply;
using ::testing::ElementsAre;

template <typename T>
T run(boost::asio::awaitable<T> task) {
  // Each call builds a fresh io_context, so no timer or handler from one probe survives into the
  // next.
  boost::asio::io_context io;
  return base::async::run_to_completion(io, std::move(task), 1, 60s);
}

// A port that accepts connections and never answers (nobody calls accept).
class SilentPort {
 public:
  // sin_port stays zero from the value-initialisation, so bind lets the kernel pick a free
  // loopback port. listen lets the kernel complete up to 64 connects without any accept, so a
  // client connects and then waits for a reply that never comes.
  SilentPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 64);
    // getsockname needs the buffer size going in. It reads back the port the kernel chose.
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  // Closing the listening socket frees the port and drops any connections still queued on it.
  ~SilentPort() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// A port on which nothing listens.
std::uint16_t closed_port() {
  // The port is held only while `taken` lives. It is released when the destructor runs on return,
  // so the number handed back has no listener.
  SilentPort taken;
  return taken.port();
}

class Probe : public ::testing::Test {
 protected:
  // finder takes references to environment, locator and clock, which are declared before it and so
  // are built first.
  Probe() : finder(environment, locator, clock) {}

  // git is looked up on the real PATH, not the fake environment, and the test stops here if it is
  // not installed. tools and timings each get a 10s command limit and a 30s budget. The port
  // requests get 2s each.
  void SetUp() override {
    repo = git.make_repo("app");
    const auto real = base::locate_program("git", std::getenv("PATH"));
    ASSERT_TRUE(real);
    tools.git = *real;
    tools.command_timeout = 10s;
    tools.budget = 30s;
    timings.command_timeout = 10s;
    timings.budget = 30s;
    timings.request_timeout = 2s;
  }

  // A docker whose `ps` prints `lines` (and counts its runs).
  fs::path docker_printing(const std::string& lines, const std::string& before = "") {
    // The script writes "run\n" (4 bytes) to docker-runs on every call, then runs `before`, then
    // prints `lines` through printf '%b'. That turns the literal \t and \n the helpers put in the
    // C++ strings into tabs and newlines.
    const fs::path file = git.root() / "bin" / "docker";
    test::write_text(file, "#!/bin/sh\necho run >> '" + (git.root() / "docker-runs").string() + "'\n" + before +
                               "printf '%b' '" + lines + "'\n");
    // owner_all includes owner execute, which the probe needs to start the script.
    fs::permissions(file, fs::perms::owner_all);
    return file;
  }

  std::string project_line(const fs::path& dir, std::uint16_t port) {
    return "web\\t" + dir.string() + "\\t0.0.0.0:" + std::to_string(port) + "->80/tcp\\trunning\\n";
  }

  base::Json probe(const fs::path& folder, const std::string& kind = "task") {
    return run(probe_folder(folder.string(), kind, tools, timings, finder));
  }

  GitSandbox git;
  fs::path repo;
  test::FakeEnvironment environment{{"PATH", "/usr/bin:/bin"}};
  test::FakeProgramLocator locator;
  base::TestClock clock;
  ProgramFinder finder;
  ProbeTools tools;
  ProbeTimings timings;
};

TEST_F(Probe, ShortReports) {
  // The "scratch" kind reports null git on a real repository, with no stacks and no servers. Only
  // the prefix is compared because "ms" is a measured duration.
  const std::string scratch = base::dump_json_compact(probe(repo, "scratch"));
  EXPECT_THAT(scratch, ::testing::StartsWith(R"({"cwd":")" + repo.string() +
                                             R"(","kind":"scratch","git":null,"stacks":[],"servers":[],"ready":false,"partial":false,"ms":)"));
  // A folder that does not exist gives null git and is not partial.
  base::Json missing = probe(git.root() / "missing");
  EXPECT_TRUE(missing["git"].is_null());
  EXPECT_EQ(missing["partial"], false);
  EXPECT_FALSE(fs::exists(git.root() / "docker-runs"));
  ProbeCache cache;
  // With no folder, probe_tools_and_folder gives nullopt and stores nothing in the cache.
  EXPECT_EQ(run(probe_tools_and_folder(std::nullopt, "task", timings, cache, finder, clock)), std::nullopt);
  EXPECT_EQ(cache.size(), 0u);
}

TEST_F(Probe, GitStateOfATaskWorktree) {
  auto record = create_task_worktree(repo, "T-1", "T-1");
  ASSERT_TRUE(record) << record.error();
  // Worked numbers: two commits on the worktree give ahead 2, one commit on main gives behind 1,
  // and the changed README plus the new x.txt and y.txt give dirty 3.
  git.commit(record->path, "a.txt", "a\n");
  git.commit(record->path, "b.txt", "b\n");
  git.commit(repo, "m.txt", "m\n");
  test::write_text(record->path / "README", "changed\n");
  test::write_text(record->path / "x.txt", "x\n");
  test::write_text(record->path / "y.txt", "y\n");

  base::Json report = probe(record->path);
  EXPECT_EQ(base::dump_json_compact(report["git"]),
            R"({"branch":"T-1","base":"main","main":")" + repo.string() +
                R"(","kind":"task","dirty":3,"ahead":2,"behind":1})");
  EXPECT_EQ(report["partial"], false);
  EXPECT_EQ(report["ready"], false);

  // The main checkout itself: no counting.
  EXPECT_EQ(base::dump_json_compact(probe(repo)["git"]),
            R"({"branch":"main","base":"main","main":")" + repo.string() + R"(","kind":"task","dirty":0,"ahead":0,"behind":0})");
  // A detached worktree.
  git.git(record->path, {"checkout", "--quiet", "--detach"});
  // On a detached HEAD the branch reads "HEAD" and ahead is 0.
  EXPECT_EQ(probe(record->path)["git"]["branch"], "HEAD");
  EXPECT_EQ(probe(record->path)["git"]["ahead"], 0);
  // Not a repository, and no git at all.
  const fs::path plain = git.root() / "plain";
  fs::create_directories(plain);
  EXPECT_TRUE(probe(plain)["git"].is_null());
  EXPECT_EQ(probe(plain)["partial"], false);
  // With no git program at all, git is null even for a real repository.
  tools.git.reset();
  EXPECT_TRUE(probe(repo)["git"].is_null());
}

TEST_F(Probe, ComposePortsThatAnswer) {
  HttpServer not_found;  // answers 404 to everything
  HttpServer moved;
  moved.on("GET", "/", Reply::text(302, "").with_header("Location", "http://127.0.0.1:1/"));
  SilentPort silent;
  const std::uint16_t closed = closed_port();
  tools.git.reset();  // the stacks come from docker alone
  // Three lines: web in repo on the 404 server, web in repo/other on port 1, and an exited api in
  // "repo/" with a trailing slash on the closed port. Only the two lines for repo (with or without
  // the slash) become stacks, and the one at index 1 holds the 404 server's port. A 404 still
  // counts as an answer, so the report is ready.
  tools.docker = docker_printing(project_line(repo, not_found.port()) + project_line(repo / "other", 1) +
                                 "api\\t" + repo.string() + "/\\t0.0.0.0:" + std::to_string(closed) +
                                 "->1/tcp\\texited\\n");
  base::Json report = probe(repo);
  ASSERT_EQ(report["stacks"].size(), 2u) << report.dump();
  EXPECT_EQ(report["stacks"][1]["ports"], base::Json::array({not_found.port()}));
  EXPECT_EQ(report["ready"], true);
  EXPECT_EQ(report["partial"], false);

  // Only a closed port: nothing answers, and that is no lack of time.
  tools.docker = docker_printing(project_line(repo, closed));
  report = probe(repo);
  EXPECT_EQ(report["ready"], false);
  EXPECT_EQ(report["partial"], false);

  base::HttpClientOptions options;
  // With the proxy off, requests go straight to the loopback ports.
  options.use_proxy = false;
  // There is one answer per port, in input order. The 302 is reported as it is and its Location is
  // not followed. The closed port and the silent one both give nullopt, the silent one only after
  // its 1s limit.
  auto answers = run(probe_local_ports({not_found.port(), moved.port(), closed, silent.port()},
                                       base::HttpClient(options), 1s));
  EXPECT_THAT(answers, ElementsAre(PortAnswer{not_found.port(), 404}, PortAnswer{moved.port(), 302},
                                   PortAnswer{closed, std::nullopt}, PortAnswer{silent.port(), std::nullopt}));
  EXPECT_TRUE(run(probe_local_ports({}, base::HttpClient(options), 1s)).empty());
}

TEST_F(Probe, ManySilentPortsEndTogether) {
  std::vector<std::unique_ptr<SilentPort>> silent;
  std::string lines;
  // Twenty-four listening ports that never answer, all published by one web stack line.
  for (int i = 0; i < 24; ++i) {
    silent.push_back(std::make_unique<SilentPort>());
    lines += project_line(repo, silent.back()->port());
  }
  tools.docker = docker_printing(lines);
  timings.request_timeout = 1500ms;
  base::Json report = probe(repo);
  EXPECT_EQ(report["stacks"][0]["ports"].size(), 24u);
  EXPECT_EQ(report["ready"], false);
  // Asked together: the whole probe takes about one request's time-out, not 24 of them.
  EXPECT_LT(report["ms"].get<std::uint64_t>(), 24u * 1500u / 2);
}

TEST_F(Probe, TimeOutsMakeThePartial) {
  HttpServer server;
  // docker that outlives its command time-out.
  tools.docker = docker_printing(project_line(repo, server.port()), "sleep 30\n");
  tools.command_timeout = 300ms;
  base::Json report = probe(repo);
  EXPECT_EQ(report["partial"], true);
  EXPECT_TRUE(report["stacks"].empty());
  EXPECT_TRUE(report["git"].is_object()) << "the other commands still answer";

  // No budget left for the ports.
  tools.docker = docker_printing(project_line(repo, server.port()));
  tools.command_timeout = 10s;
  // With a zero budget the docker listing still runs and yields one stack, but no port request is
  // sent. The report is therefore partial and not ready, and the server receives nothing.
  tools.budget = 0ms;
  report = probe(repo);
  EXPECT_EQ(report["stacks"].size(), 1u);
  EXPECT_EQ(report["ready"], false);
  EXPECT_EQ(report["partial"], true);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Probe, CachedForAMinutePerFolderAndKind) {
  // Tools are found only in git.root()/bin. It holds the docker script and a symlink to the real
  // git.
  finder.set_extra_program_dir(git.root() / "bin");
  docker_printing("");
  fs::create_symlink(*tools.git, git.root() / "bin" / "git");
  ProbeCache cache;
  // Each docker call appends "run\n", so the file size divided by 4 gives the number of calls.
  auto runs = [&] { return test::read_text(git.root() / "docker-runs").size() / 4; };

  auto first = run(probe_tools_and_folder(repo.string(), "task", timings, cache, finder, clock));
  ASSERT_TRUE(first);
  EXPECT_TRUE((*first)["git"].is_object());
  EXPECT_EQ(runs(), 1u);
  clock.advance(59s);
  // At 59s, the same folder written with a trailing slash returns the stored result and starts no
  // new docker call.
  EXPECT_EQ(run(probe_tools_and_folder(repo.string() + "/", "task", timings, cache, finder, clock)), first);
  EXPECT_EQ(runs(), 1u);
  // A different kind is a miss, so docker runs again.
  auto other_kind = run(probe_tools_and_folder(repo.string(), "lane", timings, cache, finder, clock));
  EXPECT_EQ((*other_kind)["kind"], "lane");
  EXPECT_EQ(runs(), 2u);
  // Two kinds asked for one folder leave a single entry.
  EXPECT_EQ(cache.size(), 1u);
  // The lane entry was stored at t=59s. This call at t=119s finds it 60s old and treats it as
  // expired, so docker runs a third time.
  clock.advance(60s);
  run(probe_tools_and_folder(repo.string(), "lane", timings, cache, finder, clock));
  EXPECT_EQ(runs(), 3u);
}

}  // namespace
}  // namespace veltrane::host
