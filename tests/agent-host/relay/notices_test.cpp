/*
 * Checks the relay notice helpers: the exact member order and text of the fresh-context and plain
 * notice rows, when a fresh-context notice counts as the latest thing in a thread, and which
 * setup-failure code, tool message and locale produce which notice text. Each case is table-driven
 * and names itself in the failure output.
 */
#include "agent-host/src/relay/notices.hpp"

#include <gtest/gtest.h>
#include "tests/support/json_parse.hpp"

namespace veltrane::host {
namespace {

using base::Json;

using veltrane::test::rows_of;

// The compact dump pins the member order role, notice_kind, content. Changing a returned row
// leaves the next call's content untouched, so each call builds its own object. The length check
// ties kFreshContextNotice to the text in the row.
TEST(RelayNotices, RowsHaveTheirMembersInOrder) {
  Json fresh = fresh_context_notice_row();
  EXPECT_EQ(base::dump_json_compact(fresh),
            R"({"role":"notice","notice_kind":"fresh_context","content":"Started fresh. The agent keeps a summary of this conversation."})");
  EXPECT_EQ(kFreshContextNotice.size(), 62u);
  fresh["content"] = "changed";
  EXPECT_EQ(fresh_context_notice_row()["content"], kFreshContextNotice);
  EXPECT_EQ(base::dump_json_compact(plain_notice_row("No agent.")), R"({"role":"notice","content":"No agent."})");
}

// A fresh_context notice is latest when no assistant row follows it. User rows and notices of
// other kinds after it do not undo it. An empty thread, or one without a fresh_context notice,
// gives false.
TEST(FreshNoticeIsLatest, OneNoticeBetweenTwoAnswers) {
  struct Row {
    const char* name;
    std::string rows;
    bool latest;
  };
  for (const Row& row : {
           Row{"empty_thread", "[]", false},
           Row{"notice_then_user_rows",
               R"([{"role": "assistant"}, {"role": "notice", "notice_kind": "fresh_context"}, {"role": "user"}, {"role": "user"}])",
               true},
           Row{"answer_after_the_notice", R"([{"role": "notice", "notice_kind": "fresh_context"}, {"role": "assistant"}, {"role": "user"}])",
               false},
           Row{"other_notices_do_not_count", R"([{"role": "notice"}, {"role": "notice", "notice_kind": "model"}, {"role": "user"}])",
               false},
           Row{"a_notice_of_another_kind_after_it",
               R"([{"role": "notice", "notice_kind": "fresh_context"}, {"role": "notice", "content": "x"}])", true},
           Row{"only_user_rows", R"([{"role": "user"}])", false},
       }) {
    EXPECT_EQ(fresh_notice_is_latest(rows_of(row.rows)), row.latest) << row.name;
  }
}

// For "signed_out", the text before the first colon is trimmed and matched to a tool id, case by
// case, so " codex " matches and "Codex" does not. Tools with a login command get a signed-out
// notice naming it, and the rest get the generic text. "tools_unreachable" ignores the message.
// Other codes give the generic text, and unknown locales fall back to English.
TEST(SetupFailureNotice, SignedOutToolsGetTheirLoginCommand) {
  struct Row {
    const char* name;
    std::string locale;
    std::string code;
    std::string message;
    std::string notice;
  };
  const std::string setup_failed = "Could not reach your agent. Check that your computer is online and try again.";
  for (const Row& row : {
           Row{"codex_trimmed_before_colon", "en", "signed_out", "  codex : run the login first",
               "Codex is not signed in on this computer. Run codex login in your terminal, then try again."},
           Row{"claude_whole_message", "en", "signed_out", "claude",
               "Claude Code is not signed in on this computer. Run claude auth login in your terminal, then try again."},
           Row{"cursor", "en", "signed_out", "cursor: expired",
               "Cursor CLI is not signed in on this computer. Run agent login in your terminal, then try again."},
           Row{"grok_in_german", "de", "signed_out", "grok:",
               "Grok Build ist auf diesem Computer nicht angemeldet. Führe grok login im Terminal aus und versuche es "
               "erneut."},
           Row{"antigravity_has_no_command", "en", "signed_out", "antigravity: expired", setup_failed},
           Row{"tool_id_case_matters", "en", "signed_out", "Codex: expired", setup_failed},
           Row{"tools_unreachable", "en", "tools_unreachable", "codex: ignored",
               "Your agent could not reach this workspace's tools just now, so it did not start. Try again in a "
               "moment."},
           Row{"other_code", "en", "lane_busy", "", setup_failed},
           Row{"unknown_locale_is_english", "xx", "unlinked", "", setup_failed},
       }) {
    EXPECT_EQ(setup_failure_notice(row.locale, row.code, row.message), row.notice) << row.name;
  }
}

}  // namespace
}  // namespace veltrane::host
