/*
 * Builds the folder probe's report by running git and docker commands together on a strand,
 * parsing what they print, and trying the compose projects' published ports over HTTP.
 * probe_tools_and_folder first asks the ProbeCache, else finds git and docker and calls
 * probe_folder, which spends one time budget, measured from its start, across the six commands, an
 * optional rev-list and the port requests. Any step that times out or finds no budget left sets
 * "partial". probe_local_ports runs a detached thread per port and gathers their answers through a
 * mutex-guarded PortRun and a one-shot signal.
 */
#include "agent-host/src/agent/probe.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent-host/src/agent/reap.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/strand.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "common/path_rules.hpp"

namespace veltrane::host {

namespace fs = std::filesystem;
using namespace boost::asio::experimental::awaitable_operators;
using std::chrono::milliseconds;

namespace {

// docker ps: the compose project, its working folder, the published ports and the state.
constexpr std::string_view kComposeFormat =
    "{{.Label \"com.docker.compose.project\"}}\t{{.Label \"com.docker.compose.project.working_dir\"}}"
    "\t{{.Ports}}\t{{.State}}";

// Whole milliseconds since start on the steady clock, truncated.
milliseconds elapsed_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
}

// "ms" is read when the report is built, so it covers the whole probe; git is null when no git
// state was read.
base::Json make_report(const std::string& cwd, const std::string& kind, base::Json git,
                       std::vector<base::Json> stacks, std::vector<base::Json> servers, bool ready,
                       bool partial, std::chrono::steady_clock::time_point start) {
  base::Json report = base::Json::object();
  report["cwd"] = cwd;
  report["kind"] = kind;
  report["git"] = std::move(git);
  report["stacks"] = base::Json(std::move(stacks));
  report["servers"] = base::Json(std::move(servers));
  report["ready"] = ready;
  report["partial"] = partial;
  report["ms"] = static_cast<std::uint64_t>(
      std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start).count());
  return report;
}

std::uint64_t count_entries(const std::string& status) {
  std::uint64_t count = 0;
  std::size_t start = 0;
  while (start < status.size()) {
    std::size_t end = status.find('\n', start);
    std::string_view line(status.data() + start, (end == std::string::npos ? status.size() : end) - start);
    if (!base::trim_white_space(line).empty()) ++count;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return count;
}

// What the port threads hand back: one answer per port, in the port list's order.
struct PortRun {
  // Guards answers and left, which the port threads write and the waiting coroutine reads.
  std::mutex mutex;
  std::vector<PortAnswer> answers;
  // Threads not yet finished; the thread that brings it to zero is the one that sends on done.
  std::size_t left = 0;
  base::async::OneShotSender<bool, bool> done;
};

}  // namespace

boost::asio::awaitable<std::vector<PortAnswer>> probe_local_ports(std::vector<std::uint16_t> ports,
                                                                  base::HttpClient client,
                                                                  milliseconds timeout) {
  // Needed: with no ports no thread would start, nothing would send, and the await below would
  // never end.
  if (ports.empty()) co_return std::vector<PortAnswer>{};
  auto [sender, receiver] = base::async::make_oneshot<bool, bool>();
  auto run = std::make_shared<PortRun>();
  run->left = ports.size();
  run->done = std::move(sender);
  // Prefilled in port order so each thread writes only its own index i.
  for (std::uint16_t port : ports) run->answers.push_back({port, std::nullopt});
  // A thread per port, so that one silent port delays no other; each ends within its time-out.
  for (std::size_t i = 0; i < ports.size(); ++i) {
    // The thread holds the PortRun through a shared pointer, so its state lives until the last
    // thread ends; each thread has its own copy of the client.
    std::thread([run, client, i, port = ports[i], timeout] {
      base::HttpRequest request;
      request.url = fmt::format("http://127.0.0.1:{}/", port);
      request.total_timeout = timeout;
      request.connect_timeout = timeout;
      std::optional<std::uint16_t> status;
      // The head is all we want: its status counts, the body is never read.
      request.on_response = [&](const base::HttpResponse& head) {
        status = head.status;
        return false;
      };
      (void)client.send(request);
      std::lock_guard lock(run->mutex);
      run->answers[i].status = status;
      // Decremented under the lock so exactly one thread sees zero and sends.
      if (--run->left == 0) run->done.send(true);
    }).detach();
  }
  // Resumes only after the last thread has sent; the sent value is unused.
  co_await receiver.async_receive(boost::asio::use_awaitable);
  std::lock_guard lock(run->mutex);
  co_return run->answers;
}

