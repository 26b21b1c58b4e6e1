// The agent host under load: the built helper runs the agent host against the test backend (a real
// PocketBase on loopback, passing the helper API on to a fake workspace) and holds N chats, each
// with 200 stored messages, spread over the six resident adapters the pool allows (each chat asks
// for one of six model and effort pairs, each pair its own adapter: the SDK fake agent). For each
// N (1, 10, 50, 100) and K (0, 5, 20; below N) one phase runs: K chats get a turn in which the
// agent streams 200 updates a second, while user messages arrive in the other chats at one a
// second in total, each answered by a one-update turn.
//
// Per N and K it prints: the helper's resident memory once the N chats are held (and its growth
// per held chat since the previous N), the helper's CPU per 1,000 agent updates over the phase
// (from the first message to the end of the last turn; every thread of the helper, backend
// writes included, the agents and the backend not), the message-to-prompt median and p95 (from
// the create's answer to the agent's receipt of `session/prompt`, both on the monotonic clock),
// and the backend writes per second per streaming chat (the test backend's write log: creations
// and updates of the streaming chats' session records and of their new message records). Then
// the helper's CPU over an idle minute, of the empty host before the first chat and again once
// every turn has ended with 100 chats held. An idle window lasts three periods of the relay
// heartbeat (75 s), so that it holds each held chat's heartbeat as often as a long run does
// (60 s would hold two or three of them, by chance).
//
//   cmake --build BUILD --target host_load_bench veltrane-helper veltrane_testbackend
//   BUILD/host_load_bench            the full run (about eight minutes)
//   BUILD/host_load_bench --quick    N = 1, 4; K = 0, 2; short phases and idle windows
//   (--chats 10,50 --streaming 0,20 --phase 15 --idle 75 choose the N, K and lengths, e.g. to
//   hold a phase for a profiler: the helper's process id is printed first)
// Build it in a release tree: sanitizers multiply every figure.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <ranges>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/json.hpp"
#include "bench/peers.hpp"
#include "tests/support/agents_at_work.hpp"

