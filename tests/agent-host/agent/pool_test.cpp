/*
 * Unit tests of the agent pool's helpers and of pool construction, grouped as MCP ownership and
 * version parsing, the pins file and the version it puts in force, program lookup, eviction and
 * spare choices, and reaping an adapter's process. PoolTest builds a fresh pool per make_pool call
 * over a temporary home, and the checks read its state directly without running the io_context on
 * threads. The single coroutine test drives that io_context itself with run_to_completion. Query
 * tests skip the pool entirely and fill an AgentPoolState by hand with adapters made by
 * idle_adapter.
 */
#include "agent-host/src/agent/pool.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "agent-host/src/agent/node_rt.hpp"
#include "agent-host/src/tools/programs.hpp"
#include "base/async/run.hpp"
#include "tests/support/temp_folder.hpp"

namespace veltrane::host {
namespace {

using Json = nlohmann::ordered_json;

// By the table, a matching name settles the answer: outside a task only the exact lowercase name
// counts, while in a task any case and a suffix after "-" or "_" are accepted. Even so,
// "veltrane-session" stays foreign despite carrying the own url. Otherwise the entry must be an
// object whose "url" is a string equal to the own url after normalizing.
TEST(IsOwnMcpServer, DecidesByNameThenAddress) {
  const std::string url = normalize_mcp_url(" https://App.example/mcp// ");
  ASSERT_EQ(url, "https://app.example/mcp");
  const struct {
    const char* name;
    const char* entry;
    bool task;
    bool own;
  } cases[] = {
      {"veltrane", "{}", false, true},
      {"veltrane-session", R"({"url":"https://app.example/mcp"})", true, false},
      {"Veltrane", "{}", false, false},
      {"Veltrane", "{}", true, true},
      {"VELTRANE_board", "{}", true, true},
      {"veltrane-", "{}", true, true},
      {"veltranex", "{}", true, false},
      {"veltrane-board", "{}", false, false},
      {"x", R"({"url":"  HTTPS://app.example/MCP/ "})", false, true},
      {"x", R"({"url":"https://app.example/mcp2"})", false, false},
      {"x", R"({"url":5})", false, false},
      {"x", R"("https://app.example/mcp")", false, false},
      {"x", "{}", false, false},
  };
  // Streaming name and entry makes a failure name its case.
  for (const auto& c : cases)
    EXPECT_EQ(is_own_mcp_server(c.name, Json::parse(c.entry), c.task, url), c.own) << c.name << " " << c.entry;
}

TEST(ParseClaudeVersionError, FindsBothVersions) {
  using Pair = std::pair<std::string, std::string>;
  // The answer is the installed version first, then the required one, and any text before "Claude
  // Code" is allowed.
  EXPECT_EQ(parse_claude_version_error("agent error -32603: Claude Code 1.0.3 does not support this model; "
                                       "version 2.1.0 or newer is required"),
            (Pair{"1.0.3", "2.1.0"}));
  // Runs of spaces and a parenthesised clause are accepted, and a version may have fewer than
  // three parts.
  EXPECT_EQ(parse_claude_version_error("Claude Code  1.0 does not support this model (version  2 or newer is required)"),
            (Pair{"1.0", "2"}));
  // Without the required-version clause there is no pair, and the next two cases show that a
  // missing number on either side gives none too.
  EXPECT_FALSE(parse_claude_version_error("Claude Code 1.0 does not support this model"));
  EXPECT_FALSE(parse_claude_version_error("Claude Code  does not support this model, version 2 or newer is required"));
  EXPECT_FALSE(parse_claude_version_error("Claude Code 1 does not support this model, version  or newer is required"));
  EXPECT_FALSE(parse_claude_version_error("model not supported"));
}

// ---- Versions and pins ----

TEST(ParseAdapterVersion, ReadsThreeNumbers) {
  // Leading spaces and any run of lowercase "v" are skipped and anything after the third number is
  // ignored. A capital V, a sign, an empty or non-digit part, fewer than three parts, or a number
  // above 18446744073709551615 all give the empty version {}.
  const struct {
    const char* text;
    AdapterVersion version;
  } cases[] = {
      {"1.2.3", {1, 2, 3}},
      {" v1.2.3-beta.1 ", {1, 2, 3}},
      {"vv1.2.3+build", {1, 2, 3}},
      {"1.2.3.4", {1, 2, 3}},
      {"0.109.0", {0, 109, 0}},
      {"18446744073709551615.0.1", {18446744073709551615u, 0, 1}},
      {"18446744073709551616.0.1", {}},
      {"1.2", {}},
      {"1..3", {}},
      {"V1.2.3", {}},
      {"1.2.x", {}},
      {"+1.2.3", {}},
      {"1.2.-3", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_adapter_version(c.text), c.version) << '"' << c.text << '"';
  // Comparison goes part by part as numbers, so 109 < 110 and the first part outweighs the rest.
  EXPECT_LT(parse_adapter_version("0.109.0"), parse_adapter_version("0.110.0"));
  EXPECT_LT(parse_adapter_version("0.109.9"), parse_adapter_version("1.0.0"));
}

class PoolTest : public ::testing::Test {
 protected:
  // Each call makes a new channel and replaces events_rx_; options default to PoolOptions{}.
  std::shared_ptr<AgentPool> make_pool(PoolOptions options = {}) {
    auto [tx, rx] = base::async::make_channel<AgentEvent>();
    events_rx_.emplace(std::move(rx));
    return new_agent_pool(home_.path(), std::move(tx), std::make_shared<base::async::TaskGroup>(io_.get_executor()),
                          std::move(options));
  }

  boost::asio::io_context io_;
  test::TempFolder home_;
  std::optional<base::async::ChannelReceiver<AgentEvent>> events_rx_;
};

TEST_F(PoolTest, ANewPoolStartsEmpty) {
  auto pool = make_pool();
  EXPECT_EQ(pool->home, home_.path());
  EXPECT_EQ(pool->state.current_key, AgentKey{});
  EXPECT_TRUE(pool->state.adapters.empty());
  EXPECT_TRUE(pool->state.sessions.empty());
  EXPECT_EQ(pool->state.last_adapter_id, 0u);
  EXPECT_EQ(pool->adapter_paths.get(), AdapterPaths{});
  EXPECT_TRUE(pool->adapter_pins.get().empty());
  // With no pin and default options, this is the built-in version.
  EXPECT_EQ(pool->builtin_claude_adapter_version.get(), "0.109.0");
  // Until with_gemini_key_source is called, the source yields an empty optional.
  EXPECT_FALSE(pool->gemini_key_source.get()()) << "no Gemini key until the host gives its source";
  // The status before any adapter runs reports the "claude" brand, not running, with no sessions
  // and zero capacity in use.
  EXPECT_EQ(pool->last_status.get().dump(),
            R"({"brand":"claude","running":false,"sessions":[],"config":{"model":"","effort":""},"capacity":{"running":0}})");
  with_gemini_key_source(*pool, [] { return std::optional<std::string>("g-key"); });
  EXPECT_EQ(pool->gemini_key_source.get()(), "g-key");

  // Each path is trimmed of surrounding whitespace, so " " becomes empty; the positions map to
  // AdapterPaths fields in order.
  set_adapter_paths(*pool, " /a/claude ", "codex\t", "", " ", "grok");
  EXPECT_EQ(pool->adapter_paths.get(), (AdapterPaths{"/a/claude", "codex", "", "", "grok"}));
}

// The pins file: a JSON object of texts, or nothing at all.
TEST_F(PoolTest, PinsFileIsAnObjectOfTextsOrIgnored) {
  // The file is all or nothing: a number, a null, a non-object, trailing text, bad JSON or an
  // empty file each drop every pin.
  const struct {
    const char* text;
    AdapterPins pins;
  } cases[] = {
      {R"({"claude":"0.110.0","codex":"3.0.0"})", {{"claude", "0.110.0"}, {"codex", "3.0.0"}}},
      {R"({"claude":0.110})", {}},
      {R"({"claude":"0.110.0","codex":null})", {}},
      {R"(["claude"])", {}},
      {R"({"claude":"1.0.0"} x)", {}},
      {"not json", {}},
      {"", {}},
  };
  // The pins are read when the pool is made, so each case needs a new pool.
  for (const auto& c : cases) {
    test::write_text(home_ / "adapter-pins.json", c.text);
    EXPECT_EQ(make_pool()->adapter_pins.get(), c.pins) << c.text;
  }
  // A missing file gives no pins either.
  std::filesystem::remove(home_ / "adapter-pins.json");
  EXPECT_TRUE(make_pool()->adapter_pins.get().empty()) << "no file";
}

TEST_F(PoolTest, ClaudeVersionInForce) {
  const struct {
    // A pin takes effect only when it parses and is newer than the built-in version. An equal,
    // older or unparsable pin leaves the built-in version unpinned, and a taken pin keeps its text
    // as written, "v" included.
    const char* pin;  // null: none
    const char* version;
    bool pinned;
  } cases[] = {
      {nullptr, "0.109.0", false},
      {"0.108.9", "0.109.0", false},
      {"0.109.0", "0.109.0", false},
      {"0.110.0", "0.110.0", true},
      {"v0.110.0", "v0.110.0", true},
      {"0.110", "0.109.0", false},
  };
  for (const auto& c : cases) {
    auto pool = make_pool();
    // The "codex" pin is there to show it never affects the claude version.
    if (c.pin) pool->adapter_pins.set({{"claude", c.pin}, {"codex", "9.9.9"}});
    const auto in_force = claude_adapter_version(*pool);
    EXPECT_EQ(in_force.version, c.version) << (c.pin ? c.pin : "none");
    EXPECT_EQ(in_force.pinned, c.pinned) << (c.pin ? c.pin : "none");
  }
  PoolOptions options;
  // Raising the built-in version to 0.200.0 makes the lower 0.110.0 pin lose, and adapter_settings
  // reports the same version.
  options.versions.builtin_claude = "0.200.0";
  auto pool = make_pool(options);
  pool->adapter_pins.set({{"claude", "0.110.0"}});
  EXPECT_EQ(claude_adapter_version(*pool).version, "0.200.0") << "the versions table sets the built-in version";
  EXPECT_EQ(adapter_settings(*pool).claude_version, "0.200.0");
}

TEST_F(PoolTest, SavedPinsAreWrittenWholeAndReadBack) {
  // This folder doesn't exist yet, so saving must create it.
  const auto folder = home_ / "nested" / "host";
  auto [tx, rx] = base::async::make_channel<AgentEvent>();
  auto pool = new_agent_pool(folder, std::move(tx), std::make_shared<base::async::TaskGroup>(io_.get_executor()));
  // Each save writes the whole set of pins, which gives the two-key, two-space-indented file
  // checked next.
  ASSERT_TRUE(save_adapter_pin(*pool, "claude", "0.111.0"));
  ASSERT_TRUE(save_adapter_pin(*pool, "codex", "3.0.0"));
  EXPECT_EQ(test::read_text(folder / "adapter-pins.json"), "{\n  \"claude\": \"0.111.0\",\n  \"codex\": \"3.0.0\"\n}");
  EXPECT_EQ(claude_adapter_version(*pool).version, "0.111.0");
  // The pins file must be the only entry left in the folder.
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    EXPECT_EQ(entry.path().filename(), "adapter-pins.json") << "no temporary file is left";

  auto [tx2, rx2] = base::async::make_channel<AgentEvent>();
  auto again = new_agent_pool(folder, std::move(tx2), std::make_shared<base::async::TaskGroup>(io_.get_executor()));
  EXPECT_EQ(again->adapter_pins.get(), (AdapterPins{{"claude", "0.111.0"}, {"codex", "3.0.0"}}));
}

TEST_F(PoolTest, AFailedPinSaveStillPinsForThisProcess) {
  // Making the home below a regular file means the folder can never be created.
  test::write_text(home_ / "a-file", "x");
  auto [tx, rx] = base::async::make_channel<AgentEvent>();
  auto pool = new_agent_pool(home_ / "a-file" / "host", std::move(tx),
                             std::make_shared<base::async::TaskGroup>(io_.get_executor()));
  auto saved = save_adapter_pin(*pool, "claude", "0.120.0");
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("could not save the adapter pin: ")) << saved.error();
  // The failed save still changes the in-memory pins.
  EXPECT_EQ(claude_adapter_version(*pool).version, "0.120.0");
}

// The installed Node.js runtime goes first in program lookup; without one no extra folder stays.
TEST_F(PoolTest, ConstructionPointsLookupAtTheInstalledRuntime) {
  // The folder of node, npm and npx: the unpack folder's bin on this computer.
  const auto unpack = node_program_dir(home_.path());
  test::write_text(unpack / "node", "#!/bin/sh\n");
  test::write_text(unpack / "npx", "#!/bin/sh\n");
  // Only npx is made executable; node is just written.
  std::filesystem::permissions(unpack / "npx", std::filesystem::perms::owner_all);
  // program_search_folders is process-wide lookup state, so each new pool rewrites it.
  auto holds_unpack = [&] {
    const auto folders = program_search_folders();
    return std::find(folders.begin(), folders.end(), unpack.string()) != folders.end();
  };
  make_pool();
  EXPECT_FALSE(holds_unpack()) << "no marker yet: not installed";

  // The marker in the runtime folder is what counts as installed; its content is only text here.
  test::write_text(installed_marker_path(node_runtime_dir(home_.path())), "24.22.2");
  make_pool();
  EXPECT_TRUE(holds_unpack());

  // Once the marker is removed, a new pool drops the folder again.
  std::filesystem::remove(installed_marker_path(node_runtime_dir(home_.path())));
  make_pool();
  EXPECT_FALSE(holds_unpack()) << "the folder set earlier is dropped";
}

// ---- Queries ----

AgentAdapter idle_adapter(boost::asio::io_context& io, std::chrono::steady_clock::time_point last_used,
                          Json init_result = Json::object()) {
  // The child wraps a default Process, so no real program runs; the queries look only at
  // init_result and last_used.
  return AgentAdapter{.child = base::AsyncProcess(io.get_executor(), base::Process()),
                      .init_result = std::move(init_result),
                      .last_used = last_used};
}

TEST_F(PoolTest, EvictionOrderAndWhatIsSpared) {
  using namespace std::chrono_literals;
  AgentPoolState state;
  const auto now = std::chrono::steady_clock::now();
  const AgentKey a{"claude", "fable", ""}, b{"codex", "", ""}, c{"grok", "g", "high"}, d{"cursor", "", ""};
  state.adapters.emplace(a, idle_adapter(io_, now - 10s));
  state.adapters.emplace(b, idle_adapter(io_, now - 30s));
  state.adapters.emplace(c, idle_adapter(io_, now - 20s));
  // Idle time is clamped at zero rather than going negative.
  state.adapters.emplace(d, idle_adapter(io_, now + 5s));  // stamped after `now`: idle zero
  AgentSession busy;
  busy.agent_key = c;
  busy.busy = true;
  // A busy session makes its adapter busy; s2 only holds a lane.
  state.sessions.emplace("s1", busy);
  AgentSession lane;
  lane.agent_key = b;
  lane.lane_held = true;
  state.sessions.emplace("s2", lane);

  EXPECT_TRUE(adapter_has_session(state.sessions, c));
  EXPECT_FALSE(adapter_has_session(state.sessions, b)) << "a lane alone is no use";
  // Keys are matched whole, so a differing third field finds no session.
  EXPECT_FALSE(adapter_has_session(state.sessions, AgentKey{"grok", "g", ""}));

  // There is one entry per adapter, whose idle is now minus last_used and whose busy flag comes
  // from its sessions.
  const auto entries = list_idle_adapter_keys(state, now);
  ASSERT_EQ(entries.size(), 4u);
  for (const auto& entry : entries) {
    if (entry.agent_key == d) {
      EXPECT_EQ(entry.idle, 0ns);
    }
    if (entry.agent_key == b) {
      EXPECT_EQ(entry.idle, 30s);
    }
    EXPECT_EQ(entry.busy, entry.agent_key == c);
  }
  // Busy c is never offered, and the rest run longest idle first: b (30 s), a (10 s), d (0).
  EXPECT_EQ(adapters_to_evict(entries, std::nullopt, std::nullopt, 0ns), (std::vector<AgentKey>{b, a, d}));
  // The second and third arguments are keys to spare, so a and b stay.
  EXPECT_EQ(adapters_to_evict(entries, a, b, 0ns), (std::vector<AgentKey>{d}));
  // With a 10 s limit d (0 s) is kept.
  EXPECT_EQ(adapters_to_evict(entries, std::nullopt, std::nullopt, 10s), (std::vector<AgentKey>{b, a}))
      << "an idle time equal to the limit counts";
  EXPECT_TRUE(adapters_to_evict({}, std::nullopt, std::nullopt, 0ns).empty());

  // Equal idle times keep the list's order.
  const std::vector<AdapterIdleEntry> tied = {{c, 5s, false}, {a, 5s, false}, {b, 9s, false}, {d, 5s, false}};
  // A stable order: b (9 s) leads, then c, a, d tie at 5 s and keep their input order.
  EXPECT_EQ(adapters_to_evict(tied, std::nullopt, std::nullopt, 0ns), (std::vector<AgentKey>{b, c, a, d}));
}

// The current adapter is spared only when agentCapabilities.sessionCapabilities.close in its
// init_result is a JSON object, empty or not; true, null, a missing key or the wrong shape all
// give none.
TEST_F(PoolTest, OnlyAnAdapterThatCanCloseSessionsIsSparedAsCurrent) {
  const struct {
    const char* init;
    bool spared;
  } cases[] = {
      {R"({"agentCapabilities":{"sessionCapabilities":{"close":{}}}})", true},
      {R"({"agentCapabilities":{"sessionCapabilities":{"close":{"x":1}}}})", true},
      {R"({"agentCapabilities":{"sessionCapabilities":{"close":true}}})", false},
      {R"({"agentCapabilities":{"sessionCapabilities":{"close":null}}})", false},
      {R"({"agentCapabilities":{"sessionCapabilities":{}}})", false},
      {R"({"agentCapabilities":[]})", false},
      {R"([])", false},
  };
  const AgentKey codex{"codex", "", ""};
  for (const auto& c : cases) {
    AgentPoolState state;
    state.current_key = codex;
    state.adapters.emplace(codex, idle_adapter(io_, std::chrono::steady_clock::now(), Json::parse(c.init)));
    EXPECT_EQ(closable_adapter_key(state), c.spared ? std::optional(codex) : std::nullopt) << c.init;
    // A current key with no adapter in the table is never spared.
    state.current_key = AgentKey{"claude", "fable", ""};
    EXPECT_FALSE(closable_adapter_key(state)) << "not current: " << c.init;
  }
}

// An adapter that already ended: no error, and the exit is collected.
TEST_F(PoolTest, WaitAdapterExitOnAnEndedProcess) {
  base::SpawnOptions options;
  options.program = "true";
  // Null stdio keeps the child from touching the test's streams.
  options.stdin_mode = options.stdout_mode = options.stderr_mode = base::StdioMode::null;
  auto child = base::AsyncProcess::spawn(io_.get_executor(), options);
  ASSERT_TRUE(child);
  const pid_t pid = child->pid();
  base::async::run_to_completion(io_, [&]() -> boost::asio::awaitable<void> {
    // The child is waited on first, so it has already exited when the adapter is handed to
    // wait_adapter_exit.
    co_await child->wait();
    AgentAdapter adapter{.child = std::move(*child)};
    co_await wait_adapter_exit(std::move(adapter));
  }());
  // Signal 0 sends nothing; kill fails only when the pid no longer exists.
  EXPECT_NE(::kill(pid, 0), 0) << "reaped";
}

}  // namespace
}  // namespace veltrane::host
