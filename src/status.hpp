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

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/home.hpp"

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

// Writes `status.json` in the folder through `.status.json.tmp` (creating the folder first);
// true when the new file is in place. Writes from this process are serialised, so concurrent
// writers never share the temporary file.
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

}  // namespace veltrane::helper
