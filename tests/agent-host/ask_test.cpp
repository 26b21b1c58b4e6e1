/*
 * Tests how the host turns an agent's request for user input into a form and turns the user's
 * answers back into reply content. build_form_questions reads a message and a JSON schema of
 * properties and gives questions with an id, kind, prompt and options, in questions or form mode.
 * answer_form_with_text places a typed chat message on the form's first free-text question.
 * build_form_answer maps answers onto schema keys and moves unknown picks to a question's
 * companion field. Smaller helpers for scalar text, option labels, companion targets and empty
 * answers are checked alone, and a last test runs schema to form to reply end to end.
 */
#include "agent-host/src/ask.hpp"

#include <gtest/gtest.h>
#include "tests/support/json_parse.hpp"

using namespace veltrane::host;
using veltrane::base::Json;

namespace {

using veltrane::test::parse;

// Serialises without spaces so two values compare as one string, which also makes key order part
// of the comparison.
std::string compact(const Json& value) { return veltrane::base::dump_json_compact(value); }

// json_scalar_text

TEST(JsonScalarText, TextsAsThemselvesOtherValuesAsCompactJson) {
  struct Row {
    const char* name;
    Json value;
    std::string expected;
  };
  // Texts come back bare, without quotes, and everything else is compact JSON. A float keeps its
  // point, so 3.0 stays distinct from 3. Object keys keep their input order, b before a.
  for (const Row& row : {Row{"text", "a b", "a b"}, Row{"empty_text", "", ""}, Row{"integer", 3, "3"},
                         Row{"negative", -5, "-5"}, Row{"float_keeps_its_point", 3.0, "3.0"},
                         Row{"fraction", 2.5, "2.5"}, Row{"true", true, "true"}, Row{"null", nullptr, "null"},
                         Row{"array", parse(R"([1, "a"])"), R"([1,"a"])"},
                         Row{"object", parse(R"({"b": 1, "a": 2})"), R"({"b":1,"a":2})"}}) {
    EXPECT_EQ(json_scalar_text(row.value), row.expected) << row.name;
  }
}

// build_form_questions

struct FormCase {
  const char* name;
  Json message;
  std::string schema;
  std::string expected;  // compact JSON of the form, or "" for none
};

// Companion rules in the table: a text property named <id>_custom, or one whose _meta.codex has
// role user_note and a questionId, is folded into that question as custom_id with custom true. An
// option valued None of the above is then removed and kept as other_value, but stays an ordinary
// option when there is no companion. A companion whose question is absent, or a note without
// questionId, is asked on its own, and of two companions for one question the later wins.
class BuildFormQuestions : public testing::TestWithParam<FormCase> {};

// Option rules in the table: the first list found among oneOf, anyOf and enum is used even when
// none of its elements is usable. Elements need a text or numeric value, and numbers become text.
// Titles, descriptions and previews are trimmed, and an end marker is turned into recommended.
// enumNames label by position in enum, and a blank or missing name falls back to the value.
TEST_P(BuildFormQuestions, GivesTheForm) {
  const FormCase& c = GetParam();
  // Kind rules in the table: format uri, date, email and date-time give url, date, email and
  // datetime. A maxLength of 500 or more gives long_text, while 499 stays text. An enum makes a
  // choice and array items a multi. Number limits must be numbers, and null defaults are dropped.
  // Object, null, untyped, wrongly cased and non-object properties, and arrays without options,
  // give no question.
  auto form = build_form_questions(c.message, parse(c.schema));
  // An empty expected string means no form at all. The dereference in the message runs only on
  // failure, that is, when a form came back unexpectedly.
  if (c.expected.empty()) {
    EXPECT_FALSE(form) << compact(*form);
  } else {
    ASSERT_TRUE(form);
    EXPECT_EQ(compact(*form), compact(parse(c.expected)));
  }
}

// Message rules: the trimmed message becomes the prompt when there is a single question, and is
// otherwise kept as the form's message unless it is a filler phrase or not a text. The mode is
// questions while every kind is text, choice or multi, and form once any other kind appears.
// Required entries come from the required list, ignoring non-text items. The prompt is the
// description, or the id when there is none, and the title becomes the header. When _meta.codex is
// an object, the title is the prompt and the description the header.
INSTANTIATE_TEST_SUITE_P(
    Table, BuildFormQuestions,
    testing::Values(
        FormCase{"lone_question_takes_the_message_as_prompt", "  What is your name?\n",
                 R"({"properties": {"name": {"type": "string"}}})",
                 R"({"message": "", "mode": "questions", "questions": [
                      {"id": "name", "kind": "text", "prompt": "What is your name?", "required": false}]})"},
        FormCase{"filler_message_is_never_shown", "Please answer the following questions.",
                 R"({"properties": {"name": {"type": "string"}}, "required": ["name", 5]})",
                 R"({"message": "", "mode": "questions", "questions": [
                      {"id": "name", "kind": "text", "prompt": "name", "required": true}]})"},
        FormCase{"codex_filler_with_two_questions", "Codex needs your input to continue.",
                 R"({"properties": {"a": {"type": "string"}, "b": {"type": "string"}}})",
                 R"({"message": "", "mode": "questions", "questions": [
                      {"id": "a", "kind": "text", "prompt": "a", "required": false},
                      {"id": "b", "kind": "text", "prompt": "b", "required": false}]})"},
        FormCase{"two_questions_keep_the_message", "Details",
                 R"({"properties": {"a": {"type": "string"}, "b": {"type": "string"}}})",
                 R"({"message": "Details", "mode": "questions", "questions": [
                      {"id": "a", "kind": "text", "prompt": "a", "required": false},
                      {"id": "b", "kind": "text", "prompt": "b", "required": false}]})"},
        FormCase{"message_not_a_text", Json(5), R"({"properties": {"a": {"type": "string"}}})",
                 R"({"message": "", "mode": "questions", "questions": [
                      {"id": "a", "kind": "text", "prompt": "a", "required": false}]})"},
        // Claude Code's question tool: choices with descriptions, previews and a recommended one,
        // a question_N_custom companion and a "None of the above" choice standing for it.
        FormCase{"companion_by_name_takes_none_of_the_above", "Two questions",
                 R"({"properties": {
                      "question_1": {"type": "string", "title": "Database", "description": "Which database?",
                        "oneOf": [
                          {"const": "pg", "title": "  Use Postgres (Recommended) ", "description": " Solid ",
                           "_meta": {"_claude/askUserQuestionOption": {"preview": " CREATE TABLE t; "}}},
                          {"const": "lite", "title": "SQLite"},
                          {"const": "None of the above", "title": "Something else"},
                          {"title": "no constant"}, "not an object", {"const": true}]},
                      "question_1_custom": {"type": "string"},
                      "question_2_custom": {"type": "string", "description": "Anything else?"}},
                    "required": ["question_1"]})",
                 R"({"message": "Two questions", "mode": "questions", "questions": [
                      {"id": "question_1", "kind": "choice", "prompt": "Which database?", "header": "Database",
                       "options": [
                         {"value": "pg", "label": "Use Postgres", "description": "Solid",
                          "preview": "CREATE TABLE t;", "recommended": true},
                         {"value": "lite", "label": "SQLite"}],
                       "custom": true, "custom_id": "question_1_custom", "other_value": "None of the above",
                       "required": true},
                      {"id": "question_2_custom", "kind": "text", "prompt": "Anything else?", "required": false}]})"},
        FormCase{"none_of_the_above_without_companion_stays", "",
                 R"({"properties": {"pick": {"type": "string", "enum": ["A", "None of the above"]}}})",
                 R"({"message": "", "mode": "questions", "questions": [
                      {"id": "pick", "kind": "choice", "prompt": "pick", "options": [
                        {"value": "A", "label": "A"}, {"value": "None of the above", "label": "None of the above"}],
                       "required": false}]})"},
        // Codex's request_user_input: the flag in `_meta`.`codex` makes the title the prompt, and a
        // user note property is the companion of the question it names.
        FormCase{"companion_by_codex_meta", "Codex needs your input to continue.",
                 R"({"properties": {
                      "q1": {"type": "string", "title": "Scope", "description": "Which packages?",
                             "enum": ["core", "None of the above"], "_meta": {"codex": {"questionId": "q1"}}},
                      "q1_note": {"type": "string", "_meta": {"codex": {"role": "user_note", "questionId": "q1"}}},
                      "q2": {"type": "string", "title": "Why", "_meta": {"codex": {}}},
                      "q2_note": {"type": "string", "_meta": {"codex": {"role": "user_note", "questionId": "q2"}}},
                      "orphan_note": {"type": "string", "_meta": {"codex": {"role": "user_note"}}}}})",
                 R"({"message": "", "mode": "questions", "questions": [
                      {"id": "q1", "kind": "choice", "prompt": "Scope", "header": "Which packages?",
                       "options": [{"value": "core", "label": "core"}], "custom": true, "custom_id": "q1_note",
                       "other_value": "None of the above", "required": false},
                      {"id": "q2", "kind": "text", "prompt": "Why", "custom": true, "custom_id": "q2_note",
                       "required": false},
                      {"id": "orphan_note", "kind": "text", "prompt": "orphan_note", "required": false}]})"},
        FormCase{"without_codex_flag_description_is_the_prompt", "",
                 R"({"properties": {"scope": {"type": "string", "title": "Scope", "description": "Which packages?",
                                              "_meta": {"codex": 0}}}})",
                 R"({"message": "", "mode": "questions", "questions": [
                      {"id": "scope", "kind": "text", "prompt": "Which packages?", "header": "Scope",
                       "required": false}]})"},
        FormCase{"later_companion_wins", "",
                 R"({"properties": {
                      "q": {"type": "string", "enum": ["x"]},
                      "first": {"type": "string", "_meta": {"codex": {"role": "user_note", "questionId": "q"}}},
                      "second": {"type": "string", "_meta": {"codex": {"role": "user_note", "questionId": "q"}}}}})",
                 R"({"message": "", "mode": "questions", "questions": [
                      {"id": "q", "kind": "choice", "prompt": "q", "options": [{"value": "x", "label": "x"}],
                       "custom": true, "custom_id": "second", "required": false}]})"},
        // Generic MCP-style forms: every kind, limits and defaults.
        FormCase{"kinds_limits_and_defaults", "Set up the project",
                 R"({"properties": {
                      "site": {"type": "string", "format": "uri"},
                      "day": {"type": "string", "format": "date"},
                      "mail": {"type": "string", "format": "email", "default": null},
                      "at": {"type": "string", "format": "date-time"},
                      "essay": {"type": "string", "maxLength": 500, "minLength": 10},
                      "line": {"type": "string", "maxLength": 499, "default": "hi"},
                      "release": {"type": "string", "format": "date", "enum": ["2024-01-01"]},
                      "agree": {"type": "boolean", "default": false},
                      "count": {"type": "integer", "minimum": 1, "maximum": 9, "default": 3},
                      "ratio": {"type": "number", "minimum": 0.5, "maximum": "10", "enum": [1, 2.5]},
                      "tags": {"type": "array", "items": {"anyOf": [{"const": "a"}, {"const": 2, "title": "Two"}]}},
                      "blob": {"type": "object"},
                      "none": {"type": "null"},
                      "loose": {"description": "no type"},
                      "upper": {"type": "String"},
                      "bare_list": {"type": "array", "items": {"type": "string"}},
                      "ignored": "not an object"}})",
                 R"({"message": "Set up the project", "mode": "form", "questions": [
                      {"id": "site", "kind": "url", "prompt": "site", "required": false},
                      {"id": "day", "kind": "date", "prompt": "day", "required": false},
                      {"id": "mail", "kind": "email", "prompt": "mail", "required": false},
                      {"id": "at", "kind": "datetime", "prompt": "at", "required": false},
                      {"id": "essay", "kind": "long_text", "prompt": "essay", "required": false,
                       "min_length": 10, "max_length": 500},
                      {"id": "line", "kind": "text", "prompt": "line", "required": false, "max_length": 499,
                       "default": "hi"},
                      {"id": "release", "kind": "choice", "prompt": "release",
                       "options": [{"value": "2024-01-01", "label": "2024-01-01"}], "required": false},
                      {"id": "agree", "kind": "boolean", "prompt": "agree", "required": false, "default": false},
                      {"id": "count", "kind": "integer", "prompt": "count", "required": false, "min": 1, "max": 9,
                       "default": 3},
                      {"id": "ratio", "kind": "number", "prompt": "ratio",
                       "options": [{"value": "1", "label": "1"}, {"value": "2.5", "label": "2.5"}],
                       "required": false, "min": 0.5},
                      {"id": "tags", "kind": "multi", "prompt": "tags",
                       "options": [{"value": "a", "label": "a"}, {"value": "2", "label": "Two"}],
                       "required": false}]})"},
        FormCase{"choices_only_make_questions_mode", "",
                 R"({"properties": {"a": {"type": "string"}, "b": {"type": "string", "enum": ["x"]},
                                    "c": {"type": "array", "items": {"enum": ["y"]}}}})",
                 R"({"message": "", "mode": "questions", "questions": [
                      {"id": "a", "kind": "text", "prompt": "a", "required": false},
                      {"id": "b", "kind": "choice", "prompt": "b", "options": [{"value": "x", "label": "x"}],
                       "required": false},
                      {"id": "c", "kind": "multi", "prompt": "c", "options": [{"value": "y", "label": "y"}],
                       "required": false}]})"},
        FormCase{"one_of_without_usable_element_ignores_enum", "",
                 R"({"properties": {"a": {"type": "string", "oneOf": [{"title": "x"}], "anyOf": [{"const": "b"}],
                                          "enum": ["c"]}}})",
                 R"({"message": "", "mode": "questions", "questions": [
                      {"id": "a", "kind": "text", "prompt": "a", "required": false}]})"},
        FormCase{"enum_names_shorter_than_enum", "",
                 R"({"properties": {"a": {"type": "string", "enum": ["a", true, "b", "c"], "enumNames": ["Alpha", " "]}}})",
                 R"({"message": "", "mode": "questions", "questions": [
                      {"id": "a", "kind": "choice", "prompt": "a", "options": [
                        {"value": "a", "label": "Alpha"}, {"value": "b", "label": "b"}, {"value": "c", "label": "c"}],
                       "required": false}]})"},
        FormCase{"only_a_list_without_options", "Pick",
                 R"({"properties": {"tags": {"type": "array"}}})", ""},
        FormCase{"schema_not_an_object", "Pick", R"([1, 2])", ""},
        FormCase{"properties_not_an_object", "Pick", R"({"properties": [{"type": "string"}]})", ""}),
    [](const auto& info) { return info.param.name; });

