// The agents files and the agents lock's holder, as read from disk or from the workspace's answer:
// a record read is written back to a text that reads as the same record; a holder's text reads back
// as the same holder.
#include "base/json.hpp"
#include "check.hpp"
#include "src/agents/files.hpp"
#include "src/agents/lock.hpp"

namespace {

using veltrane::fuzz::check;
namespace helper = veltrane::helper;

void check_files(std::string_view text) {
  auto document = veltrane::base::parse_json_document(text);
  if (!document) return;
  if (auto agents = helper::agents_config_from_json(*document)) {
    auto again = veltrane::base::parse_json_document(helper::agents_config_text(*agents));
    check(again.has_value(), "a written agents.json that is no JSON");
    auto reread = helper::agents_config_from_json(*again);
    check(reread.has_value(), "a written agents.json that does not read back");
    check(helper::agents_config_text(*reread) == helper::agents_config_text(*agents), "agents.json changed on a round trip");
  }
  if (auto settings = helper::workspace_settings_from_document(*document)) {
    auto again = veltrane::base::parse_json_document(helper::workspace_settings_text(*settings));
    check(again.has_value(), "written settings that are no JSON");
    check(helper::workspace_settings_from_document(*again) == settings, "settings changed on a round trip");
    check(helper::workspace_settings_from_json(document->value) == settings, "a document and its value read apart");
  }
}

void check_holder(std::string_view text) {
  if (auto holder = helper::parse_holder(text)) {
    check(helper::parse_holder(helper::holder_text(*holder)) == holder, "a holder changed on a round trip");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = veltrane::fuzz::as_text(data, size);
  check_files(text);
  check_holder(text);
  return 0;
}
