/*
 * Tests the handling of !file[id] marks in user message text and of the attached-context block
 * appended to that text. strip_file_marks drops the marks. label_file_marks replaces each mark
 * with its [Image n] or [File n] label from attachment_labels and appends the block built from the
 * context refs. The predicates decide which refs count as images, labelled files or standalone
 * entries. Expected strings are compared whole, so every blank and line feed matters.
 */
#include "agent-host/src/stream/user_text.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace veltrane::host;
using veltrane::base::Json;

namespace {

// Dereferences the parse result without a check, so only literal valid JSON is passed in.
Json refs(const char* text) { return *veltrane::base::parse_json(text); }

const char* const kIntro = "The user attached these as context for THIS message:";
// The expected blocks use this longer intro only when some listed file was placed by a mark in the
// text.
const char* const kMarkedIntro =
    "The user attached these as context for THIS message. A mark like [Image 1] in the message is "
    "where the user placed that file:";

// Builds an expected block: two line feeds, the opening tag, the intro, the lines, then the
// closing tag.
std::string block(const std::string& intro, const std::string& lines) {
  return "\n\n<attached-context>\n" + intro + "\n" + lines + "\n</attached-context>";
}

TEST(UserText, MarksWithoutRefsFollowTheBlankRule) {
  struct Case {
    const char* name;
    const char* text;
    const char* stripped;  // strip_file_marks
    const char* labelled;  // label_file_marks without refs
  };
  // Removing a mark also removes one neighbouring blank: the following one at line start, the
  // preceding one at line end. An id containing a blank stays as text. Only strip_file_marks trims
  // the whole text; with null refs, label_file_marks neither trims nor appends a block.
  for (const Case& c : {
           Case{"start", "!file[a1] hello", "hello", "hello"},
           Case{"glued_to_word", "see!file[a1] this", "see this", "see this"},
           Case{"end_of_line", "hello !file[a1]\nnext", "hello\nnext", "hello\nnext"},
           Case{"between_blanks", "a !file[x] b", "a b", "a b"},
           Case{"after_line_feed", "a\n!file[x] b", "a\nb", "a\nb"},
           Case{"only_a_mark", "!file[x]", "", ""},
           // The blank between two marks belongs to the first one, so each leaves one blank.
           Case{"two_marks", "a !file[x] !file[y] b", "a  b", "a  b"},
           Case{"bad_id_is_text", "a !file[x y] b", "a !file[x y] b", "a !file[x y] b"},
           Case{"no_marks", "  plain  ", "plain", "  plain  "},
       }) {
    EXPECT_EQ(strip_file_marks(c.text), c.stripped) << c.name;
    EXPECT_EQ(label_file_marks(c.text, Json()), c.labelled) << c.name;
  }
}

TEST(UserText, FileMarkIdsOnceInOrder) {
  // Ids come back once each, in order of first appearance; marks glued together are both found,
  // and ids may hold -, _ and digits.
  EXPECT_EQ(file_mark_ids("!file[b] x !file[a]!file[b] !file[c-_9]"),
            (std::vector<std::string>{"b", "a", "c-_9"}));
  EXPECT_TRUE(file_mark_ids("no marks").empty());
}

TEST(UserText, ImagePredicate) {
  struct Case {
    const char* ref;
    bool image;
  };
  for (const Case& c : {
           // The extension check ignores letter case, and a label's extension outranks
           // file_path's. An empty file_path rules out an image, and kind must be file in lower
           // case.
           Case{R"({"kind":"file","file_path":"a/b.PNG"})", true},
           Case{R"({"kind":"file","file_path":"a/b.txt","label":"shot.webp"})", true},
           Case{R"({"kind":"file","file_path":"a/b.png","label":"notes.txt"})", false},
           Case{R"({"kind":"file","file_path":"","label":"shot.png"})", false},
           Case{R"({"kind":"File","file_path":"b.png"})", false},
           Case{R"({"kind":"file","file_path":"b.jpeg"})", true},
       }) {
    EXPECT_EQ(is_image_attachment(refs(c.ref)), c.image) << c.ref;
  }
}

TEST(UserText, Predicates) {
  EXPECT_TRUE(is_labelled_file(refs(R"({"kind":"file","label":"x"})")));
  EXPECT_FALSE(is_labelled_file(refs(R"({"kind":"file","label":""})")));
  EXPECT_FALSE(is_labelled_file(refs(R"({"kind":"card","label":"x"})")));
  // in_set 0 still counts as standalone while true excludes the ref, and a ref without kind isn't
  // standalone. An id of 0 fails has_id_and_label, while an empty-array label passes.
  EXPECT_TRUE(is_standalone_context_ref(refs(R"({"kind":"card","label":"x","in_set":0})")));
  EXPECT_FALSE(is_standalone_context_ref(refs(R"({"kind":"card","label":"x","in_set":true})")));
  EXPECT_FALSE(is_standalone_context_ref(refs(R"({"label":"x"})")));
  EXPECT_TRUE(has_id_and_label(refs(R"({"id":7,"label":[]})")));
  EXPECT_FALSE(has_id_and_label(refs(R"({"id":0,"label":"x"})")));
}

TEST(UserText, ImagesAndFilesNumberedApartInMarkOrder) {
  const Json context = refs(R"([
    {"kind":"file","id":"img1","label":"one.png","file_path":"one.png"},
    {"kind":"file","id":"doc","label":"spec.pdf","file_path":"spec.pdf"},
    {"kind":"file","id":"img2","label":"two.jpg","file_path":"two.jpg","staged_path":"att/two.jpg"}
  ])");
  const std::string text = "Read !file[doc] then look at !file[img2]. Also !file[gone] here.";
  const auto labels = attachment_labels(text, context);
  // Images and files are numbered apart. Marked refs come first in mark order, then unmarked ones
  // in context order, so img1 becomes [Image 2]; the unknown id gone gets no label.
  ASSERT_EQ(labels.size(), 3u);
  EXPECT_EQ(labels[0].id, "doc");
  EXPECT_EQ(labels[0].written(), "[File 1]");
  EXPECT_TRUE(labels[0].is_marked);
  EXPECT_EQ(labels[1].id, "img2");
  EXPECT_EQ(labels[1].written(), "[Image 1]");
  EXPECT_EQ(labels[2].id, "img1");
  EXPECT_EQ(labels[2].written(), "[Image 2]");
  EXPECT_FALSE(labels[2].is_marked);