struct LabelCase {
  const char* name;
  std::string title;
  std::string label;
  bool recommended;
};

class RecommendedMarker : public testing::TestWithParam<LabelCase> {};

TEST_P(RecommendedMarker, IsTakenOffTheLabel) {
  const LabelCase& c = GetParam();
  // A single oneOf element with const v, so the label comes only from the title and falls back to
  // v when the title is blank.
  Json schema = {{"oneOf", Json::array({Json{{"const", "v"}, {"title", c.title}}})}};
  Json options = schema_options(schema);
  ASSERT_EQ(options.size(), 1u);
  EXPECT_EQ(options[0]["label"], c.label);
  // recommended is left out, not set to false, when no marker was found.
  EXPECT_EQ(options[0].contains("recommended"), c.recommended);
  if (c.recommended) { EXPECT_EQ(options[0]["recommended"], true); }
}

// A marker counts only as a parenthesised recommendation word at the very end, after trailing
// blanks are trimmed, matched without regard to case, including accented capitals, and in several
// languages and genders. A title that is only the marker keeps its text while still being flagged,
// so the label is never emptied.
INSTANTIATE_TEST_SUITE_P(
    Table, RecommendedMarker,
    testing::Values(LabelCase{"english", "Use Postgres (Recommended)", "Use Postgres", true},
                    LabelCase{"spanish", "Opción A (recomendada)", "Opción A", true},
                    LabelCase{"spanish_masculine", "Plan B  (Recomendado)\t", "Plan B", true},
                    LabelCase{"french_folds_accented_capitals", "Option B (RECOMMANDÉE)", "Option B", true},
                    LabelCase{"french_masculine", "Option C (recommandé)", "Option C", true},
                    LabelCase{"german", "Variante 1 (empfohlen)", "Variante 1", true},
                    LabelCase{"portuguese", "Opção 2 (recomendado)", "Opção 2", true},
                    LabelCase{"marker_alone_keeps_its_text", "(empfohlen)", "(empfohlen)", true},
                    LabelCase{"marker_in_front_untouched", "Recommended plan", "Recommended plan", false},
                    LabelCase{"marker_not_at_the_end", "A (recommended) or B", "A (recommended) or B", false},
                    LabelCase{"blanks_after_the_marker", "A (recommended) \n", "A", true},
                    LabelCase{"other_word", "A (required)", "A (required)", false},
                    LabelCase{"empty_title_gives_the_value", "  ", "v", false}),
    [](const auto& info) { return info.param.name; });

