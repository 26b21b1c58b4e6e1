/*
 * Table tests for the relay's pure decision helpers, which work over JSON session records, chat
 * rows and device entries. The helpers rank devices for relaying, tell whether another device
 * holds a session, and decide heartbeats, publishing and local-agent targeting. They also pick
 * which queued user rows to take and which folder or device a chat runs in. Time-based checks take
 * an explicit now, which is kRelayNow here, with stamps built by ago(). Across these helpers,
 * non-text values read as empty text and a missing field reads as null. "Truthy" treats false, 0,
 * "" and null as unset and everything else as set, including empty lists and objects.
 */
#include "agent-host/src/relay/core.hpp"

#include <gtest/gtest.h>

#include "base/time_format.hpp"
#include "tests/support/json_parse.hpp"

using namespace veltrane::host;
using veltrane::base::Json;

namespace {

using veltrane::test::parse;

// A fixed "now" and backend time texts relative to it.
constexpr std::int64_t kRelayNow = 1'767'225'600'000;  // 2026-01-01T00:00:00.000Z
// Backend time text for ms milliseconds before kRelayNow. A negative ms gives a time in the
// future.
Json ago(std::int64_t ms) { return Json(veltrane::base::format_unix_ms(kRelayNow - ms)); }

using veltrane::test::rows_of;

// get_record_cid gives "" for missing or non-text cids, as the RowAccessors test shows.
std::vector<std::string> cids_of(const std::vector<Json>& rows) {
  std::vector<std::string> cids;
  for (const Json& row : rows) cids.push_back(get_record_cid(row));
  return cids;
}

// Rank 1 only when away is an object whose autostart, keeps_running and keep_awake are all truthy.
// An empty list or object counts as set, while false, 0 or "" in any of them, a missing flag, or
// away missing or not an object gives 0.
TEST(DeviceReadinessRank, Table) {
  struct Row {
    const char* name;
    std::string entry;
    int rank;
  };
  for (const Row& row : {
           Row{"all_three_set", R"({"away": {"autostart": true, "keeps_running": 1, "keep_awake": "yes"}})", 1},
           Row{"empty_list_counts", R"({"away": {"autostart": [], "keeps_running": {}, "keep_awake": true}})", 1},
           Row{"keep_awake_false", R"({"away": {"autostart": true, "keeps_running": true, "keep_awake": false}})", 0},
           Row{"one_missing", R"({"away": {"autostart": true, "keeps_running": true}})", 0},
           Row{"zero_and_empty_text", R"({"away": {"autostart": 0, "keeps_running": "", "keep_awake": true}})", 0},
           Row{"away_missing", R"({"device": "a"})", 0},
           Row{"away_not_an_object", R"({"away": [true, true, true]})", 0},
           Row{"not_an_object", R"("a")", 0},
       }) {
    EXPECT_EQ(device_readiness_rank(parse(row.entry)), row.rank) << row.name;
  }
}

// Strict order: the preferred device first, then ready before not ready, then device text compared
// by bytes. So "A1" sorts before "A10", "Z" before "a", and ASCII before "é". An empty preferred
// text matches a missing, empty or non-text device, since those read as "". Equal entries are
// never before each other.
TEST(DeviceSortsBefore, PreferredThenReadyThenDeviceText) {
  const Json ready_a = parse(R"({"device": "a", "away": {"autostart": 1, "keeps_running": 1, "keep_awake": 1}})");
  const Json ready_b = parse(R"({"device": "b", "away": {"autostart": 1, "keeps_running": 1, "keep_awake": 1}})");
  const Json idle_c = parse(R"({"device": "c"})");
  const Json idle_z = parse(R"({"device": "z"})");
  const Json no_device = parse(R"({"away": {}})");
  const Json numeric_device = parse(R"({"device": 7})");
  struct Row {
    const char* name;
    std::string preferred;
    const Json& a;
    const Json& b;
    bool before;
  };
  for (const Row& row : {
           Row{"preferred_before_ready", "z", idle_z, ready_a, true},
           Row{"ready_after_preferred", "z", ready_a, idle_z, false},
           Row{"ready_before_idle", "", ready_b, idle_c, true},
           Row{"idle_after_ready", "", idle_c, ready_b, false},
           Row{"device_text_decides_among_ready", "", ready_a, ready_b, true},
           Row{"shorter_prefix_first", "", parse(R"({"device": "A1"})"), parse(R"({"device": "A10"})"), true},
           Row{"bytes_not_letters", "", parse(R"({"device": "Z"})"), parse(R"({"device": "a"})"), true},
           Row{"non_ascii_after_ascii", "", parse(R"({"device": "z"})"), parse(R"({"device": "é"})"), true},
           Row{"empty_preferred_prefers_a_missing_device", "", no_device, ready_a, true},
           Row{"empty_preferred_prefers_an_empty_device", "", parse(R"({"device": ""})"), ready_a, true},
           Row{"missing_device_is_not_preferred", "z", no_device, idle_z, false},
           Row{"non_text_device_is_empty_text", "", numeric_device, idle_c, true},
           Row{"equal_is_not_before", "", idle_c, idle_c, false},
       }) {
    EXPECT_EQ(device_sorts_before(row.preferred, row.a, row.b), row.before) << row.name;
  }
}

// A linked map that is not an object counts as linked. Brands come from agent_acp_brands, else
// agent_acp_brand, else claude, and unknown names are dropped. With ["nope"] that leaves none, so
// claude is checked, and "claude": false gives false. The agent is linked when any brand's entry
// is not exactly false, so missing, null or 0 all count.
TEST(IsAgentBrandLinked, Table) {
  struct Row {
    const char* name;
    std::string agent;
    std::string linked;
    bool is_linked;
  };
  for (const Row& row : {
           Row{"linked_not_an_object", R"({"agent_acp_brands": ["codex"]})", "null", true},
           Row{"linked_a_list", R"({"agent_acp_brands": ["codex"]})", R"(["codex"])", true},
           Row{"brand_linked", R"({"agent_acp_brands": ["codex"]})", R"({"codex": true})", true},
           Row{"brand_unlinked", R"({"agent_acp_brands": ["codex"]})", R"({"codex": false, "claude": true})", false},
           Row{"brand_missing_counts_as_linked", R"({"agent_acp_brands": ["grok"]})", R"({"codex": false})", true},
           Row{"any_brand_not_false", R"({"agent_acp_brands": ["codex", "grok"]})", R"({"codex": false, "grok": 0})", true},
           Row{"no_brands_runs_claude", R"({})", R"({"codex": false})", true},
           Row{"no_brands_claude_unlinked", R"({})", R"({"claude": false})", false},
           Row{"no_brands_claude_null", R"({})", R"({"claude": null})", true},
           Row{"single_brand_field", R"({"agent_acp_brand": "codex"})", R"({"codex": false})", false},
           Row{"unknown_brands_count_as_none", R"({"agent_acp_brands": ["nope"]})", R"({"claude": false, "nope": true})", false},
       }) {
    EXPECT_EQ(is_agent_brand_linked(parse(row.agent), parse(row.linked)), row.is_linked) << row.name;
  }
}

// The helper id comes first, then the desktop id, each with its prefix. An empty id is left out.
TEST(ParticipantIds, HelperFirstAndOnlyNonEmptyIds) {
  EXPECT_EQ(participant_ids("d1", "h1"), (std::vector<std::string>{"helper:h1", "desktop:d1"}));
  EXPECT_EQ(participant_ids("d1", ""), (std::vector<std::string>{"desktop:d1"}));
  EXPECT_EQ(participant_ids("", "h1"), (std::vector<std::string>{"helper:h1"}));
  EXPECT_TRUE(participant_ids("", "").empty());
}

// Relayed elsewhere means an acp backend whose device is a non-empty text other than our own
// non-empty device, compared case-sensitively. Takeover is refused only then, and only if
// relay_seen parses to a time less than 75 000 ms ago. So 74 999 refuses and 75 000 allows. A
// future stamp counts as recent, while an unreadable, missing or non-text stamp allows takeover.
TEST(CanTakeOverSession, AnotherDeviceHoldsTheSessionFor75Seconds) {
  const Json elsewhere = parse(R"({"kind": "acp", "device": "other"})");
  struct Row {
    const char* name;
    Json backend;
    Json seen;
    std::string device;
    bool relayed_elsewhere;
    bool take_over;
  };
  for (const Row& row : {
           Row{"seen_75000_ms_ago", elsewhere, ago(75'000), "me", true, true},
           Row{"seen_74999_ms_ago", elsewhere, ago(74'999), "me", true, false},
           Row{"seen_in_the_future", elsewhere, ago(-60'000), "me", true, false},
           Row{"seen_unreadable", elsewhere, Json("yesterday"), "me", true, true},
           Row{"seen_not_a_text", elsewhere, Json(kRelayNow), "me", true, true},
           Row{"seen_missing", elsewhere, Json(), "me", true, true},
           Row{"relayed_here", parse(R"({"kind": "acp", "device": "me"})"), ago(0), "me", false, true},
           Row{"own_device_empty", elsewhere, ago(0), "", false, true},
           Row{"not_acp", parse(R"({"kind": "server", "device": "other"})"), ago(0), "me", false, true},
           Row{"device_empty", parse(R"({"kind": "acp", "device": ""})"), ago(0), "me", false, true},
           Row{"device_not_a_text", parse(R"({"kind": "acp", "device": 5})"), ago(0), "me", false, true},
           Row{"device_differs_in_case", parse(R"({"kind": "acp", "device": "ME"})"), ago(0), "me", true, false},
           Row{"backend_missing", Json(), ago(0), "me", false, true},
       }) {
    EXPECT_EQ(is_relayed_elsewhere(row.backend, row.device), row.relayed_elsewhere) << row.name;
    EXPECT_EQ(can_take_over_session(row.backend, row.seen, row.device, kRelayNow), row.take_over) << row.name;
  }
}

// Controlled here needs an object relay_control whose `at` parses to less than 30 000 ms ago, with
// future times counting. It also needs an acp backend whose device equals our non-empty device. 29
// 999 ms passes and 30 000 fails. An unreadable or non-text `at` fails.
TEST(IsRelayControlledHere, ControlledByThisDeviceWithin30Seconds) {
  auto session = [](std::string_view backend, Json at) {
    Json record = parse(backend);
    record["relay_control"] = Json{{"at", std::move(at)}, {"action", "stop"}};
    return record;
  };
  const std::string here = R"({"backend": {"kind": "acp", "device": "me"}})";
  struct Row {
    const char* name;
    Json session;
    std::string device;
    bool controlled;
  };
  for (const Row& row : {
           Row{"29999_ms_old", session(here, ago(29'999)), "me", true},
           Row{"30000_ms_old", session(here, ago(30'000)), "me", false},
           Row{"in_the_future", session(here, ago(-5'000)), "me", true},
           Row{"unreadable_at", session(here, Json("soon")), "me", false},
           Row{"at_not_a_text", session(here, Json(kRelayNow)), "me", false},
           Row{"no_control", parse(here), "me", false},
           Row{"control_not_an_object", parse(R"({"backend": {"kind": "acp", "device": "me"}, "relay_control": "stop"})"), "me", false},
           Row{"other_device", session(R"({"backend": {"kind": "acp", "device": "other"}})", ago(0)), "me", false},
           Row{"empty_device_ids", session(R"({"backend": {"kind": "acp", "device": ""}})", ago(0)), "", false},
           Row{"not_acp", session(R"({"backend": {"kind": "model", "device": "me"}})", ago(0)), "me", false},
       }) {
    EXPECT_EQ(is_relay_controlled_here(row.session, row.device, kRelayNow), row.controlled) << row.name;
  }
}

// A server backend never targets a local agent, and a model backend does unless parked is truthy.
// An acp backend with no agent text targets. So does one whose agent is named while the cache is
// still nullopt. Once the cache is known, the agent must be in it, so an empty list refuses a
// named agent. A missing or non-object backend targets.
TEST(SessionTargetsLocalAgent, Table) {
  using Ids = std::optional<std::vector<std::string>>;
  const Ids unknown;
  const Ids none = std::vector<std::string>{};
  const Ids local = std::vector<std::string>{"a1", "a2"};
  struct Row {
    const char* name;
    std::string backend;
    Ids ids;
    bool targets;
  };
  for (const Row& row : {
           Row{"server_never", R"({"kind": "server"})", unknown, false},
           Row{"server_with_local_agent", R"({"kind": "server", "agent": "a1"})", local, false},
           Row{"parked_model", R"({"kind": "model", "parked": "yes"})", unknown, false},
           Row{"unparked_model", R"({"kind": "model", "parked": 0})", none, true},
           Row{"no_agent_with_no_local_agents", R"({"kind": "acp"})", none, true},
           Row{"empty_agent", R"({"kind": "acp", "agent": ""})", none, true},
           Row{"agent_not_a_text", R"({"kind": "acp", "agent": 1})", none, true},
           Row{"agent_before_the_cache_is_filled", R"({"kind": "acp", "agent": "zz"})", unknown, true},
           Row{"agent_with_no_local_agents", R"({"kind": "acp", "agent": "a1"})", none, false},
           Row{"local_agent", R"({"kind": "acp", "agent": "a2"})", local, true},
           Row{"other_agent", R"({"kind": "acp", "agent": "a3"})", local, false},
           Row{"backend_missing", "null", none, true},
           Row{"backend_a_text", R"("server")", none, true},
       }) {
    EXPECT_EQ(session_targets_local_agent(parse(row.backend), row.ids), row.targets) << row.name;
  }
}

// Scans from the newest row for a relay_claim object with a non-empty text device, skipping empty,
// numeric or non-object claims. Here "b" wins over the later unusable claims, and with no usable
// claim the result is "".
TEST(LatestClaimDevice, NewestClaimWithADeviceText) {
  EXPECT_EQ(latest_claim_device(rows_of(R"([{"relay_claim": {"device": "a"}}, {"relay_claim": {"device": "b"}},
                                             {"relay_claim": {"device": ""}}, {"relay_claim": {"device": 3}},
                                             {"relay_claim": true}, {"role": "assistant"}])")),
            "b");
  EXPECT_EQ(latest_claim_device(rows_of(R"([{"relay_claim": "me"}, {"relay_claim": {"at": "x"}}])")), "");
  EXPECT_EQ(latest_claim_device({}), "");
}

// A non-empty `computer` pins the chat: when it equals our device both answers are true, and
// otherwise both are false, whatever the claims say. Otherwise a backend held by our device is
// relayed here. On another device's backend, the latest claim decides relayed_here, and no claim
// counts as here. Heartbeats on another device's backend need either our latest claim or a
// relay_seen that is 75 000 ms old or unreadable.
TEST(MaySendHeartbeatAndIsRelayedHere, Table) {
  const std::string other_acp = R"({"kind": "acp", "device": "other"})";
  const std::string claimed_by_me = R"([{"relay_claim": {"device": "other"}}, {"relay_claim": {"device": "me"}}])";
  const std::string claimed_by_other = R"([{"relay_claim": {"device": "me"}}, {"relay_claim": {"device": "other"}}])";
  const std::string no_claims = R"([{"role": "user", "content": "hi"}])";
  struct Row {
    const char* name;
    std::string backend;
    Json seen;
    std::string rows;
    std::string device;
    bool may_send;
    bool relayed_here;
  };
  for (const Row& row : {
           Row{"computer_is_this_device", R"({"kind": "acp", "device": "other", "computer": "me"})", ago(1'000),
               claimed_by_other, "me", true, true},
           Row{"computer_is_another_device", R"({"kind": "acp", "device": "me", "computer": "other"})", ago(99'000),
               claimed_by_me, "me", false, false},
           Row{"computer_empty_is_ignored", R"({"kind": "acp", "device": "me", "computer": ""})", ago(0), no_claims,
               "me", true, true},
           Row{"other_seen_74999_claim_mine", other_acp, ago(74'999), claimed_by_me, "me", true, true},
           Row{"other_seen_74999_claim_theirs", other_acp, ago(74'999), claimed_by_other, "me", false, false},
           Row{"other_seen_74999_no_claim", other_acp, ago(74'999), no_claims, "me", false, true},
           Row{"other_seen_75000_claim_theirs", other_acp, ago(75'000), claimed_by_other, "me", true, false},
           Row{"other_seen_unreadable", other_acp, Json("x"), no_claims, "me", true, true},
           Row{"other_seen_in_the_future", other_acp, ago(-1'000), claimed_by_me, "me", true, true},
           Row{"relayed_by_this_device", R"({"kind": "acp", "device": "me"})", ago(0), claimed_by_other, "me", true,
               true},
           Row{"no_backend", "null", Json(), no_claims, "me", true, true},
           Row{"empty_own_device", other_acp, ago(0), R"([{"relay_claim": {"device": ""}}])", "", true, true},
       }) {
    const Json backend = parse(row.backend);
    const std::vector<Json> rows = rows_of(row.rows);
    EXPECT_EQ(may_send_heartbeat(backend, row.seen, rows, row.device, kRelayNow), row.may_send) << row.name;
    EXPECT_EQ(is_relayed_here(backend, rows, row.device), row.relayed_here) << row.name;
  }
}

// No record at all may publish. Otherwise the local-agent test runs first: server, parked or
// another agent refuses, and a never-filled cache lets it through. Then the relay test runs: a
// `computer` pinned to "me" wins even though "other" was seen at 23:59:59, 1 s before now. "other"
// seen 1 s before refuses, and seen at 23:58:45, exactly 75 s before, allows.
TEST(MayPublishRelay, TheAgentTestThenTheRelayTest) {
  using Ids = std::optional<std::vector<std::string>>;
  const Ids local = std::vector<std::string>{"a1"};
  auto relay_of = [](std::string_view record) {
    const Json parsed = parse(record);
    return session_relay_of(&parsed);
  };
  struct Row {
    const char* name;
    SessionRelay relay;
    Ids ids;
    bool may_publish;
  };
  for (const Row& row : {
           Row{"no_session_record", session_relay_of(nullptr), local, true},
           Row{"server_whatever_else", relay_of(R"({"backend": {"kind": "server", "computer": "me"}})"), local, false},
           Row{"parked_model", relay_of(R"({"backend": {"kind": "model", "parked": true}})"), local, false},
           Row{"unparked_model", relay_of(R"({"backend": {"kind": "model", "parked": false, "agent": "a1"}})"), local,
               true},
           Row{"other_agent", relay_of(R"({"backend": {"kind": "acp", "agent": "a9"}})"), local, false},
           Row{"cache_never_filled", relay_of(R"({"backend": {"kind": "acp", "agent": "a9"}})"), std::nullopt, true},
           Row{"pinned_here_while_other_active",
               relay_of(R"({"backend": {"kind": "acp", "agent": "a1", "device": "other", "computer": "me"},
                            "relay_seen": "2025-12-31T23:59:59.000Z"})"),
               local, true},
           Row{"other_device_active",
               relay_of(R"({"backend": {"kind": "acp", "device": "other"}, "relay_seen": "2025-12-31T23:59:59.000Z"})"),
               local, false},
           Row{"other_device_quiet",
               relay_of(R"({"backend": {"kind": "acp", "device": "other"}, "relay_seen": "2025-12-31T23:58:45.000Z"})"),
               local, true},
       }) {
    EXPECT_EQ(may_publish_relay(row.relay, {}, "me", row.ids, kRelayNow), row.may_publish) << row.name;
  }
}

// backend and relay_seen are copied from the record. Missing fields, or a null record pointer,
// give null Json.
TEST(SessionRelayOf, CopiesOrNulls) {
  const Json record = parse(R"({"id": "s1", "backend": {"kind": "acp"}, "relay_seen": "t"})");
  SessionRelay relay = session_relay_of(&record);
  EXPECT_EQ(relay.backend, parse(R"({"kind": "acp"})"));
  EXPECT_EQ(relay.relay_seen, "t");
  const Json bare = parse(R"({"id": "s1"})");
  EXPECT_TRUE(session_relay_of(&bare).backend.is_null());
  EXPECT_TRUE(session_relay_of(&bare).relay_seen.is_null());
  EXPECT_TRUE(session_relay_of(nullptr).backend.is_null());
}

// The first folder with a non-blank, trimmed path on one of our participant computers wins over
// any earlier entries. Failing that, the first with no computer text (empty or non-text) wins, and
// failing that, one on "board". Other computers, non-text paths and non-list input are skipped,
// and with nothing left the result is "". So " /a " with no computer beats "/b" on board.
TEST(PickLocalFolder, OwnComputerThenNoComputerThenBoard) {
  const std::vector<std::string> ids = participant_ids("d1", "h1");
  struct Row {
    const char* name;
    std::string folders;
    std::vector<std::string> ids;
    std::string path;
  };
  for (const Row& row : {
           Row{"blank_own_ignored_no_computer_beats_board",
               R"([{"path": "  ", "computer": "desktop:d1"}, {"path": " /a ", "computer": ""}, {"path": "/b", "computer": "board"}])",
               ids, "/a"},
           Row{"own_computer_first", R"([{"path": "/x"}, {"path": "/own", "computer": "helper:h1"}])", ids, "/own"},
           Row{"other_computer_skipped", R"([{"path": "/theirs", "computer": "desktop:d2"}, {"path": "/b", "computer": "board"}])",
               ids, "/b"},
           Row{"computer_not_a_text_counts_as_none", R"([{"path": "/b", "computer": "board"}, {"path": "/n", "computer": 4}])",
               ids, "/n"},
           Row{"no_ids", R"([{"path": "/own", "computer": "desktop:d1"}, {"path": "/free"}])", {}, "/free"},
           Row{"only_other_computers", R"([{"path": "/theirs", "computer": "desktop:d2"}])", ids, ""},
           Row{"path_not_a_text", R"([{"path": 5}, {"path": "/b", "computer": "board"}])", ids, "/b"},
           Row{"empty_list", "[]", ids, ""},
           Row{"not_a_list", R"({"path": "/a"})", ids, ""},
       }) {
    EXPECT_EQ(pick_local_folder(parse(row.folders), row.ids), row.path) << row.name;
  }
}

// Candidates are walked in their own order, not the folders' order. The device of the first
// candidate whose "desktop:" or "helper:" id names a folder with a non-blank path is returned. A
// non-text device gives "", as do "board", non-list folders and an empty candidate list.
TEST(PickFolderDevice, FirstCandidateAFolderNames) {
  const std::vector<Json> candidates = rows_of(R"([{"device": "d0"}, {"device": "d1", "helper": "h1"},
                                                   {"device": "d2", "helper": "h2"}, {"device": 7, "helper": "h3"}])");
  struct Row {
    const char* name;
    std::string folders;
    std::string device;
  };
  for (const Row& row : {
           Row{"by_desktop_id", R"([{"path": "/a", "computer": "desktop:d2"}])", "d2"},
           Row{"by_helper_id", R"([{"path": "/a", "computer": "helper:h1"}])", "d1"},
           Row{"candidate_order_decides", R"([{"path": "/a", "computer": "desktop:d2"}, {"path": "/b", "computer": "desktop:d1"}])", "d1"},
           Row{"blank_path_ignored", R"([{"path": " ", "computer": "desktop:d1"}, {"path": "/b", "computer": "desktop:d2"}])", "d2"},
           Row{"device_not_a_text_gives_empty", R"([{"path": "/a", "computer": "helper:h3"}])", ""},
           Row{"board_names_no_device", R"([{"path": "/a", "computer": "board"}])", ""},
           Row{"not_a_list", R"({"path": "/a", "computer": "desktop:d1"})", ""},
       }) {
    EXPECT_EQ(pick_folder_device(parse(row.folders), candidates), row.device) << row.name;
  }
  EXPECT_EQ(pick_folder_device(parse(R"([{"path": "/a", "computer": "desktop:d1"}])"), {}), "");
}

// The push text is returned only when kickoff is truthy and kickoff_push is text. So "0", [] and
// {} qualify, while 0, "", false, null or a numeric push give "".
TEST(KickoffPushOf, TruthyKickoffWithAPushText) {
  struct Row {
    const char* name;
    std::string row;
    std::string push;
  };
  for (const Row& row : {
           Row{"true", R"({"kickoff": true, "kickoff_push": "k1"})", "k1"},
           Row{"text_0_is_set", R"({"kickoff": "0", "kickoff_push": "k1"})", "k1"},
           Row{"empty_list_is_set", R"({"kickoff": [], "kickoff_push": "k1"})", "k1"},
           Row{"empty_object_is_set", R"({"kickoff": {}, "kickoff_push": "k1"})", "k1"},
           Row{"number_0", R"({"kickoff": 0, "kickoff_push": "k1"})", ""},
           Row{"empty_text", R"({"kickoff": "", "kickoff_push": "k1"})", ""},
           Row{"false", R"({"kickoff": false, "kickoff_push": "k1"})", ""},
           Row{"null", R"({"kickoff": null, "kickoff_push": "k1"})", ""},
           Row{"push_missing", R"({"kickoff": true})", ""},
           Row{"push_not_a_text", R"({"kickoff": true, "kickoff_push": 12})", ""},
       }) {
    EXPECT_EQ(kickoff_push_of(parse(row.row)), row.push) << row.name;
  }
}

// Claimable means role user and truthy content, so " " passes and "" fails. A top-level
// relay_claim must not be truthy: " " counts as claimed and false does not. relay_withdrawn must
// not be truthy either. Claims nested in extra are not read here.
TEST(IsClaimableUserRow, Table) {
  struct Row {
    const char* name;
    std::string row;
    bool claimable;
  };
  for (const Row& row : {
           Row{"plain", R"({"role": "user", "content": "hi"})", true},
           Row{"blank_content_is_truthy", R"({"role": "user", "content": " "})", true},
           Row{"empty_content", R"({"role": "user", "content": ""})", false},
           Row{"blank_claim_is_set", R"({"role": "user", "content": "hi", "relay_claim": " "})", false},
           Row{"claim_false", R"({"role": "user", "content": "hi", "relay_claim": false})", true},
           Row{"withdrawn", R"({"role": "user", "content": "hi", "relay_withdrawn": 1})", false},
           Row{"assistant", R"({"role": "assistant", "content": "hi"})", false},
           Row{"claim_in_extra_is_not_read", R"({"role": "user", "content": "hi", "extra": {"relay_claim": true}})", true},
       }) {
    EXPECT_EQ(is_claimable_user_row(parse(row.row)), row.claimable) << row.name;
  }
}

// Only claimable rows whose cid is in the set are considered, in row order. A kickoff (truthy
// kickoff with push text) is taken alone when it comes first. User rows before a kickoff are taken
// without it, so u1, k, u2 gives just u1. A kickoff without a push counts as an ordinary user row,
// and a missing cid reads as "".
TEST(TakeQueuedBatch, UserRowsGoFirstAndAKickoffAlone) {
  const CidSet all{"u1", "u2", "u3", "k"};
  struct Row {
    const char* name;
    std::string rows;
    CidSet cids;
    std::vector<std::string> batch;
  };
  const std::string u1 = R"({"cid": "u1", "role": "user", "content": "a"})";
  const std::string u2 = R"({"cid": "u2", "role": "user", "content": "b"})";
  const std::string k = R"({"cid": "k", "role": "user", "content": "go", "kickoff": true, "kickoff_push": "p"})";
  for (const Row& row : {
           Row{"user_then_kickoff_then_user", "[" + u1 + "," + k + "," + u2 + "]", all, {"u1"}},
           Row{"kickoff_first", "[" + k + "," + u2 + "]", all, {"k"}},
           Row{"users_in_order", "[" + u2 + "," + u1 + "]", all, {"u2", "u1"}},
           Row{"cids_outside_the_set_skipped", "[" + u1 + "," + k + "," + u2 + "]", CidSet{"u2", "k"}, {"k"}},
           Row{"claimed_and_other_roles_skipped",
               R"([{"cid": "u1", "role": "user", "content": "a", "relay_claim": {"device": "x"}},
                   {"cid": "u2", "role": "assistant", "content": "b"},
                   {"cid": "u3", "role": "user", "content": "c"}])",
               all, {"u3"}},
           Row{"kickoff_without_push_is_a_user_row",
               R"([{"cid": "u1", "role": "user", "content": "a", "kickoff": true}, )" + u2 + "]", all, {"u1", "u2"}},
           Row{"missing_cid_matches_only_an_empty_cid", R"([{"role": "user", "content": "a"}])", CidSet{""}, {""}},
           Row{"nothing_queued", "[" + u1 + "]", CidSet{}, {}},
       }) {
    EXPECT_EQ(cids_of(take_queued_batch(rows_of(row.rows), row.cids)), row.batch) << row.name;
  }
}

// Drops rows whose cid is in either set and keeps the rest in order. Missing or non-text cids read
// as "", so CidSet{""} removes {"n": 1} and {"cid": 3}.
TEST(DropRowsWithCids, KeepsRowsInNeitherSetInOrder) {
  const std::vector<Json> rows = rows_of(R"([{"cid": "a"}, {"cid": "b"}, {"n": 1}, {"cid": 3}, {"cid": "c"}, {"cid": "d"}])");
  EXPECT_EQ(cids_of(drop_rows_with_cids(rows, CidSet{"b"}, CidSet{"d"})), (std::vector<std::string>{"a", "", "", "c"}));
  EXPECT_EQ(cids_of(drop_rows_with_cids(rows, CidSet{""}, CidSet{})), (std::vector<std::string>{"a", "b", "c", "d"}));
}

// A row is relayable when its role is user and its device is not ours (a missing device is fine).
// Its content must be non-blank text, and extra.relay_claim and extra.relay_withdrawn must not be
// truthy, with top-level claims ignored. No later assistant row may come from a device other than
// ours, where a missing device counts as other, and notices do not block. An index past the end
// gives false.
TEST(IsRelayableUserMessage, Table) {
  struct Row {
    const char* name;
    std::string records;
    bool relayable;  // of the first record
  };
  for (const Row& row : {
           Row{"plain", R"([{"role": "user", "device": "other", "content": "hi"}])", true},
           Row{"no_device", R"([{"role": "user", "content": "hi"}])", true},
           Row{"written_here", R"([{"role": "user", "device": "me", "content": "hi"}])", false},
           Row{"blank_content", R"([{"role": "user", "device": "other", "content": " \n"}])", false},
           Row{"content_not_a_text", R"([{"role": "user", "device": "other", "content": ["hi"]}])", false},
           Row{"claimed_in_extra", R"([{"role": "user", "content": "hi", "extra": {"relay_claim": {"device": "x"}}}])", false},
           Row{"withdrawn_in_extra", R"([{"role": "user", "content": "hi", "extra": {"relay_withdrawn": "yes"}}])", false},
           Row{"claim_false_in_extra", R"([{"role": "user", "content": "hi", "extra": {"relay_claim": false}}])", true},
           Row{"claim_at_top_level_is_not_read", R"([{"role": "user", "content": "hi", "relay_claim": true}])", true},
           Row{"answered_by_another_device",
               R"([{"role": "user", "content": "hi"}, {"role": "assistant", "device": "other", "content": "yes"}])", false},
           Row{"answered_by_no_device",
               R"([{"role": "user", "content": "hi"}, {"role": "assistant", "content": "yes"}])", false},
           Row{"answered_only_here",
               R"([{"role": "user", "content": "hi"}, {"role": "assistant", "device": "me"}, {"role": "user", "device": "x"}])",
               true},
           Row{"later_notice_does_not_count",
               R"([{"role": "user", "content": "hi"}, {"role": "notice", "device": "other"}])", true},
           Row{"assistant_message", R"([{"role": "assistant", "device": "other", "content": "hi"}])", false},
       }) {
    EXPECT_EQ(is_relayable_user_message(rows_of(row.records), 0, "me"), row.relayable) << row.name;
  }
  EXPECT_FALSE(is_relayable_user_message(rows_of(R"([{"role": "user", "content": "hi"}])"), 1, "me"));
}

// m1 is answered by "other" and m4 was written here, so only m3 and m5 remain. m6, an assistant
// row from "me", blocks nothing.
TEST(RelayableUserMessages, CopiesThePassingRecordsInOrder) {
  const std::vector<Json> records = rows_of(R"([
      {"id": "m1", "role": "user", "content": "first"},
      {"id": "m2", "role": "assistant", "device": "other"},
      {"id": "m3", "role": "user", "content": "second"},
      {"id": "m4", "role": "user", "device": "me", "content": "mine"},
      {"id": "m5", "role": "user", "content": "third"},
      {"id": "m6", "role": "assistant", "device": "me"}])");
  std::vector<std::string> ids;
  for (const Json& record : relayable_user_messages(records, "me")) ids.emplace_back(veltrane::base::text_at(record, "id"));
  EXPECT_EQ(ids, (std::vector<std::string>{"m3", "m5"}));
}

// computer_of gives "" for non-text values, and computer_or falls back when the value is empty or
// non-text. row_contents trims and skips blank or non-text content. collect_context_refs flattens
// list-valued refs in order and skips non-lists, so [[]] contributes one empty array.
TEST(RowAccessors, CidComputerContentsAndContextRefs) {
  const std::vector<Json> rows = rows_of(R"([
      {"cid": "c1", "computer": "desktop:d1", "content": "  one ", "context_refs": [{"kind": "file"}, {"kind": "folder"}]},
      {"cid": 5, "computer": "", "content": "   ", "context_refs": {"kind": "file"}},
      {"computer": 3, "content": ["x"]},
      {"content": "two", "context_refs": [[]]}])");
  EXPECT_EQ(cids_of(rows), (std::vector<std::string>{"c1", "", "", ""}));
  EXPECT_EQ(computer_of(rows[0]), "desktop:d1");
  EXPECT_EQ(computer_of(rows[2]), "");
  EXPECT_EQ(computer_or(rows[0], "board"), "desktop:d1");
  EXPECT_EQ(computer_or(rows[1], "board"), "board");
  EXPECT_EQ(computer_or(rows[2], "board"), "board");
  EXPECT_EQ(row_contents(rows), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(collect_context_refs(rows),
            (std::vector<Json>{parse(R"({"kind": "file"})"), parse(R"({"kind": "folder"})"), Json::array()}));
}

// Where our device lands when entries are sorted by device_sorts_before. Our device is added if
// absent, entries with empty or non-text devices are ignored, and each device's first entry sets
// its readiness. For A2, A10 and A1, with A10 and A1 ready, the order is A1, A10, A2, so the
// positions are 0, 1 and 2.
TEST(DevicePosition, Table) {
  const std::string ready = R"("away": {"autostart": true, "keeps_running": true, "keep_awake": true})";
  const std::string half = R"("away": {"autostart": true, "keeps_running": true, "keep_awake": false})";
  struct Row {
    const char* name;
    std::string own;
    std::string entries;
    std::string preferred;
    std::size_t position;
  };
  for (const Row& row : {
           Row{"alone", "A", "[]", "", 0},
           Row{"own_added_not_ready_ends_last", "A", R"([{"device": "B", )" + ready + R"(}, {"device": "C", )" + ready + "}]", "", 2},
           Row{"preferred_first_even_when_not_ready", "B",
               R"([{"device": "A", )" + ready + R"(}, {"device": "B"}, {"device": "C"}])", "B", 0},
           Row{"behind_the_preferred", "A", R"([{"device": "A", )" + ready + R"(}, {"device": "Z"}])", "Z", 1},
           Row{"first_entry_of_a_device_decides", "A",
               R"([{"device": "A"}, {"device": "A", )" + ready + R"(}, {"device": "B", )" + ready + "}]", "", 1},
           Row{"half_ready_is_not_ready", "A", R"([{"device": "A"}, {"device": "B", )" + half + "}]", "", 0},
           Row{"byte_order_with_prefixes_A1", "A1",
               R"([{"device": "A2"}, {"device": "A10", )" + ready + R"(}, {"device": "A1", )" + ready + "}]", "", 0},
           Row{"byte_order_with_prefixes_A10", "A10",
               R"([{"device": "A2"}, {"device": "A10", )" + ready + R"(}, {"device": "A1", )" + ready + "}]", "", 1},
           Row{"byte_order_with_prefixes_A2", "A2",
               R"([{"device": "A2"}, {"device": "A10", )" + ready + R"(}, {"device": "A1", )" + ready + "}]", "", 2},
           Row{"entries_without_device_take_no_part", "B", R"([{"device": ""}, {"device": 1}, {"away": {}}, {"device": "B"}])", "", 0},
           Row{"preferred_unknown_changes_nothing", "B", R"([{"device": "A"}, {"device": "B"}])", "Q", 1},
           Row{"empty_own_id", "", R"([{"device": "A"}, {"device": "B"}])", "", 0},
       }) {
    EXPECT_EQ(device_position(row.own, rows_of(row.entries), row.preferred), row.position) << row.name;
  }
}

}  // namespace