  // The unknown mark is dropped along with one blank, and block lines follow context order rather
  // than numbering. A staged_path replaces the id with a download note.
  EXPECT_EQ(label_file_marks(text, context),
            "Read [File 1] then look at [Image 1]. Also here." +
                block(kMarkedIntro,
                      "- [Image 2] file \"one.png\" (id: img1) - attached to this message\n"
                      "- [File 1] file \"spec.pdf\" (id: doc) - attached to this message\n"
                      "- [Image 1] file \"two.jpg\" - already downloaded for you at ./att/two.jpg"));
}

TEST(UserText, LocalLabelMakesAnImageAndUnlabelledFilesGetNothing) {
  const Json context = refs(R"([
    {"kind":"file","id":"p","label":"Photo.JPG","local":true},
    {"kind":"file","id":"q","label":""},
    {"kind":"file","id":"r","label":"set.png","file_path":"set.png","in_set":true},
    {"kind":"file","label":"noid.txt","stage_error":"too big"}
  ])");
  // q is marked but has an empty label, so it gets no number and its mark simply disappears from
  // the text; the ref without an id is numbered under the id undefined.
  const auto labels = attachment_labels("!file[q] x", context);
  ASSERT_EQ(labels.size(), 3u);
  EXPECT_EQ(labels[0].written(), "[Image 1]");
  EXPECT_EQ(labels[1].written(), "[Image 2]");  // in_set keeps its number
  EXPECT_EQ(labels[2].id, "undefined");
  EXPECT_EQ(labels[2].written(), "[File 1]");
  // local lets the label make Photo.JPG an image, and the in_set ref keeps its number but gets no
  // line. A stage_error gives its reason, and the plain intro is used because the marked ref q is
  // not listed.
  EXPECT_EQ(label_file_marks("!file[q] x", context),
            "x" + block(kIntro,
                        "- [Image 1] file \"Photo.JPG\" (id: p) - attached to this message\n"
                        "- [File 1] file \"noid.txt\" - a picture that could not be delivered to "
                        "you: too big"));
}

TEST(UserText, LinesForOtherKindsAndFolders) {
  const Json context = refs(R"([
    {"kind":"card","id":"c1","label":"Fix login"},
    {"kind":"note","id":2,"label":"Plan"},
    {"kind":"board","id":"b","label":"Main"},
    {"kind":"milestone","id":"m","label":"M1"},
    {"kind":"automation","id":"a","label":"Nightly"},
    {"kind":"thing","label":"Other"},
    {"kind":"file_folder","id":"f","label":"Docs","holds":[{"id":"x","label":"a.md"},{"id":"y","label":"b.md"},{"id":"z"}],"more":3},
    {"kind":"file_folder","id":"g","label":"One","holds":[{"id":"x","label":"a.md"}]},
    {"kind":"note_folder","id":"n","label":"Empty","holds":[],"more":-2},
    {"kind":"note_folder","id":"k","label":"Hidden","more":2}
  ])");
  // Each kind names the tool to read it with, and an unknown kind points to search. A folder's
  // count is its labelled holds plus more: Docs lists 2 and adds 3, giving 5, with the unlabelled
  // hold left out. No holds with a negative more reads as empty.
  EXPECT_EQ(
      attached_context_block(context, {}),
      block(kIntro,
            "- card \"Fix login\" (id: c1) - read it with your veltrane tool cards_context\n"
            "- note \"Plan\" (id: 2) - read it with your veltrane tool notes_get\n"
            "- board \"Main\" (id: b) - read it with your veltrane tool boards_get\n"
            "- milestone \"M1\" (id: m) - read it with your veltrane tool milestones_get\n"
            "- automation \"Nightly\" (id: a) - read it with your veltrane tool automations_get\n"
            "- thing \"Other\" (id: undefined) - read it with your veltrane tool search\n"
            "- folder of files \"Docs\" (id: f) - it holds 5 files: \"a.md\" (id: x), \"b.md\" "
            "(id: y), and 3 more. Read one with your veltrane tool files_read_text\n"
            "- folder of files \"One\" (id: g) - it holds 1 file: \"a.md\" (id: x). Read one with "
            "your veltrane tool files_read_text\n"
            "- folder of notes \"Empty\" (id: n) - it is empty\n"
            "- folder of notes \"Hidden\" (id: k) - it holds 2 notes: , and 2 more. Read one with "
            "your veltrane tool notes_get"));
  // A context holding only an in_set ref, or one that is not an array, yields no block at all.
  EXPECT_EQ(attached_context_block(refs(R"([{"kind":"card","label":"x","in_set":1}])"), {}), "");
  EXPECT_EQ(attached_context_block(refs("{}"), {}), "");
}

}  // namespace
