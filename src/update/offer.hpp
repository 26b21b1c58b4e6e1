// Reading what a workspace offers and what a signature says about a build: the offer a helper may
// take, version numbers and their order, and whether a signed build's trusted comment fits the
// offer. Pure functions over outside input; no state, no files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "platform/runtime_traits.hpp"

namespace veltrane::helper {

// An offer this helper may take: the checksum in lower case.
struct ChosenUpdate {
  std::string version;
  std::string kind;
  std::string url;
  std::string sha256;
  friend bool operator==(const ChosenUpdate&, const ChosenUpdate&) = default;
};

// The answer's `update` member when it offers a build of `kind` with a version, a 64-digit
// hexadecimal checksum and an http(s) address; none otherwise.
std::optional<ChosenUpdate> choose_update(const base::Json& answer, std::string_view kind);

// Up to four numbers: the runs of digits before any "+", those that fit in 64 bits.
std::vector<std::uint64_t> parse_version(std::string_view text);
// a is older than b: the first differing number is smaller, or a's numbers begin b's.
bool version_is_older(std::string_view a, std::string_view b);

// The trusted comment names exactly "veltrane-helper", the version, the system of `build`,
// "universal" or the processor of `build`, and the kind, as five words: a build made for another
// system or processor would not start here.
bool signed_comment_fits(std::string_view comment, const ChosenUpdate& update,
                         const platform::RuntimeTraits& build = platform::kHostRuntimeTraits);

}  // namespace veltrane::helper
