// The HTTP relay: a `relay.fetch` job has this computer make one HTTP call for the workspace and
// hands back what came back. The job's inputs are checked first (address, declared host, method,
// header names and values, body); nothing is sent unless every check passes. Each call has a
// client and a connection of its own, follows no redirect, decodes no content and reads at most
// `max_bytes` + 1 bytes of the answer. Keeps no state and touches no file; safe to call from
// several job threads at once.
#pragma once

#include <expected>
#include <string>

#include "base/json.hpp"

namespace veltrane::helper {

// Makes the call `inputs` describes (`url`, `host`, `method`, `headers`, `body_b64`, `max_bytes`,
// `timeout_ms`; null or a non-object reads as no keys) and returns the answer object
// {"status", "headers", "body_b64", "truncated"}, or the one English sentence that becomes the
// job's failure. An HTTP error status is an answer, not a failure. Blocks until the answer is
// read or a limit ends the call; never throws for bad input.
std::expected<base::Json, std::string> relay_http_call(const base::Json& inputs);

}  // namespace veltrane::helper
