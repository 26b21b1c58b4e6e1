/*
 * Reduces chat messages to a plain one-line thread title. message_title_text runs each message
 * through a fixed chain of rewrites: it cuts the attached-context block and file marks, unwraps
 * wiki links, references and links, and drops line markers, images, tags and emphasis. It then
 * collapses white space and softens mentions, collecting image descriptions on the side.
 * Backslash-escaped punctuation is parked in private-use code points through the middle steps, so
 * no markdown pattern matches it. build_thread_title and derive_thread_title pick the result and
 * decide whether to apply it.
 */
#include "agent-host/src/chat/title.hpp"

#include <set>

#include "agent-host/src/stream/user_text.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"

namespace veltrane::host {
namespace {

using base::Json;
using base::Regex;
using base::RegexMatch;

// Shared tail of kImage and kLink: a parenthesised target, either angle-bracketed or a blank-free
// run that may hold balanced parentheses one level deep, with an optional quoted title, as in
// (a(b)c "t").
#define LINK_TARGET \
  R"(\((?:<[^>\n]*>|[^() \t\n]*(?:\([^() \t\n]*\)[^() \t\n]*)*)(?:[ \t]+"[^"\n]*")?\))"

// Wiki links with optional leading backslashes; the replacement keeps the label after '|' when
// there is one, else the target, so [[Page|Label]] becomes Label.
const Regex kWiki{R"(\\?\[\\?\[([^\]\n|]+)(?:\|([^\]\n]+))?\]\])"};
const Regex kEscaped{R"(\\([!-/:-@\[-`{-~]))"};
const Regex kFence{R"(^[ \t]*(?:`{3,}|~{3,}))"};
const Regex kBreak{R"(^[ \t]*(?:[-*_][ \t]*){3,}$)"};
const Regex kMarkers{R"(^[ \t]*(?:>[ \t]*)*(?:#{1,6}[ \t]+|(?:[-+*]|[0-9]{1,3}[.)])[ \t]+(?:\[[ xX]\][ \t]+)?)?)"};
const Regex kBoard{R"(@board\[[^\]\n]+\]\(([^)\n]+)\))"};
const Regex kHashRef{R"(!?#\[[^\]\n]+\]\(([^)\n]*)\))"};
const Regex kImage{R"(!\[([^\]\n]*)\])" LINK_TARGET};
const Regex kLink{R"(\[([^\[\]\n]*)\])" LINK_TARGET};
const Regex kAutolink{R"(<((?:https?://|mailto:)[^<> \t\n]+)>)"};
const Regex kTag{R"(</?[A-Za-z][^<>\n]*>)"};
const Regex kSpace{R"(&nbsp;|&#x20;|&#32;)"};
const Regex kEmphasis{R"([*`]+|~~+)"};
const Regex kMention{R"((^|[^0-9A-Za-z_])@([0-9A-Za-z_-]+))"};

#undef LINK_TARGET

constexpr std::size_t kTitleLimit = 120;

std::string group_text(const RegexMatch& match, std::size_t i) { return std::string(match.group(i)); }

std::string replace_all_text(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  for (;;) {
    std::size_t found = text.find(from, at);
    if (found == std::string_view::npos) break;
    out.append(text.substr(at, found - at));
    out.append(to);
    at = found + from.size();
  }
  out.append(text.substr(at));
  return out;
}

// One message's title text, and the descriptions of its images.
std::string message_title_text(std::string_view content, std::vector<std::string>& images) {
  std::string text(content.substr(0, std::min(content.size(), content.find("<attached-context>"))));
  text = strip_file_marks(text);
  // CRLF is folded before lone CR; the other order would turn each CRLF into two line breaks.
  text = replace_all_text(replace_all_text(text, "\r\n", "\n"), "\r", "\n");
  text = kWiki.replace_all(text, [](const RegexMatch& m) { return group_text(m, m.matched(2) ? 2 : 1); });
  text = kEscaped.replace_all(text, [](const RegexMatch& m) {
    std::string out;
    // Shifts the escaped character into the private-use range, for example an escaped * (0x2A)
    // becomes U+E02A, so the emphasis and link patterns below pass over it.
    base::append_utf8(out, static_cast<char32_t>(static_cast<unsigned char>(m.group(1)[0])) + 0xE000);
    return out;
  });
  text = collect_title_lines(text);
  text = kBoard.replace_all(text, [](const RegexMatch& m) { return group_text(m, 1); });
  text = kHashRef.replace_all(text, [](const RegexMatch& m) { return group_text(m, 1); });
  // Images are handled before kLink, which would otherwise match the bracket part of ![alt](x) and
  // leave a stray '!'. Their descriptions get here the restore and collapse that the rest of the
  // text gets only at the end.
  text = kImage.replace_all(text, [&](const RegexMatch& m) {
    images.push_back(collapse_whitespace(restore_escaped_punctuation(m.group(1))));
    return std::string();
  });
  text = kLink.replace_all(text, [](const RegexMatch& m) { return group_text(m, 1); });
  text = kAutolink.replace_all(text, [](const RegexMatch& m) { return group_text(m, 1); });
  text = kTag.replace_all(text, " ");
  text = kSpace.replace_all(text, " ");
  text = kEmphasis.replace_all(text, "");
  text = collapse_whitespace(restore_escaped_punctuation(text));
  // A mention counts only at the start or after a non-word character, so a@b stays as it is;
  // underscores in the name become blanks, as @jane_doe turns into @jane doe.
  return kMention.replace_all(text, [](const RegexMatch& m) {
    std::string name = group_text(m, 2);
    for (char& c : name) {
      if (c == '_') c = ' ';
    }
    return group_text(m, 1) + "@" + name;
  });
}

}  // namespace

