#include "agent-host/src/tools/presence_merge.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "agent-host/src/chat/history.hpp"
#include "agent-host/src/orderings.hpp"
#include "agent-host/src/tools/lists.hpp"

namespace veltrane::host {

base::Json merge_presence_entry(const base::Json& stored, std::string_view key, base::Json entry,
                                std::int64_t now_ms) {
  base::Json map = stored.is_object() ? stored : base::Json::object();
  collect_seen_entries(map, now_ms);

  if (base::Json* existing = base::find_key(map, key)) {
    *existing = std::move(entry);
  } else {
    map[std::string(key)] = std::move(entry);
  }

  std::vector<std::pair<std::string, std::int64_t>> oldest_first;
  for (const auto& [other, value] : map.items()) {
    if (other == key) continue;
    // Every entry left has a readable `seen`: collect_seen_entries kept no other.
    oldest_first.emplace_back(other, parse_record_time(base::text_at(value, "seen")).value_or(0));
  }
  sort_host_entries(oldest_first);

  // Only the length matters: each measurement writes the whole map and keeps nothing.
  std::size_t next = 0;
  while (next < oldest_first.size() && base::dump_json_compact(map).size() > kPresenceMapMaxBytes) {
    base::erase_key(map, oldest_first[next++].first);
  }
  return map;
}

}  // namespace veltrane::host
