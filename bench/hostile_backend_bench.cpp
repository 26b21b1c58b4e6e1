// The built helper running agents against a backend whose realtime stream misbehaves: a proxy
// between the helper and the test backend (a real PocketBase on loopback, passing the helper API
// on to a fake workspace) replaces the stream's answers. One phase per attack, each with a fresh
// helper, backend and proxy:
//
//   rest            the stream untouched
//   slow-subscribe  after "PB_CONNECT" an event that never ends (one endless line), while the
//                   answer to the subscription takes 20 s
//   endless-line    the same endless event, the subscription answered at once
//   endless-lines   an endless event of one-byte data lines, the subscription answered at once
//   close           every stream ends as soon as its subscription is answered
//
// Per phase it prints the helper's peak resident memory (VmHWM) and its resident memory at the
// end, what the proxy's scripted body handed over, the requests per second the helper made
// through the proxy, how many streams it opened, and how long each of three chats written during
// the phase (one every 8 s) waited for its answer.
//
//   cmake --build BUILD --target hostile_backend_bench veltrane-helper veltrane_testbackend
//   BUILD/hostile_backend_bench [--phase SECONDS] [--helper PATH] [PHASE...]
// --helper runs another build of the program (the proxy and the rest stay this build's), e.g. the
// unchanged one for figures before a change. Build it in a release tree: sanitizers multiply
// every figure.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/process.hpp"
#include "src/agents/files.hpp"
#include "tests/support/agents_at_work.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/tamper_proxy.hpp"

namespace {

using namespace std::chrono_literals;
using namespace veltrane;
using base::Json;
using test::Tamper;

constexpr std::size_t kMiB = std::size_t{1} << 20;

struct Memory {
  long rss_kib = 0;
  long peak_kib = 0;
};

Memory memory_of(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  Memory memory;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) memory.rss_kib = std::stol(line.substr(6));
    if (line.starts_with("VmHWM:")) memory.peak_kib = std::stol(line.substr(6));
  }
  return memory;
}

// `run` of the program at `exe` for the computer of `at_work`, its output in a file.
class HelperRun {
 public:
  HelperRun(const std::string& exe, const test::AgentsAtWork& at_work) : out_(at_work.computer.root / "run.out") {
    const std::filesystem::path pid_file = at_work.computer.root / "run.pid";
    base::SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", fmt::format("echo $$ > '{}'; exec \"$0\" \"$@\" > '{}' 2>&1", pid_file.string(), out_.string()),
                    exe, "--home", at_work.computer.home.string(), "run"};
    options.stdin_mode = base::StdioMode::null;
    options.environment = test::helper_environment(at_work.computer.variables(), at_work.computer.root / "bin");
    process_ = std::move(*base::Process::spawn(options));
    test::eventually([&] { return !test::read_text(pid_file).empty(); });
    pid_ = std::stoi(test::read_text(pid_file));
  }
  ~HelperRun() {
    ::kill(pid_, SIGINT);
    auto ended = process_.wait_for(30s);
    if (!ended || !*ended) process_.kill_tree();
    (void)process_.wait();
  }
  pid_t pid() const { return pid_; }
  std::string output() const { return test::read_text(out_); }

 private:
  std::filesystem::path out_;
  base::Process process_;
  pid_t pid_ = 0;
};

struct Phase {
  std::string name;
  std::vector<std::pair<std::string, Tamper>> tampers;  // method, tamper for "/api/realtime"
};

std::vector<Phase> phases() {
  const std::size_t cap = 800 * kMiB;
  return {
      {"rest", {}},
      {"slow-subscribe",
       {{"GET", Tamper{.stream = Tamper::Stream::endless_event, .endless_cap_bytes = cap}},
        {"POST", Tamper{.delay = 20s}}}},
      {"endless-line", {{"GET", Tamper{.stream = Tamper::Stream::endless_event, .endless_cap_bytes = cap}}}},
      {"endless-lines",
       {{"GET", Tamper{.stream = Tamper::Stream::endless_event, .endless_line_bytes = 1, .endless_cap_bytes = cap}}}},
      {"close", {{"GET", Tamper{.stream = Tamper::Stream::close_after_connect}}}},
  };
}

