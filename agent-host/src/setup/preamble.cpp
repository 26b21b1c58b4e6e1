/*
 * Builds and sends the preamble request and the thread replay request, and joins their results
 * into the agent's opening text. A probe report is trimmed to an estimated JSON size before it
 * goes into the body. estimate_json_size and estimate_text_size work out that size without writing
 * the strings. request_preamble posts the body and retries as a GET with a query of its text
 * fields. join_preamble_and_replay awaits both requests together, and compose_setup_text appends
 * the worktree section and the replay to the preamble text.
 */
#include "agent-host/src/setup/preamble.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "agent-host/src/log.hpp"
#include "agent-host/src/pb/records.hpp"
#include "base/async/strand.hpp"
#include "base/text.hpp"

namespace veltrane::host {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

struct ItemField {
  std::string_view name;
  std::size_t limit;
};

// The items of a view-state list: each with the fields in order, left out when its first field
// (its key) is empty, at most `most` of them.
base::Json collect_items(const base::Json& list, std::initializer_list<ItemField> fields, std::size_t most) {
  base::Json items = base::Json::array();
  if (!list.is_array()) return items;
  for (const auto& element : list) {
    // `most` counts kept items, so elements skipped for an empty key do not use up the limit.
    if (items.size() >= most) break;
    base::Json item = base::Json::object();
    for (const auto& field : fields) item[std::string(field.name)] = base::clipped_text(base::json_member(element, field.name), field.limit);
    if (item[std::string(fields.begin()->name)].get_ref<const std::string&>().empty()) continue;
    items.push_back(std::move(item));
  }
  return items;
}

std::uint64_t estimate_text_size(std::string_view text) {
  // Two for the surrounding quotes.
  std::uint64_t size = 2;
  std::size_t pos = 0;
  while (auto cp = base::next_code_point(text, pos)) {
    char32_t c = *cp;
    // Characters with a two-character escape.
    if (c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
      size += 2;
    } else if (c >= 0x20 && c <= 0x7e) {
      size += 1;
    } else if (c <= 0xffff) {
      size += 6;
    } else {
      size += 12;
    }
  }
  return size;
}

// Drops the list's last elements while the report is too large.
void shrink_list(base::Json& report, std::string_view name) {
  base::Json* list = base::find_key(report, name);
  // The whole report is re-estimated after each removal, so the loop stops as soon as the report
  // fits; a missing key or an empty list leaves it alone.
  while (list && list->is_array() && !list->empty() && estimate_json_size(report) > kProbeReportLimit) {
    list->erase(list->size() - 1);
  }
}

}  // namespace

std::uint64_t estimate_json_size(const base::Json& value) {
  switch (value.type()) {
    case base::Json::value_t::null:
      return 4;
    case base::Json::value_t::boolean:
      return value.get<bool>() ? 4 : 5;
    case base::Json::value_t::number_integer:
    case base::Json::value_t::number_unsigned:
    case base::Json::value_t::number_float:
      // Numbers are measured by writing them out.
      return value.dump().size();
    case base::Json::value_t::string:
      return estimate_text_size(value.get_ref<const std::string&>());
    case base::Json::value_t::array: {
      std::uint64_t size = 2;
      for (const auto& element : value) size += estimate_json_size(element);
      // Two for each separator between elements.
      if (!value.empty()) size += 2 * (value.size() - 1);
      return size;
    }
    case base::Json::value_t::object: {
      std::uint64_t size = 2;
      // The key's estimate without its quotes, plus 4 for the quotes and the key-value separator;
      // for example {"a":1} estimates 2 + 1 + 1 + 4 = 8.
      for (const auto& [key, member] : value.items()) size += estimate_text_size(key) - 2 + estimate_json_size(member) + 4;
      if (!value.empty()) size += 2 * (value.size() - 1);
      return size;
    }
    default:
      return 4;
  }
}

base::Json fit_probe_report(base::Json report) {
  // Servers are shortened first; stacks are shortened only if the report still does not fit once
  // servers are empty.
  shrink_list(report, "servers");
  shrink_list(report, "stacks");
  if (estimate_json_size(report) > kProbeReportLimit) {
    // Git is dropped only when shortening both lists did not bring the report under the limit.
    if (base::Json* git = base::find_key(report, "git")) *git = nullptr;
  }
  // A report that still does not fit is sent as null, not in part.
  if (estimate_json_size(report) > kProbeReportLimit) return nullptr;
  return report;
}

