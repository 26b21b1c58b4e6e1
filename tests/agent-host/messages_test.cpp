/*
 * Tests the host's localized message table and its lookup. embedded_message_table carries one JSON
 * file of keyed entries, each with texts in five languages. message_table parses that file in file
 * order. localize_message picks a text by exact language code, falls back to English, and fills
 * {name} placeholders from the given parameters one after another. localize_permission_option maps
 * permission option kinds to their labels through the same lookup.
 */
#include "agent-host/src/messages.hpp"

#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "base/json.hpp"

using namespace veltrane::host;
using veltrane::base::Json;

namespace {

// Collects the distinct placeholder tokens in a text, for example "{tool}". A set is used so that
// order and repeats do not matter when translations are compared. Only lowercase letters and
// underscores are matched, so "{Tool}" or "{a1}" would not be seen.
std::set<std::string> placeholders(const std::string& text) {
  std::set<std::string> names;
  // Static, so the pattern is compiled once for all calls.
  static const std::regex placeholder(R"(\{[a-z_]+\})");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), placeholder); it != std::sregex_iterator(); ++it) {
    names.insert(it->str());
  }
  return names;
}

// The carried file itself: an array of entries, each with a key and five texts in column
// order, every text present and naming the same placeholders as the English one.
TEST(MessageTableFile, EveryEntryHasFiveTextsWithTheEnglishPlaceholders) {
  auto files = embedded_message_table();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].name, "messages.json");
  auto parsed = veltrane::base::parse_json(files[0].content);
  ASSERT_TRUE(parsed) << parsed.error().description;
  ASSERT_TRUE(parsed->is_array());
  // The count is fixed at 20. Adding or removing an entry means updating this check and the
  // message_table checks below.
  ASSERT_EQ(parsed->size(), 20u);
  std::set<std::string> keys;
  for (const Json& entry : *parsed) {
    ASSERT_TRUE(entry.is_object());
    std::vector<std::string> members;
    for (const auto& [name, _] : entry.items()) members.push_back(name);
    // The comparison is of vectors, so each entry needs exactly these members, in this order.
    EXPECT_EQ(members, (std::vector<std::string>{"key", "en", "es", "fr", "de", "pt"})) << entry.dump();
    ASSERT_TRUE(entry["key"].is_string());
    const std::string key = entry["key"];
    // insert reports false on a key already seen, which flags a duplicate.
    EXPECT_TRUE(keys.insert(key).second) << "repeated key " << key;
    const auto english = placeholders(entry["en"].get<std::string>());
    // Every language in kMessageLanguages must have a non-empty string naming the same placeholder
    // set as English. A translation that drops or renames a placeholder fails here.
    for (std::string_view language : kMessageLanguages) {
      const Json& text = entry[std::string(language)];
      ASSERT_TRUE(text.is_string()) << key << " " << language;
      EXPECT_FALSE(text.get<std::string>().empty()) << key << " " << language;
      EXPECT_EQ(placeholders(text.get<std::string>()), english) << key << " " << language;
    }
  }
  // The parsed table holds every entry in file order.
  ASSERT_EQ(message_table().size(), 20u);
  // The first and last keys pin the table to file order.
  EXPECT_EQ(message_table()[0].key, "assistant.acp.turn_limit");
  EXPECT_EQ(message_table()[19].key, "card_chat.kickoff_model_unavailable_default");
}

// name becomes the test's name suffix through the lambda at the end of the instantiation, so each
// one must be unique and usable as an identifier.
struct LocalizeCase {
  const char* name;
  std::string language;
  std::string key;
  std::vector<MessageParam> params;
  std::string expected;
};

class LocalizeMessage : public testing::TestWithParam<LocalizeCase> {};

TEST_P(LocalizeMessage, GivesTheText) {
  const LocalizeCase& c = GetParam();
  // Only the exact lowercase codes match a column. "DE", "es-ES", "de-AT", "it" and "" all give
  // English. An unknown key, or one differing only in case, comes back as the key itself.
  EXPECT_EQ(localize_message(c.language, c.key, c.params), c.expected);
}

// Fills both placeholders of the signed_out text.
const std::vector<MessageParam> kToolCommand = {{"tool", "Claude Code"}, {"command", "claude auth login"}};

