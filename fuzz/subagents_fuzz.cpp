// The subagent bookkeeping of a turn fed with what adapters send: a JSON array of `session/update`
// params objects, taken in order by one registry. No crash whatever the shapes; every announced
// subagent has one entry; a subagent's tool count is the number of distinct tool calls seen; a
// made update is an ACP update of some kind; Task details are always an object.
#include <string>

#include "agent-host/src/turn/subagents.hpp"
#include "base/json.hpp"
#include "check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veltrane;
  using fuzz::check;
  auto input = base::parse_json_fast(fuzz::as_text(data, size));
  if (!input) return 0;
  const base::Json list = input->is_array() ? *input : base::Json::array({*input});
  host::SubagentRegistry registry = host::new_subagent_registry();
  for (const base::Json& params : list) {
    if (host::is_subagent_update(params)) {
      const host::SubagentUpdates made = host::track_subagent_update(registry, params);
      for (const auto& id : made.changed) check(host::subagent_view(registry, id).has_value(), "a changed id without an entry");
      for (const auto& update : made.updates) {
        check(!base::text_at(update, "sessionUpdate").empty(), "a made update without its kind");
      }
    }
    const base::Json& update = base::json_member(params, "update");
    if (auto details = host::subagent_tool_details(update)) {
      check(details->second.is_object(), "details that are not an object");
      check(!details->first.empty(), "details without a tool call id");
    }
    host::record_subagent_ms(registry, base::text_at(update, "toolCallId"), 5);
  }
  check(registry.ids.size() == registry.entries.size(), "announced ids and entries differ");
  for (const auto& [session, entry] : registry.entries) {
    const base::Json* tools = base::find_key(entry.details, "tools");
    if (tools) check(*tools == entry.tool_ids.size(), "a tool count that is not the distinct calls");
    check(!entry.title.empty(), "a subagent without a title");
  }
  (void)host::collect_text_blocks(host::collect_subagent_items(&list));
  return 0;
}
