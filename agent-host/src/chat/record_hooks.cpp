/*
 * Builds the two sets of chat record hooks. Each lambda captures its own copy of the key. The
 * filter binds the user id and the key as parameters through bind_filter_params. The picker scans
 * the listed records in their given order for the first exact text match, and the body builder
 * returns a fresh object on every call. Both sets accept every picked record.
 */
#include "agent-host/src/chat/record_hooks.hpp"

#include <utility>

#include "agent-host/src/pb/records.hpp"

namespace veltrane::host {
namespace {

// The first record whose `member` (read through `outer` first when given) is exactly the text
// `wanted`; a missing member, another kind of value or a non-object never matches.
std::optional<base::Json> first_with_text(std::span<const base::Json> records, std::string_view outer,
                                          std::string_view member, std::string_view wanted) {
  for (const base::Json& record : records) {
    const base::Json& holder = outer.empty() ? record : base::json_member(record, outer);
    const base::Json& value = base::json_member(holder, member);
    // Only a string equal byte for byte matches, so a number member never matches the text of the
    // same digits.
    if (value.is_string() && value.get_ref<const std::string&>() == wanted) return record;
  }
  return std::nullopt;
}

bool accept_every_session(const base::Json&) { return true; }

}  // namespace

ChatRecordHooks card_record_hooks(std::string card_id) {
  ChatRecordHooks hooks;
  // The card id is captured by copy here and in the two lambdas below, because all three outlive
  // this call and card_id is never moved from.
  hooks.session_filter = [card_id](std::string_view user_id) {
    return bind_filter_params("user = {:uid} && backend.card = {:card}",
                              {{"uid", std::string(user_id)}, {"card", card_id}});
  };
  hooks.pick_session = [card_id](std::span<const base::Json> sessions) {
    return first_with_text(sessions, "backend", "card", card_id);
  };
  hooks.new_session_body = [card_id] {
    base::Json backend = base::Json::object();
    backend["kind"] = "acp";
    backend["card"] = card_id;
    base::Json body = base::Json::object();
    body["backend"] = std::move(backend);
    return body;
  };
  hooks.accept_session = accept_every_session;
  return hooks;
}

ChatRecordHooks session_record_hooks(std::string session_id) {
  ChatRecordHooks hooks;
  hooks.session_filter = [session_id](std::string_view user_id) {
    return bind_filter_params("user = {:uid} && id = {:sid}", {{"uid", std::string(user_id)}, {"sid", session_id}});
  };
  // The picker takes the session id by move; the filter above already holds its own copy.
  hooks.pick_session = [session_id = std::move(session_id)](std::span<const base::Json> sessions) {
    return first_with_text(sessions, {}, "id", session_id);
  };
  hooks.new_session_body = [] {
    base::Json body = base::Json::object();
    body["backend"] = base::Json{{"kind", "acp"}};
    return body;
  };
  hooks.accept_session = accept_every_session;
  return hooks;
}

}  // namespace veltrane::host