boost::asio::awaitable<base::Json> probe_folder(std::string folder, std::string kind, ProbeTools tools,
                                                ProbeTimings timings, ProgramFinder& programs) {
  const auto start = std::chrono::steady_clock::now();
  // A scratch folder or a missing directory gives, without running anything, a report with git
  // null, no stacks or servers, not ready and not partial.
  if (kind == "scratch" || !base::is_existing_dir(folder)) {
    co_return make_report(folder, kind, nullptr, {}, {}, false, false, start);
  }

  const milliseconds limit = tools.command_timeout;
  // Named first: g++ 12 cannot keep braced lists of texts alive across a co_await.
  std::vector<std::string> list_args = {"-C", folder, "worktree", "list", "--porcelain"};
  std::vector<std::string> status_args = {"-C", folder, "status", "--porcelain"};
  std::vector<std::string> head_args = {"-C", folder, "rev-parse", "--abbrev-ref", "HEAD"};
  std::vector<std::string> docker_args = {"ps", "--format", std::string(kComposeFormat)};
  std::vector<std::string> lister_args = {"-nP", "-iTCP", "-sTCP:LISTEN", "-Fpcn"};
  // The && here combines awaitables, so all six commands run concurrently and their answers come
  // back as one tuple, each command bounded by its own limit.
  auto all = [&]() {
    return capture_command_output(tools.git, std::move(list_args), limit, programs) &&
           capture_command_output(tools.git, std::move(status_args), limit, programs) &&
           capture_command_output(tools.git, std::move(head_args), limit, programs) &&
           capture_command_output(tools.docker, std::move(docker_args), limit, programs) &&
           capture_command_output(tools.port_lister, std::move(lister_args), limit, programs) &&
           capture_command_output(tools.alternative_lister, std::vector<std::string>{}, limit, programs);
  };
  // Destructured in the same order as the && chain.
  auto [worktrees, status, head, docker, lister, alternative] = co_await base::async::on_own_strand(all);

  bool partial = false;
  // Any timed-out command marks the report partial, including commands whose output is not used.
  const std::array<const CommandAnswer*, 6> answers = {&worktrees, &status, &head, &docker, &lister, &alternative};
  for (const CommandAnswer* answer : answers) {
    if (answer->outcome == CommandOutcome::timed_out) partial = true;
  }

  base::Json git = nullptr;
  // Git state is filled only when both the HEAD name and the worktree list printed something;
  // otherwise git stays null.
  if (head.has_output() && worktrees.has_output()) {
    // When the listing's first record cannot be read, main stays the folder itself and base stays
    // empty.
    std::string main = folder;
    std::string base;
    if (auto listed = parse_main_worktree(worktrees.output)) {
      main = listed->path;
      base = listed->branch;
    }
    const std::string branch(base::trim_white_space(head.output));
    const std::uint64_t dirty = status.has_output() ? count_entries(status.output) : 0;
    std::uint64_t ahead = 0;
    std::uint64_t behind = 0;
    // Ahead and behind are counted only against a known base other than the current branch, never
    // for a detached HEAD (printed as "HEAD"), and only when git was found.
    if (!base.empty() && base != branch && branch != "HEAD" && tools.git) {
      // The smaller of the command timeout and what the budget leaves after the margin, floored at
      // 0. E.g. budget 3000, elapsed 2500, margin 200 gives min(2000, 300) = 300 ms; at elapsed
      // 2900 it is 0, so rev-list is skipped and the report is partial.
      const milliseconds left = std::max(
          milliseconds(0), std::min(limit, tools.budget - elapsed_since(start) - timings.rev_list_margin));
      if (left <= milliseconds(0)) {
        partial = true;
      } else {
        std::vector<std::string> count_args = {"-C", folder, "rev-list", "--left-right", "--count",
                                               base + "...HEAD"};
        CommandAnswer counts = co_await capture_command_output(tools.git, std::move(count_args), left, programs);
        if (counts.outcome == CommandOutcome::timed_out) {
          partial = true;
        } else if (counts.has_output()) {
          // With base...HEAD, the left count is commits only on base (behind) and the right count
          // is commits only on HEAD (ahead).
          std::tie(behind, ahead) = parse_left_right_counts(counts.output);
        }
      }
    }
    git = base::Json::object();
    git["branch"] = branch;
    git["base"] = base;
    git["main"] = main;
    git["kind"] = kind;
    git["dirty"] = dirty;
    git["ahead"] = ahead;
    git["behind"] = behind;
  }

  const std::string main_text = git.is_object() && git["main"].is_string() ? git["main"].get<std::string>() : "";
  // Compose projects are matched against the folder and, when known, its main checkout.
  const std::vector<std::string> folders = collect_nonempty_parts(folder, main_text);
  std::vector<base::Json> stacks = docker.has_output() ? parse_compose_projects(docker.output, folders)
                                                       : std::vector<base::Json>{};
  // No listing of listening ports is made here: the lister slots stay empty.
  std::vector<base::Json> servers;

  // What is left of the budget for port requests; the ports come only from stacks, since servers
  // is empty.
  const milliseconds remaining = std::max(milliseconds(0), tools.budget - elapsed_since(start));
  const std::vector<std::uint16_t> ports = collect_probe_ports(servers, stacks);
  std::map<std::uint16_t, std::uint16_t> answered;
  if (remaining > milliseconds(0)) {
    base::HttpClientOptions options;
    options.use_proxy = false;
    options.max_idle_connections = 0;
    // Each request gets the smaller of request_timeout and the remaining budget, e.g. 1500 and 400
    // give 400 ms.
    const milliseconds timeout = std::min(timings.request_timeout, remaining);
    options.connect_timeout = timeout;
    options.total_timeout = timeout;
    answered = collect_port_answers(co_await probe_local_ports(ports, base::HttpClient(options), timeout));
  } else if (!ports.empty()) {
    partial = true;
  }
  for (base::Json& server : servers) {
    const base::Json& port = server["port"];
    const std::uint64_t number = port.is_number_unsigned() ? port.get<std::uint64_t>() : 0;
    auto it = number <= 0xffff ? answered.find(static_cast<std::uint16_t>(number)) : answered.end();
    server["http"] = it == answered.end() ? base::Json(nullptr) : base::Json(it->second);
  }
  // ready is true when any port gave an HTTP status, whatever that status was.
  co_return make_report(folder, kind, std::move(git), std::move(stacks), std::move(servers), !answered.empty(),
                        partial, start);
}

