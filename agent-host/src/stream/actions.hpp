// Action directives: a fenced "actions" block at the very end of an assistant answer holds a JSON
// list of directives for the web application (a guided tour, nudging or assigning a person on a
// card, a board's view or columns, a walkthrough, building an automation). Settling the turn's
// message takes the block off the text and keeps at most three valid directives.
#pragma once

#include <string>
#include <string_view>

#include "base/json.hpp"

namespace veltrane::host {

struct ActionsSplit {
  std::string text;        // the answer without the block
  base::Json directives;   // a list of at most 3 `ActionDirective` objects
};

// Finds a trailing actions block ("```actions" up to a closing fence followed only by white
// space). Without one, the text comes back unchanged with no directives. With one, the block is
// removed (and the white space before it) whether or not its body held valid directives.
ActionsSplit split_actions_block(std::string_view text);

}  // namespace veltrane::host