// Walks every line, including the empty one after a trailing newline, and an empty text yields one
// empty line. Fence and thematic-break lines are dropped, but the lines between fences stay.
std::string collect_title_lines(std::string_view text) {
  std::string out;
  bool first = true;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (!kFence.search(line) && !kBreak.search(line)) {
      std::string kept(line);
      if (auto marker = kMarkers.find(line)) kept = std::string(line.substr(0, marker->start())) + std::string(line.substr(marker->end()));
      if (!first) out += ' ';
      out += kept;
      first = false;
    }
    if (end == text.size()) break;
  }
  return out;
}

// Splits on code points that base::is_white_space accepts, dropping leading, trailing and repeated
// ones: " a \t b " gives "a b". Bytes that do not decode stay inside the current piece.
std::string collapse_whitespace(std::string_view text) {
  std::string out;
  std::string piece;
  std::size_t pos = 0;
  auto flush = [&] {
    if (piece.empty()) return;
    if (!out.empty()) out += ' ';
    out += piece;
    piece.clear();
  };
  while (pos < text.size()) {
    const std::size_t start = pos;
    auto cp = base::next_code_point(text, pos);
    if (cp && base::is_white_space(*cp)) {
      flush();
    } else {
      piece.append(text.substr(start, pos - start));
    }
  }
  flush();
  return out;
}

std::string restore_escaped_punctuation(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    auto cp = base::next_code_point(text, pos);
    if (cp && *cp >= 0xE021 && *cp <= 0xE07E) {
      out += static_cast<char>(*cp - 0xE000);
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  return out;
}

std::string clip_title(std::string_view text) {
  std::string clipped = base::clip_utf16(text, kTitleLimit);
  return std::string(base::trim_end_white_space(clipped));
}

std::pair<std::string, std::string> build_thread_title(const std::vector<base::Json>& messages) {
  std::string fallback;
  for (const auto& message : messages) {
    if (base::text_at(message, "role") != "user") continue;
    std::vector<std::string> images;
    std::string text = message_title_text(base::text_at(message, "content"), images);
    if (!text.empty()) return {clip_title(text), fallback};
    if (!fallback.empty()) continue;
    std::vector<std::string> candidates = images;
    if (const Json& refs = base::json_member(message, "context_refs"); refs.is_array()) {
      for (const auto& ref : refs) candidates.push_back(collapse_whitespace(base::text_at(ref, "label")));
    }
    std::vector<std::string> taken;
    for (auto& candidate : candidates) {
      // Drops empty entries and repeats, keeping first occurrences in order: images [cat] and
      // labels [cat, notes.md] join as "cat, notes.md".
      if (candidate.empty() || std::find(taken.begin(), taken.end(), candidate) != taken.end()) continue;
      taken.push_back(std::move(candidate));
    }
    std::string joined;
    for (const auto& piece : taken) {
      if (!joined.empty()) joined += ", ";
      joined += piece;
    }
    fallback = clip_title(joined);
  }
  return {std::string(), fallback};
}

std::optional<std::string> derive_thread_title(std::string_view current,
                                               const std::vector<base::Json>& messages) {
  auto [title, fallback] = build_thread_title(messages);
  std::string candidate = title.empty() ? fallback : title;
  if (candidate.empty() || candidate == current) return std::nullopt;
  // A title set by the user or by an earlier text message is kept. One still equal to the fallback
  // is replaced, as when the current title is "cat" and a later message yields "Fix the build".
  if (current.empty() || current == fallback) return candidate;
  return std::nullopt;
}

}  // namespace veltrane::host
