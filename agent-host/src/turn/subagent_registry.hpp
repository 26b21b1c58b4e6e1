// The subagents of one turn, as the turn data keep them: every subagent that an adapter announced
// as a session of its own, in order of announcement. Plain data under the turn lock; the turn's
// subagent handling fills it, the usage report counts `ids`.
#pragma once

#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/json.hpp"

namespace veltrane::host {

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
