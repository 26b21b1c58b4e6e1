/*
 * Installs the Claude or Codex npm adapter into its own folder under the host's folder and reports
 * progress while it runs. ensure_adapter_installed decides whether an install is needed at all,
 * and brings the private Node.js runtime first when neither npm nor npx is found.
 * ensure_npm_adapter takes the install lock, checks again, and runs install_npm_adapter on a
 * blocking thread. install_npm_adapter spawns npm, with TailReader draining its error output, and
 * measures the folder with walk_directory to report growth and to end a stalled or overlong run.
 * It writes the .installed marker last, then removes older versions of the brand.
 */
#include "agent-host/src/agent/npm_install.hpp"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent-host/src/agent/launch.hpp"
#include "agent-host/src/agent/npm_acp.hpp"
#include "agent-host/src/agent/pool.hpp"
#include "agent-host/src/tools/programs.hpp"
#include "base/async/blocking.hpp"
#include "base/atomic_file.hpp"
#include "base/process.hpp"
#include "base/text.hpp"

namespace veltrane::host {

namespace fs = std::filesystem;

namespace {

// Caps the entries one walk_directory call visits, so a huge node_modules cannot make a single
// measurement run long; past the cap the partial total is returned.
constexpr std::size_t kMaxWalkEntries = 60'000;
// How much of npm's error output is kept: its last lines are all the install reports.
constexpr std::size_t kStderrTail = 64 * 1024;
// A minimal package.json makes the folder npm's project for an install run inside it; "private"
// keeps npm from treating it as publishable.
constexpr std::string_view kPackageFile = "{\n  \"name\": \"veltrane-acp-adapters\",\n  \"private\": true\n}\n";

// Reads a pipe to its end on a thread of its own, keeping only the last bytes, so that a child
// writing much never blocks on a full pipe. `stop` ends the reading early.
class TailReader {
 public:
  // fd_ and every other member that run uses are declared before thread_, so they are initialised
  // before the thread starts.
  explicit TailReader(base::UniqueFd fd) : fd_(std::move(fd)), thread_([this] { run(); }) {}
  // A zero grace stops the reader without waiting, so no thread outlives the object.
  ~TailReader() { finish(std::chrono::milliseconds{0}); }

  // Waits up to `grace` for the end of the stream, then stops; gives what was kept.
  std::string finish(std::chrono::milliseconds grace) {
    // joinable is false after the first finish, so a later call, such as the destructor's, only
    // returns the kept tail again.
    if (thread_.joinable()) {
      {
        std::unique_lock lock(mutex_);
        ended_.wait_for(lock, grace, [this] { return done_; });
      }
      // stop_ is set even after the stream has ended. run checks it at least every 100 ms through
      // the poll timeout, so the join comes soon after the grace.
      stop_ = true;
      thread_.join();
    }
    std::lock_guard lock(mutex_);
    return tail_;
  }

 private:
  void run() {
    char buffer[8192];
    while (!stop_) {
      pollfd entry{fd_.get(), POLLIN, 0};
      // A 100 ms poll instead of a blocking read lets run notice stop_ while the child still holds
      // the pipe open.
      const int ready = poll(&entry, 1, 100);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) break;
      if (ready == 0) continue;
      const ssize_t got = read(fd_.get(), buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      // Zero is the end of the stream, and a negative value other than EINTR is a read error; both
      // end the loop and set done_ for finish.
      if (got <= 0) break;
      std::lock_guard lock(mutex_);
      tail_.append(buffer, static_cast<std::size_t>(got));
      // Keeps only the last kStderrTail bytes: 60 KiB kept plus an 8 KiB read makes 68 KiB, so the
      // first 4 KiB are dropped. The cut can fall inside a multi-byte character; the caller passes
      // the tail through to_valid_utf8.
      if (tail_.size() > kStderrTail) tail_.erase(0, tail_.size() - kStderrTail);
    }
    std::lock_guard lock(mutex_);
    done_ = true;
    ended_.notify_all();
  }

