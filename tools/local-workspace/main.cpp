// A workspace on this computer, for trying the helper without a Veltrane workspace: it serves the
// helper API on 127.0.0.1 (pairing approved at once), hands out the jobs queued from a second
// terminal and prints each thing the helper does as one line.
//
//   local-workspace [--port N] [--state FILE] [--record FILE]
//   local-workspace job [--state FILE] [--title TITLE] [--timeout SECONDS] ACTION_ID [INPUTS]
//
// The running workspace writes its address and a random control key to the state file (readable
// by its owner only); `job` reads them from there, so other accounts of the computer cannot queue
// jobs that would run as this one.
#include <signal.h>
#include <sodium.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/files.hpp"
#include "base/http.hpp"
#include "tests/support/fake_workspace.hpp"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using veltrane::test::FakeWorkspace;
using veltrane::test::RecordedRequest;
using veltrane::test::Reply;

// The serving port when --port is not given.
constexpr std::uint16_t kDefaultPort = 8765;

const char* const kUsage =
    "Usage:\n"
    "  local-workspace [--port N] [--state FILE] [--record FILE]\n"
    "      serve a workspace on 127.0.0.1 (port 8765; 0 picks a free one) until Ctrl-C\n"
    "  local-workspace job [--state FILE] [--title TITLE] [--timeout SECONDS] ACTION_ID [INPUTS]\n"
    "      queue a job in the running workspace (INPUTS: a JSON object) and wait for its end;\n"
    "      exit code 0 done, 3 the job failed, 1 anything else\n"
    "\n"
    "--state FILE: where the running workspace keeps its address and control key (default\n"
    "$XDG_RUNTIME_DIR/veltrane-local-workspace.json, else ~/.cache/veltrane-local-workspace.json).\n"
    "--record FILE: on stop, write what the workspace saw of each job there (JSON).\n";

// Prefers XDG_RUNTIME_DIR; when that is unset or empty, uses $HOME/.cache, or ./.cache when HOME
// is unset or empty too. Serving and job both start from this default, so they find the same file
// unless --state says otherwise.
std::filesystem::path default_state_file() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime) return std::filesystem::path(runtime) / "veltrane-local-workspace.json";
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home && *home ? home : ".") / ".cache" / "veltrane-local-workspace.json";
}

// Exit code 2 keeps usage mistakes apart from the 0, 1 and 3 that real runs return.
int usage_error(const std::string& message) {
  fmt::print(stderr, "{}\n\n{}", message, kUsage);
  return 2;
}

// Lines from the server's threads come out whole, one at a time.
std::mutex print_mutex;
// Prints and flushes under print_mutex, so each line reaches a piped standard output at once and
// never mixes with a line from another thread.
template <typename... Args>
void say(fmt::format_string<Args...> format, Args&&... args) {
  std::lock_guard lock(print_mutex);
  fmt::print("{}\n", fmt::format(format, std::forward<Args>(args)...));
  std::fflush(stdout);
}

// Joins the string ids with ", " and skips entries without one; a non-array gives "". Example:
// [{"id":"a"},{"x":1},{"id":"b"}] gives "a, b".
std::string list_ids(const Json& entries) {
  std::string out;
  if (!entries.is_array()) return out;
  for (const auto& entry : entries) {
    if (!entry.is_object() || !entry.contains("id") || !entry["id"].is_string()) continue;
    out += (out.empty() ? "" : ", ") + entry["id"].get<std::string>();
  }
  return out;
}

// The length of the array member `key`; 0 when the manifest is no object or the member is missing
// or not an array.
std::size_t count_of(const Json& manifest, const char* key) {
  return manifest.is_object() && manifest.contains(key) && manifest[key].is_array() ? manifest[key].size() : 0;
}

// The member `key` of `object`, or null when `object` is no object or has no such member: what
// the helper and the command line send is read without trusting its shape.
Json member(const Json& object, const char* key) {
  return object.is_object() && object.contains(key) ? object[key] : Json(nullptr);
}

