// The per-workspace status file, `status.json` in the workspace's folder: which helper process
// serves the workspace, in which state, what the computer offers it, its latest jobs and how "Run
// my agents here" stands.
//
// The run loop's status board writes it on every change, `status` reads it, and the supervisor
// and run loop read it so that two helper processes never serve one workspace (a file written by
// another process less than 46 seconds ago in a live state is "held by another live helper").
// Nothing here reports an error: a file that cannot be written keeps the old one, a file that
// cannot be read or parsed counts as absent.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "src/home/home.hpp"

namespace veltrane::helper {

struct StatusApp {
  std::string id;
  std::string name;
  std::string path;
  std::string source;  // "added" or "found"
  std::string icon;    // left out of the file when empty

  bool operator==(const StatusApp&) const = default;
};

struct StatusJob {
  std::string id;
  std::string title;
  std::string status;  // "running", "done" or "failed"
  std::string asked_by;
  std::uint64_t at = 0;  // seconds since 1970: the start, and once ended, the end
  std::string error;     // left out of the file when empty

  bool operator==(const StatusJob&) const = default;
};

struct AgentsStatus {
  std::string state;  // "off", "waiting" or "running"
  std::string reason;
  std::string message;
  std::uint32_t tasks = 0;
  std::string device;

  bool operator==(const AgentsStatus&) const = default;
};

struct StatusRecord {
  std::string state;  // "starting", "online", "offline", "stopped" or "removed"
  std::string name;
  std::string mode;
  std::string workspace;
  std::string version;
  std::vector<std::string> apps;
  std::vector<StatusApp> app_list;
  std::vector<std::string> actions;
  std::vector<std::string> roots;
  std::vector<StatusJob> jobs;  // newest first, at most 20
  std::string message;
  std::optional<AgentsStatus> agents;  // the key is left out when there is none
  std::uint32_t pid = 0;
  std::uint64_t updated = 0;  // seconds since 1970

  bool operator==(const StatusRecord&) const = default;
};

// Whole seconds since 1970-01-01 UTC by the system clock; 0 for a clock set before then.
std::uint64_t status_clock_now();

// The file's text: keys in the record's order, two-space indentation, no line break at the end.
std::string status_record_to_text(const StatusRecord& record);
// The record of a file's text, or none when the text is not a whole, well-typed record.
std::optional<StatusRecord> status_record_from_text(std::string_view text);

// Writes `status.json` in the folder through a fresh temporary file beside it (creating the
// folder first); true when the new file is in place. Writes from this process are serialised.
bool write_status_file(const WorkspaceFolder& folder, const StatusRecord& record);
std::optional<StatusRecord> read_status_file(const WorkspaceFolder& folder);

// True when the record's state is "online", "offline" or "starting" and it was written less than
// 46 seconds before `now` (a time in the future counts as now).
bool is_helper_running(const StatusRecord& record, std::uint64_t now);
bool is_helper_running(const StatusRecord& record);

// Whether another live helper process holds the folder's status file.
bool is_held_by_other_helper(const WorkspaceFolder& folder);

// Marks the folder's file "stopped" (time updated, everything else kept) when this process wrote
// it; creates nothing.
void mark_status_stopped(const WorkspaceFolder& folder);
// mark_status_stopped for every workspace folder of the home, in folder-name order.
void mark_all_stopped(const std::filesystem::path& home);

// The process is ending (Ctrl-C, or the exit after an update): from now on no status board writes,
// so the files that mark_all_stopped marks stay "stopped". Waits for a board write in progress.
// Never undone.
void begin_process_ending();
bool process_is_ending();

struct ComputerOffer;

struct StatusBoardTimings {
  // Between changes, touch() rewrites the file once this much has passed since the last write
  // (or since its own last try, when that wrote nothing).
  std::chrono::milliseconds touch_interval{std::chrono::seconds(15)};
};

// One workspace's status record in memory, shared by its run loop, job threads, watcher and agents
// thread. Every change is made under the board's lock and then written to `status.json` on the
// caller's thread, unless another live helper holds that file, the run loop has been told to stop
// (only "stopped" still gets through) or the process is ending. Nothing here fails; a write that
// fails is tried again by the next change, or by a touch once the touch interval has passed.
class StatusBoard {
 public:
  // Makes the board with `first` (its `pid` and `version` filled in) and writes it.
  static std::shared_ptr<StatusBoard> set_status_starting(WorkspaceFolder folder, StatusRecord first,
                                                          std::shared_ptr<const std::atomic<bool>> stop = nullptr,
                                                          StatusBoardTimings timings = {});

  // `name` and `mode` from the helper's record as the workspace answered it (empty when not text).
  void set_status_identity(const base::Json& helper);
  // "online", no message, and the offer's lists.
  void set_status_offer(const ComputerOffer& offer);
  // The offer's lists only.
  void set_status_offer_watch(const ComputerOffer& offer);
  void set_status_from_watch(std::string name);
  void set_status_state(std::string state, std::string message);
  // A running job in front of the list, which keeps the 20 newest.
  void set_status_job_started(std::string id, std::string title, std::string asked_by);
  // The newest entry of the id becomes "failed" with the error, or "done" without one.
  void set_status_job_ended(std::string_view id, std::optional<std::string> error);
  void set_agents_status(std::string_view reason, std::string_view device_id);
  void set_agents_status_no_tools(std::string_view device_id);
  void set_agents_status_tasks(std::uint32_t tasks, std::string_view device_id);
  void set_agents_status_state(std::string message, std::string_view device_id);

  StatusRecord snapshot_status() const;
  // Writes when the last write, or the last touch that tried one, is at least the touch interval
  // ago.
  void touch_status();
  void publish_status();

  const WorkspaceFolder& folder() const { return folder_; }

  StatusBoard(WorkspaceFolder folder, StatusRecord record, std::shared_ptr<const std::atomic<bool>> stop,
              StatusBoardTimings timings);

 private:
  template <class Change>
  void change(Change&& change);

  const WorkspaceFolder folder_;
  const std::shared_ptr<const std::atomic<bool>> stop_;
  const StatusBoardTimings timings_;
  mutable std::mutex record_mutex_;
  StatusRecord record_;
  std::mutex last_write_mutex_;
  // The last write, or the last touch that tried one.
  std::chrono::steady_clock::time_point last_write_;
};

// Fills the record's `apps`, `app_list`, `actions` and `roots` from the offer.
void build_status_offer(StatusRecord& record, const ComputerOffer& offer);

}  // namespace veltrane::helper
