// Child processes: the one way this program starts, feeds, reads, waits for and kills other
// programs (Python actions, agent adapters, git, npm, ...). This file is the blocking half, for
// code that runs on plain threads; base/process_async.hpp puts Asio around the same processes.
//
// Every child is started with posix_spawn into a process group of its own (so the group can be
// killed as a whole), with its signal dispositions and mask reset to the defaults, and with no
// file descriptor of ours beyond its three standard streams: our pipe ends are close-on-exec and
// every other descriptor above 2 is closed in the child, so one child never holds another child's
// pipe. Every child is reaped: by whoever waits for it, or, when its handle is dropped unwaited,
// by a background reaper thread. Being in other groups, children do not get the terminal's
// Ctrl-C: ending them is this program's job (Process::kill_tree, platform::kill_process_tree).
//
// Nothing in this layer relies on SIGPIPE being ignored: writes to a pipe whose reader is gone
// report EPIPE. `ignore_sigpipe` is still called once at start so that other code is safe too.
// Nothing else in the program may call waitpid(-1, ...) or ignore SIGCHLD: the layer reaps its
// children by pid and would lose their exit status.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <sys/types.h>

namespace veltrane::base {

// Sets SIGPIPE to "ignore" for the whole process. Call once, early in main; idempotent.
// Children do not inherit it: they start with default dispositions.
void ignore_sigpipe();

// An owned file descriptor, closed on destruction. -1 means none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Gives up ownership; the caller must close the descriptor.
  int release();
  // Closes the descriptor (if any) and takes `fd` instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Reaps those of `zombies` (ended children of this process) that no Process started: descendants
// this process adopted as their reaper (PR_SET_CHILD_SUBREAPER), which nobody else waits for. A
// child a Process started, or is starting, is left to its owner. Answers how many were reaped.
std::size_t reap_unlisted_children(const std::vector<pid_t>& zombies);

// How a child ended.
struct ExitStatus {
  int code = 0;    // the exit code, when the child exited by itself (signal == 0)
  int signal = 0;  // the signal that ended it, 0 when it exited by itself