// A missing member and a non-string one both read as "", which every caller treats as absent.
std::string text_of(const Json& object, const char* key) {
  const Json value = member(object, key);
  return value.is_string() ? value.get<std::string>() : "";
}

// One readable line per thing the helper did.
void print_event(const FakeWorkspace::Event& event) {
  const Json& detail = event.detail;
  // Events of any other kind print nothing.
  if (event.kind == "pairing") {
    say("Pairing request from {} ({}): approving it.", text_of(detail, "name"), text_of(detail, "mode"));
  } else if (event.kind == "paired") {
    say("Paired: {} is helper {} of {}.", text_of(detail, "name"), text_of(detail, "id"),
        text_of(detail, "owner_name"));
  } else if (event.kind == "renamed") {
    say("The helper is now called {}.", text_of(detail, "name"));
  } else if (event.kind == "removed") {
    say("The helper {} unpaired.", text_of(detail, "name"));
  } else if (event.kind == "manifest") {
    say("Manifest published by {}: {} apps, {} actions ({}), {} roots.", text_of(detail, "hostname"),
        count_of(detail, "apps"), count_of(detail, "actions"), list_ids(member(detail, "actions")),
        count_of(detail, "roots"));
  } else if (event.kind == "claimed") {
    say("{} claimed: {} ({}).", text_of(detail, "id"), text_of(detail, "title"), text_of(detail, "action"));
  } else if (event.kind == "progress") {
    const Json report = member(detail, "report");
    const std::string message = text_of(report, "message");
    const bool has_fraction = member(report, "progress").is_number();
    // A report with neither a numeric progress nor a message counts as a heartbeat; a numeric
    // fraction prints as a percent, so 0.42 gives 42%.
    if (!has_fraction && message.empty()) {
      say("{} heartbeat.", text_of(detail, "job"));
    } else if (has_fraction) {
      say("{} progress {:.0f}% \"{}\".", text_of(detail, "job"), report["progress"].get<double>() * 100, message);
    } else {
      say("{} progress \"{}\".", text_of(detail, "job"), message);
    }
  } else if (event.kind == "finished") {
    const Json report = member(detail, "report");
    // Any status other than "done", a missing one included, prints as a failure with the report's
    // error text.
    if (text_of(report, "status") == "done") {
      say("{} finished ok with outputs {}.", text_of(detail, "job"), member(report, "outputs").dump());
    } else {
      say("{} failed: {}", text_of(detail, "job"), text_of(report, "error"));
    }
  }
}

// --- serving ---

struct Queue {
  // Guards next and jobs, which the control routes and serve's final record reach from different
  // threads.
  std::mutex mutex;
  // Gives ids job_1, job_2, … in queueing order; no id is reused while the process runs.
  int next = 1;
  std::vector<Json> jobs;  // as queued, in order
};

// Compares the whole Authorization header with "Bearer <key>" by sodium_memcmp. The length check
// comes first because sodium_memcmp reads the same number of bytes from both buffers.
bool has_key(const RecordedRequest& request, const std::string& key) {
  auto header = request.header("Authorization");
  const std::string wanted = "Bearer " + key;
  return header && header->size() == wanted.size() &&
         sodium_memcmp(header->data(), wanted.data(), wanted.size()) == 0;
}

// What the workspace saw of one job: the number of recorded claim POSTs, its progress reports, and
// its finish report (null until it finishes). GET /local/jobs/<id> and the --record file both use
// this shape, and queue_job reads claims, progress and finish from it.
Json job_record(const FakeWorkspace& workspace, const Json& job) {
  const std::string id = job["id"].get<std::string>();
  Json record = Json::object();
  record["id"] = id;
  record["action"] = job["action"];
  record["inputs"] = job["inputs"];
  record["claims"] = workspace.requests("POST", "/self/jobs/" + id + "/claim").size();
  record["progress"] = workspace.progress_reports(id);
  auto finish = workspace.finish_report(id);
  record["finish"] = finish ? *finish : Json(nullptr);
  return record;
}