TEST(BuildFormQuestions, OnlyTheFirstTwentyPropertiesAreLookedAt) {
  Json properties = Json::object();
  for (int i = 0; i < 25; ++i) {
    // p2, p5 and p7 are objects, which give no question. Only p0 to p19 are read, so 20 − 3 = 17
    // questions remain, from p0 to p19. p20 to p24 and question_1, added after them, fall beyond
    // the limit.
    properties["p" + std::to_string(i)] = Json{{"type", i == 2 || i == 5 || i == 7 ? "object" : "string"}};
  }
  // A companion does not count toward the twenty.
  properties["question_1_custom"] = Json{{"type", "string"}};
  properties["question_1"] = Json{{"type", "string"}};
  auto form = build_form_questions("", Json{{"properties", properties}});
  ASSERT_TRUE(form);
  ASSERT_EQ((*form)["questions"].size(), 17u);
  EXPECT_EQ((*form)["questions"][0]["id"], "p0");
  EXPECT_EQ((*form)["questions"][16]["id"], "p19");
}

TEST(BuildFormQuestions, LimitsOptionsAndTexts) {
  Json values = Json::array();
  for (int i = 0; i < 40; ++i) values.push_back("v" + std::to_string(i));
  const std::string long_title(130, 'T');
  const std::string long_description = std::string(1999, 'd') + "\xF0\x9F\x98\x80" + "tail";  // U+1F600 at 2000
  Json schema = {{"properties",
                  {{"q", {{"type", "string"}, {"enum", values}, {"title", long_title}, {"description", long_description}}}}}};
  // The prompt is capped at 2000 UTF-16 units. 1999 units plus the two-unit surrogate pair would
  // make 2001, so the cut falls before the whole character rather than inside it.
  auto form = build_form_questions("Pick", schema);
  ASSERT_TRUE(form);
  const Json& question = (*form)["questions"][0];
  // Options are capped at thirty, keeping v0 to v29 in order, and the 130-character title is cut
  // to a 120-character header.
  EXPECT_EQ(question["options"].size(), 30u);
  EXPECT_EQ(question["options"][29]["value"], "v29");
  EXPECT_EQ(question["prompt"], std::string(1999, 'd'));  // the pair would pass 2000 units
  EXPECT_EQ(question["header"], std::string(120, 'T'));

  Json long_message = std::string(2100, 'm');
  // Two questions keep the message as the form's message instead of a prompt, and it is cut from
  // 2100 to 2000 characters.
  auto clipped = build_form_questions(long_message, Json{{"properties", {{"a", {{"type", "string"}}}, {"b", {{"type", "string"}}}}}});
  ASSERT_TRUE(clipped);
  EXPECT_EQ((*clipped)["message"], std::string(2000, 'm'));
}