  base::UniqueFd fd_;
  std::mutex mutex_;
  std::condition_variable ended_;
  std::string tail_;
  bool done_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Lines of npm's error output that never say what went wrong: its notices (a newer npm, how to
// update it) and where it wrote its log. The old form puts the log's path on the next line.
bool is_npm_notice(std::string_view line) {
  // The trim lets indented notice lines match too.
  return base::trim_white_space(line).starts_with("npm notice");
}
constexpr std::string_view kLogPathLine = "A complete log of this run can be found in";

// The last three lines of `text` that are not npm's notices or its log's path, last first, joined
// by blanks and trimmed.
std::string last_lines_detail(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  bool path_follows = false;
  // Using <= lets a text that ends in "\n" yield a final empty line, which is dropped after the
  // loop. The empty text gives an empty detail.
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    // In the old form the log's path is on the next line, which is skipped once unless it is
    // empty; path_follows is cleared either way.
    if (std::exchange(path_follows, false) && !line.empty()) continue;
    if (const auto at = line.find(kLogPathLine); at != std::string_view::npos) {
      // The path follows only when nothing but ":" comes after the marker text; in the one-line
      // form the path sits on this line, which is dropped with it.
      path_follows = base::trim_white_space(line.substr(at + kLogPathLine.size())) == ":";
      continue;
    }
    if (is_npm_notice(line)) continue;
    lines.push_back(line);
  }
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::string joined;
  // Lines are taken from the end, last first: for lines A, B, C, D the detail is "D C B".
  for (std::size_t n = 0; n < 3 && n < lines.size(); ++n) {
    if (n > 0) joined += ' ';
    joined += lines[lines.size() - 1 - n];
  }
  return std::string(base::trim_white_space(joined));
}

void report(const SetupProgress& progress, std::uint64_t bytes, std::uint64_t size_hint) {
  // The size hint is shifted to whole MiB while bytes go unchanged: 255,852,544 >> 20 is 244.
  report_progress(progress, "installing_adapter", progress_detail(bytes, size_hint >> 20));
}

std::vector<std::string> child_environment() {
  auto environment = base::current_environment();
  // npm gets the helper's environment with PATH replaced by build_child_path().
  base::set_environment_variable(environment, "PATH", build_child_path());
  return environment;
}

}  // namespace

// Sums the sizes of regular files below folder, using an explicit stack instead of recursion.
// Links are neither followed nor counted, and unreadable folders or entries are skipped. Every
// entry, folders included, counts toward kMaxWalkEntries.
std::uint64_t walk_directory(const fs::path& folder) {
  std::vector<fs::path> stack{folder};
  std::uint64_t total = 0;
  std::size_t seen = 0;
  while (!stack.empty()) {
    const fs::path current = std::move(stack.back());
    stack.pop_back();
    std::error_code error;
    fs::directory_iterator it(current, error);
    if (error) continue;
    // increment(error) keeps a failing step from throwing; the loop then leaves this folder and
    // keeps its partial sum.
    for (const fs::directory_iterator end; it != end; it.increment(error)) {
      if (error) break;
      if (++seen > kMaxWalkEntries) return total;
      std::error_code entry_error;
      const auto status = it->symlink_status(entry_error);
      if (entry_error || fs::is_symlink(status)) continue;
      if (fs::is_directory(status)) {
        stack.push_back(it->path());
      } else if (fs::is_regular_file(status)) {
        const auto size = it->file_size(entry_error);
        if (!entry_error) total += size;
      }
    }
  }
  return total;
}

std::expected<fs::path, std::string> install_npm_adapter(const fs::path& npm, const fs::path& folder,
                                                         std::string_view brand, std::string_view package_ref,
                                                         std::uint64_t size_hint, const SetupProgress& progress,
                                                         const NpmTimings& timings) {
  std::error_code ignored;
  // Each run starts from an empty folder, so a leftover node_modules never counts toward the sizes
  // or the command check.
  fs::remove_all(folder, ignored);
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return std::unexpected(fmt::format("could not prepare the adapter folder: {}", error.message()));
  if (auto written = base::write_file_atomically(folder / "package.json", kPackageFile); !written)
    return std::unexpected(fmt::format("could not prepare the adapter folder: {}", written.error().message()));

  base::SpawnOptions options;
  options.program = npm.string();
  // Run in the folder (its package.json makes it npm's project) rather than with --prefix: npm
  // looks for its global configuration under the prefix, and would lose the machine's registry,
  // proxy and CA settings.
  options.args = {"install", "--no-save", "--no-audit", "--no-fund", "--loglevel=error", std::string(package_ref)};
  options.working_dir = folder;
  options.environment = child_environment();
  options.stdin_mode = base::StdioMode::null;
  options.stdout_mode = base::StdioMode::null;
  options.stderr_mode = base::StdioMode::pipe;
  options.kill_on_drop = true;
  auto started = base::Process::spawn(options);
  if (!started) return std::unexpected(fmt::format("could not start npm: {}", started.error().text()));
  base::Process process = std::move(*started);
  // The reader starts right after the spawn, so npm never blocks on a full error pipe while this
  // loop only polls.
  TailReader stderr_tail(process.take_stderr());

  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto growth = start;
  std::uint64_t largest = 0;
  std::optional<base::ExitStatus> status;
  for (;;) {
    // try_wait catches an npm that has already ended before a poll interval is spent. A watch
    // error kills npm's tree and returns, leaving the folder in place.
    auto ended = process.try_wait();
    if (!ended) {
      process.kill_tree();
      return std::unexpected(fmt::format("npm could not be watched: {}", ended.error().message()));
    }
    if (*ended) {
      status = **ended;
      break;
    }
    // Waits for the end of npm as much as for the next measurement.
    auto waited = process.wait_for(timings.poll);
    // An error from wait_for is not acted on here; the next try_wait at the top of the loop
    // reports it.
    if (waited && *waited) {
      status = **waited;
      break;
    }
    const std::uint64_t size = walk_directory(folder);
    const auto now = Clock::now();
    // Only growth beyond the largest size so far counts; an equal or smaller measurement neither
    // reports nor resets the stall clock. With a 60 s stall, 70 s without growth ends the run as
    // stalled.
    if (size > largest) {
      largest = size;
      growth = now;
      report(progress, size, size_hint);
    }
    // The overall limit takes precedence, so a run that is both over the limit and stalled reports
    // a timeout.
    const bool over_limit = now - start > timings.limit;
    if (over_limit || now - growth > timings.stall) {
      // npm is killed and reaped before the folder is removed, so no child still writes into it;
      // the error tail is dropped without waiting.
      process.kill_tree();
      (void)process.wait();
      (void)stderr_tail.finish(std::chrono::milliseconds{0});
      fs::remove_all(folder, ignored);
      return std::unexpected(over_limit ? "adapter_download_timeout" : "adapter_download_stalled");
    }
  }

  // drain_grace gives the reader time to collect what npm wrote just before it ended.
  const std::string errors = base::to_valid_utf8(stderr_tail.finish(timings.drain_grace));
  if (!status->success()) {
    // A failed npm leaves no folder behind, so the next call starts fresh; the detail after
    // "npm_failed:" is the last lines of its error output.
    fs::remove_all(folder, ignored);
    return std::unexpected(fmt::format("npm_failed:{}", last_lines_detail(errors)));
  }
  // If npm succeeds but the package lacks the brand's command, the folder is left without a
  // marker, so adapter_command_path keeps reporting the adapter as not installed.
  auto command = adapter_command_in(folder, brand);
  if (!command)
    return std::unexpected(
        fmt::format("npm_failed:the adapter package has no {} command", adapter_command_name(brand)));
  // The marker, which holds the package spec, is written only after the command is found, because
  // its presence is what adapter_command_path takes as a complete install.
  if (auto written = base::write_file_atomically(installed_marker_path(folder), package_ref); !written)
    return std::unexpected(fmt::format("could not finish the install: {}", written.error().message()));
  // A final measurement reports the finished size.
  report(progress, walk_directory(folder), size_hint);

  // Older versions of this brand's adapter; lock files and other files stay.
  const std::string prefix = fmt::format("{}-", brand);
  // An unreadable parent folder skips this clean-up; removal errors are ignored, and the new
  // command is returned regardless.
  fs::directory_iterator it(folder.parent_path(), error);
  if (!error) {
    for (const auto& entry : it) {
      const std::string name = entry.path().filename().string();
      // Names must start with "{brand}-": "codex-" matches "codex-2.7.0" but not "claude-0.109.0".
      // Names that are not valid UTF-8, links and non-folders are left alone, and so is the folder
      // just installed.
      if (!base::is_valid_utf8(name) || !name.starts_with(prefix)) continue;
      if (!entry.is_directory(ignored) || entry.is_symlink(ignored)) continue;
      if (entry.path().lexically_normal() == folder.lexically_normal()) continue;
      fs::remove_all(entry.path(), ignored);
    }
  }
  return *command;
}

// The parameters are taken by value, so they stay alive across the coroutine's suspensions.
boost::asio::awaitable<std::expected<fs::path, std::string>> ensure_npm_adapter(fs::path home, std::string brand,
                                                                               std::string package_ref,
                                                                               SetupProgress progress,
                                                                               NpmTimings timings) {
  // An installed copy is returned at once, without looking for npm or taking the lock.
  if (auto command = adapter_command_path(home, brand, package_ref)) co_return *command;
  const auto npm = find_program("npm", common::LaunchTool::claude_code);
  if (!npm) co_return std::unexpected("npm_missing");
  const fs::path folder = adapter_install_dir(home, brand, package_ref);
  const std::uint64_t size_hint = adapter_download_size(brand);

  std::error_code error;
  fs::create_directories(folder.parent_path(), error);
  if (error) co_return std::unexpected(fmt::format("could not prepare the adapter folder: {}", error.message()));
  // Acquiring the lock may suspend. The guard keeps the lock until this coroutine returns, so it
  // covers the blocking install.
  auto locking = lock_install(install_lock_path(folder));
  auto guard = co_await std::move(locking);
  if (!guard) co_return std::unexpected(fmt::format("could not prepare the adapter folder: {}", guard.error()));
  // Another install of this package may have finished while we waited.
  if (auto command = adapter_command_path(home, brand, package_ref)) co_return *command;

  try {
    // The job holds copies, with progress moved in, so it owns everything it needs on the blocking
    // thread while this frame is suspended.
    auto job = [npm = *npm, folder, brand, package_ref, size_hint, progress = std::move(progress), timings] {
      return install_npm_adapter(npm, folder, brand, package_ref, size_hint, progress, timings);
    };
    co_return co_await base::async::run_blocking(std::move(job));
  } catch (const std::exception& failure) {
    co_return std::unexpected(fmt::format("the adapter install could not run: {}", failure.what()));
  }
}

boost::asio::awaitable<std::expected<void, std::string>> ensure_adapter_installed(
    const AgentPool& pool, std::string brand, std::string configured_adapter, SetupProgress progress,
    InstallSources sources, NpmTimings timings) {
  // grok and cursor run their own programs, and a non-blank configured adapter is used as it is,
  // so neither case installs anything.
  if (brand == "grok" || brand == "cursor") co_return std::expected<void, std::string>{};
  if (!base::trim_white_space(configured_adapter).empty()) co_return std::expected<void, std::string>{};
  const AdapterSettings settings = adapter_settings(pool);
  if (adapter_available(settings, brand, configured_adapter)) co_return std::expected<void, std::string>{};

  // When neither npm nor npx is found, the private Node.js runtime is brought first; if that
  // fails, its error ends the call.
  if (!find_npm()) {
    // The runtime's download reports nothing here: the setup brought it with progress already.
    auto install = ensure_node_runtime(pool.home, {}, std::move(sources));
    auto runtime = co_await std::move(install);
    if (!runtime) co_return std::unexpected(runtime.error());
  }
  // With npx but no npm, nothing is installed, and the adapter is then started through npx.
  if (!find_program("npm", common::LaunchTool::claude_code) && find_program("npx", common::LaunchTool::claude_code))
    co_return std::expected<void, std::string>{};

  // The spec follows the Claude version in force, so a changed pin installs into a new folder and
  // the clean-up removes the old one.
  const std::string package_ref = adapter_package_spec(brand, settings.claude_version, settings.versions);
  auto install = ensure_npm_adapter(pool.home, brand, package_ref, std::move(progress), timings);
  auto installed = co_await std::move(install);
  if (!installed) co_return std::unexpected(installed.error());
  co_return std::expected<void, std::string>{};
}

}  // namespace veltrane::host