// The control routes under /local, for `local-workspace job`.
void add_control_routes(FakeWorkspace& workspace, const std::string& key, const std::string& owner,
                        std::shared_ptr<Queue> queue) {
  // The route lambdas capture this raw pointer, so the workspace must outlive its server's
  // handlers.
  auto* ws = &workspace;
  // One 401 reply, copied into both routes, for a missing or wrong control key.
  const auto denied = Reply::json(401, {{"detail", "This is not the local workspace's control key."}});
  ws->server().on("POST", "/local/jobs", [ws, key, owner, queue, denied](const RecordedRequest& request) {
    if (!has_key(request, key)) return denied;
    // A body that does not parse gives a discarded value instead of an exception; member and
    // text_of then read it as empty, so it ends in the 422 below.
    Json body = Json::parse(request.body, nullptr, false);
    const std::string action = text_of(body, "action");
    if (action.empty()) return Reply::json(422, {{"detail", "Name the action to run."}});
    Json inputs = member(body, "inputs");
    // Inputs that are left out mean an empty object; any other non-object is refused.
    if (inputs.is_null()) inputs = Json::object();
    if (!inputs.is_object()) return Reply::json(422, {{"detail", "The inputs must be a JSON object."}});
    std::string title = text_of(body, "title");
    // Once a manifest that is an object has arrived, the action must be one of its ids, and an
    // untitled job takes that action's name. Before that, any action is accepted.
    if (auto manifest = ws->last_manifest(); manifest && manifest->is_object()) {
      const Json actions = member(*manifest, "actions");
      std::optional<Json> offered;
      for (const auto& entry : actions.is_array() ? actions : Json::array()) {
        // When several entries share the id, the last one wins.
        if (text_of(entry, "id") == action) offered = entry;
      }
      if (!offered) {
        return Reply::json(422, {{"detail", fmt::format("The helper offers no action {}; it offers: {}.", action,
                                                        list_ids(actions))}});
      }
      if (title.empty()) title = text_of(*offered, "name");
    }
    // With no title given or found, the action id becomes the title.
    if (title.empty()) title = action;
    Json job;
    {
      // The id is taken and the job stored under one lock, so concurrent POSTs get distinct ids
      // and jobs stays in id order.
      std::lock_guard lock(queue->mutex);
      job = {{"id", fmt::format("job_{}", queue->next++)},
             {"title", title},
             {"action", action},
             {"inputs", inputs},
             {"context", {{"requested_by", {{"name", owner}}}}}};
      queue->jobs.push_back(job);
    }
    say("{} queued: {} ({}) with inputs {}.", job["id"].get<std::string>(), title, action, inputs.dump());
    ws->add_job(job);
    return Reply::json(201, {{"job", job}});
  });
  ws->server().on("GET", "/local/jobs/*", [ws, key, queue, denied](const RecordedRequest& request) {
    if (!has_key(request, key)) return denied;
    // Everything after the last slash, so /local/jobs/job_3 gives job_3.
    const std::string id = request.path.substr(request.path.rfind('/') + 1);
    Json job;
    {
      std::lock_guard lock(queue->mutex);
      for (const auto& queued : queue->jobs) {
        // The job stays null when no id matches, which gives the 404 below.
        if (queued["id"] == id) job = queued;
      }
    }
    if (job.is_null()) return Reply::json(404, {{"detail", "No such job."}});
    return Reply::json(200, job_record(*ws, job));
  });
}

// Turns 32 bytes from libsodium's generator into 64 lowercase hex characters; main has initialised
// libsodium before this can run.
std::string random_key() {
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  std::string hex;
  for (unsigned char byte : bytes) hex += fmt::format("{:02x}", byte);
  return hex;
}

