#include "src/actions/relay.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "base/http.hpp"
#include "base/text.hpp"
#include "base/url.hpp"

namespace veltrane::helper {
namespace {

constexpr std::uint64_t kMaxBodyBytes = 1'048'576;
constexpr std::uint64_t kDefaultTimeoutMs = 30'000;
constexpr std::uint64_t kMinTimeoutMs = 1'000;
constexpr std::uint64_t kMaxTimeoutMs = 120'000;
constexpr std::size_t kMaxHeaderBytes = 32'768;
constexpr std::chrono::milliseconds kConnectTimeout{10'000};

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// A non-negative whole number; negative and fractional numbers count as absent. Numbers too large
// for 64 bits saturate (they are clamped by the callers anyway).
std::optional<std::uint64_t> unsigned_member(const base::Json& inputs, const char* key) {
  const auto* value = base::find_key(inputs, key);
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    auto number = value->get<std::int64_t>();
    if (number < 0) return std::nullopt;
    return static_cast<std::uint64_t>(number);
  }
  if (value->is_number_float()) {
    double number = value->get<double>();
    if (!std::isfinite(number) || number < 0 || std::floor(number) != number) return std::nullopt;
    if (number >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<std::uint64_t>(number);
  }
  return std::nullopt;
}

// RFC 9110 token characters.
bool is_token_char(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_header_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return c > 0 && static_cast<unsigned char>(c) < 0x80 && is_token_char(static_cast<unsigned char>(c));
  });
}

// No control bytes but tab; UTF-8 above 0x7F is fine.
bool is_request_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
  });
}

// Only tab and printable ASCII reach the workspace.
bool is_answer_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
  });
}

bool is_connection_field(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kNames = {
      "connection", "host", "keep-alive", "proxy-authenticate", "proxy-authorization",
      "te", "trailer", "transfer-encoding", "upgrade"};
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

std::optional<std::string> decode_base64(std::string_view text) {
  std::string bytes(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(),
                        nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  bytes.resize(length);
  return bytes;
}

std::string encode_base64(std::string_view bytes) {
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);  // the terminating NUL
  return text;
}

// Where the call goes, as the failure messages name it: the text after the first "://" up to
// the next "://" or "/" (host and port; user information written in the address stays).
std::string call_target(std::string_view address) {
  auto start = address.find("://");
  std::string_view rest = start == std::string_view::npos ? std::string_view{} : address.substr(start + 3);
  rest = rest.substr(0, rest.find("://"));
  return std::string(rest.substr(0, rest.find('/')));
}

// The answer's header fields for the workspace: names lower-cased, every value of a name in
// arrival order with names in order of first appearance, values with other than printable ASCII
// skipped, and the list ended where names and values together pass 32 KiB. A later value of a
// name replaces the earlier one, whose bytes still count.
base::Json collect_answer_headers(const base::HttpHeaders& fields) {
  std::vector<std::string> names;
  std::vector<std::vector<std::string_view>> values;
  for (const auto& [name, value] : fields) {
    std::string lower = base::to_lower_ascii(name);
    auto it = std::find(names.begin(), names.end(), lower);
    if (it == names.end()) {
      names.push_back(std::move(lower));
      values.emplace_back();
      it = names.end() - 1;
    }
    values[static_cast<std::size_t>(it - names.begin())].push_back(value);
  }
  std::map<std::string, std::string> kept;
  std::size_t total = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    for (auto value : values[i]) {
      if (!is_answer_header_value(value)) continue;
      total += names[i].size() + value.size();
      if (total > kMaxHeaderBytes) {
        i = names.size() - 1;  // this field and every later one are left out
        break;
      }
      kept[names[i]] = std::string(value);
    }
  }
  base::Json headers = base::Json::object();
  for (auto& [name, value] : kept) headers[name] = std::move(value);
  return headers;
}

std::optional<std::uint64_t> announced_length(const base::HttpHeaders& fields) {
  auto value = base::find_header(fields, "Content-Length");
  if (!value) return std::nullopt;
  std::uint64_t length = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), length);
  if (ec != std::errc{} || end != value->data() + value->size()) return std::nullopt;
  return length;
}

}  // namespace

