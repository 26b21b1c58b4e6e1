/*
 * Implements FakeWorkspace: one State behind a single mutex holds the pairing, the paired helper,
 * the job queues and the switches, and the constructor registers one HttpServer handler per
 * endpoint under /v1/helpers, each capturing the State through a shared_ptr. Most handlers first
 * check the Authorization header against the stored secret hash, then change State, build their
 * reply under the lock and release it only when telling the observer. The long poll sleeps on a
 * condition variable that add_job, PUT /self/agents and the destructor wake. The test-facing
 * setters and getters lock the same mutex, while reply and reply_once register routes directly on
 * the server.
 */
#include "tests/support/fake_workspace.hpp"

#include <sodium.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <set>

#include <fmt/format.h>

namespace veltrane::test {

namespace {

// Joined to every route path here and in reply, requests and wait_for, so tests pass paths
// relative to it.
constexpr const char* kBase = "/v1/helpers";

// Lowercase hex of the SHA-256 digest, two digits per byte, so the 32-byte digest gives 64
// characters; this is the form compared against the secret_hash a pairing request carries.
std::string sha256_hex(std::string_view text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  std::string hex;
  for (unsigned char byte : digest) hex += fmt::format("{:02x}", byte);
  return hex;
}

// The 401 answer shared by every failed secret check.
Reply unauthorized() { return Reply::json(401, {{"detail", "This helper is not paired with the workspace."}}); }

}  // namespace

// Reached by the fake and by every handler lambda through a shared_ptr; every member is read and
// written under `mutex`.
struct FakeWorkspace::State {
  mutable std::mutex mutex;
  std::condition_variable jobs_changed;  // a job was added, or the fake is closing
  // Upper bound on how long an empty long poll waits; zero answers at once.
  std::chrono::milliseconds long_poll_hold{0};
  JobLink job_link;
  bool closing = false;
  std::string code = "K7QF-29XD";
  // Pending polls before approval; a negative count means only approve() approves.
  int approve_after = 0;
  // Set by approve() and cleared by each new POST /pair, so a test approval applies to the current
  // pairing only.
  bool approved_by_test = false;
  // Merged over the default record by make_helper_record; a null value removes that member.
  Json helper_overrides = Json::object();

  // The pairing in progress (one at a time is enough for the helper).
  std::optional<Json> pairing_request;
  // "pair_N", with N counting pairing requests from 1; a poll for any other id gets 404.
  std::string pairing_id;
  // Polls seen for the current pairing, reset by each POST /pair.
  int polls = 0;

  // The paired helper.
  std::optional<std::string> secret_hash;
  Json helper = nullptr;
  // Set by DELETE /self or remove_helper; while true every secret check fails, though the hash and
  // record stay until a new approval or pair_with.
  bool removed = false;
  Json roots = Json::array();
  Json apps = Json::array();

  // Jobs added by the test and not yet handed out; the long poll pops the front.
  std::deque<Json> jobs;
  // Jobs handed out by the long poll, keyed by id, awaiting a claim; a claim erases the entry, so
  // a second claim of the same id gets 409.
  std::map<std::string, Json> unclaimed;
  // Every progress body per job id, in arrival order; a body that is not JSON is kept as a
  // discarded value.
  std::map<std::string, std::vector<Json>> progress;
  // The latest finish body per job id; once present, progress posts for that id get 409.
  std::map<std::string, Json> finished;
  std::set<std::string> ended;  // ended in the workspace by the test
  std::optional<Json> manifest;
  std::size_t manifests = 0;  // stored by the handler, which runs after the request is recorded
  std::optional<Json> update_offer;
  std::optional<bool> agents_on;
  Json agent_settings = nullptr;  // null: left out of the helper's record
  Json gemini_key = nullptr;      // null: left out of the answer
  std::string session_token = "backend-token";
  std::string session_user = "usr_1";
  bool recheck = false;  // the next long poll answers {"recheck": true}
  // Counts pairing requests so each one gets a fresh pairing id.
  int pairings = 0;
  Observer observer;