// Serves until SIGINT, SIGTERM or SIGHUP, then removes its own state file, writes the record if
// one was asked for, and destroys the workspace. Returns 1 when the port cannot be served or a
// file cannot be written, and 0 otherwise.
int serve(std::uint16_t port, const std::filesystem::path& state_file, const std::optional<std::filesystem::path>& record) {
  // Ctrl-C and termination are taken by the main thread below; the server's threads, started
  // after this, inherit the blocked set.
  sigset_t stops;
  sigemptyset(&stops);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    // A shell starts background commands with Ctrl-C ignored; this program is stopped by it.
    std::signal(signal, SIG_DFL);
    sigaddset(&stops, signal);
  }
  // Without this block, the default actions restored above would end the process at once and skip
  // every cleanup step after sigwait.
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  std::optional<FakeWorkspace> workspace;
  try {
    // Building the workspace serves the port; a failure arrives here as an exception.
    workspace.emplace(port);
  } catch (const std::exception& failure) {
    fmt::print(stderr, "Could not serve on 127.0.0.1: {}. Choose another port with --port.\n", failure.what());
    return 1;
  }
  const char* user = std::getenv("USER");
  // Shown as the helper's owner; an unset or empty USER gives "you".
  const std::string owner = user && *user ? user : "you";
  workspace->set_helper_record({{"owner_name", owner}});
  // Long polls wait for a job as a real workspace's do (the helper asks for at most 25 seconds).
  workspace->set_long_poll_hold(25s);
  workspace->set_observer(print_event);
  const std::string key = random_key();
  auto queue = std::make_shared<Queue>();
  add_control_routes(*workspace, key, owner, queue);

  std::error_code error;
  // A bare file name has an empty parent, so "." is used instead. Errors here are ignored and show
  // up when the write below fails.
  std::filesystem::create_directories(state_file.parent_path().empty() ? "." : state_file.parent_path(), error);
  const Json state = {{"address", workspace->address()}, {"key", key}, {"pid", ::getpid()}};
  // If the state file cannot be written, serving ends with 1 before the address is announced,
  // since job could not find it.
  if (auto written = veltrane::base::write_file_atomically(state_file, state.dump() + "\n", {.secret = true});
      !written) {
    fmt::print(stderr, "Could not write {}: {}\n", state_file.string(), written.error().message());
    return 1;
  }

  say("Local workspace at {} (Ctrl-C stops it).", workspace->address());
  say("Pair a helper with:  veltrane-helper pair {} --no-browser", workspace->address());
  // The doubled braces print as single braces.
  say("Queue a job with:    local-workspace job ACTION_ID '{{\"input\": \"value\"}}'");

  int signal = 0;
  // Blocks until one of the three stop signals arrives.
  sigwait(&stops, &signal);

  // Only this workspace's own state file goes: another one may have been started since.
  auto current = veltrane::base::read_whole_file(state_file, 1 << 16);
  // A state file that cannot be read or parsed is also left in place.
  if (current && text_of(Json::parse(*current, nullptr, false), "key") == key) {
    std::filesystem::remove(state_file, error);
  }
  int code = 0;
  if (record) {
    Json out = {{"address", workspace->address()}, {"jobs", Json::array()}};
    // The record holds null when no manifest ever arrived.
    out["manifest"] = workspace->last_manifest() ? *workspace->last_manifest() : Json(nullptr);
    {
      std::lock_guard lock(queue->mutex);
      // Built under the queue lock, so a POST that is still arriving cannot change jobs during the
      // loop.
      for (const auto& job : queue->jobs) out["jobs"].push_back(job_record(*workspace, job));
    }
    if (auto written = veltrane::base::write_file_atomically(*record, out.dump(2) + "\n"); !written) {
      fmt::print(stderr, "Could not write {}: {}\n", record->string(), written.error().message());
      code = 1;
    }
  }
  workspace.reset();
  say("Local workspace stopped.");
  return code;
}

// --- queueing a job ---

struct Control {
  std::string address;
  std::string key;
};

std::optional<Control> read_control(const std::filesystem::path& state_file) {
  auto text = veltrane::base::read_whole_file(state_file, 1 << 16);
  if (!text) return std::nullopt;
  Json state = Json::parse(*text, nullptr, false);
  Control control{text_of(state, "address"), text_of(state, "key")};
  if (control.address.empty() || control.key.empty()) return std::nullopt;
  return control;
}

