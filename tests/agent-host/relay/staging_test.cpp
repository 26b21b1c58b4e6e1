// Context file staging over a recording host backend: which references are staged, in which
// order, and what a success or a failure leaves on each reference.
#include "agent-host/src/relay/staging.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/acp_agents.hpp"
#include "tests/support/fake_host_backend.hpp"
#include "tests/support/json_parse.hpp"
#include "tests/support/run_task.hpp"

namespace veltrane::host {
namespace {

// What the agent host logged while `body` ran, each line followed by a line feed.
template <class Body>
std::string staging_log_of(Body body) {
  // The captured lines are cleared first, so the log holds only what body wrote.
  test::clear_captured_agent_log_lines();
  body();
  std::string text;
  for (const std::string& line : test::captured_agent_log_lines()) text += line + "\n";
  return text;
}


using ::testing::ElementsAre;

// Runs staging for the fixed key key-1 to completion and returns the changed message; log, when
// given, receives what was logged.
base::Json staged_message(bool images_only, test::FakeHostBackend& backend, std::string message_text,
                          std::string* log = nullptr) {
  base::Json message = test::parse(message_text);
  const std::string written = staging_log_of([&] {
    // stage_context_files is a task, and run_task drives it until it finishes.
    test::run_task(stage_context_files(backend, "key-1", message, images_only));
  });
  if (log) *log = written;
  return message;
}

// Only file refs with a missing, null or empty staged_path are staged, and a non-object entry is
// skipped.
TEST(ContextFileStaging, StagesOnlyFileReferencesNotYetStagedInListOrder) {
  test::FakeHostBackend backend;
  backend.answer("stage_attachment", base::Json("attachments/r-x"));
  const base::Json message = staged_message(false, backend, R"({"text":"hi","context_refs":[
    {"kind":"card","file_path":"/api/files/c/r1/a.png"},
    {"kind":"file","file_path":"/api/files/c/r2/b.pdf","label":"b.pdf","staged_path":"attachments/kept"},
    {"kind":"file","file_path":"/api/files/c/r3/c.pdf","label":"c.pdf","staged_path":null},
    {"kind":"file","file_path":"/api/files/c/r4/d.txt","staged_path":""},
    {"kind":"file","file_path":7,"label":["x"]},
    "not an object"]})");
  // The fake records each call as its name and arguments joined by spaces, so a label or path that
  // is not a text shows up as an empty field.
  EXPECT_THAT(backend.calls(), ElementsAre("stage_attachment key-1 /api/files/c/r3/c.pdf c.pdf",
                                           "stage_attachment key-1 /api/files/c/r4/d.txt ",
                                           "stage_attachment key-1  "));
  // Entries that were not staged are left exactly as they were, the card included.
  const base::Json& refs = message["context_refs"];
  EXPECT_EQ(refs[0], test::parse(R"({"kind":"card","file_path":"/api/files/c/r1/a.png"})"));
  EXPECT_EQ(refs[1]["staged_path"], "attachments/kept");
  EXPECT_EQ(refs[2].dump(), R"({"kind":"file","file_path":"/api/files/c/r3/c.pdf","label":"c.pdf","staged_path":"attachments/r-x"})")
      << "a falsy staged_path is replaced in place";
  EXPECT_EQ(refs[3]["staged_path"], "attachments/r-x");
  // A file_path and label that are not texts still get staged, with empty arguments.
  EXPECT_EQ(refs[4]["staged_path"], "attachments/r-x");
  EXPECT_EQ(refs[5], "not an object");
  EXPECT_EQ(message["text"], "hi");
}

// With images only, a ref is staged when its label, or its path when it has no label, ends in an
// image extension in any letter case.
TEST(ContextFileStaging, ImagesOnlyLeavesOtherFilesAlone) {
  test::FakeHostBackend backend;
  backend.answer("stage_attachment", base::Json("attachments/r1-shot.png"));
  const base::Json message = staged_message(true, backend, R"({"context_refs":[
    {"kind":"file","file_path":"/api/files/c/r0/spec.pdf","label":"spec.pdf"},
    {"kind":"file","file_path":"/api/files/c/r1/x","label":"shot.PNG"},
    {"kind":"file","file_path":"/api/files/c/r2/photo.jpeg"}]})");
  EXPECT_THAT(backend.calls(), ElementsAre("stage_attachment key-1 /api/files/c/r1/x shot.PNG",
                                           "stage_attachment key-1 /api/files/c/r2/photo.jpeg "));
  // The pdf gets no staged_path key at all, not even an empty one.
  EXPECT_EQ(base::find_key(message["context_refs"][0], "staged_path"), nullptr);
  EXPECT_EQ(message["context_refs"][1]["staged_path"], "attachments/r1-shot.png");
}

// A failed staging is logged once per ref, and only an image ref keeps the error on itself.
TEST(ContextFileStaging, FailuresAreLoggedAndOnlyImagesCarryThem) {
  test::FakeHostBackend backend;
  backend.answer("stage_attachment", std::unexpected(PbError{0, "download failed (404 Not Found)", nullptr}));
  std::string log;
  const base::Json message = staged_message(false, backend, R"({"context_refs":[
    {"kind":"file","file_path":"/api/files/c/r1/a.pdf","label":"a.pdf"},
    {"kind":"file","file_path":"/api/files/c/r2/b.jpg","label":"b.jpg"}]})", &log);
  // Both refs fail, and the second is still tried.
  EXPECT_EQ(backend.calls().size(), 2u) << "a failure does not stop the walk";
  EXPECT_EQ(log,
            "agent host: file staging failed: download failed (404 Not Found)\n"
            "agent host: file staging failed: download failed (404 Not Found)\n");
  // The non-image ref ends with neither stage_error nor staged_path.
  EXPECT_EQ(message["context_refs"][0].dump(), R"({"kind":"file","file_path":"/api/files/c/r1/a.pdf","label":"a.pdf"})");
  EXPECT_EQ(message["context_refs"][1]["stage_error"], "download failed (404 Not Found)");
  EXPECT_EQ(base::find_key(message["context_refs"][1], "staged_path"), nullptr);
}

// A missing, null or non-array context_refs, or a message that is not an object, is left
// untouched.
TEST(ContextFileStaging, NoReferenceListMeansNoDownload) {
  for (const char* text : {R"({"text":"x"})", R"({"context_refs":{"kind":"file"}})", R"({"context_refs":null})", "[]"}) {
    test::FakeHostBackend backend;
    const base::Json message = staged_message(false, backend, text);
    EXPECT_TRUE(backend.calls().empty()) << text;
    // The message is compared with a fresh parse of the same text, so no field may be added or
    // changed.
    EXPECT_EQ(message, test::parse(text));
  }
}

}  // namespace
}  // namespace veltrane::host
