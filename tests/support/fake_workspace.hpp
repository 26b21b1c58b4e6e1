// A fake workspace helper API on loopback, for wire tests and end-to-end tests of the helper.
//
// It serves every `/v1/helpers` endpoint the helper calls, with the behaviour of a small but
// honest workspace: a pairing request stores the secret's hash and hands out a code; the pairing
// is approved (at once, or after some polls, or when the test says so); afterwards every call must
// carry `Authorization: Helper <secret>` whose SHA-256 matches the paired hash, or it gets 401.
// Renaming changes the helper record, DELETE /self removes the helper, jobs queued by the test are
// handed out by the long poll, claimed once, and their progress and finish are recorded.
//
// Every request is recorded by the underlying `HttpServer`. A test changes any route's answer with
// `reply` / `reply_once` (a status, a body, a delay, a dropped connection), which take precedence
// over the fake's own behaviour. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/http_server.hpp"

namespace veltrane::test {

class FakeWorkspace {
 public:
  using Json = nlohmann::ordered_json;

  // What the helper did, as the workspace saw it: `kind` is "pairing" (a pairing request: its
  // body), "paired" (the approved helper record), "renamed" (the record), "removed", "manifest"
  // (its body), "claimed" (the job), "progress" (`{"job": id, "report": body}`), "finished"
  // (`{"job": id, "report": body}`).
  struct Event {
    std::string kind;
    Json detail;
  };
  using Observer = std::function<void(const Event&)>;

  // Listens on 127.0.0.1 at `port`, or at a free port when it is 0.
  explicit FakeWorkspace(std::uint16_t port = 0);
  ~FakeWorkspace();

  // Called for every event, after the fake's state has changed and outside its lock (so it may
  // call the fake), on the server thread that handled the request.
  void set_observer(Observer observer);

  // "http://127.0.0.1:<port>", the workspace's address as the helper stores it.
  std::string address() const;
  HttpServer& server() { return server_; }

  // --- pairing ---
  // The code handed out by POST /pair (default "K7QF-29XD").
  void set_pairing_code(std::string code);
  // How many GET /pair/{id} polls answer "pending" before the pairing is approved (default 0:
  // the first poll approves). A negative count never approves on its own; call approve().
  void approve_after_polls(int polls);
  void approve();
  // The helper record returned on approval. Members not given default to: `id` "hlp_1", `name`
  // the pairing request's name, `mode` the request's mode, `owner_name` "Ada Lovelace".
  void set_helper_record(Json record);
  // The last pairing request's body, and whether a helper is paired (and not removed).
  std::optional<Json> pairing_request() const;
  bool paired() const;

  // --- the helper's record ---
  Json helper_record() const;
  bool removed() const;
  // Forgets the helper on the workspace's side: /self answers 401 from now on.
  void remove_helper();
  void set_self_extras(Json roots, Json apps);
  // Pairs a helper without the pairing protocol: calls carrying `secret` are authorized and GET
  // /self answers `helper`.
  void pair_with(const std::string& secret, Json helper);

  // --- jobs ---
  // Queues a job for the long poll (and wakes a poll that is waiting).
  void add_job(Json job);
  // How long GET /self/jobs/next waits for a job before answering 204: at most the request's
  // `wait` seconds and at most `hold` (default 0: answer at once).
  void set_long_poll_hold(std::chrono::milliseconds hold);
  // A slow but steady link for the answers that hand over a job: the long poll's body (and, with
  // `claims`, the claim's) is sent without a length, `piece_bytes` at a time, `gap` apart. No
  // pieces (the default): sent at once.
  struct JobLink {
    std::size_t piece_bytes = 0;
    std::chrono::milliseconds gap{0};
    bool claims = true;
  };
  void set_job_link(JobLink link);
  // The job ended in the workspace: progress posts for it are answered 409.
  void end_job(const std::string& job_id);
  std::vector<Json> progress_reports(const std::string& job_id) const;
  std::optional<Json> finish_report(const std::string& job_id) const;
  std::optional<Json> last_manifest() const;
  // How many manifests were stored. Counts a PUT only once its answer is made, unlike requests(),
  // which records it on arrival.
  std::size_t manifests_stored() const;
  void set_update_offer(std::optional<Json> offer);
  // --- agents ---
  // "Run my agents here" as PUT /self/agents last set it (none: never set). While it is on, GET
  // /self carries it as `helper.agents` and POST /self/session answers the session; while off, 403
  // with `detail.code` "agents_off". A PUT makes the next long poll answer {"recheck": true}.
  std::optional<bool> agents_switch() const;
  void set_agents_switch(bool on);
  // `helper.agent_settings` and the top-level `gemini_key` of GET /self (null: left out).
  void set_agent_settings(Json settings);
  void set_gemini_key(Json key);
  // The session POST /self/session hands out (default "backend-token", "usr_1").
  void set_session(std::string token, std::string user);

  // --- scripting ---
  // Answers for `method` on "/v1/helpers" + `path` (a pattern, `*` one segment), ahead of the
  // fake's own behaviour: always, or once.
  void reply(const std::string& method, const std::string& path, Reply reply);
  void reply_once(const std::string& method, const std::string& path, Reply reply);
  // The requests the helper made to "/v1/helpers" + `path`.
  std::vector<RecordedRequest> requests(const std::string& method, const std::string& path) const;
  std::optional<RecordedRequest> wait_for(const std::string& method, const std::string& path,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(60),
                                          std::size_t count = 1) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  HttpServer server_;
};

}  // namespace veltrane::test
