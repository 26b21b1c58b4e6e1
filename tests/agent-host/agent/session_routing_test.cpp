/*
 * Checks how `dispatch_session_update` rewrites adapter messages onto host session keys, and how
 * subagent reports build a child table that folds children and grandchildren into their root
 * session. It also checks attachment staging names and the away object's JSON. The
 * `SessionDispatch` helpers drive the fixture's pool: `report` sends `subagent_update` messages,
 * and `running` reads back the active children of a key. The pool's `session_aliases` and
 * `child_sessions` persist between calls within one test, so each expectation depends on the
 * reports made before it.
 */
#include "agent-host/src/agent/sessions_routing.hpp"

#include <algorithm>

#include "agent-host/src/agent/attachments.hpp"
#include "agent-host/src/tools/inventory.hpp"
#include "tests/agent-host/agent/pool_fixture.hpp"

namespace veltrane::host {
namespace {

class SessionDispatch : public PoolFixture {
 protected:
  // The params as the pump gets them back, compact, of the adapter `serial` (0: the pool's own).
  std::string dispatch(std::string_view params, std::uint64_t serial = 0) {
    // The result is compared as text, so the expected strings also pin the key order of the dumped
    // object, such as a `childSessionId` added at the end.
    return dispatch_session_update(*pool(), serial, test::Json::parse(params)).dump();
  }
  std::vector<std::string> running(std::string_view key) {
    auto ids = running_child_sessions(*pool(), key);
    // Sorted so that comparisons do not depend on the order in which the child table is iterated.
    std::ranges::sort(ids);
    return ids;
  }
  void report(std::string_view sender, std::string_view child, std::string_view state_json = "") {
    // The inner `sessionId` names the child and the outer one, added below, names the reporting
    // session; the object is left unclosed so the optional state can be appended.
    std::string update = fmt::format(R"({{"sessionUpdate":"subagent_update","sessionId":"{}")", child);
    if (!state_json.empty()) update += fmt::format(R"(,"state":{})", state_json);
    // The trailing `}}}}` formats to two braces, the first closing the unfinished update and the
    // second the envelope.
    dispatch(fmt::format(R"({{"sessionId":"{}","update":{}}}}})", sender, update));
  }
};

TEST_F(SessionDispatch, MessagesThatAreNotAChildsPassWithOnlyTheirSessionKeyApplied) {
  // Adapter 1 has the session "key-1" open as "acp-2".
  pool()->session_aliases.update([](auto& aliases) { aliases[AdapterSessionId{1, "acp-2"}] = "key-1"; });
  struct Case {
    std::string name;
    std::string in;
    std::string out;
    // Defaults to the adapter that owns "acp-2"; a case with 0 sends as the pool itself, whose ids
    // are already session keys.
    std::uint64_t serial = 1;
  };
  // An unresolvable string id becomes an empty string, while a missing, numeric or empty id passes
  // unchanged. A `subagent_update` from an unknown sender, naming its own sender or with a
  // non-text child id records nothing.
  const std::vector<Case> cases = {
      {"alias", R"({"update":{"sessionUpdate":"agent_message_chunk"},"sessionId":"acp-2","n":1})",
       R"({"update":{"sessionUpdate":"agent_message_chunk"},"sessionId":"key-1","n":1})"},
      {"unknown id", R"({"sessionId":"stranger","update":{"sessionUpdate":"plan"}})",
       R"({"sessionId":"","update":{"sessionUpdate":"plan"}})"},
      {"the id on another adapter", R"({"sessionId":"acp-2","update":{"sessionUpdate":"plan"}})",
       R"({"sessionId":"","update":{"sessionUpdate":"plan"}})", 2},
      {"a key already, from the pool", R"({"sessionId":"key-1","update":{"sessionUpdate":"plan"}})",
       R"({"sessionId":"key-1","update":{"sessionUpdate":"plan"}})", 0},
      {"no update", R"({"sessionId":"acp-2"})", R"({"sessionId":"key-1"})"},
      {"update not an object", R"({"sessionId":"acp-2","update":[1]})", R"({"sessionId":"key-1","update":[1]})"},
      {"permission request", R"({"requestId":"7","sessionId":"acp-2","toolCall":{}})",
       R"({"requestId":"7","sessionId":"key-1","toolCall":{}})"},
      {"no session id", R"({"update":{"sessionUpdate":"subagent_update","sessionId":"c1"}})",
       R"({"update":{"sessionUpdate":"subagent_update","sessionId":"c1"}})"},
      {"numeric session id", R"({"sessionId":5,"update":{"sessionUpdate":"subagent_update","sessionId":"c1"}})",
       R"({"sessionId":5,"update":{"sessionUpdate":"subagent_update","sessionId":"c1"}})"},
      {"empty session id", R"({"sessionId":"","update":{"sessionUpdate":"subagent_update","sessionId":"c1"}})",
       R"({"sessionId":"","update":{"sessionUpdate":"subagent_update","sessionId":"c1"}})"},
      {"names itself", R"({"sessionId":"r","update":{"sessionUpdate":"subagent_update","sessionId":"r"}})",
       R"({"sessionId":"r","update":{"sessionUpdate":"subagent_update","sessionId":"r"}})", 0},
      {"child id not a text", R"({"sessionId":"r","update":{"sessionUpdate":"subagent_update","sessionId":9}})",
       R"({"sessionId":"r","update":{"sessionUpdate":"subagent_update","sessionId":9}})", 0},
      {"child of an unknown session",
       R"({"sessionId":"stranger","update":{"sessionUpdate":"subagent_update","sessionId":"c9"}})",
       R"({"sessionId":"","update":{"sessionUpdate":"subagent_update","sessionId":"c9"}})"},
      {"not an object", R"(["sessionId"])", R"(["sessionId"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dispatch(c.in, c.serial), c.out);
  }
  // No case here, the `subagent_update` ones included, may leave an entry in the child table.
  EXPECT_TRUE(pool()->child_sessions.get().empty());
}

TEST_F(SessionDispatch, ChildStatesFollowTheirReports) {
  struct Step {
    std::string state;  // JSON of the report's `state`; empty: none
    bool active;
  };
  // As traced here, a missing state, "running", "requires_action" and any non-text value count as
  // active. "idle" and other strings count as inactive, and an object's inner `state` field is the
  // one read.
  const std::vector<Step> steps = {
      {"", true},          {R"("idle")", false},     {R"("somewhere")", false}, {R"("running")", true},
      {R"("unknown")", false}, {R"({"state":"requires_action"})", true}, {R"({"state":7})", true},
      {R"(7)", true},      {R"({"state":"idle"})", false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.state);
    // Each step reports the same child again, so its state is overwritten rather than a new child
    // added.
    report("root", "c1", step.state);
    EXPECT_EQ(running("root"), step.active ? std::vector<std::string>{"c1"} : std::vector<std::string>{});
  }
  // A key that never reported a child has none.
  EXPECT_TRUE(running("nobody").empty());
}

TEST_F(SessionDispatch, ChildrenAndGrandchildrenFoldIntoTheirRoot) {
  report("root", "c1", R"("running")");
  // The grandchild is recorded under "root", the child's own root, not under "c1".
  report("c1", "d1", R"("running")");  // a grandchild, reported by the child
  report("other", "c1", R"("running")");  // keeps its first parent
  report("other", "c2", R"("running")");
  // c1 stays under root despite the later report from "other", and d1 is folded into root.
  EXPECT_EQ(running("root"), (std::vector<std::string>{"c1", "d1"}));
  EXPECT_EQ(running("other"), (std::vector<std::string>{"c2"}));
  // Children do not form their own lists, so "c1" has none even though it reported d1.
  EXPECT_TRUE(running("c1").empty());

  // A child's message takes its root's key and gains `childSessionId` naming the child, appended
  // as the last key.
  EXPECT_EQ(dispatch(R"({"sessionId":"c1","update":{"sessionUpdate":"agent_message_chunk"}})"),
            R"({"sessionId":"root","update":{"sessionUpdate":"agent_message_chunk"},"childSessionId":"c1"})");
  // An existing `childSessionId` is overwritten with the real child, here the grandchild d1, and
  // keeps its place in the key order.
  EXPECT_EQ(dispatch(R"({"childSessionId":"x","sessionId":"d1","toolCall":{}})"),
            R"({"childSessionId":"d1","sessionId":"root","toolCall":{}})");
  // An inactive child is still folded.
  report("root", "c1", R"("idle")");
  EXPECT_EQ(dispatch(R"({"sessionId":"c1"})"), R"({"sessionId":"root","childSessionId":"c1"})");
  // A child is one adapter's: another adapter's session of the same id is not folded.
  EXPECT_EQ(dispatch(R"({"sessionId":"c1"})", 7), R"({"sessionId":""})");
  // Giving adapter 7 an alias for "c1" makes the same text resolve to a distinct session key
  // there.
  pool()->session_aliases.update([](auto& aliases) { aliases[AdapterSessionId{7, "c1"}] = "c1~2"; });
  EXPECT_EQ(dispatch(R"({"sessionId":"c1"})", 7), R"({"sessionId":"c1~2"})");
  report("c1", "c3", R"("running")");
  // c3, reported by c1 on adapter 0, folds into root; c1 itself dropped out of the active list
  // when it went idle.
  EXPECT_EQ(running("root"), (std::vector<std::string>{"c3", "d1"}));  // c1 went idle above
  // On adapter 7, "c1" resolves through the alias to "c1~2", so this c3 becomes a separate child
  // keyed by adapter 7.
  dispatch(R"({"sessionId":"c1","update":{"sessionUpdate":"subagent_update","sessionId":"c3","state":"running"}})", 7);
  EXPECT_EQ(running("c1~2"), (std::vector<std::string>{"c3"}));
  // Adapter 7's c3 folds into "c1~2" and not into root, because children are looked up by adapter
  // and id together.
  EXPECT_EQ(dispatch(R"({"sessionId":"c3"})", 7), R"({"sessionId":"c1~2","childSessionId":"c3"})");
}

TEST_F(SessionDispatch, AboveFiveHundredTwelveChildrenTheInactiveOnesGo) {
  auto seed = [&] {
    // Rebuilds a full table of 512 children of "root", where the even indexes are active: 256
    // active and 256 inactive.
    pool()->child_sessions.update([](auto& children) {
      children.clear();
      for (int i = 0; i < 512; ++i) children[AdapterSessionId{0, fmt::format("c{}", i)}] = ChildSession{"root", i % 2 == 0};
    });
  };
  seed();
  // Updating a child already in the table does not grow it, so no pruning is triggered.
  report("root", "c0", R"("running")");  // an update of a known child: still 512, nothing pruned
  EXPECT_EQ(pool()->child_sessions.get().size(), 512u);
  // A 513th child triggers the prune: the 256 inactive entries go, and the new idle child goes
  // with them.
  report("root", "new", R"("idle")");
  EXPECT_EQ(pool()->child_sessions.get().size(), 256u);
  EXPECT_FALSE(pool()->child_sessions.get().contains(AdapterSessionId{0, "new"}));

  seed();
  // Here the new child is active, so it survives the prune: 256 active seeded children plus it
  // gives 257.
  report("root", "new", R"("running")");
  EXPECT_EQ(pool()->child_sessions.get().size(), 257u);
  EXPECT_TRUE(pool()->child_sessions.get().contains(AdapterSessionId{0, "new"}));
  EXPECT_EQ(running("root").size(), 257u);
}

// ---- Attachment staging names ----

TEST(AttachmentNames, AddressesAndDisplayNames) {
  // `staged` is the expected staged path, or none when the address or display name is refused.
  struct Case {
    std::string address;
    std::string name;
    std::optional<std::string> staged;
  };
  // Only the segment after the collection ("abc123") is used in the staged name; the file name at
  // the end of the address never appears.
  const std::string ok = "/api/files/ai_chat_messages/abc123/report_x1.pdf";
  // Per the cases, surrounding whitespace is trimmed and the prefix must be "/api/files/". Ids
  // with a dot, non-ASCII bytes or nothing are refused, though an empty collection segment is
  // allowed. In names, path separators, reserved punctuation, control bytes and each non-ASCII
  // character become "_". Leading whitespace then leading dots are stripped, and an empty result
  // or more than 150 characters is refused.
  const std::vector<Case> cases = {
      {ok, "Q3 report.pdf", "attachments/abc123-Q3 report.pdf"},
      {" \t" + ok + "\n", "Q3 report.pdf", "attachments/abc123-Q3 report.pdf"},
      {"/api/file/ai_chat_messages/abc123/x.pdf", "a.pdf", std::nullopt},
      {"/api/files/ai_chat_messages", "a.pdf", std::nullopt},
      {"/api/files/", "a.pdf", std::nullopt},
      {"/api/files/c/ab.c/x", "a.pdf", std::nullopt},
      {"/api/files/c/ab\xc3\xa9/x", "a.pdf", std::nullopt},
      {"/api/files/c//x", "a.pdf", std::nullopt},
      {"/api/files/c/A-b_9", "a.pdf", "attachments/A-b_9-a.pdf"},
      {"/api/files//id1/x", "a.pdf", "attachments/id1-a.pdf"},
      {ok, "../../secret.txt", "attachments/abc123-_.._secret.txt"},
      {ok, "r\xc3\xa9sum\xc3\xa9.pdf", "attachments/abc123-r_sum_.pdf"},
      {ok, "...", std::nullopt},
      {ok, "", std::nullopt},
      {ok, " .env", "attachments/abc123-env"},
      {ok, ". . x", "attachments/abc123- . x"},
      {ok, "a\\b:c*?\"<>|\x01", "attachments/abc123-a_b_c_______"},
      {ok, "\xf0\x9f\x98\x80.png", "attachments/abc123-_.png"},
      {ok, std::string(150, 'a'), "attachments/abc123-" + std::string(150, 'a')},
      {ok, std::string(151, 'a'), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address + " | " + c.name);
    // Each case is traced with its address and name, so a failure shows which one broke.
    EXPECT_EQ(attachment_file_name(c.address, c.name), c.staged);
  }
}

// ---- The away object ----

TEST(AwayObject, FourFlagsInTheirOrder) {
  // `holding` is passed to the builder separately, while the other three flags come from the
  // settings.
  struct Case {
    bool autostart, keeps_running, keep_awake, holding;
    std::string json;
  };
  const std::vector<Case> cases = {
      {false, false, false, false, R"({"autostart":false,"keeps_running":false,"keep_awake":false,"holding":false})"},
      {false, false, true, false, R"({"autostart":false,"keeps_running":false,"keep_awake":true,"holding":false})"},
      {true, true, true, true, R"({"autostart":true,"keeps_running":true,"keep_awake":true,"holding":true})"},
      {true, false, false, true, R"({"autostart":true,"keeps_running":false,"keep_awake":false,"holding":true})"},
  };
  for (const Case& c : cases) {
    AgentHostSettings settings;
    settings.autostart = c.autostart;
    settings.keeps_running = c.keeps_running;
    settings.keep_awake = c.keep_awake;
    // The keys come out in one fixed order whatever their values; `holding` is always last.
    EXPECT_EQ(build_away_object(settings, c.holding).dump(), c.json);
  }
}

}  // namespace
}  // namespace veltrane::host