  bool exited() const { return signal == 0; }
  bool success() const { return signal == 0 && code == 0; }
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// Where one standard stream of the child goes.
enum class StdioMode {
  pipe,     // a pipe to us; the parent end is handed out by the process handle
  inherit,  // the child shares our own stream
  null,     // /dev/null: reads see the end at once, writes are discarded
};

// What to start and how.
struct SpawnOptions {
  // A path (anything holding a '/'), or a bare name looked up on PATH (see `locate_program`).
  std::string program;
  // The arguments after the program; argv[0] is `program` as given.
  std::vector<std::string> args;
  // The child's current folder; none: ours.
  std::optional<std::filesystem::path> working_dir;
  // The child's complete environment as NAME=VALUE entries, nothing else inherited; none: a copy
  // of ours. See `current_environment` and `set_environment_variable` to build one.
  std::optional<std::vector<std::string>> environment;
  StdioMode stdin_mode = StdioMode::pipe;
  StdioMode stdout_mode = StdioMode::pipe;
  StdioMode stderr_mode = StdioMode::pipe;
  // Kill the child's process group when its handle is dropped before the child was reaped.
  // Without it a dropped child runs on and is reaped in the background when it ends.
  bool kill_on_drop = false;
  // Start the child in a session of its own (it is then also its own group's leader): it has no
  // controlling terminal, so a program that would prompt on one fails at once instead of waiting.
  bool new_session = false;
  // SIGKILL the child when the thread that started it ends (the whole process included, however
  // it ends: kill -9 too). The thread must outlive the child: start it from the thread that waits
  // for it.
  bool parent_death_signal = false;
  // List the child, until it is reaped, among those `end_children_at_stop` ends: children that must
  // not outlive this program even when they ignore the polite signals (the agent adapters).
  bool end_at_stop = false;
  // Start the child under a keeper (`set_tree_keeper`): a small process of this program that starts
  // the child, stays the reaper of everything the child starts, passes its streams, the stop
  // signals it gets and the child's exit status through, and ends the whole tree (also what moved
  // to a session of its own) when the child ends, when the handle is killed or dropped, and when
  // this program ends however it does (kill -9 and crashes too). The handle's pid is then the
  // keeper's, in the group and session the options above give; the child leads a group of its
  // own in that session. `parent_death_signal` is then not needed and not used. Without a keeper
  // set, the child is started directly. One keeper is started ahead of need and waits (started
  // in the background at the first such start and whenever a start takes the waiting one), so
  // that the keeper's own start stays off the child's.
  bool keep_tree = false;
  // With `keep_tree`: once the keeper has passed a stop signal on (SIGTERM, SIGINT, SIGHUP,
  // SIGQUIT), the rest of the tree may outlive the child by this much (a wrapper that ends at once
  // must not cut short the save of the program it started); it is ended when none of it is left,
  // when the grace is over or when the handle is killed or dropped or this program ends, whichever
  // comes first. Zero, and a child that ends with no stop signal passed on: the tree ends with it.
  std::chrono::milliseconds stop_grace{0};
};

// The program started as the keeper of `keep_tree` children: one whose entry runs the keeper
// (platform/tree_keeper.hpp) when started as one, usually this program itself ("/proc/self/exe").
// Empty (the default): no keeper, such children are started directly. Set at start; a keeper
// waiting for another program (or for none) then ends.
void set_tree_keeper(std::string program);

// Ends the process groups of the children started with `end_at_stop` that were not reaped yet:
// SIGTERM to each group, then, once every such child has ended or `grace` has passed, `end_tree`
// for each child listed then (a child started meanwhile included); without one, SIGKILL to its
// group. Reaps nothing. Answers how many groups got the first signal. For a program's last
// moments (its Ctrl-C or termination request), run on any thread.
std::size_t end_children_at_stop(std::chrono::milliseconds grace,
                                 const std::function<void(pid_t)>& end_tree = {});

// A child could not be started (`program` not found or not runnable, no pipe to be had, ...),
// or, for the run functions, could not be waited for.
struct ProcessError {
  std::string program;  // as given in SpawnOptions
  std::error_code error;
  bool started = false;  // false: nothing was started; true: the child was lost while waiting
  // The system's error text, e.g. "No such file or directory".
  std::string text() const { return error.message(); }
};

// A copy of this process's environment as NAME=VALUE entries, in the order the system keeps it.
std::vector<std::string> current_environment();

// Sets NAME to `value` in `environment`: replaces the first NAME= entry and drops any further
// ones, or appends NAME=value when there is none. Names compare case-sensitively.
void set_environment_variable(std::vector<std::string>& environment, std::string_view name,
                              std::string_view value);

// The value of NAME in an environment block; none when it has no such entry.
std::optional<std::string> environment_value(const std::vector<std::string>& environment,
                                             std::string_view name);

// The executable search used when a command has no '/': the first entry of `path_value`
// (':'-separated; empty entries are skipped, not read as the current folder) holding a regular
// file named `name` that we may execute. A `name` holding a '/' comes back unchanged. None when
// nothing is found.
std::optional<std::string> locate_program(std::string_view name, std::string_view path_value);

// A running or ended child. Move-only; not thread-safe (one thread at a time uses a handle).
//
// Dropping a handle whose child was not reaped never leaves a zombie: the child (killed first
// when `kill_on_drop` was set) is handed to the background reaper.
class Process {
 public:
  // Starts a child. A bare program name is looked up on the PATH of the child's environment
  // block (on ours when the block has none); a relative path is taken from our current folder,
  // not the child's working folder. On success the child runs in a new process group whose id
  // is its pid, and the parent ends of its piped streams wait in the handle. On failure nothing was started
  // and no descriptor is left open; the error carries errno's meaning (ENOENT for a program not
  // found on PATH, EACCES for one that may not be executed, ENOENT/ENOTDIR for a missing
  // working folder, EINVAL for a NUL byte in the program, an argument, the working folder or
  // an environment entry, EMFILE, ...).
  static std::expected<Process, ProcessError> spawn(const SpawnOptions& options);

