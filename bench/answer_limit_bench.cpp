// The built helper's `run` against a loopback workspace whose long poll answers with a body that
// never ends, or with 500 MB: the helper's resident memory meanwhile (now and at its peak), how
// many polls it made, and whether a job offered afterwards runs. And large jobs: one of 9 MB (a
// relayed upload's size), one of 40 MB (past the jobs' limit), then a small one: how long each
// took to be finished, whether the one too large was failed, and the peak memory.
//
//   cmake --build BUILD --target answer_limit_bench && BUILD/answer_limit_bench
// Build it in a release tree: sanitizers multiply the memory figures.
//
// The workspace here is a few lines of plain sockets, one answer per connection: the tests' fake
// workspace holds a streamed body in memory, which an endless one would fill.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/running_helper.hpp"

namespace {

using namespace std::chrono_literals;
using namespace veltrane;

constexpr std::size_t kPiece = 64 * 1024;
constexpr std::uint64_t kLargeAnswer = 500ull * 1024 * 1024;

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// What the long poll answers.
enum class Poll { endless, large, job, none, large_jobs };

class Workspace {
 public:
  Workspace() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 64);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~Workspace() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
    std::lock_guard lock(mutex_);
    for (auto& thread : connections_) thread.join();
  }

  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void set_poll(Poll poll) { poll_ = poll; }
  int polls() const { return polls_; }
  bool finished() const { return finished_; }
  // The finish report of job `id` ("" until it came).
  std::string report(const std::string& id) {
    std::lock_guard lock(jobs_mutex_);
    auto it = reports_.find(id);
    return it == reports_.end() ? "" : it->second;
  }
  // Queues jobs for the `large_jobs` poll, each handed out once, and answers their claims.
  void queue_jobs(std::vector<std::pair<std::string, std::string>> jobs) {
    std::lock_guard lock(jobs_mutex_);
    for (auto& [id, job] : jobs) {
      queued_.push_back(id);
      jobs_[id] = std::move(job);
    }
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mutex_);
      connections_.emplace_back([this, fd] {
        serve(fd);
        ::close(fd);
      });
    }
  }

  void serve(int fd) {
    std::string request;
    char buffer[8192];
    std::size_t head_end = std::string::npos;
    while ((head_end = request.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    // The bodies sent here are read but not needed.
    std::size_t wanted = 0;
    if (auto at = request.find("Content-Length: "); at != std::string::npos && at < head_end) {
      wanted = std::stoul(request.substr(at + 16));
    }
    while (request.size() < head_end + 4 + wanted) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string line = request.substr(0, request.find("\r\n"));
    auto answer = [&](int status, const std::string& body) {
      send_all(fd, "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    };
    if (line.starts_with("GET /v1/helpers/self/jobs/next") && poll_ == Poll::large_jobs) {
      std::string job;
      {
        std::lock_guard lock(jobs_mutex_);
        if (!queued_.empty()) {
          job = jobs_[queued_.front()];
          queued_.erase(queued_.begin());
        }
      }
      if (job.empty()) {
        std::this_thread::sleep_for(200ms);
        answer(204, "");
      } else {
        answer(200, R"({"job":)" + job + "}");
      }
    } else if (line.starts_with("POST /v1/helpers/self/jobs/") && poll_ == Poll::large_jobs) {
      const std::size_t from = std::string_view("POST /v1/helpers/self/jobs/").size();
      const std::size_t slash = line.find('/', from);
      const std::string id = line.substr(from, slash - from);
      const std::string call = line.substr(slash + 1, line.find(' ', slash) - slash - 1);
      std::string job;
      {
        std::lock_guard lock(jobs_mutex_);
        if (call == "finish") reports_[id] = request.substr(head_end + 4);
        if (call == "claim" && jobs_.contains(id)) job = jobs_[id];
      }
      if (call == "claim") {
        answer(200, R"({"job":)" + job + R"(,"run_token":"rt","roots":[]})");
      } else {
        answer(200, "{}");
      }
    } else if (line.starts_with("GET /v1/helpers/self/jobs/next")) {
      ++polls_;
      const Poll poll = poll_;
      if (poll == Poll::job && !offered_.exchange(true)) {
        answer(200, R"({"job":{"id":"after","action":"folders.list","inputs":{}}})");
      } else if (poll == Poll::endless || poll == Poll::large) {
        stream_body(fd, poll == Poll::large ? kLargeAnswer : 0);
      } else {
        std::this_thread::sleep_for(200ms);
        answer(204, "");
      }
    } else if (line.starts_with("GET /v1/helpers/self ")) {
      answer(200, R"({"helper":{"id":"hlp_b","name":"Bench","mode":"shared"},"roots":[],"apps":[]})");
    } else if (line.starts_with("POST /v1/helpers/self/jobs/after/claim")) {
      answer(200, R"({"job":{"id":"after","action":"folders.list","inputs":{}},"run_token":"rt","roots":[]})");
    } else if (line.starts_with("POST /v1/helpers/self/jobs/after/finish")) {
      finished_ = true;
      answer(200, "{}");
    } else {
      answer(200, "{}");
    }
  }

  // A chunked JSON body of blanks: `total` bytes, or until the helper hangs up when 0.
  static void stream_body(int fd, std::uint64_t total) {
    if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
                      "Connection: close\r\n\r\n")) {
      return;
    }
    const std::string piece = fmt::format("{:x}\r\n", kPiece) + std::string(kPiece, ' ') + "\r\n";
    for (std::uint64_t sent = 0; total == 0 || sent < total; sent += kPiece) {
      if (!send_all(fd, piece)) return;
    }
    send_all(fd, "0\r\n\r\n");
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> connections_;
  std::atomic<bool> stopping_{false};
  std::atomic<Poll> poll_{Poll::none};
  std::atomic<int> polls_{0};
  std::atomic<bool> offered_{false};
  std::atomic<bool> finished_{false};
  std::mutex jobs_mutex_;  // apart from mutex_, which the destructor holds while it joins
  std::vector<std::string> queued_;
  std::map<std::string, std::string> jobs_;
  std::map<std::string, std::string> reports_;
};

// Ten seconds of the chosen answer to every poll, then a job: the memory it took, the polls it
// made, and whether the job was done within 30 seconds.
void run_case(benchmark::State& state, Poll poll) {
  for (auto _ : state) {
    Workspace workspace;
    veltrane::bench::RunningHelper helper(workspace.address(), "shared");
    helper.start();
    const long before = helper.memory().first;
    workspace.set_poll(poll);
    std::this_thread::sleep_for(10s);
    const auto [rss, peak] = helper.memory();
    const int polls = workspace.polls();
    workspace.set_poll(Poll::job);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!workspace.finished() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    state.counters["rss_online_MiB"] = static_cast<double>(before) / 1024.0;
    state.counters["rss_MiB"] = static_cast<double>(rss) / 1024.0;
    state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024.0;
    state.counters["polls_in_10s"] = polls;
    state.counters["job_done_after"] = workspace.finished() ? 1 : 0;
    if (peak > 64 * 1024) state.SkipWithError("the helper's resident memory passed 64 MiB");
    if (!workspace.finished()) state.SkipWithError("the job offered afterwards did not run");
  }
}

void BM_EndlessAnswer(benchmark::State& state) { run_case(state, Poll::endless); }
BENCHMARK(BM_EndlessAnswer)->Iterations(1)->Unit(benchmark::kSecond);

void BM_LargeAnswer(benchmark::State& state) { run_case(state, Poll::large); }
BENCHMARK(BM_LargeAnswer)->Iterations(1)->Unit(benchmark::kSecond);

// A job of 9 MB, one of 40 MB and a small one queued together: seconds until each was finished,
// whether the one too large was failed (and the small one behind it done), and the peak memory.
void BM_LargeJobs(benchmark::State& state) {
  for (auto _ : state) {
    Workspace workspace;
    veltrane::bench::RunningHelper helper(workspace.address(), "shared");
    helper.start();
    const auto job = [](const std::string& id, std::size_t padding) {
      return fmt::format(R"({{"id":"{}","action":"folders.list","inputs":{{"padding":"{}"}}}})", id,
                         std::string(padding, 'A'));
    };
    workspace.queue_jobs({{"wide", job("wide", 9'000'000)}, {"huge", job("huge", 40'000'000)}, {"after", job("after", 0)}});
    const auto offered = std::chrono::steady_clock::now();
    workspace.set_poll(Poll::large_jobs);
    std::map<std::string, double> finished_after;
    const auto deadline = offered + 60s;
    while (finished_after.size() < 3 && std::chrono::steady_clock::now() < deadline) {
      for (const char* id : {"wide", "huge", "after"}) {
        if (!finished_after.contains(id) && !workspace.report(id).empty()) {
          finished_after[id] = std::chrono::duration<double>(std::chrono::steady_clock::now() - offered).count();
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    const auto [rss, peak] = helper.memory();
    state.counters["wide_done_s"] = finished_after.contains("wide") ? finished_after["wide"] : -1;
    state.counters["huge_refused_s"] = finished_after.contains("huge") ? finished_after["huge"] : -1;
    state.counters["after_done_s"] = finished_after.contains("after") ? finished_after["after"] : -1;
    state.counters["wide_done"] = workspace.report("wide").find(R"("status":"done")") != std::string::npos ? 1 : 0;
    state.counters["huge_failed"] = workspace.report("huge").find(R"("status":"failed")") != std::string::npos ? 1 : 0;
    state.counters["after_done"] = workspace.report("after").empty() ? 0 : 1;
    state.counters["rss_MiB"] = static_cast<double>(rss) / 1024.0;
    state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024.0;
    if (workspace.report("after").empty()) state.SkipWithError("the job behind the large ones did not run");
  }
}
BENCHMARK(BM_LargeJobs)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
