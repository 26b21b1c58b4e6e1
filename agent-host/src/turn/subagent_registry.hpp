// The subagents of one turn, as the turn data keep them: the subagents that an adapter announced
// as sessions of their own, in order of announcement, the newest kKeptSubagents of them (an older
// one's item has long left what a record of the turn shows). Plain data under the turn lock; the
// turn's subagent handling fills it, the usage report counts `ids`.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/json.hpp"

namespace veltrane::host {

// The most subagents a turn keeps, the most tool calls counted for one of them, and the most
// session messages whose delivery is remembered: far beyond a sound turn, bounded against one
// that announces without end.
inline constexpr std::size_t kKeptSubagents = 1024;
inline constexpr std::size_t kKeptSubagentTools = 8192;
inline constexpr std::size_t kKeptDeliveries = 8192;

struct SubagentEntry {
  std::string parent;  // the session that started it; empty for the turn's own session
  std::string title;
  std::string status;  // "in_progress", "completed", "failed", or empty
  base::Json details = base::Json::object();  // shown as the item's `sub`
  std::set<std::string> tool_ids;
};

struct SubagentRegistry {
  std::unordered_map<std::string, SubagentEntry> entries;  // by session id
  std::vector<std::string> ids;                            // session ids, as announced
  std::set<std::string> delivered;  // keys of session messages already turned into updates
};

}  // namespace veltrane::host