PreambleRequest build_preamble_request(const SetupRequest& request, std::string_view language,
                                       const std::optional<base::Json>& probe, const base::Json& runtime) {
  const base::Json& view = request.view_state;
  // Any kind other than "lane_next" and "task" is sent as "chat".
  std::string_view purpose = request.kind == "lane_next" ? "lane_next" : request.kind == "task" ? "task" : "chat";
  PreambleRequest body = base::Json::object();
  // A card request sends an empty board id.
  body["board_id"] = request.card_id.empty() ? request.board_id : std::string();
  body["card_id"] = request.card_id;
  body["agent_id"] = request.agent_id;
  body["language"] = language;
  body["server"] = "veltrane-session";
  body["timezone"] = base::clipped_text(base::json_member(view, "timezone"), 64);
  body["purpose"] = purpose;
  body["probe"] = probe ? fit_probe_report(*probe) : base::Json(nullptr);
  body["runtime"] = runtime;
  if (request.card_id.empty()) {
    body["walkthroughs"] =
        collect_items(base::json_member(view, "walkthroughs"), {{"key", 64}, {"title", 120}, {"description", 300}}, 20);
    body["tour_steps"] = collect_items(base::json_member(view, "tour_steps"), {{"id", 96}, {"label", 120}}, 40);
    const base::Json& chips = base::json_member(view, "chips");
    // Chips are set only for a true boolean, and list_columns keeps only the boolean entries.
    if (chips.is_boolean() && chips.get<bool>()) {
      body["chips"] = true;
      base::Json columns = base::Json::object();
      const base::Json& given = base::json_member(view, "list_columns");
      if (given.is_object()) {
        for (const auto& [key, value] : given.items()) {
          if (value.is_boolean()) columns[key] = value;
        }
      }
      body["list_columns"] = std::move(columns);
    }
  }
  return body;
}

std::string build_preamble_query(const PreambleRequest& body) {
  std::string query;
  // Only these text fields go into the query; probe, runtime, purpose and the board lists are not
  // sent by the GET.
  for (std::string_view key : {"board_id", "card_id", "agent_id", "language", "server", "timezone"}) {
    const base::Json& value = base::json_member(body, key);
    if (!value.is_string() || value.get_ref<const std::string&>().empty()) continue;
    if (!query.empty()) query += '&';
    query += key;
    query += '=';
    query += percent_encode(value.get_ref<const std::string&>());
  }
  return query;
}

boost::asio::awaitable<std::expected<PreambleAnswer, PbError>> request_preamble(const PbClient& client,
                                                                               PreambleRequest body) {
  auto posted = co_await send_pb_request(client, "POST", "/v1/ai/assistant/preamble", &body);
  // Only 404 and 405 lead to the GET; any other error is returned as the POST's.
  if (!posted && (posted.error().status == 404 || posted.error().status == 405)) {
    // A backend that only answers GET: the same fields as a query.
    const std::string path = "/v1/ai/assistant/preamble?" + build_preamble_query(body);
    co_return co_await send_pb_request(client, "GET", path, nullptr);
  }
  co_return posted;
}

boost::asio::awaitable<std::string> request_thread_replay(const PbClient& client, ReplayHistory history,
                                                          std::string model) {
  if (history.rows.empty()) co_return std::string();
  // For example, 450 rows with the 400-row limit skip the oldest 50, and those 50 are added to the
  // history's own dropped count.
  std::size_t skip = history.rows.size() > kReplayRowLimit ? history.rows.size() - kReplayRowLimit : 0;
  base::Json body = base::Json::object();
  body["rows"] = base::Json::array();
  for (std::size_t i = skip; i < history.rows.size(); ++i) body["rows"].push_back(std::move(history.rows[i]));
  body["model"] = std::move(model);
  body["dropped"] = static_cast<std::uint64_t>(skip) + history.dropped;
  auto answer = co_await send_pb_request(client, "POST", "/v1/ai/assistant/replay", &body);
  if (!answer) {
    log_agent_line(fmt::format("agent host: the thread could not be replayed: {}", answer.error().display()));
    co_return std::string();
  }
  co_return base::json_text(base::json_member(*answer, "replay"));
}

boost::asio::awaitable<std::pair<std::expected<PreambleAnswer, PbError>, std::string>> join_preamble_and_replay(
    boost::asio::awaitable<std::expected<PreambleAnswer, PbError>> preamble,
    boost::asio::awaitable<std::string> replay) {
  // Errors are values here, so `&&` waits for both: it would only cut one short when the other
  // threw (the caller's task being stopped). On a strand, as every join of two halves.
  auto both = [&]() { return std::move(preamble) && std::move(replay); };
  auto [answer, text] = co_await base::async::on_own_strand(both);
  co_return std::pair{std::move(answer), std::move(text)};
}

std::string compose_setup_text(const PreambleAnswer& answer, std::string_view worktree_section,
                               std::string_view replay) {
  std::string text = base::json_text(base::json_member(answer, "preamble"));
  text += worktree_section;
  if (!replay.empty()) {
    text += "\n\n";
    text += replay;
  }
  return text;
}

}  // namespace veltrane::host
