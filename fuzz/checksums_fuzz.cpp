// A release's published list of digests. The input's first line is the file name asked for, the
// rest the list: a digest found is 64 lower-case hex digits, and the list holds a line that names
// the file after that digest (in either case).
#include <algorithm>
#include <string>

#include "agent-host/src/agent/checksums.hpp"
#include "check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using veltrane::fuzz::check;
  const std::string_view text = veltrane::fuzz::as_text(data, size);
  const std::size_t split = text.find('\n');
  if (split == std::string_view::npos) return 0;
  const std::string_view name = text.substr(0, split);
  const std::string_view list = text.substr(split + 1);
  const auto digest = veltrane::host::published_sha256(list, name);
  if (!digest) return 0;
  check(!name.empty(), "a digest for no name");
  check(digest->size() == 64, "a digest that is not 64 digits");
  for (char c : *digest) check((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'), "a digest not in lower-case hex");
  std::string lowered(list);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](char c) { return c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c; });
  check(lowered.find(*digest) != std::string::npos, "a digest the list does not hold");
  check(list.find(name) != std::string_view::npos, "a name the list does not hold");
  return 0;
}