  Process() = default;
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  ~Process();

  // The child's pid, which is also its process group id; 0 for an empty handle.
  pid_t pid() const { return pid_; }

  // The parent ends of the piped streams, once each; an invalid UniqueFd for a stream that was
  // not piped or was already taken. The descriptors are blocking and close-on-exec.
  UniqueFd take_stdin() { return std::move(stdin_); }
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

  // A descriptor that turns readable once the child has ended (a pidfd, or a pipe a watcher
  // thread closes where pidfds are unavailable), for poll/epoll; -1 once reaped. Owned by the
  // handle. Readable does not mean reaped: call try_wait or wait. Until it is reaped the child's
  // pid cannot be reused, so code that keeps pids for other threads to kill (a registry) can
  // learn of the end here, forget the pid, and only then reap.
  int exit_fd() const { return exit_fd_.get(); }

  // Whether the child has been reaped, and how it ended.
  std::optional<ExitStatus> status() const { return status_; }

  // Reaps the child if it has ended, without blocking: its status, or none while it runs.
  // Once reaped, answers the same status again. Fails only when the child cannot be waited for
  // (ECHILD: someone else reaped it).
  std::expected<std::optional<ExitStatus>, std::error_code> try_wait();

  // Blocks until the child has ended and reaps it. Does not read its output: a child that
  // fills a pipe nobody drains never ends (use run_process, or read on other threads).
  std::expected<ExitStatus, std::error_code> wait();

  // Like wait, for at most `timeout`; none when the child is still running then.
  std::expected<std::optional<ExitStatus>, std::error_code> wait_for(
      std::chrono::milliseconds timeout);

  // Sends SIGKILL to the child's process group: the child and everything it started that stayed
  // in its group; a kept child's keeper (SpawnOptions::keep_tree) is told instead to kill the whole
  // tree and then ends by SIGKILL itself. Does nothing once the child has been reaped (its pid may
  // be reused by then). Does not wait for the end.
  void kill_tree();

 private:
  void drop();

  pid_t pid_ = 0;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
  UniqueFd exit_fd_;
  std::optional<ExitStatus> status_;
  bool kill_on_drop_ = false;
  bool kept_ = false;
  // Our end of a kept child's keeper socket: the keeper ends the tree once it is closed.
  UniqueFd keeper_;
};

// Splits a byte stream into lines. A line ends at '\n'; the '\n' and one '\r' right before it
// are removed. Bytes are passed through unchanged (no UTF-8 check, no length limit). At the
// end of the stream, bytes after the last '\n' are a line too, kept as they are.
class LineSplitter {
 public:
  // Appends bytes read from the stream.
  void feed(std::string_view bytes);
  // The next complete line, if one is buffered.
  std::optional<std::string> next_line();
  // At the end of the stream: the unterminated rest, if any (then nothing is left).
  std::optional<std::string> take_rest();
  // Everything buffered and not yet handed out, as raw bytes (then nothing is left).
  std::string take_all();

 private:
  std::string buffer_;
  std::size_t start_ = 0;  // first byte not handed out
  std::size_t scan_ = 0;   // bytes before this hold no '\n' past start_
};

// A blocking reader of a pipe, line by line or all at once, for reader threads.
class PipeReader {
 public:
  explicit PipeReader(UniqueFd fd, std::size_t buffer_size = 8192);

  // The next line (see LineSplitter), or none at the end of the stream or after a read error;
  // `error()` tells the two apart. A line split over many reads is assembled whole.
  std::optional<std::string> read_line();
  // Everything up to the end of the stream (after what read_line already handed out).
  // On a read error, what was read so far; `error()` is set.
  std::string read_all();
  // The read error that ended the stream; empty at a clean end or while reading goes on.
  std::error_code error() const { return error_; }
  // Closes our end of the pipe early (a writer then gets EPIPE).
  void close() { fd_.reset(); }

 private:
  bool fill();