  // An answer that hands over a job, at the pace of the job link.
  Reply job_answer(const Json& body, bool claim) const {
    // With no piece size, or for a claim while claims are not slowed, the whole body goes at once.
    // Otherwise the dumped text is cut into piece_bytes slices: a 25-byte body with piece_bytes 10
    // gives pieces of 10, 10 and 5 bytes, sent gap apart.
    if (job_link.piece_bytes == 0 || (claim && !job_link.claims)) return Reply::json(200, body);
    const std::string text = body.dump();
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < text.size(); at += job_link.piece_bytes) pieces.push_back(text.substr(at, job_link.piece_bytes));
    Reply reply = Reply::stream(std::move(pieces), job_link.gap);
    reply.content_type = "application/json";
    return reply;
  }

  // Tells the observer, if any; the caller holds `lock` on the state and gives it up first.
  void tell(std::unique_lock<std::mutex>& lock, std::string kind, Json detail) {
    // The observer is copied before unlocking so a concurrent set_observer cannot swap it
    // mid-call, and the unlock lets the observer call back into the fake. The lock stays released
    // on return, so each caller builds its reply before calling tell.
    Observer copy = observer;
    lock.unlock();
    if (copy) copy(Event{std::move(kind), std::move(detail)});
  }

  // Whether the request carries the paired helper's secret.
  bool authorized(const RecordedRequest& request) const {
    auto header = request.header("Authorization");
    // Needs the "Helper " scheme, a paired hash and a helper not removed; the text after the
    // 7-character prefix is hashed and compared with the stored hex hash.
    if (!header || !header->starts_with("Helper ") || !secret_hash || removed) return false;
    return sha256_hex(header->substr(7)) == *secret_hash;
  }

  // Dereferences pairing_request, so it must only run once a pairing request is stored, as in the
  // approving poll.
  Json make_helper_record() const {
    Json record = Json::object();
    const Json& request = *pairing_request;
    record["id"] = "hlp_1";
    record["name"] = request.value("name", "");
    record["mode"] = request.value("mode", "personal");
    record["owner_name"] = "Ada Lovelace";
    // Overrides apply after the defaults, so a test may replace id or owner_name, add members, or
    // drop one with null; a null for a member that is not in the record is stored as null.
    for (const auto& [key, value] : helper_overrides.items()) {
      if (value.is_null() && record.contains(key)) {
        record.erase(key);  // a null override leaves the member out
      } else {
        record[key] = value;
      }
    }
    return record;
  }
};

