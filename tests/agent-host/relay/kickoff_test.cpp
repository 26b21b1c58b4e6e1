// Kickoffs over a held chat whose agent calls, set-ups, warm lanes and backend calls are
// recorded: the requested model and effort checked against the agent's brands, the session's
// kind and lane, opening errors handed back with their reasons, the lane's queue, the files
// staged, the turn and the warm lane; and switching a chat's agent choice.
#include "agent-host/src/relay/kickoff.hpp"

#include <deque>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent-host/src/messages.hpp"
#include "agent-host/src/relay/notices.hpp"
#include "agent-host/src/setup/agent_setup.hpp"
#include "tests/agent-host/relay/chat_fixture.hpp"
#include "tests/support/acp_agents.hpp"
#include "tests/support/json_parse.hpp"

namespace veltrane::host {
namespace {

using base::Json;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// Answers set-ups from a script (success: a session "k<n>" with the request's brand, model and
// effort) and warm lanes with `lane_takes`; records both.
class KickoffScriptedSetup final : public AgentSetup {
 public:
  // failures: consumed from the front, so with two queued the first set-up fails with the first
  // failure, the second set-up with the second, and the third succeeds.
  std::deque<SetupFailure> failures;  // the next set-ups fail with these, in order
  // Returned by every run_warm_lane call; the warm-lane test shows that true leaves the chat
  // session without an agent session key, which means the lane took it over.
  bool lane_takes = false;
  // Every request is recorded before a queued failure is applied, so this count includes failed
  // set-ups and determines the next session key.
  std::vector<SetupRequest> setups;
  // Each warm-lane run, with its request and the end_turn flag it was given.
  std::vector<std::pair<SetupRequest, bool>> warm_lanes;