// The first entry with an equal path decides: its report is returned only when fresh and made for
// the same kind, otherwise none, without looking further. store keeps one entry per folder, so
// that first match is the only one.
std::optional<base::Json> ProbeCache::find(const std::string& folder, const std::string& kind,
                                           std::chrono::steady_clock::time_point now,
                                           std::chrono::seconds life) const {
  return entries_.read([&](const std::vector<Entry>& entries) -> std::optional<base::Json> {
    for (const Entry& entry : entries) {
      if (!common::same_path(entry.folder, folder, common::kHostPathStyle)) continue;
      // Age is truncated to whole seconds, so with a life of 60 an entry 59.9 s old is still
      // fresh.
      const bool fresh = std::chrono::duration_cast<std::chrono::seconds>(now - entry.stored) < life;
      const base::Json& stored_kind = entry.report.contains("kind") ? entry.report["kind"] : base::Json();
      if (fresh && stored_kind.is_string() && stored_kind.get<std::string>() == kind) return entry.report;
      return std::nullopt;
    }
    return std::nullopt;
  });
}

// Removes expired entries and any entry for the same folder before appending, so each folder has
// at most one entry. Expiry (age >= life) is exactly the opposite of find's freshness test.
void ProbeCache::store(const std::string& folder, base::Json report, std::chrono::steady_clock::time_point now,
                       std::chrono::seconds life) {
  entries_.update([&](std::vector<Entry>& entries) {
    std::erase_if(entries, [&](const Entry& entry) {
      return std::chrono::duration_cast<std::chrono::seconds>(now - entry.stored) >= life ||
             common::same_path(entry.folder, folder, common::kHostPathStyle);
    });
    entries.push_back({folder, now, std::move(report)});
  });
}

std::size_t ProbeCache::size() const {
  return entries_.read([](const std::vector<Entry>& entries) { return entries.size(); });
}

// A function-local static: built on first use and shared by every caller in the process.
ProbeCache& probe_cache() {
  static ProbeCache cache;
  return cache;
}

boost::asio::awaitable<std::optional<base::Json>> probe_tools_and_folder(std::optional<std::string> folder,
                                                                         std::string kind, ProbeTimings timings,
                                                                         ProbeCache& cache, ProgramFinder& programs,
                                                                         const base::Clock& clock) {
  if (!folder) co_return std::nullopt;
  // A cache hit skips finding programs and probing.
  if (auto cached = cache.find(*folder, kind, clock.steady_now(), timings.cache_life)) co_return cached;
  ProbeTools tools;
  // Only git and docker are looked up; port_lister and alternative_lister stay unset.
  tools.git = programs.find_program("git", common::LaunchTool::claude_code);
  tools.docker = programs.find_program("docker", common::LaunchTool::claude_code);
  tools.command_timeout = timings.command_timeout;
  tools.budget = timings.budget;
  base::Json report = co_await probe_folder(*folder, kind, tools, timings, programs);
  // The report is stored with the time after the probe, so its life counts from when it was made;
  // the stored report is a copy of the one returned.
  cache.store(*folder, report, clock.steady_now(), timings.cache_life);
  co_return report;
}

}  // namespace veltrane::host