FakeWorkspace::FakeWorkspace(std::uint16_t port) : state_(std::make_shared<State>()), server_(port) {
  // Every secret check hashes with libsodium, so construction throws if it cannot start.
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not start");
  auto state = state_;
  // Captures this only to register routes; the handlers capture the shared State instead.
  auto route = [this](const char* method, const std::string& path, HttpServer::Handler handler) {
    server_.on(method, kBase + path, std::move(handler));
  };

  // POST /pair needs no secret: the body must be JSON (else 400) and an object with a string
  // secret_hash (else 422). Each request replaces the pending pairing, gets a new id and restarts
  // the poll count and test approval.
  route("POST", "/pair", [state](const RecordedRequest& request) {
    Json body;
    try {
      body = request.json();
    } catch (...) {
      return Reply::json(400, {{"detail", "The pairing request is not JSON."}});
    }
    if (!body.is_object() || !body.value("secret_hash", Json()).is_string()) {
      return Reply::json(422, {{"detail", {{"message", "secret_hash is required"}}}});
    }
    std::unique_lock lock(state->mutex);
    state->pairing_request = body;
    state->pairing_id = fmt::format("pair_{}", ++state->pairings);
    state->polls = 0;
    state->approved_by_test = false;
    Reply reply = Reply::json(201, {{"pairing", {{"id", state->pairing_id}, {"code", state->code}, {"expires_in", 600}}}});
    state->tell(lock, "pairing", body);
    return reply;
  });

  // The pairing id is the last path segment, and the secret must hash to this pairing request's
  // secret_hash, not to any previously paired hash.
  route("GET", "/pair/*", [state](const RecordedRequest& request) {
    std::unique_lock lock(state->mutex);
    std::string id = request.path.substr(request.path.rfind('/') + 1);
    if (!state->pairing_request || id != state->pairing_id) return Reply::json(404, {{"detail", "No such pairing."}});
    auto header = request.header("Authorization");
    if (!header || !header->starts_with("Helper ") ||
        sha256_hex(header->substr(7)) != (*state->pairing_request)["secret_hash"].get<std::string>()) {
      return unauthorized();
    }
    ++state->polls;
    // With approve_after 2, polls 1 and 2 answer pending and poll 3 approves; with a negative
    // count only approve() approves.
    bool approve = state->approved_by_test || (state->approve_after >= 0 && state->polls > state->approve_after);
    if (!approve) return Reply::json(200, {{"status", "pending"}});
    // A new record is made only when no helper is paired or it was removed, so re-approving a
    // still-paired helper keeps its record, including a rename; the secret hash is then replaced
    // by this pairing's.
    if (!state->secret_hash || state->helper.is_null() || state->removed) {
      state->helper = state->make_helper_record();
    }
    state->secret_hash = (*state->pairing_request)["secret_hash"].get<std::string>();
    state->removed = false;
    Reply reply = Reply::json(200, {{"status", "approved"}, {"helper", state->helper}});
    state->tell(lock, "paired", state->helper);
    return reply;
  });

  // Works on a copy, so the agents and agent_settings members added here never enter the stored
  // record.
  route("GET", "/self", [state](const RecordedRequest& request) {
    std::lock_guard lock(state->mutex);
    if (!state->authorized(request)) return unauthorized();
    Json helper = state->helper;
    // The workspace's record always carries its switch, off until it is turned on.
    if (helper.is_object()) helper["agents"] = state->agents_on.value_or(false);
    if (helper.is_object() && !state->agent_settings.is_null()) helper["agent_settings"] = state->agent_settings;
    Json body = {{"helper", helper}, {"roots", state->roots}, {"apps", state->apps}};
    if (!state->gemini_key.is_null()) body["gemini_key"] = state->gemini_key;
    return Reply::json(200, body);
  });

  // A body that is not JSON parses to a discarded value and fails the object check, so it gets the
  // same 422 as a missing or empty name.
  route("PATCH", "/self", [state](const RecordedRequest& request) {
    std::unique_lock lock(state->mutex);
    if (!state->authorized(request)) return unauthorized();
    Json body = Json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.value("name", Json()).is_string() || body["name"].get<std::string>().empty()) {
      return Reply::json(422, {{"detail", {{"message", "Give the helper a name."}}}});
    }
    state->helper["name"] = body["name"];
    Reply reply = Reply::json(200, {{"helper", state->helper}});
    state->tell(lock, "renamed", state->helper);
    return reply;
  });

  // Marks the helper removed without clearing its hash or record; helper_record() still returns
  // the record.
  route("DELETE", "/self", [state](const RecordedRequest& request) {
    std::unique_lock lock(state->mutex);
    if (!state->authorized(request)) return unauthorized();
    state->removed = true;
    state->tell(lock, "removed", state->helper);
    return Reply::empty(204);
  });

  // Stores the body even when it is not JSON, as a discarded value, and always reports no missing
  // icons; the counter moves only here, after HttpServer has recorded the request.
  route("PUT", "/self/manifest", [state](const RecordedRequest& request) {
    std::unique_lock lock(state->mutex);
    if (!state->authorized(request)) return unauthorized();
    state->manifest = Json::parse(request.body, nullptr, false);
    ++state->manifests;
    state->tell(lock, "manifest", *state->manifest);
    return Reply::json(200, {{"missing_icons", Json::array()}});
  });

  // Icon uploads are accepted and thrown away once authorized.
  route("PUT", "/self/icons/*", [state](const RecordedRequest& request) {
    std::lock_guard lock(state->mutex);
    if (!state->authorized(request)) return unauthorized();
    return Reply::empty(204);
  });

  route("GET", "/self/update", [state](const RecordedRequest& request) {
    std::lock_guard lock(state->mutex);
    if (!state->authorized(request)) return unauthorized();
    // 204 while no update offer is set.
    if (!state->update_offer) return Reply::empty(204);
    return Reply::json(200, {{"update", *state->update_offer}});
  });

  route("GET", "/self/jobs/next", [state](const RecordedRequest& request) {
    std::unique_lock lock(state->mutex);
    if (!state->authorized(request)) return unauthorized();
    // Waits only when the queue is empty and a hold is set; the wait is the smaller of the hold
    // and the request's `wait` seconds, so a 5000 ms hold with wait=2 waits 2 s, and a non-numeric
    // wait reads as 0 through atoi.
    if (state->jobs.empty() && state->long_poll_hold.count() > 0) {
      std::chrono::milliseconds wait = state->long_poll_hold;
      if (auto seconds = request.param("wait")) {
        wait = std::min<std::chrono::milliseconds>(wait, std::chrono::seconds(std::atoi(seconds->c_str())));
      }
      // The predicate skips spurious wakeups and also ends the wait for a recheck or for the
      // destructor.
      state->jobs_changed.wait_for(lock, wait,
                                   [&] { return !state->jobs.empty() || state->recheck || state->closing; });
    }
    // A pending recheck wins over queued jobs and is answered only once.
    if (state->recheck) {
      state->recheck = false;
      return Reply::json(200, {{"recheck", true}});
    }
    if (state->jobs.empty()) return Reply::empty(204);
    Json job = state->jobs.front();
    state->jobs.pop_front();
    // The handed-out job waits under its id (empty when it has none) until claimed.
    state->unclaimed[job.value("id", "")] = job;
    return state->job_answer({{"job", job}}, false);
  });

  route("POST", "/self/jobs/*/claim", [state](const RecordedRequest& request) {
    std::unique_lock lock(state->mutex);
    if (!state->authorized(request)) return unauthorized();
    // The id is the path segment after "/v1/helpers/self/jobs/", cut at the next slash.
    std::string id = request.path.substr(std::string(kBase).size() + std::string("/self/jobs/").size());
    id = id.substr(0, id.find('/'));
    auto it = state->unclaimed.find(id);
    if (it == state->unclaimed.end()) return Reply::json(409, {{"detail", "Someone else took this job."}});
    Json job = it->second;
    state->unclaimed.erase(it);
    Json roots = job.contains("roots") ? job["roots"] : Json::array();
    // The run token is "run_" plus the job id, and roots default to an empty array when the job
    // has none.
    Reply reply = state->job_answer({{"job", job}, {"run_token", "run_" + id}, {"roots", roots}}, true);
    state->tell(lock, "claimed", job);
    return reply;
  });

  route("POST", "/self/jobs/*/progress", [state](const RecordedRequest& request) {
    std::unique_lock lock(state->mutex);
    if (!state->authorized(request)) return unauthorized();
    std::string id = request.path.substr(std::string(kBase).size() + std::string("/self/jobs/").size());
    id = id.substr(0, id.find('/'));
    // Rejects posts once the helper finished the job or the test ended it; no claim is required
    // first.
    if (state->finished.contains(id) || state->ended.contains(id)) {
      return Reply::json(409, {{"detail", "The job has ended."}});
    }
    state->progress[id].push_back(Json::parse(request.body, nullptr, false));
    state->tell(lock, "progress", {{"job", id}, {"report", state->progress[id].back()}});
    return Reply::json(200, {{"ok", true}});
  });

  route("POST", "/self/jobs/*/finish", [state](const RecordedRequest& request) {
    std::unique_lock lock(state->mutex);
    if (!state->authorized(request)) return unauthorized();
    std::string id = request.path.substr(std::string(kBase).size() + std::string("/self/jobs/").size());
    id = id.substr(0, id.find('/'));
    // No earlier finish is checked, so a later post replaces the stored report.
    state->finished[id] = Json::parse(request.body, nullptr, false);
    state->tell(lock, "finished", {{"job", id}, {"report", state->finished[id]}});
    return Reply::json(200, {{"ok", true}});
  });

  // A valid body stores the switch, flags a recheck and wakes a waiting long poll; no observer
  // event is sent.
  route("PUT", "/self/agents", [state](const RecordedRequest& request) {
    std::lock_guard lock(state->mutex);
    if (!state->authorized(request)) return unauthorized();
    Json body = Json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.value("on", Json()).is_boolean()) {
      return Reply::json(422, {{"detail", {{"message", "on must be true or false"}}}});
    }
    state->agents_on = body["on"].get<bool>();
    // A running helper of this pairing hears of the change through its long poll.
    state->recheck = true;
    state->jobs_changed.notify_all();
    return Reply::json(200, {{"on", *state->agents_on}});
  });

  route("POST", "/self/session", [state](const RecordedRequest& request) {
    std::lock_guard lock(state->mutex);
    if (!state->authorized(request)) return unauthorized();
    // A switch never set counts as off.
    if (!state->agents_on.value_or(false)) {
      return Reply::json(403, {{"detail", {{"code", "agents_off"}, {"message", "Run my agents here is off."}}}});
    }
    return Reply::json(200, {{"token", state->session_token}, {"user", state->session_user}});
  });
}