TEST(CustomFieldTarget, NamesTheQuestionACompanionAnswers) {
  const Json properties = parse(R"({"question_3": {}, "question_3_custom": {}, "question_4_custom": {}})");
  // A name ending in _custom points at the property without that suffix, but only when that
  // property exists. A trailing newline breaks the exact suffix match.
  EXPECT_EQ(custom_field_target(properties, "question_3_custom", Json::object()), "question_3");
  EXPECT_EQ(custom_field_target(properties, "question_4_custom", Json::object()), "");
  EXPECT_EQ(custom_field_target(properties, "question_x_custom", Json::object()), "");
  EXPECT_EQ(custom_field_target(properties, "question_3_custom\n", Json::object()), "");
  // A note needs the user_note role and a text questionId. A numeric id or any other role gives no
  // target.
  const Json note = parse(R"({"_meta": {"codex": {"role": "user_note", "questionId": 7}}})");
  EXPECT_EQ(custom_field_target(properties, "n", note), "");
  const Json other_role = parse(R"({"_meta": {"codex": {"role": "note", "questionId": "q"}}})");
  EXPECT_EQ(custom_field_target(properties, "n", other_role), "");
}

// is_answer_empty

TEST(IsAnswerEmpty, Table) {
  struct Row {
    const char* name;
    std::optional<Json> answer;
    bool empty;
  };
  // A missing answer is passed as nullptr. false and 0 count as answers, while blank text and an
  // empty list do not. An object is judged by its start and end keys: no start, no end, or an end
  // of "" or 0 makes it empty. A blank start with an [] end still counts as set, so inner values
  // are not judged as top-level answers are.
  for (const Row& row : {
           Row{"missing", std::nullopt, true},
           Row{"null", Json(nullptr), true},
           Row{"false_is_an_answer", Json(false), false},
           Row{"zero_is_an_answer", Json(0), false},
           Row{"white_space", Json(" \t\n"), true},
           Row{"text", Json(" x "), false},
           Row{"empty_array", Json::array(), true},
           Row{"array", Json::array({""}), false},
           Row{"range", parse(R"({"start": "2024-01-01", "end": "2024-02-01"})"), false},
           Row{"range_end_empty", parse(R"({"start": "2024-01-01", "end": ""})"), true},
           Row{"range_without_end", parse(R"({"start": 1})"), true},
           Row{"range_end_zero", parse(R"({"start": 1, "end": 0})"), true},
           Row{"range_of_blanks_is_set", parse(R"({"start": " ", "end": [] })"), false},
           Row{"object_without_start", parse(R"({"value": "x", "end": 1})"), true},
       }) {
    EXPECT_EQ(is_answer_empty(row.answer ? &*row.answer : nullptr), row.empty) << row.name;
  }
}