int run_phase(const Phase& phase, const std::string& exe, std::chrono::seconds length) {
  const Json chunk = {{"sessionId", "sess-1"},
                      {"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", "ok"}}}}}};
  test::TamperProxy proxy;
  test::AgentsAtWork at_work({{"session/new", {{"result", {{"sessionId", "sess-1"}}}}},
                              {"session/prompt", {{"updates", {chunk}}, {"result", {{"stopReason", "end_turn"}}}}}},
                             proxy.base_url());
  proxy.set_upstream(at_work.backend.base_url());
  at_work.workspace.set_long_poll_hold(25s);  // as the real workspace holds it, so the job loop is quiet

  // Paired, linked and on through this build (the files are the same); run by `exe`.
  helper::AgentsConfig tools;
  tools.programs.claude_acp =
      test::write_fake_agent_launcher(at_work.fake, at_work.computer.root / "adapters", "claude-acp").string();
  if (helper::write_agents_file(at_work.computer.home, tools)) return 1;
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"pair", at_work.address, "--name", "Test PC", "--no-browser", "--no-run"}, {"agents", "link", "claude"},
           {"agents", "on"}}) {
    if (const test::Ran ran = at_work.computer.run(args); ran.code != 0) {
      fmt::print(stderr, "helper {} failed: {}{}\n", args[0], ran.out, ran.err);
      return 1;
    }
  }
  for (const auto& [method, tamper] : phase.tampers) proxy.tamper(method, "/api/realtime", tamper);

  HelperRun helper(exe, at_work);
  if (!test::eventually([&] { return base::text_at(at_work.agents_block(), "state") == "running"; })) {
    fmt::print(stderr, "{}: the agent host did not start:\n{}\n", phase.name, helper.output());
    return 1;
  }
  const auto started = std::chrono::steady_clock::now();
  const std::size_t requests_before = proxy.total();

  // Three chats, one every 8 s from the start; each timed until its answer is stored.
  std::vector<double> waits;
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> chats;
  auto answered = [&](const std::string& session) {
    for (const Json& row : at_work.messages(session)) {
      if (base::text_at(row, "role") == "assistant") return true;
    }
    return false;
  };
  while (std::chrono::steady_clock::now() - started < length) {
    const auto elapsed = std::chrono::steady_clock::now() - started;
    if (chats.size() < 3 && elapsed >= chats.size() * 8s) {
      const std::string session = at_work.open_chat(fmt::format("chat {}", chats.size()));
      at_work.write_message(session, "hello", 1);
      chats.emplace_back(session, std::chrono::steady_clock::now());
    }
    for (auto& [session, written] : chats) {
      if (written.time_since_epoch().count() != 0 && answered(session)) {
        waits.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - written).count());
        written = {};
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const Memory memory = memory_of(helper.pid());
  const std::size_t requests = proxy.total() - requests_before;
  std::size_t scripted = 0;
  for (std::size_t bytes : proxy.scripted_bytes()) scripted += bytes;
  std::string waited;
  for (double wait : waits) waited += fmt::format(" {:.1f}", wait);
  for (std::size_t i = waits.size(); i < chats.size(); ++i) waited += " -";
  const std::string out = helper.output();
  std::size_t logged = 0;
  for (std::size_t at = out.find("realtime stream"); at != std::string::npos; at = out.find("realtime stream", at + 1)) {
    ++logged;
  }
  fmt::print("{:<15} {:>9.1f} {:>9.1f} {:>10.1f} {:>7} {:>7.2f} {:>7} {:>7}  {}\n", phase.name,
             static_cast<double>(memory.peak_kib) / 1024.0, static_cast<double>(memory.rss_kib) / 1024.0,
             static_cast<double>(scripted) / static_cast<double>(kMiB), proxy.count("GET", "/api/realtime"),
             static_cast<double>(requests) / seconds, logged, waits.size(), waited);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string exe = VELTRANE_HELPER_EXE;
  std::chrono::seconds length = 30s;
  std::vector<std::string> chosen;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--helper" && i + 1 < argc) {
      exe = argv[++i];
    } else if (arg == "--phase" && i + 1 < argc) {
      length = std::chrono::seconds(std::stoi(argv[++i]));
    } else {
      chosen.push_back(arg);
    }
  }
  fmt::print("helper {}; {} s per phase\n", exe, length.count());
  fmt::print("{:<15} {:>9} {:>9} {:>10} {:>7} {:>7} {:>7} {:>7}  {}\n", "phase", "peak_MiB", "rss_MiB", "sent_MiB",
             "streams", "req/s", "logged", "chats", "answer_s");
  for (const Phase& phase : phases()) {
    if (!chosen.empty() && std::ranges::find(chosen, phase.name) == chosen.end()) continue;
    if (run_phase(phase, exe, length) != 0) return 1;
  }
  return 0;
}