namespace {

using namespace std::chrono_literals;
using namespace veltrane;
using base::Json;

constexpr int kHistory = 200;        // stored messages of each chat before it is held
constexpr int kUpdatesPerSecond = 200;  // of each streaming turn

struct Plan {
  std::vector<int> chats;  // N, rising
  std::vector<int> streaming;  // K
  std::chrono::seconds phase;  // the length of each streaming turn and of the messages' run
  std::chrono::seconds idle;   // each idle window
};

// The six (model, effort) pairs the chats ask for, one adapter each.
const std::vector<std::pair<std::string, std::string>> kAgentKeys = {
    {"fable", ""}, {"opus", ""}, {"sonnet", ""}, {"haiku", ""}, {"fable", "low"}, {"opus", "low"}};

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A process's user and system CPU time (all its threads, not its children), in seconds, to the
// nanosecond: /proc's figures count in ticks of 10 ms, a tenth of the empty host's idle minute.
double process_cpu_seconds(pid_t pid) {
  clockid_t clock{};
  timespec now{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &now) != 0) return 0;
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A process's resident set size, in KiB.
long process_rss_kib(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

std::string quoted_filter(const std::string& filter) {
  std::string out;
  for (char c : filter) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-') {
      out += c;
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

struct Chat {
  std::string id;
  int sent = 0;        // user messages written after the history
};

class LoadRun {
 public:
  LoadRun(Plan plan) : plan_(std::move(plan)), at_work_(scenario(plan_)) {
    // The workspace holds a long-poll as the real one does, so the helper's job loop is quiet.
    at_work_.workspace.set_long_poll_hold(25s);
  }

  int run() {
    const Json preferences = {{"user", at_work_.user}, {"locale", "en"}};
    if (backend().admin("POST", "/api/collections/preferences/records", &preferences).status != 200) {
      return fail("cannot create the user's preferences");
    }
    // A full run lasts several minutes: the helper is not killed before it ends.
    if (const std::string failed = at_work_.start(std::chrono::hours(1)); !failed.empty()) return fail(failed);
    pid_ = at_work_.helper->pid();
    fmt::print("helper process {}\n", pid_);
    std::fflush(stdout);

    std::this_thread::sleep_for(5s);  // the start settles (the stream connects and subscribes)
    const long empty_rss = process_rss_kib(pid_);
    const double empty_idle = idle_cpu_ms_per_minute();
    fmt::print("empty host: rss {:.1f} MiB, idle CPU {:.0f} ms per minute, {:.0f} backend writes per minute\n",
               static_cast<double>(empty_rss) / 1024.0, empty_idle, idle_writes_per_minute_);
    std::fflush(stdout);

    fmt::print("{:>4} {:>3} {:>9} {:>13} {:>12} {:>9} {:>9} {:>8} {:>12} {:>11}\n", "N", "K", "rss_MiB",
               "KiB/held_chat", "updates", "cpu_ms/1k", "msgs", "p50_ms", "p95_ms", "writes/s/chat");
    long previous_rss = empty_rss;
    int previous_n = 0;
    std::vector<std::pair<int, long>> held_rss;  // N, rss once the N chats are held
    for (const int n : plan_.chats) {
      if (!hold_chats(n)) return fail(fmt::format("{} chats were not all held", n));
      std::this_thread::sleep_for(3s);
      const long rss = process_rss_kib(pid_);
      const double per_chat = static_cast<double>(rss - previous_rss) / static_cast<double>(n - previous_n);
      previous_rss = rss;
      previous_n = n;
      held_rss.emplace_back(n, rss);
      for (const int k : plan_.streaming) {
        if (k >= n) continue;
        fmt::print(stderr, "N={} K={}: the phase begins\n", n, k);
        const Phase phase = run_phase(k);
        if (!phase.settled) return fail(fmt::format("the turns of N={} K={} did not end", n, k));
        fmt::print("{:>4} {:>3} {:>9.1f} {:>13.1f} {:>12} {:>9} {:>9} {:>8.1f} {:>12.1f} {:>11}\n", n, k,
                   static_cast<double>(rss) / 1024.0, per_chat, phase.updates,
                   phase.updates > 0 ? fmt::format("{:.1f}", phase.cpu_ms / (phase.updates / 1000.0)) : "-",
                   phase.latencies_ms.size(), percentile(phase.latencies_ms, 0.5),
                   percentile(phase.latencies_ms, 0.95),
                   k > 0 ? fmt::format("{:.2f}", phase.writes_per_second_per_chat) : "-");
        std::fflush(stdout);
      }
    }
    if (held_rss.size() >= 2) {
      // From the second N on when there are three: the first chats also start the adapters and
      // the host's first-use state.
      const auto& [first_n, first_rss] = held_rss.size() > 2 ? held_rss[1] : held_rss.front();
      const auto& [last_n, last_rss] = held_rss.back();
      fmt::print("memory growth from {} to {} held chats: {:.1f} KiB per held chat\n", first_n, last_n,
                 static_cast<double>(last_rss - first_rss) / static_cast<double>(last_n - first_n));
    }
    std::this_thread::sleep_for(5s);
    const double loaded_idle = idle_cpu_ms_per_minute();
    // The CPU clock counts in ticks of 10 ms: a short window of the empty host may show none.
    fmt::print("held {} chats, every turn ended: rss {:.1f} MiB, idle CPU {:.0f} ms per minute ({} x the empty "
               "host), {:.0f} backend writes per minute\n",
               chats_.size(), static_cast<double>(process_rss_kib(pid_)) / 1024.0, loaded_idle,
               empty_idle > 0 ? fmt::format("{:.2f}", loaded_idle / empty_idle) : std::string("-"),
               idle_writes_per_minute_);
    at_work_.helper->interrupt();
    at_work_.helper->wait();
    return 0;
  }

 private:
  struct Phase {
    bool settled = false;
    double updates = 0;
    double cpu_ms = 0;
    std::vector<double> latencies_ms;
    double writes_per_second_per_chat = 0;
  };

  static Json scenario(const Plan& plan) {
    const auto chunk = [](const std::string& text) {
      return Json{{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}};
    };
    const Json streaming = {
        {"paced",
         {{"update", chunk("streamed text ")}, {"count", kUpdatesPerSecond * plan.phase.count()},
          {"per_second", kUpdatesPerSecond}}},
        {"result", {{"stopReason", "end_turn"}}}};
    const Json answer = {{"paced", {{"update", chunk("ok")}, {"count", 1}, {"per_second", 1000}}},
                         {"result", {{"stopReason", "end_turn"}}}};
    return Json{{"session/prompt",
                 {{"by_text", Json::array({{{"contains", "stream now"}, {"reply", streaming}}})}, {"otherwise", answer}}}};
  }

  test::PocketBase& backend() { return at_work_.backend; }

  int fail(const std::string& what) {
    fmt::print(stderr, "host_load_bench: {}\n", what);
    if (at_work_.helper) {
      at_work_.helper->interrupt();
      const test::Ran ran = at_work_.helper->wait();
      fmt::print(stderr, "the helper ended with {}:\n{}{}\n", ran.code, ran.out, ran.err);
    }
    return 1;
  }

  // The helper's CPU over the idle window, per minute; also notes the backend writes of the window.
  double idle_cpu_ms_per_minute() {
    backend().admin("DELETE", "/api/test/writes");
    const double before = process_cpu_seconds(pid_);
    std::this_thread::sleep_for(plan_.idle);
    const double used = process_cpu_seconds(pid_) - before;
    // The reply is named: a member of a temporary's body would not outlive this statement.
    const test::PbReply log = backend().admin("GET", "/api/test/writes");
    const Json& items = base::json_member(log.body, "items");
    idle_writes_per_minute_ = static_cast<double>(items.is_array() ? items.size() : 0) * 60.0 /
                              static_cast<double>(plan_.idle.count());
    return used * 1000.0 * 60.0 / static_cast<double>(plan_.idle.count());
  }

  // A chat as the web application opens it, asking for one of the adapters' model and effort, with
  // its stored history: user messages and their answers, each user message claimed long ago.
  std::string create_chat(std::size_t index) {
    const auto& [model, effort] = kAgentKeys[index % kAgentKeys.size()];
    Json chosen = {{"kind", "acp"}, {"agent", at_work_.agent}, {"model", model}};
    if (!effort.empty()) chosen["effort"] = effort;
    const Json fields = {{"user", at_work_.user}, {"title", fmt::format("Chat {}", index)}, {"backend", chosen}};
    const test::PbReply made = backend().as(at_work_.user_token, "POST", "/api/collections/ai_chat_sessions/records", &fields);
    const std::string id = made.body.value("id", "");
    if (id.empty()) return {};
    Json requests = Json::array();
    for (int seq = 1; seq <= kHistory; ++seq) {
      const bool user = seq % 2 == 1;
      Json body = {{"session", id},
                   {"seq", seq},
                   {"role", user ? "user" : "assistant"},
                   {"cid", fmt::format("{}-{}", user ? "web" : "agent", seq)},
                   {"content", fmt::format("{} {}: a line of an earlier exchange about the project's build, "
                                           "long enough to look like a real question or answer.",
                                           user ? "Question" : "Answer", seq)}};
      if (user) body["extra"] = {{"relay_claim", {{"device", at_work_.device}, {"at", "2026-01-01T00:00:00.000Z"}}}};
      requests.push_back(Json{{"method", "POST"}, {"url", "/api/collections/ai_chat_messages/records"}, {"body", body}});
    }
    const Json batch = {{"requests", requests}};
    if (backend().admin("POST", "/api/batch", &batch).status != 200) return {};
    return id;
  }

  // The highest message number of a chat.
  int last_seq(const Chat& chat) {
    const test::PbReply listed = backend().admin(
        "GET", fmt::format("/api/collections/ai_chat_messages/records?perPage=1&skipTotal=1&sort=-seq&fields=seq&filter={}",
                           quoted_filter(fmt::format("session='{}'", chat.id))));
    const Json& items = base::json_member(listed.body, "items");
    return items.is_array() && !items.empty() ? items[0].value("seq", 0) : 0;
  }

  // Writes a user message into a chat, numbered after its last, as the web application does; the
  // steady time of the create's answer.
  std::int64_t write(Chat& chat, const std::string& content) {
    // A number the host took meanwhile for a row of its own is passed over.
    test::PbReply created;
    std::int64_t answered = 0;
    for (int tries = 0; tries < 5 && created.status != 200; ++tries) {
      created = at_work_.write_message(chat.id, content, last_seq(chat) + 1);
      answered = steady_ns();
    }
    if (created.status != 200) throw std::runtime_error(created.text);
    ++chat.sent;
    written_ids_.insert(created.body.value("id", ""));
    return answered;
  }

  // Whether every chat has an answer to each of its new user messages and no turn under way.
  bool settled() {
    std::map<std::string, int> answered;
    for (int page = 1;; ++page) {
      const test::PbReply listed = backend().admin(
          "GET", fmt::format("/api/collections/ai_chat_messages/records?perPage=500&page={}&skipTotal=1&fields=session"
                             "&filter={}",
                             page, quoted_filter(fmt::format("role='assistant'&&seq>{}", kHistory))));
      const Json& items = base::json_member(listed.body, "items");
      if (!items.is_array()) return false;
      for (const Json& item : items) ++answered[std::string(base::text_at(item, "session"))];
      if (items.size() < 500) break;
    }
    for (const Chat& chat : chats_) {
      if (answered[chat.id] < chat.sent) return false;
    }
    const test::PbReply sessions = backend().admin(
        "GET", "/api/collections/ai_chat_sessions/records?perPage=500&skipTotal=1&fields=id,relay_state");
    for (const Json& record : base::json_member(sessions.body, "items")) {
      const Json& relay_state = base::json_member(record, "relay_state");
      if (relay_state.is_object() && relay_state.contains("turn") && !relay_state["turn"].is_null()) return false;
    }
    return true;
  }

  bool wait_settled(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!settled()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(250ms);
    }
    return true;
  }

  // Whether a chat has an answer to each of its new user messages.
  bool answered(const Chat& chat) {
    const test::PbReply listed = backend().admin(
        "GET", fmt::format("/api/collections/ai_chat_messages/records?perPage=1&fields=id&filter={}",
                           quoted_filter(fmt::format("session='{}'&&role='assistant'&&seq>{}", chat.id, kHistory))));
    return listed.body.value("totalItems", 0) >= chat.sent;
  }

  // Creates chats up to `n` and has each held, one after the other as a user opens them: its first
  // user message adopts it, and the next chat comes once it is answered.
  bool hold_chats(int n) {
    while (static_cast<int>(chats_.size()) < n) {
      Chat chat{.id = create_chat(chats_.size())};
      if (chat.id.empty()) return false;
      chats_.push_back(std::move(chat));
      write(chats_.back(), fmt::format("hello {}.", chats_.size()));
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (!answered(chats_.back())) {
        if (std::chrono::steady_clock::now() > deadline) {
          fmt::print(stderr, "chat {} ({}) got no answer; its messages:\n{}\n", chats_.size(), chats_.back().id,
                     backend()
                         .admin("GET", fmt::format("/api/collections/ai_chat_messages/records?filter={}",
                                                   quoted_filter(fmt::format("session='{}'&&seq>{}",
                                                                             chats_.back().id, kHistory))))
                         .text.substr(0, 4000));
          return false;
        }
        std::this_thread::sleep_for(20ms);
      }
    }
    return wait_settled(180s);
  }

  // The first arrival (steady nanoseconds) of a `session/prompt` line holding each text.
  std::map<std::string, std::int64_t> prompt_arrivals(const std::set<std::string>& texts) {
    std::map<std::string, std::int64_t> found;
    for (const Json& entry : test::read_fake_agent_journal(at_work_.fake)) {
      if (!entry.contains("received") || !entry.contains("at_ns")) continue;
      const std::string line = entry["received"].get<std::string>();
      if (line.find("\"session/prompt\"") == std::string::npos) continue;
      for (const std::string& text : texts) {
        if (!found.contains(text) && line.find(text) != std::string::npos) {
          found[text] = std::stoll(entry["at_ns"].get<std::string>());
        }
      }
    }
    return found;
  }

  // The ids of the records of a chat's session written since its history: the session itself and
  // its new messages.
  std::set<std::string> new_records_of(const Chat& chat) {
    std::set<std::string> ids{chat.id};
    const test::PbReply listed = backend().admin(
        "GET", fmt::format("/api/collections/ai_chat_messages/records?perPage=500&skipTotal=1&fields=id&filter={}",
                           quoted_filter(fmt::format("session='{}'&&seq>{}", chat.id, kHistory))));
    for (const Json& item : base::json_member(listed.body, "items")) ids.insert(std::string(base::text_at(item, "id")));
    return ids;
  }

  Phase run_phase(int k) {
    Phase phase;
    backend().admin("DELETE", "/api/test/writes");
    const double cpu_before = process_cpu_seconds(pid_);
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < k; ++i) write(chats_[static_cast<std::size_t>(i)], fmt::format("stream now #{}.", ++notes_));

    // One user message a second over the other chats, in turn.
    std::map<std::string, std::int64_t> sent_at;
    const std::size_t others = chats_.size() - static_cast<std::size_t>(k);
    for (int second = 0; second < plan_.phase.count(); ++second) {
      std::this_thread::sleep_until(started + std::chrono::seconds(second) + 500ms);
      Chat& chat = chats_[static_cast<std::size_t>(k) + next_other_ % others];
      ++next_other_;
      const std::string note = fmt::format("note #{}.", ++notes_);
      sent_at[note] = write(chat, note);
    }
    phase.settled = wait_settled(plan_.phase + 120s);
    phase.cpu_ms = (process_cpu_seconds(pid_) - cpu_before) * 1000.0;
    phase.updates = static_cast<double>(k) * kUpdatesPerSecond * static_cast<double>(plan_.phase.count());

    std::set<std::string> notes;
    for (const auto& [note, at] : sent_at) notes.insert(note);
    for (const auto& [note, arrived] : prompt_arrivals(notes)) {
      phase.latencies_ms.push_back(static_cast<double>(arrived - sent_at[note]) / 1e6);
    }

    if (k > 0) {
      std::set<std::string> streaming;
      for (int i = 0; i < k; ++i) streaming.merge(new_records_of(chats_[static_cast<std::size_t>(i)]));
      const test::PbReply log = backend().admin("GET", "/api/test/writes");
      int writes = 0;
      for (const Json& item : base::json_member(log.body, "items")) {
        const std::string id(base::text_at(item, "id"));
        if (streaming.contains(id) && !written_ids_.contains(id)) ++writes;
      }
      phase.writes_per_second_per_chat =
          static_cast<double>(writes) / static_cast<double>(k) / static_cast<double>(plan_.phase.count());
    }
    return phase;
  }

  Plan plan_;
  test::AgentsAtWork at_work_;
  pid_t pid_ = -1;
  std::vector<Chat> chats_;
  std::set<std::string> written_ids_;  // the user messages this run wrote
  std::size_t next_other_ = 0;
  int notes_ = 0;
  double idle_writes_per_minute_ = 0;
};

// "1,10,50" as numbers.
std::vector<int> numbers(std::string_view text) {
  std::vector<int> out;
  for (const auto part : std::views::split(text, ',')) out.push_back(std::stoi(std::string(part.begin(), part.end())));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  veltrane::bench::require_fake_agent();
  Plan plan{{1, 10, 50, 100}, {0, 5, 20}, 15s, 75s};
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : "";
    if (arg == "--quick") {
      plan = Plan{{1, 4}, {0, 2}, 4s, 10s};
    } else if (arg == "--chats") {
      plan.chats = numbers(value), ++i;
    } else if (arg == "--streaming") {
      plan.streaming = numbers(value), ++i;
    } else if (arg == "--phase") {
      plan.phase = std::chrono::seconds(std::stoi(value)), ++i;
    } else if (arg == "--idle") {
      plan.idle = std::chrono::seconds(std::stoi(value)), ++i;
    } else {
      fmt::print(stderr, "usage: host_load_bench [--quick] [--chats 1,10,50,100] [--streaming 0,5,20] "
                         "[--phase SECONDS] [--idle SECONDS]\n");
      return 2;
    }
  }
  try {
    LoadRun run(std::move(plan));
    return run.run();
  } catch (const std::exception& error) {
    fmt::print(stderr, "host_load_bench: {}\n", error.what());
    return 1;
  }
}
