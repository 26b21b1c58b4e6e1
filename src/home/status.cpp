/*
 * Writes and reads each workspace's `status.json`, judges from a record whether a helper is
 * running, and lets a running helper publish its record through a StatusBoard. Parsing is strict:
 * Fields turns any missing required key, wrong type or out-of-range number into a rejected file. A
 * board keeps its record under its own mutex; each setter edits it through change() and then
 * publish_status writes a stamped copy under one process-wide mutex, shared with the ending flag,
 * so a write never lands after begin_process_ending or over a record another live helper owns.
 * touch_status rate-limits refreshes that carry no change.
 */
#include "src/home/status.hpp"

#include <unistd.h>

#include <chrono>
#include <limits>
#include <mutex>

#include "base/atomic_file.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "src/agents/agents.hpp"
#include "src/home/workspace_lock.hpp"
#include "src/jobs/offer.hpp"
#include "src/workspace/api.hpp"

namespace veltrane::helper {

namespace {

using base::Json;

// All status writes of the process share the fixed temporary name per folder; one lock keeps
// two writers (a board and the Ctrl-C handler, say) from writing into the same temporary file.
std::mutex& status_write_mutex() {
  // Function-local static, so it exists before any board or signal path first locks it, whatever
  // the order of initialisation.
  static std::mutex mutex;
  return mutex;
}

// Far above what the helper writes (20 jobs, the app list): anything larger is not its file.
constexpr std::size_t kStatusFileLimit = 16 << 20;

// Once set nothing here clears it, so every later publish_status of any board writes nothing for
// the rest of the process.
bool& ending_flag() {
  static bool ending = false;  // guarded by status_write_mutex
  return ending;
}

// The caller must hold status_write_mutex. A folder that cannot be created is not reported here;
// the write then fails and false is returned.
bool write_status_file_locked(const WorkspaceFolder& folder, const StatusRecord& record) {
  const std::string text = status_record_to_text(record);
  std::error_code ignored;
  std::filesystem::create_directories(folder.dir, ignored);
  return base::write_file_atomically(folder.dir / "status.json", text)
      .has_value();
}

Json text_list(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

// Reads one record object: every required key present, every known key of the right type.
// Unknown keys are skipped.
class Fields {
 public:
  // A value that is not an object starts as failed, so every later read returns an empty value and
  // ok() stays false.
  explicit Fields(const Json& object) : object_(object), ok_(object.is_object()) {}

  bool ok() const { return ok_; }

  std::string text(const char* key, bool required = true) {
    const Json* value = find(key, required);
    if (!value) return {};
    if (!value->is_string()) return fail<std::string>();
    return value->get<std::string>();
  }

  // Only whole numbers in 0..max of Int pass: for std::uint32_t, 4294967296, -1 and 3.0 each fail
  // the record, and a missing optional key gives 0.
  template <class Int>
  Int number(const char* key, bool required = true) {
    const Json* value = find(key, required);
    if (!value) return 0;
    if (!value->is_number_integer()) return fail<Int>();  // no fractions
    if (value->is_number_unsigned()) {
      auto n = value->get<std::uint64_t>();
      if (n > std::numeric_limits<Int>::max()) return fail<Int>();
      return static_cast<Int>(n);
    }
    auto n = value->get<std::int64_t>();
    if (n < 0 || static_cast<std::uint64_t>(n) > std::numeric_limits<Int>::max()) return fail<Int>();
    return static_cast<Int>(n);
  }

  // Always required: a missing key fails the record.
  std::vector<std::string> texts(const char* key) {
    std::vector<std::string> out;
    const Json* value = find(key, true);
    if (!value) return out;
    if (!value->is_array()) return fail<std::vector<std::string>>();
    for (const auto& item : *value) {
      if (!item.is_string()) return fail<std::vector<std::string>>();
      out.push_back(item.get<std::string>());
    }
    return out;
  }

  // A list of sub-records; `required` false gives an empty list when the key is missing.
  template <class T, class Read>
  std::vector<T> records(const char* key, bool required, Read read) {
    std::vector<T> out;
    const Json* value = find(key, required);
    if (!value) return out;
    if (!value->is_array()) return fail<std::vector<T>>();
    for (const auto& item : *value) {
      Fields fields(item);
      // Each item gets its own Fields; one bad item fails the whole list and through it the
      // record.
      T record = read(fields);
      if (!fields.ok()) return fail<std::vector<T>>();
      out.push_back(std::move(record));
    }
    return out;
  }

  // A null value counts as absent; a present non-object is returned and then fails through its own
  // Fields and merge.
  const Json* optional_object(const char* key) {
    const Json* value = find(key, false);
    if (!value || value->is_null()) return nullptr;
    return value;
  }

  void merge(const Fields& inner) { ok_ = ok_ && inner.ok_; }

 private:
  // After the first failure every lookup returns null at once, so the rest of the reading is
  // harmless; a missing optional key leaves the state as it is.
  const Json* find(const char* key, bool required) {
    if (!ok_) return nullptr;
    auto it = object_.find(key);
    if (it == object_.end()) {
      if (required) ok_ = false;
      return nullptr;
    }
    return &*it;
  }
  template <class T>
  T fail() {
    ok_ = false;
    return T{};
  }

  const Json& object_;
  bool ok_;
};

}  // namespace

// A clock before 1970 reads as 0 rather than wrapping to a huge unsigned count.
std::uint64_t status_clock_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// Empty `icon` and `error` and an unset `agents` are left out; the reader treats those keys as
// optional, so the text reads back to the same record.
std::string status_record_to_text(const StatusRecord& record) {
  Json out = Json::object();
  out["state"] = record.state;
  out["name"] = record.name;
  out["mode"] = record.mode;
  out["workspace"] = record.workspace;
  out["version"] = record.version;
  out["apps"] = text_list(record.apps);
  Json app_list = Json::array();
  for (const auto& app : record.app_list) {
    Json entry = Json::object();
    entry["id"] = app.id;
    entry["name"] = app.name;
    entry["path"] = app.path;
    entry["source"] = app.source;
    if (!app.icon.empty()) entry["icon"] = app.icon;
    app_list.push_back(std::move(entry));
  }
  out["app_list"] = std::move(app_list);
  out["actions"] = text_list(record.actions);
  out["roots"] = text_list(record.roots);
  Json jobs = Json::array();
  for (const auto& job : record.jobs) {
    Json entry = Json::object();
    entry["id"] = job.id;
    entry["title"] = job.title;
    entry["status"] = job.status;
    entry["asked_by"] = job.asked_by;
    entry["at"] = job.at;
    if (!job.error.empty()) entry["error"] = job.error;
    jobs.push_back(std::move(entry));
  }
  out["jobs"] = std::move(jobs);
  out["message"] = record.message;
  if (record.agents) {
    Json agents = Json::object();
    agents["state"] = record.agents->state;
    agents["reason"] = record.agents->reason;
    agents["message"] = record.agents->message;
    agents["tasks"] = record.agents->tasks;
    agents["device"] = record.agents->device;
    out["agents"] = std::move(agents);
  }
  out["pid"] = record.pid;
  out["updated"] = record.updated;
  return base::dump_json_pretty(out);
}

std::optional<StatusRecord> status_record_from_text(std::string_view text) {
  auto doc = base::parse_json_document(text);
  // A key twice anywhere makes the file unusable: every object in it is a record.
  if (!doc || !doc->duplicate_keys.empty()) return std::nullopt;
  Fields fields(doc->value);
  StatusRecord record;
  record.state = fields.text("state");
  record.name = fields.text("name");
  record.mode = fields.text("mode");
  record.workspace = fields.text("workspace");
  record.version = fields.text("version");
  record.apps = fields.texts("apps");
  // `app_list` may be missing, giving an empty list, while `jobs` is required.
  record.app_list = fields.records<StatusApp>("app_list", false, [](Fields& f) {
    return StatusApp{f.text("id"), f.text("name"), f.text("path"), f.text("source"), f.text("icon", false)};
  });
  record.actions = fields.texts("actions");
  record.roots = fields.texts("roots");
  record.jobs = fields.records<StatusJob>("jobs", true, [](Fields& f) {
    StatusJob job;
    job.id = f.text("id");
    job.title = f.text("title");
    job.status = f.text("status");
    job.asked_by = f.text("asked_by");
    job.at = f.number<std::uint64_t>("at");
    job.error = f.text("error", false);
    return job;
  });
  record.message = fields.text("message");
  // A missing or null `agents` leaves record.agents unset; a bad one fails the whole record
  // through merge.
  if (const Json* agents = fields.optional_object("agents")) {
    Fields f(*agents);
    AgentsStatus status;
    status.state = f.text("state");
    status.reason = f.text("reason", false);
    status.message = f.text("message", false);
    status.tasks = f.number<std::uint32_t>("tasks", false);
    status.device = f.text("device", false);
    fields.merge(f);
    record.agents = std::move(status);
  }
  record.pid = fields.number<std::uint32_t>("pid");
  record.updated = fields.number<std::uint64_t>("updated");
  if (!fields.ok()) return std::nullopt;
  return record;
}

bool write_status_file(const WorkspaceFolder& folder, const StatusRecord& record) {
  std::lock_guard lock(status_write_mutex());
  return write_status_file_locked(folder, record);
}

std::optional<StatusRecord> read_status_file(const WorkspaceFolder& folder) {
  auto text = base::read_regular_file(folder.dir / "status.json", kStatusFileLimit);
  if (!text) return std::nullopt;
  return status_record_from_text(*text);
}

// Only these three states count, and only while `updated` is younger than 46 seconds: with updated
// 100, now 145 gives true and now 146 false. An `updated` in the future counts as age 0.
bool is_helper_running(const StatusRecord& record, std::uint64_t now) {
  if (record.state != "online" && record.state != "offline" && record.state != "starting") return false;
  const std::uint64_t age = now > record.updated ? now - record.updated : 0;
  return age < 46;
}

bool is_helper_running(const StatusRecord& record) { return is_helper_running(record, status_clock_now()); }

bool is_held_by_other_helper(const WorkspaceFolder& folder) {
  // The lock decides; the record speaks only where this process does not hold it.
  if (holds_workspace_lock(folder)) return false;
  auto record = read_status_file(folder);
  // A record with this process's own pid never counts as another helper, fresh or not.
  return record && record->pid != static_cast<std::uint32_t>(::getpid()) && is_helper_running(*record);
}

void mark_status_stopped(const WorkspaceFolder& folder) {
  auto record = read_status_file(folder);
  // Only a record written by this process is marked, so another helper's live record is left
  // alone.
  if (!record || record->pid != static_cast<std::uint32_t>(::getpid())) return;
  record->state = "stopped";
  record->updated = status_clock_now();
  write_status_file(folder, *record);
}

void mark_all_stopped(const std::filesystem::path& home) {
  for (const auto& folder : list_workspace_folders(home)) mark_status_stopped(folder);
}

void begin_process_ending() {
  // Taken under the write lock, so a publish already writing finishes first and none starts
  // afterwards.
  std::lock_guard lock(status_write_mutex());
  ending_flag() = true;
}

bool process_is_ending() {
  std::lock_guard lock(status_write_mutex());
  return ending_flag();
}

// Replaces the offer-derived lists whole; action entries without a text `name` are skipped.
void build_status_offer(StatusRecord& record, const ComputerOffer& offer) {
  record.apps.clear();
  for (const auto& app : *offer.offered) record.apps.push_back(app.name);
  record.app_list.clear();
  for (const auto& app : *offer.apps) record.app_list.push_back({app.id, app.name, app.path, app.source, app.icon});
  record.actions.clear();
  for (const auto& action : offer.actions->entries) {
    auto name = action.find("name");
    if (action.is_object() && name != action.end() && name->is_string()) record.actions.push_back(name->get<std::string>());
  }
  record.roots = offer.roots;
}

// last_write_ starts at construction, so a touch within the first interval writes nothing.
StatusBoard::StatusBoard(WorkspaceFolder folder, StatusRecord record, std::shared_ptr<const std::atomic<bool>> stop,
                         StatusBoardTimings timings)
    : folder_(std::move(folder)),
      stop_(std::move(stop)),
      timings_(timings),
      record_(std::move(record)),
      last_write_(std::chrono::steady_clock::now()) {}

// The pid and version are always set here, whatever `first` held, and the record is published
// before the board is returned.
std::shared_ptr<StatusBoard> StatusBoard::set_status_starting(WorkspaceFolder folder, StatusRecord first,
                                                              std::shared_ptr<const std::atomic<bool>> stop,
                                                              StatusBoardTimings timings) {
  first.pid = static_cast<std::uint32_t>(::getpid());
  first.version = std::string(kApiHelperVersion);
  auto board = std::make_shared<StatusBoard>(std::move(folder), std::move(first), std::move(stop), timings);
  board->publish_status();
  return board;
}

// The record lock is released before publish_status, which takes it again only to copy, so it is
// never held while status_write_mutex is locked.
template <class Change>
void StatusBoard::change(Change&& change) {
  {
    std::lock_guard lock(record_mutex_);
    change(record_);
  }
  publish_status();
}

// A helper value that is not an object, or lacks a key, clears that field to an empty text.
void StatusBoard::set_status_identity(const Json& helper) {
  auto text = [&](const char* key) {
    if (!helper.is_object()) return std::string();
    auto it = helper.find(key);
    return it != helper.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  change([&](StatusRecord& r) {
    r.name = text("name");
    r.mode = text("mode");
  });
}

// Going online clears any earlier message; set_status_offer_watch updates the lists only and keeps
// the state and message.
void StatusBoard::set_status_offer(const ComputerOffer& offer) {
  change([&](StatusRecord& r) {
    r.state = "online";
    r.message.clear();
    build_status_offer(r, offer);
  });
}

void StatusBoard::set_status_offer_watch(const ComputerOffer& offer) {
  change([&](StatusRecord& r) { build_status_offer(r, offer); });
}

void StatusBoard::set_status_from_watch(std::string name) {
  change([&](StatusRecord& r) { r.name = std::move(name); });
}

void StatusBoard::set_status_state(std::string state, std::string message) {
  change([&](StatusRecord& r) {
    r.state = std::move(state);
    r.message = std::move(message);
  });
}

// The newest job goes first and the list is cut to 20, so a 21st start drops the oldest entry.
void StatusBoard::set_status_job_started(std::string id, std::string title, std::string asked_by) {
  change([&](StatusRecord& r) {
    r.jobs.insert(r.jobs.begin(), StatusJob{std::move(id), std::move(title), "running", std::move(asked_by),
                                            status_clock_now(), {}});
    if (r.jobs.size() > 20) r.jobs.resize(20);
  });
}

// Only the first job with this id is updated; an unknown id changes nothing but still republishes.
void StatusBoard::set_status_job_ended(std::string_view id, std::optional<std::string> error) {
  change([&](StatusRecord& r) {
    for (auto& job : r.jobs) {
      if (job.id != id) continue;
      job.status = error ? "failed" : "done";
      job.error = error.value_or("");
      job.at = status_clock_now();
      break;
    }
  });
}

void StatusBoard::set_agents_status(std::string_view reason, std::string_view device_id) {
  change([&](StatusRecord& r) { r.agents = describe_agents_state(reason, device_id); });
}

void StatusBoard::set_agents_status_no_tools(std::string_view device_id) { set_agents_status("no_tools", device_id); }

void StatusBoard::set_agents_status_tasks(std::uint32_t tasks, std::string_view device_id) {
  change([&](StatusRecord& r) { r.agents = AgentsStatus{"running", "", "", tasks, std::string(device_id)}; });
}

void StatusBoard::set_agents_status_state(std::string message, std::string_view device_id) {
  change([&](StatusRecord& r) {
    r.agents = AgentsStatus{"waiting", "error", std::move(message), 0, std::string(device_id)};
  });
}

StatusRecord StatusBoard::snapshot_status() const {
  std::lock_guard lock(record_mutex_);
  return record_;
}

// Within touch_interval of the last attempt or successful write nothing happens; otherwise the
// current record is written again with a fresh `updated`.
void StatusBoard::touch_status() {
  {
    std::lock_guard lock(last_write_mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (now - last_write_ < timings_.touch_interval) return;
    // A try that writes nothing (a full disk, a file held elsewhere) waits out the interval too:
    // the run loop touches at every piece of a job's transfer, thousands of times for a large job.
    last_write_ = now;
  }
  publish_status();
}

void StatusBoard::publish_status() {
  StatusRecord copy = snapshot_status();
  // Once the stop flag is set, only a record in state "stopped" may still be written.
  if (stop_ && stop_->load() && copy.state != "stopped") return;
  bool written = false;
  {
    // One lock for the check and the write: neither the Ctrl-C handler's marks nor another
    // board's write can come between them.
    std::lock_guard lock(status_write_mutex());
    if (ending_flag() || is_held_by_other_helper(folder_)) return;
    // `updated` is stamped at the moment of writing, not when the record last changed, so every
    // publish renews the freshness that is_helper_running checks.
    copy.updated = status_clock_now();
    written = write_status_file_locked(folder_, copy);
  }
  // A successful write restarts the touch interval, so a change-driven write also postpones the
  // next touch.
  if (written) {
    std::lock_guard lock(last_write_mutex_);
    last_write_ = std::chrono::steady_clock::now();
  }
}

}  // namespace veltrane::helper