TEST(OptionAndTextSets, ReadOptionValuesAndTextEntries) {
  // Each option value goes through the scalar-text rule, so 2 gives "2", 2.0 gives "2.0" and a
  // missing value gives "null". A non-list options gives nothing, and collect_text_entries keeps
  // only the text items of a list.
  EXPECT_EQ(collect_option_value_texts(parse(R"({"options": [{"value": "a"}, {"value": 2}, {"label": "x"}, {"value": 2.0}]})")),
            (std::vector<std::string>{"a", "2", "null", "2.0"}));
  EXPECT_TRUE(collect_option_value_texts(parse(R"({"options": "a"})")).empty());
  EXPECT_EQ(collect_text_entries(parse(R"(["a", 1, null, "b"])")), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(collect_text_entries(parse(R"("a")")).empty());
}

// build_form_answer

const char* const kColourForm = R"({"message": "", "mode": "questions", "questions": [
    {"id": "colour", "kind": "choice", "prompt": "Colour",
     "options": [{"value": "red", "label": "Red"}, {"value": "blue", "label": "Blue"}], "required": false},
    {"id": "notes", "kind": "text", "prompt": "Notes", "required": false}]})";

struct AnswerCase {
  const char* name;
  std::string form;
  std::string answers;
  std::string expected;
};

