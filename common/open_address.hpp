// The open address: the link by which the web application asks this computer to open one of
// its repositories in a local coding tool, "veltrane://open?tool=...&repo=...", with the
// optional parameters `branch`, `sha` and `prompt_id`.
//
// The parser is strict and has no side effects: every part of the link is judged before
// anything is looked up or run, and the first check that fails decides the one error. What it
// accepts is safe to hand to git and to a launched tool: no shell metacharacter, no control
// character, no white space inside a remote, and nothing that git could read as an option.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/launch_tool.hpp"

namespace veltrane::common {


// A parsed link.
struct OpenLink {
  std::string repo;                      // trimmed, as written (not normalised)
  std::optional<std::string> branch;     // trimmed
  std::optional<std::string> sha;        // lower case
  std::optional<std::string> prompt_id;  // trimmed
  LaunchTool tool = LaunchTool::codex_cli;

  bool operator==(const OpenLink&) const = default;
};

// Why a link was refused.
struct OpenUrlError {
  enum class Kind {
    TooLong,
    InvalidUrl,
    WrongScheme,
    WrongTarget,
    MissingParameter,    // value: the parameter's name
    EmptyParameter,      // value: the key
    DuplicateParameter,  // value: the key
    UnknownParameter,    // value: the key
    ToolNotRecognized,   // value: the tool as decoded
    ToolNotAllowlisted,  // value: the tool as decoded
    InvalidRepo,
    InvalidBranch,
    InvalidSha,
    InvalidPromptId,
  };
  Kind kind;
  std::string value;

  // The fixed English text, with `value` where the kind carries one ("empty parameter: sha").
  std::string message() const;
  bool operator==(const OpenUrlError&) const = default;
};

// The longest link looked at, in bytes.
inline constexpr std::size_t kMaxOpenUrlBytes = 8192;

// Parses a link with every tool allowed.
std::expected<OpenLink, OpenUrlError> parse_open_url(std::string_view text);

// Parses a link; a recognised tool missing from `allowed` gives ToolNotAllowlisted.
std::expected<OpenLink, OpenUrlError> parse_open_url_allowing(std::string_view text,
                                                              std::span<const LaunchTool> allowed);

// True when `text` holds one of " $ & ' ; < > ` |.
bool has_shell_metachar(std::string_view text);

// True for U+0000..U+001F and U+007F..U+009F.
bool is_control_character(char32_t c);

}  // namespace veltrane::common
