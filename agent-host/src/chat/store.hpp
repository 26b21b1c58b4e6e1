// The chat store: the six backend operations through which chat threads read and write the
// workspace's chat records (`ai_chat_sessions` and `ai_chat_messages`). Chat-thread code deals in
// JSON records only; the one implementation sends every call through the host's shared PbClient,
// and tests put a recording fake in its place.
//
// No state and no lock of its own: any task may call any operation at any time. Failures are the
// backend client's PbError, passed on unchanged; retrying is the callers' business.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent-host/src/pb/records.hpp"
#include "base/json.hpp"

namespace veltrane::host {

template <class T>
using StoreResult = boost::asio::awaitable<std::expected<T, PbError>>;

// One write of a batch: a create (collection, body) or an update (collection, id, body).
using BatchWrite = BatchOp;

class ChatStore {
 public:
  virtual ~ChatStore() = default;
  // The first page, at most 20, of the sessions the (already bound) filter selects, newest
  // activity first ("-last_active,-created"); an empty filter is not sent.
  virtual StoreResult<std::vector<base::Json>> list_chat_sessions(std::string filter) = 0;
  // Every message of the session, by "seq,created", 500 a page; nothing partial on failure.
  virtual StoreResult<std::vector<base::Json>> list_chat_messages(std::string session_id) = 0;
  // The newest `count` messages of the session (all of them when it holds fewer), in the order
  // above: read from the newest end of the history, so a long one costs what a short one does.
  // By default the end of the whole list.
  virtual StoreResult<std::vector<base::Json>> list_newest_chat_messages(std::string session_id,
                                                                         std::uint32_t count);
  virtual StoreResult<base::Json> create_chat_record(std::string collection, base::Json body) = 0;
  virtual StoreResult<base::Json> update_chat_record(std::string collection, std::string id,
                                                     base::Json body) = 0;
  virtual StoreResult<void> delete_chat_record(std::string collection, std::string id) = 0;
  // One batch request; the `body` of each answer element by position (null where missing), or
  // an empty list when the answer is not a list.
  virtual StoreResult<std::vector<base::Json>> write_chat_batch(std::vector<BatchWrite> writes) = 0;
};

// The chat store over the host's backend client.
std::shared_ptr<ChatStore> make_pb_chat_store(std::shared_ptr<const PbClient> client);

inline constexpr std::string_view kChatSessions = "ai_chat_sessions";
inline constexpr std::string_view kChatMessages = "ai_chat_messages";

}  // namespace veltrane::host