class BuildFormAnswer : public testing::TestWithParam<AnswerCase> {};

TEST_P(BuildFormAnswer, GivesTheReplyContent) {
  const AnswerCase& c = GetParam();
  // Compared as compact JSON, so the reply's key order matters as well as its content.
  EXPECT_EQ(compact(build_form_answer(parse(c.form), parse(c.answers))), compact(parse(c.expected)));
}

// With other_value set, an answer outside the options becomes that value plus the typed text in
// colour_custom.
const char* const kChoiceWithCompanion = R"({"questions": [
    {"id": "colour", "kind": "choice", "options": [{"value": "red"}, {"value": "blue"}],
     "custom": true, "custom_id": "colour_custom", "other_value": "None of the above"}]})";
// Without other_value, only the companion is filled for an unknown pick.
const char* const kChoiceWithCompanionNoOther = R"({"questions": [
    {"id": "colour", "kind": "choice", "options": [{"value": "red"}], "custom": true, "custom_id": "colour_custom"}]})";
const char* const kMulti = R"({"questions": [
    {"id": "q", "kind": "multi", "options": [{"value": "a"}, {"value": "b"}], "custom": true, "custom_id": "q_custom"}]})";
const char* const kMultiNoCompanion = R"({"questions": [
    {"id": "q", "kind": "multi", "options": [{"value": "a"}, {"value": "b"}]}]})";