  UniqueFd fd_;
  std::size_t buffer_size_;
  std::string chunk_;
  LineSplitter splitter_;
  std::error_code error_;
  bool eof_ = false;
};

// Writes all of `data` to `fd` (blocking or not: a full pipe is waited for with poll), retrying
// after EINTR. A reader that is gone gives EPIPE, never SIGPIPE. Empty on success.
std::error_code write_all(int fd, std::string_view data);

// How run_process feeds, watches and reads a child.
struct RunOptions {
  // Written to the child's standard input (when piped), which is then closed. A child that
  // stops reading early is no failure: see RunResult::input_complete.
  std::string input;
  // After this, the child's process group is killed and the run ends without waiting for the
  // pipes to close. None: no limit.
  std::optional<std::chrono::milliseconds> timeout;
  // When stop is requested, the child's process group is killed likewise.
  std::stop_token stop;
  // When set, standard output/error is handed over line by line (see LineSplitter) as it
  // arrives, on the calling thread, and not kept in RunResult. A last line without '\n' is
  // handed over at the end of the stream.
  std::function<void(std::string_view line)> on_stdout_line;
  std::function<void(std::string_view line)> on_stderr_line;
};

struct RunResult {
  ExitStatus status;
  std::string out;  // standard output, byte for byte (when piped and no line callback)
  std::string err;  // standard error, likewise
  bool input_complete = false;  // all of RunOptions::input reached the pipe
  bool timed_out = false;       // ended by RunOptions::timeout
  bool stopped = false;         // ended by RunOptions::stop
};

// Runs a child to its end on the calling thread: writes the input, drains standard output and
// standard error together while it waits (a child that writes a lot to both never blocks), and
// reaps it. It ends when the child has ended and its piped outputs are closed (a grandchild
// still holding them keeps the run going), or at the time-out or stop, which kill the child's
// process group; what was already written to the pipes is then still returned.
// Fails only when the child cannot be started or waited for.
std::expected<RunResult, ProcessError> run_process(const SpawnOptions& options,
                                                 const RunOptions& run = {});

namespace detail {
// write(2) that never raises SIGPIPE, whatever its disposition: EPIPE comes back instead.
// Same contract as write(2) otherwise (errno set on -1).
long write_without_sigpipe(int fd, const void* data, std::size_t size);

// How a keeper works (SpawnOptions::keep_tree). The keeper program runs with argv
// {kTreeKeeperName}, `kTreeKeeperVariable` in its environment naming the descriptor that holds its
// end of a stream socket pair (the other end is ours, close-on-exec). It is started ahead of need
// and waits: at the socket's end it just ends. A start sends it one TreeKeeperRequest, the child's
// streams attached to its first byte (SCM_RIGHTS, in order, those its flags name), then `size`
// bytes: the child's absolute program path, its absolute working folder (empty: the keeper's), its
// `argc` arguments and its `envc` environment entries, each ended by a NUL byte. The keeper moves
// to a group (or session) of its own, starts the child, sends one int on the socket (0 once the
// child runs, else the errno of its failed start), and ends the tree once it reads the socket's end.
struct TreeKeeperRequest {
  std::uint32_t flags = 0;
  std::uint32_t argc = 0;
  std::uint32_t envc = 0;
  std::uint32_t size = 0;
  std::uint32_t stop_grace_ms = 0;  // SpawnOptions::stop_grace
};
inline constexpr std::uint32_t kTreeKeeperNewSession = 1;
inline constexpr std::uint32_t kTreeKeeperStdin = 2;  // then stdout (4) and stderr (8)
inline constexpr std::uint32_t kTreeKeeperStreams = 2 | 4 | 8;
// Above what exec takes for arguments and environment together (at most 6 MiB): a start the
// kernel could run is never refused.
inline constexpr std::uint32_t kTreeKeeperMaxRequest = 8u << 20;
inline constexpr const char* kTreeKeeperName = "veltrane-tree-keeper";
inline constexpr const char* kTreeKeeperVariable = "VELTRANE_TREE_KEEPER";
inline constexpr int kTreeKeeperFd = 3;

// Tests only: start children without pidfds, as on kernels before 5.3 (a watcher thread per
// child then signals its end).
void set_pidfd_disabled(bool disabled);
}  // namespace detail

}  // namespace veltrane::base