// Sends the key as a bearer token with a 30-second total time-out; the JSON content type is added
// only when there is a body, so GETs go without one.
veltrane::base::HttpResult call(const veltrane::base::HttpClient& client, const Control& control, std::string method,
                                const std::string& path, std::string body = {}) {
  veltrane::base::HttpRequest request;
  request.method = std::move(method);
  request.url = control.address + path;
  request.headers = {{"Authorization", "Bearer " + control.key}};
  if (!body.empty()) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(body);
  }
  request.total_timeout = 30s;
  return client.send(request);
}

// Uses the server's "detail" text; a body without one, such as an HTML page with status 500, gives
// "the local workspace answered 500".
std::string detail_of(const veltrane::base::HttpResponse& response) {
  Json body = Json::parse(response.body, nullptr, false);
  std::string detail = text_of(body, "detail");
  return detail.empty() ? fmt::format("the local workspace answered {}", response.status) : detail;
}

// Posts the job, then polls its record every 250 ms, printing the claim once and each new progress
// report, until the finish report decides the exit code: 0 done, 3 failed, 1 for a refused job, a
// lost workspace or a time-out. Bad INPUTS is a usage error (2).
int queue_job(const std::filesystem::path& state_file, const std::string& action, const std::string& inputs_text,
              const std::string& title, std::optional<std::chrono::seconds> timeout) {
  // Empty INPUTS means {}; text that does not parse becomes a discarded value, which fails the
  // object check.
  Json inputs = inputs_text.empty() ? Json::object() : Json::parse(inputs_text, nullptr, false);
  if (!inputs.is_object()) return usage_error("INPUTS must be a JSON object, such as '{\"text\": \"one two\"}'.");
  auto control = read_control(state_file);
  if (!control) {
    fmt::print(stderr, "No local workspace is running ({} is missing): start one with local-workspace.\n",
               state_file.string());
    return 1;
  }
  veltrane::base::HttpClient client;
  Json body = {{"action", action}, {"inputs", inputs}};
  if (!title.empty()) body["title"] = title;
  auto queued = call(client, *control, "POST", "/local/jobs", body.dump());
  if (!queued) {
    fmt::print(stderr, "The local workspace at {} did not answer ({}).\n", control->address, queued.error().text());
    return 1;
  }
  if (queued->status != 201) {
    fmt::print(stderr, "{}\n", detail_of(*queued));
    return 1;
  }
  const Json job = member(Json::parse(queued->body, nullptr, false), "job");
  const std::string id = text_of(job, "id");
  fmt::print("Queued {} ({}): waiting for the helper.\n", id, text_of(job, "title"));
  std::fflush(stdout);

  // Without --timeout the wait has no end.
  const auto until = timeout ? std::optional(std::chrono::steady_clock::now() + *timeout) : std::nullopt;
  bool claimed = false;
  // Counts the reports already printed. Each poll returns every report, so only those past `shown`
  // are new: with 2 shown and 5 returned, reports 3 to 5 print.
  std::size_t shown = 0;
  for (;;) {
    auto answer = call(client, *control, "GET", "/local/jobs/" + id);
    if (!answer || answer->status != 200) {
      fmt::print(stderr, "Lost the local workspace while waiting for {} ({}).\n", id,
                 answer ? detail_of(*answer) : answer.error().text());
      return 1;
    }
    const Json record = Json::parse(answer->body, nullptr, false);
    // `claimed` makes this line appear once, however many claims are recorded.
    if (!claimed && member(record, "claims").is_number() && record["claims"].get<int>() > 0) {
      claimed = true;
      fmt::print("The helper took {}.\n", id);
    }
    const Json progress = member(record, "progress");
    for (; progress.is_array() && shown < progress.size(); ++shown) {
      const Json& report = progress[shown];
      const std::string message = text_of(report, "message");
      if (member(report, "progress").is_number()) {
        // Fractions print as a right-aligned percent (0.5 gives "   50% …"); a message without a
        // fraction is indented to the same column.
        fmt::print("  {:3.0f}% {}\n", report["progress"].get<double>() * 100, message);
      } else if (!message.empty()) {
        fmt::print("       {}\n", message);
      }
    }
    std::fflush(stdout);
    const Json finish = member(record, "finish");
    // A finish report ends the wait even after the time-out has passed.
    if (finish.is_object()) {
      if (text_of(finish, "status") == "done") {
        fmt::print("Done: {}\n", member(finish, "outputs").dump());
        return 0;
      }
      fmt::print("Failed: {}\n", text_of(finish, "error"));
      return 3;
    }
    // The time-out is checked after each poll, so at least one poll happens; giving up leaves the
    // job queued in the workspace.
    if (until && std::chrono::steady_clock::now() >= *until) {
      fmt::print(stderr, "{} has not finished after {} seconds; it stays queued.\n", id, timeout->count());
      return 1;
    }
    std::this_thread::sleep_for(250ms);
  }
}

