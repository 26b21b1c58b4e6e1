// Tool-call labels from an agent's tool titles, kinds and MCP tool names. Any text: no crash, and
// what comes back as text is valid UTF-8 (it is shown in the chat and stored in the backend).
#include <string>

#include "agent-host/src/stream/labels.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veltrane;
  using fuzz::check;
  const std::string_view text = fuzz::as_text(data, size);
  const std::string valid = base::to_valid_utf8(text);
  const auto half = valid.size() / 2;

  const base::Json label = host::describe_tool_call(std::string_view(valid).substr(0, half),
                                                    std::string_view(valid).substr(half));
  check(base::is_valid_utf8(base::dump_json_compact(label)), "a label that is not UTF-8");
  if (auto mcp = host::split_mcp_tool_name(valid)) (void)mcp;
  check(base::is_valid_utf8(host::shell_program_word(valid)), "a program word that is not UTF-8");
  if (auto input = base::parse_json_fast(text)) {
    const base::Json unwrapped = host::unwrap_tool_input(*input);
    (void)host::tool_args_list(unwrapped);
  }
  return 0;
}