std::expected<base::Json, std::string> relay_http_call(const base::Json& inputs) {
  // 1-3: the address.
  const std::string address(base::trim_white_space(base::json_text_member(inputs, "url").value_or("")));
  if (address.empty()) return std::unexpected(std::string("The call named no address."));
  auto scheme_end = address.find("://");
  const std::string scheme = scheme_end == std::string::npos ? "" : base::to_lower_ascii(address.substr(0, scheme_end));
  if (scheme != "http" && scheme != "https") {
    return std::unexpected(fmt::format("{} is not an http or https address.", address));
  }
  auto parsed = base::parse_url_or_error(address);
  if (!parsed) {
    return std::unexpected(fmt::format("{} is not an address: {}", address, base::url_error_text(parsed.error())));
  }
  const std::string parsed_host = base::to_lower_ascii(parsed->host.value_or(""));

  // 4: the declared host, the relay's only check of where the call goes.
  const std::string declared = base::to_lower_ascii(base::trim_white_space(base::json_text_member(inputs, "host").value_or("")));
  if (!declared.empty() && declared != parsed_host) {
    return std::unexpected(
        fmt::format("This call says {} and would connect to {}, so it was not made.", declared, parsed_host));
  }

  // 5: the method.
  const std::string method = ascii_upper(base::trim_white_space(base::json_text_member(inputs, "method").value_or("GET")));
  static constexpr std::array<std::string_view, 6> kMethods = {"GET", "POST", "PUT", "DELETE", "HEAD", "PATCH"};
  if (std::find(kMethods.begin(), kMethods.end(), method) == kMethods.end()) {
    return std::unexpected(fmt::format("{} is not a method this computer relays.", method));
  }

  // 6: the limits.
  const std::uint64_t max_bytes =
      std::clamp<std::uint64_t>(unsigned_member(inputs, "max_bytes").value_or(kMaxBodyBytes), 1, kMaxBodyBytes);
  const std::uint64_t timeout_ms = std::clamp<std::uint64_t>(
      unsigned_member(inputs, "timeout_ms").value_or(kDefaultTimeoutMs), kMinTimeoutMs, kMaxTimeoutMs);

  // 7: the body.
  std::string body;
  if (auto encoded = base::json_text_member(inputs, "body_b64"); encoded && !encoded->empty()) {
    auto decoded = decode_base64(*encoded);
    if (!decoded) return std::unexpected(std::string("The call's body did not arrive readable."));
    body = std::move(*decoded);
  }

  // 9: the request's header fields, in the order given; a later name replaces an earlier one.
  base::HttpHeaders headers;
  if (const auto* given = base::find_key(inputs, "headers"); given && given->is_object()) {
    for (const auto& [key, value] : given->items()) {
      const std::string name = base::to_lower_ascii(key);
      if (is_connection_field(name)) continue;
      if (!is_header_name(name)) return std::unexpected(fmt::format("{} is not a header name.", key));
      std::string text = value.is_string() ? value.get<std::string>() : base::dump_json_compact(value);
      if (!is_request_header_value(text)) {
        return std::unexpected(fmt::format("The value of {} is not one a header carries.", key));
      }
      auto same = std::find_if(headers.begin(), headers.end(), [&](const auto& field) { return field.first == name; });
      if (same != headers.end()) {
        same->second = std::move(text);
      } else {
        headers.emplace_back(name, std::move(text));
      }
    }
  }

  // 8, 10-14: a client of its own, no redirects, no reused connection; the body read only up to
  // one byte past the limit, and not at all when its announced length is already past it.
  base::HttpClient client(base::HttpClientOptions{
      .user_agent = {}, .connect_timeout = kConnectTimeout, .total_timeout = {}, .max_idle_connections = 0});
  base::HttpRequest request;
  request.method = method;
  request.url = address;
  request.headers = std::move(headers);
  request.body = std::move(body);
  request.connect_timeout = kConnectTimeout;
  request.total_timeout = std::chrono::milliseconds(0);
  request.idle_timeout = std::chrono::milliseconds(timeout_ms);
  request.answer_kind = base::AnswerKind::relay_fetch;

  std::optional<base::HttpResponse> head;
  std::string received;
  bool truncated = false;
  request.on_response = [&](const base::HttpResponse& answer) {
    head = answer;
    if (auto length = announced_length(answer.headers); length && *length > max_bytes) {
      truncated = true;
      return false;
    }
    return true;
  };
  request.on_body = [&](std::string_view chunk) {
    received.append(chunk.substr(0, std::min<std::size_t>(chunk.size(), max_bytes + 1 - received.size())));
    if (received.size() > max_bytes) {
      truncated = true;
      return false;
    }
    return true;
  };

  auto sent = client.send(request);
  if (!sent && !truncated) {
    const auto& error = sent.error();
    if (head) return std::unexpected(fmt::format("The answer from {} stopped part way: {}", address, error.text()));
    const std::string target = call_target(address);
    if (error.kind == base::HttpError::Kind::timed_out) {
      return std::unexpected(fmt::format("{} did not answer in time from this computer.", target));
    }
    if (error.kind == base::HttpError::Kind::connection_refused) {
      return std::unexpected(fmt::format("{} refused the connection from this computer.", target));
    }
    return std::unexpected(fmt::format("{} could not be called from this computer: {}", target, error.text()));
  }
  const base::HttpResponse& answer = sent ? *sent : *head;

  base::Json result = base::Json::object();
  result["status"] = answer.status;
  result["headers"] = collect_answer_headers(answer.headers);
  result["body_b64"] = truncated ? std::string() : encode_base64(received);
  result["truncated"] = truncated;
  return result;
}

}  // namespace veltrane::helper