// Substitution runs parameter by parameter over the running result, replacing every occurrence.
// For example, tool="{said}" first yields "{said} has used up…{said}", then said="Try later."
// replaces both. An inserted value is not scanned again for its own name, a missing parameter
// leaves its placeholder, and an empty value leaves the surrounding blank. Even an unknown key has
// its placeholders filled: "x.{tool}" becomes "x.Codex".
INSTANTIATE_TEST_SUITE_P(
    Table, LocalizeMessage,
    testing::Values(
        // One row from every entry, across the five languages.
        LocalizeCase{"turn_limit_de", "de", "assistant.acp.turn_limit", {},
                     "Der Agent hat sein Limit pro Runde erreicht. Bitte ihn weiterzumachen, wenn du mehr willst."},
        LocalizeCase{"permission_timeout_pt", "pt", "assistant.acp.permission_timeout", {},
                     "Ninguém respondeu ao pedido de permissão a tempo, então a execução foi interrompida."},
        LocalizeCase{"signed_out_fr", "fr", "assistant.acp.signed_out", kToolCommand,
                     "Claude Code n'est pas connecté sur cet ordinateur. Lancez claude auth login dans votre "
                     "terminal, puis réessayez."},
        LocalizeCase{"needs_key_es", "es", "assistant.acp.needs_key", {{"tool", "Antigravity"}},
                     "Antigravity funciona con una clave de API de Gemini. Añádela en la página de este ordenador "
                     "en Veltrane y vuelve a intentarlo."},
        LocalizeCase{"usage_limit_empty_said_en", "en", "assistant.acp.usage_limit", {{"tool", "Codex"}, {"said", ""}},
                     "Codex has used up its usage for now, so it stopped. "},
        LocalizeCase{"grok_plan_de", "de", "assistant.acp.usage_limit_grok_plan", {},
                     "Gerade deinen Grok-Tarif erweitert? Grok Build behält den Tarif seiner Anmeldung: Führe grok "
                     "logout und dann grok login in deinem Terminal aus und versuche es erneut."},
        LocalizeCase{"adapter_outdated_pt", "pt", "assistant.acp.adapter_outdated", {{"have", "1.0"}, {"need", "2.1"}},
                     "Este modelo precisa do Claude Code 2.1 ou mais recente, mas o agente neste computador usa 1.0. "
                     "Atualize aí o adaptador do agente Claude ou escolha outro modelo."},
        LocalizeCase{"permission_question_fr", "fr", "assistant.acp.permission_q.question",
                     {{"agent", "Ada"}, {"title", "rm -rf build"}}, "Ada attend une autorisation : rm -rf build"},
        LocalizeCase{"allow_once_de", "de", "assistant.acp.permission_q.allow_once", {}, "Einmal erlauben"},
        LocalizeCase{"allow_always_pt", "pt", "assistant.acp.permission_q.allow_always", {}, "Permitir sempre"},
        LocalizeCase{"reject_fr", "fr", "assistant.acp.permission_q.reject", {}, "Refuser"},
        LocalizeCase{"tools_unreachable_es", "es", "assistant.acp.tools_unreachable", {},
                     "Tu agente no pudo acceder a las herramientas de este espacio de trabajo, así que no se inició. "
                     "Inténtalo de nuevo en un momento."},
        LocalizeCase{"agent_pt", "pt", "assistant.acp.agent", {}, "Agente"},
        LocalizeCase{"setup_failed_de", "de", "card_chat.setup_failed", {},
                     "Dein Agent war nicht erreichbar. Prüfe, ob dein Computer online ist, und versuch es erneut."},
        LocalizeCase{"agent_generic_fr", "fr", "card_chat.agent_generic", {}, "Votre agent"},
        LocalizeCase{"mode_degraded_en", "en", "card_chat.kickoff.mode_degraded", {},
                     "This coding tool has no matching permission mode, so the run uses a stricter one."},
        LocalizeCase{"mode_failed_es", "es", "card_chat.kickoff.mode_failed", {},
                     "No se pudo aplicar el modo de permisos de la ejecución, así que sigue con el modo actual de "
                     "este chat."},
        LocalizeCase{"generic_error_pt", "pt", "duverar2.pulse.error", {}, "O Veltrane AI não conseguiu responder."},
        LocalizeCase{"model_unavailable_en", "en", "card_chat.kickoff_model_unavailable",
                     {{"tool", "Codex"}, {"model", "gpt-9"}, {"used", "gpt-5"}},
                     "Codex on this computer does not offer the model gpt-9, so this run uses gpt-5."},
        LocalizeCase{"model_unavailable_de", "de", "card_chat.kickoff_model_unavailable",
                     {{"tool", "Codex"}, {"model", "gpt-9"}, {"used", "gpt-5"}},
                     "Codex auf diesem Computer bietet das Modell gpt-9 nicht an, daher nutzt dieser Lauf gpt-5."},
        LocalizeCase{"model_unavailable_default_fr", "fr", "card_chat.kickoff_model_unavailable_default",
                     {{"tool", "Codex"}, {"model", "gpt-9"}},
                     "Codex sur cet ordinateur ne propose pas le modèle gpt-9, cette exécution utilise donc le "
                     "modèle par défaut de l'outil."},
        LocalizeCase{"model_unavailable_default_es", "es", "card_chat.kickoff_model_unavailable_default",
                     {{"tool", "Codex"}, {"model", "gpt-9"}},
                     "Codex en este ordenador no ofrece el modelo gpt-9, así que esta ejecución usa el modelo "
                     "predeterminado de la herramienta."},
        LocalizeCase{"model_unavailable_default_pt", "pt", "card_chat.kickoff_model_unavailable_default",
                     {{"tool", "Codex"}, {"model", "gpt-9"}},
                     "O Codex neste computador não oferece o modelo gpt-9, por isso esta execução usa o modelo "
                     "padrão da ferramenta."},
        // Other language texts give English.
        LocalizeCase{"upper_case_DE_is_english", "DE", "assistant.acp.turn_limit", {},
                     "The agent paused at its per-turn limit. Ask it to continue if you want more."},
        LocalizeCase{"es_ES_is_english", "es-ES", "card_chat.agent_generic", {}, "Your agent"},
        LocalizeCase{"de_AT_is_english", "de-AT", "card_chat.agent_generic", {}, "Your agent"},
        LocalizeCase{"italian_is_english", "it", "card_chat.agent_generic", {}, "Your agent"},
        LocalizeCase{"empty_language_is_english", "", "card_chat.agent_generic", {}, "Your agent"},
        // An unknown key comes back unchanged, whatever the language and parameters.
        LocalizeCase{"unknown_key", "fr", "card_chat.no_such_notice", {{"tool", "x"}}, "card_chat.no_such_notice"},
        LocalizeCase{"unknown_key_keeps_braces", "de", "x.{tool}", {{"tool", "Codex"}}, "x.Codex"},
        LocalizeCase{"key_compared_by_case", "en", "Assistant.acp.agent", {}, "Assistant.acp.agent"},
        // Parameters apply one after another, each on the result of the one before.
        LocalizeCase{"later_parameter_replaces_earlier_value", "en", "assistant.acp.usage_limit",
                     {{"tool", "{said}"}, {"said", "Try later."}},
                     "Try later. has used up its usage for now, so it stopped. Try later."},
        LocalizeCase{"value_is_not_rescanned_for_its_own_name", "en", "assistant.acp.needs_key",
                     {{"tool", "{tool}"}},
                     "{tool} runs on a Gemini API key. Add it on this computer's page in Veltrane, then try again."},
        LocalizeCase{"missing_parameter_stays", "en", "assistant.acp.signed_out", {{"tool", "Grok Build"}},
                     "Grok Build is not signed in on this computer. Run {command} in your terminal, then try again."},
        LocalizeCase{"unused_parameter_changes_nothing", "pt", "assistant.acp.agent", {{"tool", "x"}}, "Agente"},
        LocalizeCase{"placeholder_twice", "en", "k.{a}.{a}", {{"a", "1"}}, "k.1.1"}),
    [](const auto& info) { return info.param.name; });

// Labels come back in the order of the kinds. A kind with no entry ("maybe") yields its full key
// "assistant.acp.permission_q.maybe", as the lookup returns unknown keys unchanged.
TEST(LocalizePermissionOption, LabelsInOrderAndKeysForUnknownNames) {
  const std::vector<std::string_view> kinds = {"allow_once", "allow_always", "reject", "maybe"};
  EXPECT_EQ(localize_permission_option("es", kinds),
            (std::vector<std::string>{"Permitir una vez", "Permitir siempre", "Rechazar",
                                      "assistant.acp.permission_q.maybe"}));
  // An unknown language gives the English labels, and only the first three kinds are passed.
  EXPECT_EQ(localize_permission_option("xx", std::span(kinds).first(3)),
            (std::vector<std::string>{"Allow once", "Always allow", "Reject"}));
  // No kinds give an empty result.
  EXPECT_TRUE(localize_permission_option("en", {}).empty());
}

}  // namespace
