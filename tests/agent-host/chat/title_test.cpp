/*
 * Tests how a chat thread's title is derived from its messages. A table of single user messages
 * runs through build_thread_title, whose first element is the title taken from the text; its
 * second element is a fallback built from the attached context labels. Further tests cover
 * derive_thread_title, which decides whether a thread's current title should be replaced as
 * messages arrive, and the helpers for clipping, restoring escaped punctuation and collapsing
 * whitespace.
 */
#include <gtest/gtest.h>

#include "agent-host/src/chat/title.hpp"

using namespace veltrane::host;
using veltrane::base::Json;

namespace {

// Wraps the text as the only message of a one-element list with role "user", the shape
// build_thread_title reads.
std::vector<Json> user_turn(std::string text) { return {Json{{"role", "user"}, {"content", std::move(text)}}}; }

struct TitleCase {
  const char* name;
  std::string text;
  std::string title;
};

// Each row is run as a separate test instance; the lambda at the end of the instantiation names
// the instance after the row's `name`.
class TitleOfOneMessage : public testing::TestWithParam<TitleCase> {};

TEST_P(TitleOfOneMessage, Derives) {
  EXPECT_EQ(build_thread_title(user_turn(GetParam().text)).first, GetParam().title);
}

// Each row pairs markup with the plain title expected from it. Several rows show input left
// untouched: "1234. x" keeps its number, while "12) step" loses its "12)". "x@y" stays as it is,
// while "@jane_doe" becomes "@jane doe".
INSTANTIATE_TEST_SUITE_P(
    Table, TitleOfOneMessage,
    testing::Values(
        TitleCase{"context_block", "Hello <attached-context>\r\nfile list", "Hello"},
        TitleCase{"wiki", "[[Roadmap|Q3 plan]] and [[Budget]]", "Q3 plan and Budget"},
        TitleCase{"escaped_wiki", "\\[[x]]", "x"},
        TitleCase{"escaped_emphasis", "\\*not bold\\*", "*not bold*"},
        TitleCase{"escaped_heading", "\\# not a heading", "# not a heading"},
        TitleCase{"heading", "# Title", "Title"}, TitleCase{"quote", "> quoted", "quoted"},
        TitleCase{"task", "- [x] done", "done"}, TitleCase{"numbered", "12) step", "step"},
        TitleCase{"indented", "   * item", "item"}, TitleCase{"long_number", "1234. x", "1234. x"},
        TitleCase{"fence", "```js\ncode line\n```", "code line"},
        TitleCase{"breaks", "a\n- - -\n***\nb", "a b"},
        TitleCase{"lines", "first line\nsecond line", "first line second line"},
        TitleCase{"link", "[docs](docs/a_(b).md \"T\")", "docs"},
        TitleCase{"autolink", "<mailto:team>", "mailto:team"},
        TitleCase{"tag", "a<br>b", "a b"}, TitleCase{"entity", "a&nbsp;b", "a b"},
        TitleCase{"emphasis", "**bold** ~~gone~~ *x*", "bold gone x"},
        TitleCase{"board", "@board[Plans](Team board)", "Team board"},
        TitleCase{"hash", "#[T-12](Fix login)", "Fix login"},
        TitleCase{"mention", "ping @jane_doe", "ping @jane doe"},
        TitleCase{"not_mention", "x@y", "x@y"}, TitleCase{"double_underscore", "@a__b", "@a  b"},
        TitleCase{"file_mark", "see !file[abc] now", "see now"}),
    [](const auto& info) { return std::string(info.param.name); });

// With an empty current title, an image-only message yields its alt text. Once a later user
// message carries text, that earlier fallback title is replaced by "Make it blue". A title equal
// to what would be derived, or a title set by hand, yields nullopt, meaning no change. A thread
// with only assistant messages yields nothing.
TEST(ThreadTitle, FallbackUntilTextArrives) {
  std::vector<Json> messages{Json{{"role", "user"}, {"content", "![Sketch of the form](sketch.png)"}}};
  EXPECT_EQ(derive_thread_title("", messages), "Sketch of the form");
  messages.push_back(Json{{"role", "assistant"}, {"content", "ok"}});
  messages.push_back(Json{{"role", "user"}, {"content", "Make it blue"}});
  EXPECT_EQ(derive_thread_title("Sketch of the form", messages), "Make it blue");
  EXPECT_EQ(derive_thread_title("Make it blue", messages), std::nullopt);
  EXPECT_EQ(derive_thread_title("Named by hand", messages), std::nullopt);
  EXPECT_EQ(derive_thread_title("", {Json{{"role", "assistant"}, {"content", "x"}}}), std::nullopt);
}

// Covers the label fallback, which is the second element. Two refs labelled "spec.pdf" give one
// "spec.pdf", so duplicates are dropped. " b.txt " is trimmed before the labels are joined with ",
// ". The second case has no "content" key at all.
TEST(ThreadTitle, FallbackFromLabels) {
  Json refs = Json::array({Json{{"label", "spec.pdf"}}, Json{{"label", "spec.pdf"}}});
  EXPECT_EQ(build_thread_title({Json{{"role", "user"}, {"content", ""}, {"context_refs", refs}}}).second, "spec.pdf");
  refs = Json::array({Json{{"label", "a.txt"}}, Json{{"label", " b.txt "}}});
  EXPECT_EQ(build_thread_title({Json{{"role", "user"}, {"context_refs", refs}}}).second, "a.txt, b.txt");
}

// A 200-char string is cut to 120. In 119 'a' followed by an emoji, the emoji does not fit in the
// one unit left, so it is dropped whole and not split. In 119 'a' followed by " b", the cut at 120
// leaves a trailing space, which is then removed. The ideographic space U+3000 counts as
// whitespace for collapsing.
TEST(ThreadTitle, ClipsTo120Units) {
  EXPECT_EQ(clip_title(std::string(200, 'a')), std::string(120, 'a'));
  EXPECT_EQ(clip_title(std::string(119, 'a') + "\U0001F600"), std::string(119, 'a'));
  EXPECT_EQ(clip_title(std::string(119, 'a') + " b"), std::string(119, 'a'));
  EXPECT_EQ(restore_escaped_punctuation("\uE02A"), "*");
  EXPECT_EQ(collapse_whitespace("  a \u3000 b\n"), "a b");
}

}  // namespace