  // Records the request, then either fails with the next queued failure or succeeds with key "k"
  // plus the number of set-ups so far. After one lane_busy failure, for example, the second and
  // successful set-up gets "k2", not "k1".
  boost::asio::awaitable<SetupOutcome> set_up_agent(SetupRequest request, ReplayHistory) override {
    setups.push_back(request);
    if (!failures.empty()) {
      SetupFailure failure = failures.front();
      failures.pop_front();
      co_return std::unexpected(std::move(failure));
    }
    LaneTaskSetup done;
    done.session_key = "k" + std::to_string(setups.size());
    // A request with no brand is answered as claude, so later checks still see a concrete brand.
    done.brand = request.brand.empty() ? "claude" : request.brand;
    done.model = request.model;
    done.effort = request.effort;
    co_return done;
  }
  boost::asio::awaitable<bool> run_warm_lane(SetupRequest request, bool end_turn) override {
    warm_lanes.emplace_back(std::move(request), end_turn);
    co_return lane_takes;
  }
};

// Holds one card chat whose session uses the scripted set-up. The setup records persist across
// several start() calls within a test, which is why table cases clear them.
class KickoffTest : public ::testing::Test {
 protected:
  // Uses the scripted set-up for every agent session, makes defer_kickoff succeed and
  // stage_attachment return a path, and clears captured log lines so each test only sees its own.
  KickoffTest() : chat(card_chat()) {
    chat.session->setup = setup;
    chat.backend->answer("defer_kickoff", Json(nullptr));
    chat.backend->answer("stage_attachment", Json("attachments/staged"));
    test::clear_captured_agent_log_lines();
  }
  // The card key card1 is the chat name that appears in the opening-error log lines.
  static test::RelayChatSetup card_chat() {
    test::RelayChatSetup s;
    s.key = ChatKey{CardChatKey{"card1", "board1"}};
    return s;
  }
  // The session runs agent "a1" (allowed brands claude and codex, its own claude, in the agent
  // cache when `cached`) with `brand` and `model`, holding the agent session `key` (none: empty).
  void hold_session(std::string brand = "claude", std::string model = "sonnet", bool cached = true,
                    std::string key = "") {
    // Without this cache entry the model and effort of a kickoff are not checked against the agent
    // (see NoCheckForAnAgentThisComputerDoesNotKnowOrForAPlainRow).
    if (cached) {
      chat.context->agent_cache.set(CachedAgents{std::chrono::steady_clock::now(),
                                                 {test::parse(R"({"id":"a1","name":"Builder",
                                                    "agent_acp_brand":"claude",
                                                    "agent_acp_brands":["claude","codex"]})")}});
    }
    // Effort is always cleared, so a set-up's effort can only come from the row being started.
    chat.session->state.update([&](SessionState& s) {
      s.agent_id = "a1";
      s.agent_session_key = std::move(key);
      s.brand = std::move(brand);
      s.model = std::move(model);
      s.effort.clear();
    });
  }
  // Every start uses the same prompt text; only the row differs.
  void start(std::string_view row) { chat.run(start_kickoff("Do the task", chat.held, test::parse(row))); }
  // Collects the content of rows whose role is notice, in the order they appear in the thread.
  std::vector<std::string> notices() {
    std::vector<std::string> texts;
    for (const Json& row : chat.rows()) {
      if (base::text_at(row, "role") == "notice") texts.emplace_back(base::text_at(row, "content"));
    }
    return texts;
  }
  // Keeps only the prompt calls, such as "prompt k1", ignoring closes, so a test can tell whether
  // a turn was sent and in which agent session.
  std::vector<std::string> prompts() {
    std::vector<std::string> sent;
    for (const std::string& call : chat.sessions->calls()) {
      if (call.starts_with("prompt ")) sent.push_back(call);
    }
    return sent;
  }

  // Shared with the chat session (and with the extra fixtures some tests build), so every set-up
  // any of them makes lands in the same records.
  std::shared_ptr<KickoffScriptedSetup> setup = std::make_shared<KickoffScriptedSetup>();
  test::RelayChatFixture chat;
};

// gpt-5.2 is listed only for codex, so the kickoff has to move the session from claude to codex
// before it can apply the model and the high effort.
TEST_F(KickoffTest, AModelOfAnotherBrandSwitchesTheBrandFirstThenAppliesModelAndEffort) {
  hold_session("claude", "sonnet", true, "old");
  // Without this list the requested model could not be matched to the codex brand.
  chat.backend->set_cached_list("codex", {"gpt-5.2", "gpt-5.2-codex"});
  start(R"({"cid":"c1","role":"user","content":"go","kickoff":true,"kickoff_push":"kp1",
            "model":"gpt-5.2","effort":"high"})");
  // The old claude session was closed before the new one opened.
  EXPECT_THAT(chat.sessions->calls(), ElementsAre("close old", "prompt k1"));
  // A single set-up shows the brand switch happened within one opening, not through a failed first
  // try; the kind is task and the lane is empty because the row names no lane.
  ASSERT_EQ(setup->setups.size(), 1u);
  EXPECT_EQ(setup->setups[0].brand, "codex");
  EXPECT_EQ(setup->setups[0].model, "gpt-5.2");
  EXPECT_EQ(setup->setups[0].effort, "high");
  EXPECT_EQ(setup->setups[0].kind, "task");
  EXPECT_EQ(setup->setups[0].lane, "");
  EXPECT_THAT(notices(), IsEmpty());
  EXPECT_THAT(chat.book().handed_back_cids, ElementsAre("c1")) << "a kickoff started here is settled";
}

// Each case adds the row's wishes to a session on claude and checks what the set-up was asked for.
// An effort that is not offered is dropped silently. A model that is not offered falls back to the
// session's model and is announced, while an offered effort next to it still goes through.
TEST_F(KickoffTest, OfferedAndUnofferedWishes) {
  struct Case {
    const char* name;
    std::string session_model;
    std::string wishes;  // members added to the kickoff row
    std::string model;   // what the set-up was asked for
    std::string effort;
    std::string notice;  // empty: none
  };
  // The expected notice names the tool, the asked model and the model used instead.
  const std::string unavailable = [] {
    const MessageParam params[] = {{"tool", "Claude Code"}, {"model", "opus-9"}, {"used", "sonnet"}};
    return localize_message("en", message_keys::kModelUnavailable, params);
  }();
  // When the session has no model to fall back to, the wording without a used model is expected.
  const std::string unavailable_default = [] {
    const MessageParam params[] = {{"tool", "Claude Code"}, {"model", "opus-9"}};
    return localize_message("en", message_keys::kModelUnavailableDefault, params);
  }();
  for (const Case& c : {
           Case{"both_offered", "sonnet", R"("model":"opus","effort":"max")", "opus", "max", ""},
           Case{"effort_not_offered", "sonnet", R"("effort":"turbo")", "sonnet", "", ""},
           Case{"model_not_offered", "sonnet", R"("model":"opus-9","effort":"low")", "sonnet", "low", unavailable},
           Case{"model_not_offered_no_model", "", R"("model":"opus-9")", "", "", unavailable_default},
           Case{"empty_wishes", "sonnet", R"("model":"","effort":"")", "sonnet", "", ""},
       }) {
    // Each case resets the records, the thread, the session and the log, so the notice and log
    // checks see only this case's kickoff.
    SCOPED_TRACE(c.name);
    setup->setups.clear();
    chat.set_thread({});
    hold_session("claude", c.session_model);
    test::clear_captured_agent_log_lines();
    // The wishes are spliced after a trailing comma, so every case must carry at least one member.
    start(R"({"cid":"c1","role":"user","kickoff":true,"kickoff_push":"kp1",)" + c.wishes + "}");
    ASSERT_EQ(setup->setups.size(), 1u);
    EXPECT_EQ(setup->setups[0].brand, "claude");
    EXPECT_EQ(setup->setups[0].model, c.model);
    EXPECT_EQ(setup->setups[0].effort, c.effort);
    const std::vector<std::string> lines = test::captured_agent_log_lines();
    if (c.notice.empty()) {
      EXPECT_THAT(notices(), IsEmpty());
      // A wish that is merely empty must not be logged as unoffered.
      EXPECT_THAT(lines, Not(Contains(::testing::HasSubstr("does not offer"))));
    } else {
      EXPECT_THAT(notices(), ElementsAre(c.notice));
      // The log line names only the asked model; the effort plays no part in it.
      EXPECT_THAT(lines, Contains("agent host: a kickoff asked for opus-9, which Claude Code here does not offer"));
    }
  }
}

// With no cached agent the wishes are ignored: the set-up gets the session's sonnet and no effort,
// and no notice is posted. A plain row's model and effort are ignored as well.
TEST_F(KickoffTest, NoCheckForAnAgentThisComputerDoesNotKnowOrForAPlainRow) {
  hold_session("claude", "sonnet", false);
  start(R"({"cid":"c1","role":"user","kickoff":true,"kickoff_push":"kp1","model":"opus-9","effort":"max"})");
  ASSERT_EQ(setup->setups.size(), 1u);
  EXPECT_EQ(setup->setups[0].model, "sonnet");
  EXPECT_EQ(setup->setups[0].effort, "");
  EXPECT_THAT(notices(), IsEmpty());

  setup->setups.clear();
  // The default arguments cache the agent again, so only the row's plain kind explains why the
  // wishes are skipped.
  hold_session();
  start(R"({"cid":"c2","role":"user","content":"hi","model":"opus","effort":"max","worktree":false})");
  ASSERT_EQ(setup->setups.size(), 1u);
  EXPECT_EQ(setup->setups[0].kind, "chat");
  EXPECT_EQ(setup->setups[0].model, "sonnet");
  EXPECT_EQ(setup->setups[0].effort, "");
  // worktree false on a plain row leaves no_worktree unset; compare the lane kickoff, where it is
  // set.
  EXPECT_FALSE(setup->setups[0].no_worktree);
  EXPECT_THAT(chat.book().handed_back_cids, ElementsAre("c1")) << "the plain row c2 settles no kickoff";
}

// Maps each set-up error code to the reason sent with defer_kickoff: signed_out and unlinked both
// become signin, and npm_failed becomes tool_failed.
TEST_F(KickoffTest, OpeningErrorsHandTheKickoffBackWithTheirReason) {
  struct Case {
    std::string code;
    std::string reason;
  };
  for (const Case& c : {Case{"signed_out", "signin"}, Case{"unlinked", "signin"},
                        Case{"tools_unreachable", "tools_unreachable"}, Case{"npm_failed", "tool_failed"}}) {
    SCOPED_TRACE(c.code);
    // A new fixture per case keeps the backend calls, the book and the rows empty, yet it shares
    // setup, so its set-ups meet this case's queued failure.
    test::RelayChatFixture fresh(card_chat());
    fresh.session->setup = setup;
    fresh.backend->answer("defer_kickoff", Json(nullptr));
    setup->failures = {SetupFailure{c.code, "claude: it failed"}};
    test::clear_captured_agent_log_lines();
    fresh.run(start_kickoff("Do it", fresh.held,
                            test::parse(R"({"cid":"c1","role":"user","kickoff":true,"kickoff_push":"kp1"})")));
    // The defer call is the only backend call, carrying the push id and the mapped reason.
    EXPECT_THAT(fresh.backend->calls(), ElementsAre("defer_kickoff kp1 " + c.reason));
    EXPECT_THAT(fresh.book().handed_back_cids, ElementsAre("c1"));
    EXPECT_THAT(test::captured_agent_log_lines(),
                ElementsAre("agent host: the agent session of chat card1 would not open (" + std::string(c.code) +
                            "): claude: it failed"));
    const std::vector<Json> rows = fresh.rows();
    ASSERT_EQ(rows.size(), 1u);
    // Exactly one row, the failure notice, is posted; no user or assistant row is.
    EXPECT_EQ(rows[0], plain_notice_row(setup_failure_notice("en", c.code, "claude: it failed")));
    EXPECT_THAT(fresh.sessions->calls(), IsEmpty()) << "no turn";
  }
}

// A plain row has no push to defer, so the failure only shows as a notice, and nothing is handed
// back.
TEST_F(KickoffTest, AnOpeningErrorOfAPlainRowPostsTheNoticeAndHandsNothingBack) {
  setup->failures = {SetupFailure{"signed_out", "claude: signed out"}};
  start(R"({"cid":"c1","role":"user","content":"hi"})");
  EXPECT_THAT(chat.backend->calls(), IsEmpty());
  EXPECT_THAT(notices(), ElementsAre(setup_failure_notice("en", "signed_out", "claude: signed out")));
  EXPECT_THAT(chat.book().handed_back_cids, IsEmpty());
}

// The lane name, high effort and worktree false are what shape the set-up's lane and no_worktree
// below.
constexpr std::string_view kLaneKickoff =
    R"({"cid":"c1","role":"user","kickoff":true,"kickoff_push":"kp1","lane":"L1","effort":"high","worktree":false})";

TEST_F(KickoffTest, ABusyLaneTakesTheKickoffIntoItsQueue) {
  hold_session();
  setup->failures = {SetupFailure{"lane_busy", "the lane is busy"}};
  start(kLaneKickoff);
  ASSERT_EQ(setup->setups.size(), 1u);
  // The request's lane joins the row's lane and effort with "||"; without an effort it ends in
  // "||".
  EXPECT_EQ(setup->setups[0].lane, "L1||high");
  EXPECT_TRUE(setup->setups[0].no_worktree);
  // When the defer succeeds the lane's queue owns the kickoff, so no turn is prompted and no
  // notice is posted.
  EXPECT_THAT(chat.backend->calls(), ElementsAre("defer_kickoff kp1 lane_busy"));
  EXPECT_THAT(chat.book().handed_back_cids, ElementsAre("c1"));
  EXPECT_THAT(prompts(), IsEmpty());
  EXPECT_THAT(notices(), IsEmpty());
}

// The defer is refused with 409, so the kickoff is set up a second time with an empty lane.
// Because the failed set-up counted, the prompt goes to k2.
TEST_F(KickoffTest, ARefusedLaneQueueRunsTheKickoffWithoutTheLane) {
  hold_session();
  setup->failures = {SetupFailure{"lane_busy", "the lane is busy"}};
  chat.backend->answer("defer_kickoff", std::unexpected(PbError{409, "already deferred", nullptr}));
  start(kLaneKickoff);
  EXPECT_THAT(test::captured_agent_log_lines(),
              Contains("agent host: the lane's queue did not take the kickoff back (already deferred (409)); it runs "
                       "on its own"));
  ASSERT_EQ(setup->setups.size(), 2u);
  EXPECT_EQ(setup->setups[1].lane, "");
  EXPECT_THAT(prompts(), ElementsAre("prompt k2"));
  // Only one defer happens: the retry without a lane does not defer again.
  EXPECT_THAT(chat.backend->calls(), ElementsAre("defer_kickoff kp1 lane_busy"));
}

// The defer fails while offline, so the retry without a lane runs. It comes back lane_busy again,
// which is handled like any other opening error: a second defer with tool_failed, and a notice
// carrying the second failure's text.
TEST_F(KickoffTest, ASecondBusyLaneCountsAsAFailure) {
  hold_session();
  setup->failures = {SetupFailure{"lane_busy", "busy"}, SetupFailure{"lane_busy", "still busy"}};
  chat.backend->answer("defer_kickoff", std::unexpected(PbError{0, "offline", nullptr}));
  start(kLaneKickoff);
  EXPECT_THAT(chat.backend->calls(), ElementsAre("defer_kickoff kp1 lane_busy", "defer_kickoff kp1 tool_failed"));
  EXPECT_THAT(prompts(), IsEmpty());
  EXPECT_THAT(notices(), ElementsAre(setup_failure_notice("en", "lane_busy", "still busy")));
}

// One reference is a PDF and one an image, which separates the kickoff's staging from a plain
// row's.
constexpr std::string_view kKickoffRefs = R"("context_refs":[
    {"kind":"file","file_path":"/api/files/f/r1/brief.pdf","label":"brief.pdf"},
    {"kind":"file","file_path":"/api/files/f/r2/shot.png","label":"shot.png"}])";

// The kickoff stages only shot.png. The plain row stages both files in their listed order into the
// same session k1, and still tries the second after the first download fails. The expected calls
// include the first start's call because calls accumulate.
TEST_F(KickoffTest, AKickoffStagesOnlyItsImagesAPlainRowEveryFile) {
  hold_session();
  start(std::string(R"({"cid":"c1","role":"user","kickoff":true,"kickoff_push":"kp1",)") + std::string(kKickoffRefs) + "}");
  EXPECT_THAT(chat.backend->calls(), ElementsAre("stage_attachment k1 /api/files/f/r2/shot.png shot.png"));

  chat.backend->answer("stage_attachment", std::unexpected(PbError{0, "download failed", nullptr}));
  start(std::string(R"({"cid":"c2","role":"user","content":"look",)") + std::string(kKickoffRefs) + "}");
  EXPECT_THAT(chat.backend->calls(), ElementsAre("stage_attachment k1 /api/files/f/r2/shot.png shot.png",
                                                 "stage_attachment k1 /api/files/f/r1/brief.pdf brief.pdf",
                                                 "stage_attachment k1 /api/files/f/r2/shot.png shot.png"));
}

// After a lane kickoff's turn the warm lane is offered the session with lane "L1||" and key k1.
// When it declines, the chat keeps k1.
TEST_F(KickoffTest, TheWarmLaneMayTakeTheAgentSessionAfterTheTurn) {
  hold_session();
  setup->lane_takes = false;
  start(R"({"cid":"c1","role":"user","kickoff":true,"kickoff_push":"kp1","lane":"L1"})");
  ASSERT_EQ(setup->warm_lanes.size(), 1u);
  EXPECT_EQ(setup->warm_lanes[0].first.lane, "L1||");
  EXPECT_EQ(setup->warm_lanes[0].first.agent_session_key, "k1");
  EXPECT_EQ(get_agent_session_key(*chat.session), "k1");

  // When the lane accepts, the chat drops its key and never closes k1, because the lane now owns
  // that session.
  setup->lane_takes = true;
  start(R"({"cid":"c2","role":"user","kickoff":true,"kickoff_push":"kp2","lane":"L1"})");
  ASSERT_EQ(setup->warm_lanes.size(), 2u);
  EXPECT_EQ(get_agent_session_key(*chat.session), "") << "the lane holds it now";
  EXPECT_THAT(chat.sessions->calls(), Not(Contains("close k1"))) << "handed over, not closed";
}

TEST_F(KickoffTest, AFreshSessionOfAPlainRowWithHistoryGetsTheNotice) {
  // Attaching the thread lets the fresh session see the two earlier rows as history.
  attach_chat_thread(*chat.session, chat.thread);
  chat.set_thread(test::rows_of(R"([{"cid":"u0","role":"user","content":"earlier"},
                                    {"cid":"a0","role":"assistant","content":"answer"}])"));
  start(R"({"cid":"u1","role":"user","content":"again"})");
  EXPECT_THAT(notices(), ElementsAre(std::string(kFreshContextNotice)));

  // A separate fixture keeps the first part's notice out of this check. The kickoff sees the same
  // history but must post no row of notice kind fresh_context.
  test::RelayChatFixture kickoff(card_chat());
  kickoff.session->setup = setup;
  attach_chat_thread(*kickoff.session, kickoff.thread);
  kickoff.set_thread(test::rows_of(R"([{"cid":"u0","role":"user","content":"earlier"},
                                       {"cid":"a0","role":"assistant","content":"answer"}])"));
  kickoff.run(start_kickoff("Do it", kickoff.held,
                            test::parse(R"({"cid":"u1","role":"user","kickoff":true,"kickoff_push":"kp1"})")));
  for (const Json& row : kickoff.rows()) EXPECT_NE(base::text_at(row, "notice_kind"), "fresh_context");
}

// Starting from claude, sonnet, high effort, plan mode and session "old": an unknown brand is
// ignored, and an unknown model is kept under claude. A brand change, whether named or implied by
// the model, clears model and effort unless given, and drops the session. An empty effort clears
// it, while an absent one keeps it.
TEST(ApplyAgentChoice, OnlyABrandChangeDropsTheAgentSession) {
  struct Case {
    const char* name;
    std::optional<std::string> brand;
    std::optional<std::string> model;
    std::optional<std::string> effort;
    std::string expect_brand, expect_model, expect_effort;
    bool dropped;
  };
  for (const Case& c : {
           Case{"brand_named", "codex", std::nullopt, std::nullopt, "codex", "", "", true},
           Case{"model_of_the_brand", std::nullopt, "opus", std::nullopt, "claude", "opus", "high", false},
           Case{"effort_only", std::nullopt, std::nullopt, "low", "claude", "sonnet", "low", false},
           Case{"same_brand_named", "claude", "haiku", "", "claude", "haiku", "", false},
           Case{"unknown_brand", "vim", std::nullopt, std::nullopt, "claude", "sonnet", "high", false},
           Case{"model_of_another_brand", std::nullopt, "gpt-5.2", "medium", "codex", "gpt-5.2", "medium", true},
           Case{"unknown_model", std::nullopt, "mystery", std::nullopt, "claude", "mystery", "high", false},
       }) {
    SCOPED_TRACE(c.name);
    // A plain default fixture is enough, because apply_agent_choice only touches the held session.
    test::RelayChatFixture chat;
    chat.session->state.update([](SessionState& s) {
      s.agent_session_key = "old";
      s.brand = "claude";
      s.model = "sonnet";
      s.effort = "high";
      s.remote_level = "plan";
    });
    chat.run(apply_agent_choice(chat.held, c.brand, c.model, c.effort));
    SessionState s = snapshot_session(*chat.session);
    EXPECT_EQ(s.brand, c.expect_brand);
    EXPECT_EQ(s.model, c.expect_model);
    EXPECT_EQ(s.effort, c.expect_effort);
    // A new brand starts without the old brand's remote mode.
    EXPECT_EQ(s.remote_level, c.dropped ? "" : "plan");
    EXPECT_EQ(s.agent_session_key, c.dropped ? "" : "old");
    // The old agent session is closed only when the brand changes; otherwise no session call is
    // made.
    EXPECT_EQ(chat.sessions->calls(), c.dropped ? std::vector<std::string>{"close old"} : std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace veltrane::host