// Sets closing under the lock and wakes any waiting long poll, so its handler returns before the
// server stops.
FakeWorkspace::~FakeWorkspace() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closing = true;
  }
  state_->jobs_changed.notify_all();
  server_.stop();
}

void FakeWorkspace::set_observer(Observer observer) {
  std::lock_guard lock(state_->mutex);
  state_->observer = std::move(observer);
}

std::string FakeWorkspace::address() const { return server_.base_url(); }

void FakeWorkspace::set_pairing_code(std::string code) {
  std::lock_guard lock(state_->mutex);
  state_->code = std::move(code);
}

void FakeWorkspace::approve_after_polls(int polls) {
  std::lock_guard lock(state_->mutex);
  state_->approve_after = polls;
}

void FakeWorkspace::approve() {
  std::lock_guard lock(state_->mutex);
  state_->approved_by_test = true;
}

void FakeWorkspace::set_helper_record(Json record) {
  std::lock_guard lock(state_->mutex);
  state_->helper_overrides = std::move(record);
}

std::optional<FakeWorkspace::Json> FakeWorkspace::pairing_request() const {
  std::lock_guard lock(state_->mutex);
  return state_->pairing_request;
}

// True after pair_with or an approving poll, until the helper is removed.
bool FakeWorkspace::paired() const {
  std::lock_guard lock(state_->mutex);
  return state_->secret_hash.has_value() && !state_->removed;
}