// Unknown choice picks go to the companion as text, with numbers turned into text. A multi list
// splits into known values and the rest, which are joined with ", " into the companion or dropped
// when there is none. A multi answered with a bare text gives nothing. Empty answers are left out
// and other kinds are copied as given. When two questions write one key, the later value replaces
// the earlier one in its first position. Non-object answers or a form without questions give {}.
INSTANTIATE_TEST_SUITE_P(
    Table, BuildFormAnswer,
    testing::Values(
        AnswerCase{"picked_option_and_empty_text", kColourForm, R"({"colour": "blue", "notes": ""})",
                   R"({"colour": "blue"})"},
        AnswerCase{"unknown_choice_without_companion", kColourForm, R"({"colour": "green", "notes": "n"})",
                   R"({"notes": "n"})"},
        AnswerCase{"unknown_choice_goes_to_the_companion", kChoiceWithCompanion, R"({"colour": "green"})",
                   R"({"colour": "None of the above", "colour_custom": "green"})"},
        AnswerCase{"companion_without_other_value", kChoiceWithCompanionNoOther, R"({"colour": "green"})",
                   R"({"colour_custom": "green"})"},
        AnswerCase{"choice_answered_with_a_number", kChoiceWithCompanion, R"({"colour": 4})",
                   R"({"colour": "None of the above", "colour_custom": "4"})"},
        AnswerCase{"multi_splits_picks_and_typed_texts", kMulti, R"({"q": ["a", "x", 3, "b", "y"]})",
                   R"({"q": ["a", "b"], "q_custom": "x, 3, y"})"},
        AnswerCase{"multi_without_companion_keeps_picks", kMultiNoCompanion, R"({"q": ["a", "x", "y"]})",
                   R"({"q": ["a"]})"},
        AnswerCase{"multi_only_typed_without_companion", kMultiNoCompanion, R"({"q": ["x"]})", R"({})"},
        AnswerCase{"multi_answered_with_a_text", kMulti, R"({"q": "a"})", R"({})"},
        AnswerCase{"multi_only_typed_with_companion", kMulti, R"({"q": ["x"]})", R"({"q_custom": "x"})"},
        AnswerCase{"other_kinds_copied", R"({"questions": [
                      {"id": "ok", "kind": "boolean"}, {"id": "n", "kind": "number"}, {"id": "when", "kind": "date"},
                      {"id": "span", "kind": "datetime"}, {"id": "odd"}, {"id": "gone", "kind": "text"}]})",
                   R"({"ok": false, "n": 0, "when": "2024-05-06", "span": {"start": 1, "end": 2}, "odd": [1],
                       "gone": "   "})",
                   R"({"ok": false, "n": 0, "when": "2024-05-06", "span": {"start": 1, "end": 2}, "odd": [1]})"},
        AnswerCase{"range_without_end_skipped", R"({"questions": [{"id": "span", "kind": "date"}]})",
                   R"({"span": {"start": 1}})", R"({})"},
        AnswerCase{"a_key_written_twice_keeps_its_place", R"({"questions": [
                      {"id": "a", "kind": "text"}, {"id": "b", "kind": "text"},
                      {"id": "c", "kind": "choice", "options": [], "custom_id": "a"}]})",
                   R"({"a": "first", "b": "second", "c": "typed"})", R"({"a": "typed", "b": "second"})"},
        AnswerCase{"answers_not_an_object", kColourForm, R"(["blue"])", R"({})"},
        AnswerCase{"form_without_questions", R"({"message": "x"})", R"({"colour": "blue"})", R"({})"}),
    [](const auto& info) { return info.param.name; });

