/*
 * Implements the chat store over the backend client. Each operation forwards to the matching
 * record helper with the chats' collections, sort orders and page sizes. The two message queries
 * share one bound session filter. The base class also supplies a fallback for the newest messages,
 * which reads the whole history and cuts its front.
 */
#include "agent-host/src/chat/store.hpp"

#include <algorithm>

namespace veltrane::host {
namespace {

namespace asio = boost::asio;
using base::Json;

constexpr std::uint32_t kMessagesPerPage = 500;

// A session's messages in their order.
std::expected<ListQuery, PbError> session_messages_query(std::string session_id) {
  // The session id goes in as a bound parameter, so a failure to bind it is returned before any
  // request is sent.
  auto filter = bind_filter_params("session = {:s}", {{"s", std::move(session_id)}});
  if (!filter) return std::unexpected(std::move(filter.error()));
  return ListQuery{std::move(*filter), "seq,created", "", ""};
}

// The same order from its other end.
constexpr std::string_view kNewestFirst = "-seq,-created";

class PbChatStore final : public ChatStore {
 public:
  explicit PbChatStore(std::shared_ptr<const PbClient> client) : client_(std::move(client)) {}

  StoreResult<std::vector<Json>> list_chat_sessions(std::string filter) override {
    // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries wrongly.
    const ListQuery query{std::move(filter), "-last_active,-created", "", ""};
    // Only the first page of 20 is read; sessions beyond it are never seen.
    co_return co_await list_pb_records(*client_, kChatSessions, query, 1, 20);
  }

  StoreResult<std::vector<Json>> list_chat_messages(std::string session_id) override {
    const auto query = session_messages_query(std::move(session_id));
    if (!query) co_return std::unexpected(query.error());
    co_return co_await list_all_pb_records(*client_, kChatMessages, *query, kMessagesPerPage);
  }

  StoreResult<std::vector<Json>> list_newest_chat_messages(std::string session_id, std::uint32_t count) override {
    auto query = session_messages_query(std::move(session_id));
    if (!query) co_return std::unexpected(query.error());
    // Sorting newest first lets the backend return just `count` rows. Reversing them restores the
    // oldest-first order of list_chat_messages.
    query->sort = kNewestFirst;
    auto newest = co_await list_first_pb_records(*client_, kChatMessages, *query, count);
    if (!newest) co_return std::unexpected(std::move(newest.error()));
    std::reverse(newest->begin(), newest->end());
    co_return std::move(*newest);
  }

  StoreResult<Json> create_chat_record(std::string collection, Json body) override {
    co_return co_await create_pb_record(*client_, collection, std::move(body));
  }

  StoreResult<Json> update_chat_record(std::string collection, std::string id, Json body) override {
    co_return co_await update_pb_record(*client_, collection, id, body);
  }

  StoreResult<void> delete_chat_record(std::string collection, std::string id) override {
    co_return co_await delete_pb_record(*client_, collection, id);
  }

  StoreResult<std::vector<Json>> write_chat_batch(std::vector<BatchWrite> writes) override {
    co_return co_await run_pb_batch(*client_, std::move(writes));
  }

 private:
  std::shared_ptr<const PbClient> client_;
};

}  // namespace

StoreResult<std::vector<Json>> ChatStore::list_newest_chat_messages(std::string session_id, std::uint32_t count) {
  auto all = co_await list_chat_messages(std::move(session_id));
  if (!all) co_return std::unexpected(std::move(all.error()));
  // Keeps the last `count` entries. With 700 messages and a count of 500, the first 200 are
  // erased; a list of at most `count` is returned whole.
  if (all->size() > count) all->erase(all->begin(), all->end() - count);
  co_return std::move(*all);
}

std::shared_ptr<ChatStore> make_pb_chat_store(std::shared_ptr<const PbClient> client) {
  return std::make_shared<PbChatStore>(std::move(client));
}

}  // namespace veltrane::host