FakeWorkspace::Json FakeWorkspace::helper_record() const {
  std::lock_guard lock(state_->mutex);
  return state_->helper;
}

bool FakeWorkspace::removed() const {
  std::lock_guard lock(state_->mutex);
  return state_->removed;
}

// Same effect as DELETE /self, but no observer event is sent.
void FakeWorkspace::remove_helper() {
  std::lock_guard lock(state_->mutex);
  state_->removed = true;
}

void FakeWorkspace::set_self_extras(Json roots, Json apps) {
  std::lock_guard lock(state_->mutex);
  state_->roots = std::move(roots);
  state_->apps = std::move(apps);
}

void FakeWorkspace::add_job(Json job) {
  {
    std::lock_guard lock(state_->mutex);
    state_->jobs.push_back(std::move(job));
  }
  // Notifies after unlocking, so the woken long poll can take the lock at once.
  state_->jobs_changed.notify_all();
}

// Leaves pairing_request untouched; calls carrying "Helper " plus this secret pass the hash check.
void FakeWorkspace::pair_with(const std::string& secret, Json helper) {
  std::lock_guard lock(state_->mutex);
  state_->secret_hash = sha256_hex(secret);
  state_->helper = std::move(helper);
  state_->removed = false;
}

// Only progress posts check this set; a finish post for the job is still accepted.
void FakeWorkspace::end_job(const std::string& job_id) {
  std::lock_guard lock(state_->mutex);
  state_->ended.insert(job_id);
}