// Accepts only a whole base-10 number in [low, high]: "80" passes for a port, while "", "80x" and
// "70000" give nullopt.
std::optional<long> number_of(const std::string& text, long low, long high) {
  char* end = nullptr;
  long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value < low || value > high) return std::nullopt;
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  // random_key and has_key use libsodium, which must be initialised first.
  if (sodium_init() < 0) {
    fmt::print(stderr, "libsodium could not start.\n");
    return 1;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  // A leading "job" picks queueing; it is removed so that options and positional arguments parse
  // the same way in both modes.
  const bool job = !args.empty() && args[0] == "job";
  if (job) args.erase(args.begin());

  std::filesystem::path state_file = default_state_file();
  std::optional<std::filesystem::path> record;
  std::uint16_t port = kDefaultPort;
  std::string title;
  std::optional<std::chrono::seconds> timeout;
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") {
      fmt::print("{}", kUsage);
      return 0;
    }
    // Only these five options take a value, and the next argument is always used as that value,
    // even if it starts with --.
    const bool takes_value = arg == "--state" || arg == "--record" || arg == "--port" || arg == "--title" ||
                             arg == "--timeout";
    if (!takes_value) {
      if (arg.starts_with("--")) return usage_error("Unknown option " + arg + ".");
      positional.push_back(arg);
      continue;
    }
    if (i + 1 >= args.size()) return usage_error(arg + " needs a value.");
    const std::string& value = args[++i];
    if (arg == "--state") {
      state_file = value;
    } else if (arg == "--record" && !job) {
      record = std::filesystem::path(value);
    } else if (arg == "--port" && !job) {
      auto number = number_of(value, 0, 65535);
      if (!number) return usage_error("--port takes a port number (0 picks a free one).");
      port = static_cast<std::uint16_t>(*number);
    } else if (arg == "--title" && job) {
      title = value;
    } else if (arg == "--timeout" && job) {
      auto number = number_of(value, 1, 86400);
      if (!number) return usage_error("--timeout takes a number of seconds.");
      timeout = std::chrono::seconds(*number);
    } else {
      // Reached by an option given in the wrong mode, such as --port with job or --title when
      // serving; --state fits both modes.
      return usage_error(arg + " does not go with " + (job ? "job." : "serving."));
    }
  }
  if (!job) {
    // Serving takes no positional arguments.
    if (!positional.empty()) return usage_error("Unknown command " + positional[0] + ".");
    return serve(port, state_file, record);
  }
  // job needs ACTION_ID and takes at most one INPUTS; missing INPUTS is passed as "", which
  // queue_job turns into {}.
  if (positional.empty() || positional.size() > 2) return usage_error("job takes ACTION_ID and, optionally, INPUTS.");
  return queue_job(state_file, positional[0], positional.size() > 1 ? positional[1] : "", title, timeout);
}
