// The presence store: where this computer's presence document is read from and written to, the
// `desktop_presence` field of the signed-in user's record of the backend collection `preferences`.
//
// It keeps nothing between calls (no record id, no value), creates and deletes no record, logs
// nothing and retries nothing: every call goes to the backend, and every failure is the backend
// client's PbError, passed on unchanged. Any task may call it, also concurrently.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agent-host/src/pb/client.hpp"
#include "base/json.hpp"

namespace veltrane::host {

// The user's preferences record as the store reads it.
struct PresenceRecord {
  std::string id;         // the record id; the empty text when the record has no text id
  base::Json presence;    // `desktop_presence` when it is an object (members in stored order), else {}
};

// The store's two operations, so the presence task can be given another one in tests.
class PresenceStore {
 public:
  virtual ~PresenceStore() = default;
  virtual boost::asio::awaitable<std::expected<PresenceRecord, PbError>> read_presence() = 0;
  // Replaces `desktop_presence` of record `id` with `presence`; no other field is sent.
  virtual boost::asio::awaitable<std::expected<void, PbError>> write_presence(std::string id,
                                                                              base::Json presence) = 0;
};

// The first `preferences` record whose `user` is the client's user (the whole record is fetched:
// picking fields would reorder the value's members). No such record: the PbError 404 "The requested resource wasn't found."
// with null data.
boost::asio::awaitable<std::expected<PresenceRecord, PbError>> read_presence(const PbClient& client);

// PATCH of record `id` of `preferences` whose only field is `desktop_presence`, set to `presence`
// (sent as its compact JSON text, which the backend stores as that JSON value with its member
// order); the updated record that comes back is dropped.
boost::asio::awaitable<std::expected<void, PbError>> write_presence(const PbClient& client,
                                                                    std::string_view id,
                                                                    const base::Json& presence);

// The store over the host's shared backend client.
class PbPresenceStore final : public PresenceStore {
 public:
  explicit PbPresenceStore(std::shared_ptr<const PbClient> client) : client_(std::move(client)) {}
  boost::asio::awaitable<std::expected<PresenceRecord, PbError>> read_presence() override;
  boost::asio::awaitable<std::expected<void, PbError>> write_presence(std::string id,
                                                                      base::Json presence) override;

 private:
  std::shared_ptr<const PbClient> client_;
};

}  // namespace veltrane::host