void FakeWorkspace::set_long_poll_hold(std::chrono::milliseconds hold) {
  std::lock_guard lock(state_->mutex);
  state_->long_poll_hold = hold;
}

void FakeWorkspace::set_job_link(JobLink link) {
  std::lock_guard lock(state_->mutex);
  state_->job_link = link;
}

std::vector<FakeWorkspace::Json> FakeWorkspace::progress_reports(const std::string& job_id) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->progress.find(job_id);
  return it == state_->progress.end() ? std::vector<Json>{} : it->second;
}

std::optional<FakeWorkspace::Json> FakeWorkspace::finish_report(const std::string& job_id) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->finished.find(job_id);
  if (it == state_->finished.end()) return std::nullopt;
  return it->second;
}

std::optional<FakeWorkspace::Json> FakeWorkspace::last_manifest() const {
  std::lock_guard lock(state_->mutex);
  return state_->manifest;
}

std::size_t FakeWorkspace::manifests_stored() const {
  std::lock_guard lock(state_->mutex);
  return state_->manifests;
}

void FakeWorkspace::set_update_offer(std::optional<Json> offer) {
  std::lock_guard lock(state_->mutex);
  state_->update_offer = std::move(offer);
}

void FakeWorkspace::set_agents_switch(bool on) {
  std::lock_guard lock(state_->mutex);
  state_->agents_on = on;
}

void FakeWorkspace::set_agent_settings(Json settings) {
  std::lock_guard lock(state_->mutex);
  state_->agent_settings = std::move(settings);
}

void FakeWorkspace::set_gemini_key(Json key) {
  std::lock_guard lock(state_->mutex);
  state_->gemini_key = std::move(key);
}

void FakeWorkspace::set_session(std::string token, std::string user) {
  std::lock_guard lock(state_->mutex);
  state_->session_token = std::move(token);
  state_->session_user = std::move(user);
}

std::optional<bool> FakeWorkspace::agents_switch() const {
  std::lock_guard lock(state_->mutex);
  return state_->agents_on;
}

void FakeWorkspace::reply(const std::string& method, const std::string& path, Reply answer) {
  // Prefixes the path with kBase, as the fake's own routes are.
  server_.on(method, kBase + path, std::move(answer));
}

void FakeWorkspace::reply_once(const std::string& method, const std::string& path, Reply answer) {
  // A one-shot answer on a route of its own, so the fake's standing behaviour stays underneath.
  server_.once(method, kBase + path, std::move(answer));
}

std::vector<RecordedRequest> FakeWorkspace::requests(const std::string& method, const std::string& path) const {
  return server_.requests(method, kBase + path);
}

std::optional<RecordedRequest> FakeWorkspace::wait_for(const std::string& method, const std::string& path,
                                                       std::chrono::milliseconds timeout, std::size_t count) const {
  return server_.wait_for(method, kBase + path, timeout, count);
}

}  // namespace veltrane::test
