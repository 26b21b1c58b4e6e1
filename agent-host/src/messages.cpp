/*
 * Message texts come from embedded JSON tables. They are parsed once into keyed entries that hold
 * one text per language column. localize_message finds the first entry with the key and takes the
 * requested language's text, falling back to the first column. It then fills each "{name}"
 * placeholder from the parameters in their given order. localize_permission_option builds a key
 * from the option prefix and each name, then localizes it the same way.
 */
#include "agent-host/src/messages.hpp"

#include <algorithm>

#include "base/json.hpp"

namespace veltrane::host {
namespace {

// Entries keep the file order. An item that is not an object, or has no string "key", is skipped.
// A language whose value is missing or not a string leaves that column empty. Duplicate keys are
// all kept, but lookup only ever finds the first.
std::vector<MessageEntry> parse_message_table() {
  std::vector<MessageEntry> entries;
  for (const EmbeddedFile& file : embedded_message_table()) {
    auto parsed = base::parse_json(file.content);
    if (!parsed || !parsed->is_array()) continue;  // the data-file test keeps this from happening
    for (const base::Json& item : *parsed) {
      if (!item.is_object()) continue;
      auto key = item.find("key");
      if (key == item.end() || !key->is_string()) continue;
      MessageEntry entry{key->get<std::string>(), {}};
      for (std::size_t column = 0; column < kMessageLanguages.size(); ++column) {
        auto text = item.find(std::string(kMessageLanguages[column]));
        if (text != item.end() && text->is_string()) entry.texts[column] = text->get<std::string>();
      }
      entries.push_back(std::move(entry));
    }
  }
  return entries;
}

std::size_t language_column(std::string_view language) {
  auto at = std::find(kMessageLanguages.begin(), kMessageLanguages.end(), language);
  // A language not in kMessageLanguages reads column 0, the same as the first listed language.
  return at == kMessageLanguages.end() ? 0 : static_cast<std::size_t>(at - kMessageLanguages.begin());
}

void replace_all(std::string& text, std::string_view placeholder, std::string_view value) {
  std::size_t from = 0;
  while ((from = text.find(placeholder, from)) != std::string::npos) {
    text.replace(from, placeholder.size(), value);
    // Scanning resumes past the inserted value, so a value that itself contains the placeholder
    // (say "{n}" for "{n}") is not matched again and cannot loop forever.
    from += value.size();  // what the value brought in is left to the later parameters
  }
}

}  // namespace

std::span<const MessageEntry> message_table() {
  // The table is a function-local static, so it is parsed on the first call only, and the language
  // makes that first initialization thread-safe.
  static const std::vector<MessageEntry> table = parse_message_table();
  return table;
}

std::string localize_message(std::string_view language, MessageKey key,
                             std::span<const MessageParam> params) {
  std::string text;
  auto table = message_table();
  auto entry = std::find_if(table.begin(), table.end(),
                            [&](const MessageEntry& e) { return e.key == key; });
  if (entry == table.end()) {
    // An unknown key is shown as the key text itself, and placeholders are still filled in it.
    text = key;
  } else {
    const std::string& chosen = entry->texts[language_column(language)];
    // An empty text in the chosen column falls back to column 0, which may itself be empty.
    text = chosen.empty() ? entry->texts[0] : chosen;
  }
  std::string placeholder;
  for (const MessageParam& param : params) {
    placeholder.assign("{").append(param.name).append("}");
    replace_all(text, placeholder, param.value);
  }
  return text;
}

std::vector<std::string> localize_permission_option(std::string_view language,
                                                    std::span<const std::string_view> names) {
  std::vector<std::string> labels;
  labels.reserve(names.size());
  std::string key;
  for (std::string_view name : names) {
    key.assign(kPermissionOptionPrefix).append(name);
    labels.push_back(localize_message(language, key));
  }
  return labels;
}

}  // namespace veltrane::host