// answer_form_with_text

struct TypedCase {
  const char* name;
  std::string form;
  std::string expected;  // compact answers, or "" for none
};

class AnswerFormWithText : public testing::TestWithParam<TypedCase> {};

TEST_P(AnswerFormWithText, AnswersTheFirstFreeTextQuestion) {
  // The message goes to the first question that is text, or a choice or multi with a non-empty
  // custom_id. A choice gets the text itself and a multi a one-element list, and build_form_answer
  // later moves either to the companion. A long_text question takes nothing, and a first text
  // question without an id ends the search with no answer instead of passing to b.
  auto answers = answer_form_with_text(parse(GetParam().form), "use MySQL");
  if (GetParam().expected.empty()) {
    EXPECT_FALSE(answers) << compact(*answers);
  } else {
    ASSERT_TRUE(answers);
    EXPECT_EQ(compact(*answers), compact(parse(GetParam().expected)));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, AnswerFormWithText,
    testing::Values(
        TypedCase{"choice_with_companion_before_text", R"({"questions": [
                     {"id": "db", "kind": "choice", "custom_id": "db_custom"}, {"id": "notes", "kind": "text"}]})",
                  R"({"db": "use MySQL"})"},
        TypedCase{"choice_without_companion_passed_over", R"({"questions": [
                     {"id": "db", "kind": "choice", "custom_id": ""}, {"id": "notes", "kind": "text"}]})",
                  R"({"notes": "use MySQL"})"},
        TypedCase{"multi_gets_a_list", R"({"questions": [{"id": "q", "kind": "multi", "custom_id": "q_custom"}]})",
                  R"({"q": ["use MySQL"]})"},
        TypedCase{"long_text_takes_no_typed_message", R"({"questions": [{"id": "essay", "kind": "long_text"}]})", ""},
        TypedCase{"question_without_id", R"({"questions": [{"kind": "text"}, {"id": "b", "kind": "text"}]})", ""},
        TypedCase{"no_questions", R"({"questions": []})", ""},
        TypedCase{"questions_not_a_list", R"({"questions": {"id": "a", "kind": "text"}})", ""}),
    [](const auto& info) { return info.param.name; });

// A form built from a tool's schema and answered, as the host replies to the agent.
TEST(FormRoundTrip, TypedMessageAndPickedAnswersBecomeTheReplyContent) {
  // A choice with a None of the above companion, an array multi with its own companion and a plain
  // text question are all questions-mode kinds, so the form is in questions mode.
  const Json schema = parse(R"js({"type": "object", "properties": {
      "question_1": {"type": "string", "description": "Which database?",
                     "oneOf": [{"const": "pg", "title": "Postgres (Recommended)"}, {"const": "lite", "title": "SQLite"},
                               {"const": "None of the above", "title": "Other"}]},
      "question_1_custom": {"type": "string"},
      "question_2": {"type": "array", "description": "Which packages?",
                     "items": {"enum": ["api", "web"]}},
      "question_2_custom": {"type": "string"},
      "notes": {"type": "string", "description": "Notes"}}})js");
  auto form = build_form_questions("Before I start", schema);
  ASSERT_TRUE(form);
  EXPECT_EQ((*form)["mode"], "questions");

  // The user typed a chat message instead of filling in the form.
  auto typed = answer_form_with_text(*form, "MySQL please");
  // The typed text lands on question_1, the first eligible question. Since it matches no option,
  // the answer step turns it into other_value plus the companion.
  ASSERT_TRUE(typed);
  EXPECT_EQ(compact(build_form_answer(*form, *typed)),
            R"({"question_1":"None of the above","question_1_custom":"MySQL please"})");

  // The user filled in the form.
  const Json answers = parse(R"({"question_1": "pg", "question_2": ["web", "docs"], "notes": "  "})");
  // pg is a known option and is kept. docs is not among api and web, so it moves to
  // question_2_custom, and the blank notes answer is dropped as empty.
  EXPECT_EQ(compact(build_form_answer(*form, answers)), R"({"question_1":"pg","question_2":["web"],"question_2_custom":"docs"})");
}

}  // namespace
