#include "agent-host/src/host/services.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stop_token>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "agent-host/src/agent/attachments.hpp"
#include "agent-host/src/pb/records.hpp"
#include "agent-host/src/setup/board_folder.hpp"
#include "agent-host/src/setup/identity.hpp"
#include "agent-host/src/tools/presence.hpp"
#include "agent-host/src/tools/roots.hpp"
#include "base/async/blocking.hpp"
#include "base/atomic_file.hpp"
#include "base/http.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "base/time_format.hpp"
#include "base/url.hpp"

namespace veltrane::host {
namespace {

using base::Json;

// "/v1/{prefix}/{id}/{suffix}" with the id percent-encoded; an id that percent-encoding cannot
// keep in its segment ("", ".", "..": the HTTP client folds dot segments) is refused.
std::expected<std::string, PbError> v1_path(std::string_view prefix, std::string_view id, std::string_view suffix) {
  if (auto refused = check_record_id(id)) return std::unexpected(std::move(*refused));
  return fmt::format("/v1/{}/{}/{}", prefix, percent_encode(id), suffix);
}

// The array under `key` of a list answer; null is an empty list, as a backend written in Go writes
// one. An answer without either is no answer: read as an empty list it would tell the caller that
// there is nothing (no kickoffs, none of the user's agents).
std::expected<std::vector<Json>, PbError> array_items(const Json& answer, std::string_view key) {
  const auto* items = answer.is_object() ? base::find_key(answer, key) : nullptr;
  if (items && items->is_null()) return std::vector<Json>();
  if (!items || !items->is_array()) {
    return std::unexpected(PbError{0, fmt::format("the answer has no {} array", key), nullptr});
  }
  return std::vector<Json>(items->begin(), items->end());
}

constexpr std::string_view kFilesPrefix = "/api/files/";

// Whether every segment of the file path, percent-decoded, is a plain name: a server that
// decodes "%2e%2e" or "%2f" would otherwise serve another endpoint, with the user's token.
bool has_plain_segments(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string segment = base::percent_decode(path.substr(start, end - start));
    if (segment == "." || segment == ".." || segment.find_first_of("/\\") != std::string::npos) return false;
    start = end + 1;
  }
  return true;
}

// The attachments folder opened for writing into: created (with missing parents) when absent,
// then opened without following a link at its own name. The working folder is often a checkout
// of the user's repository, which may carry an `attachments` link pointing anywhere.
std::expected<base::UniqueFd, std::string> open_attachments_folder(const std::filesystem::path& folder) {
  auto failed = [](std::error_code error) {
    return std::unexpected(fmt::format("could not create attachments dir: {}", error.message()));
  };
  std::error_code error;
  std::filesystem::create_directories(folder.parent_path(), error);
  if (error) return failed(error);
  // mkdir never follows a link at the last name: one there is found by the open below.
  if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) return failed(std::error_code(errno, std::generic_category()));
  base::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd) return fd;
  const std::error_code opened(errno, std::generic_category());
  if (std::filesystem::is_symlink(folder, error)) {
    return std::unexpected(fmt::format("could not create attachments dir: {} is a link, not a folder", folder.string()));
  }
  return failed(opened);
}

// A file created for this download only, inside an opened folder; removed again unless it was
// handed over.
class StagingFile {
 public:
  StagingFile() = default;
  StagingFile(const StagingFile&) = delete;
  StagingFile& operator=(const StagingFile&) = delete;
  ~StagingFile() { discard(); }

  // Creates a fresh file in `folder` beside `name` (never one that exists, never through a link).
  std::expected<void, std::error_code> create(base::UniqueFd folder, const std::string& name) {
    folder_ = std::move(folder);
    temporary_ = base::temporary_file_name(name);
    fd_ = ::openat(folder_.get(), temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd_ < 0) {
      const std::error_code error(errno, std::generic_category());
      temporary_.clear();
      return std::unexpected(error);
    }
    return {};
  }

  std::expected<void, std::error_code> write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(std::error_code(errno, std::generic_category()));
      }
      bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
  }

  // Closes the file and renames it over `name` in the folder; on failure the file is removed.
  std::expected<void, std::error_code> finish(const std::string& name) {
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    if (::renameat(folder_.get(), temporary_.c_str(), folder_.get(), name.c_str()) != 0) {
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    temporary_.clear();
    return {};
  }

  void discard() noexcept {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (!temporary_.empty()) {
      ::unlinkat(folder_.get(), temporary_.c_str(), 0);
      temporary_.clear();
    }
  }

 private:
  int fd_ = -1;
  base::UniqueFd folder_;
  std::string temporary_;
};

// Downloads one attached file into `target`, streamed through a temporary file beside it and
// counted as it arrives, so that an oversized body is refused without being held or kept. A
// failure leaves no file (the `attachments` folder may stay). Blocking; `stop` ends the transfer.
std::expected<void, std::string> download_attachment(const std::string& url, const std::string& token,
                                                     std::uint64_t max_bytes, const std::filesystem::path& target,
                                                     std::stop_token stop) {
  base::HttpRequest request;
  request.url = url;
  // The backend takes its token without a scheme word.
  request.headers.emplace_back("Authorization", token);
  request.total_timeout = std::chrono::seconds(120);
  request.answer_kind = base::AnswerKind::attachment;
  request.stop = std::move(stop);
  std::uint16_t status = 0;
  std::uint64_t received = 0;
  std::optional<std::string> failure;  // the folder, the file or the size
  StagingFile file;
  request.on_response = [&](const base::HttpResponse& head) {
    status = head.status;
    if (status < 200 || status > 299) return false;  // a failed answer's body is not read
    auto folder = open_attachments_folder(target.parent_path());
    if (!folder) {
      failure = std::move(folder.error());
      return false;
    }
    if (auto created = file.create(std::move(*folder), target.filename().string()); !created) {
      failure = fmt::format("could not write the file: {}", created.error().message());
      return false;
    }
    return true;
  };
  request.on_body = [&](std::string_view piece) {
    received += piece.size();
    if (received > max_bytes) {
      failure = "file is too large to stage";
      return false;
    }
    if (auto written = file.write(piece); !written) {
      failure = fmt::format("could not write the file: {}", written.error().message());
      return false;
    }
    return true;
  };
  // A client of its own: the backend client's user agent and time-outs do not apply here.
  const base::HttpClient client;
  auto answer = client.send(request);
  if (status != 0 && (status < 200 || status > 299)) {
    const std::string_view phrase = base::reason_phrase(status);
    return std::unexpected(fmt::format("download failed ({} {})", status,
                                       phrase.empty() ? std::string_view("<unknown status code>") : phrase));
  }
  if (failure) return std::unexpected(std::move(*failure));
  // The HTTP client's own bound on attachments ends such a body first.
  if (!answer && answer.error().kind == base::HttpError::Kind::answer_too_large) {
    return std::unexpected(std::string("file is too large to stage"));
  }
  if (!answer) return std::unexpected(fmt::format("download failed: {}", answer.error().message));
  if (auto finished = file.finish(target.filename().string()); !finished) {
    return std::unexpected(fmt::format("could not write the file: {}", finished.error().message()));
  }
  return {};
}

// The catch-up's lists cover a few minutes of activity (an hour at most) and are read every few
// seconds: a list that runs on past ten thousand records is broken, and reading it to the
// general bound each pass would keep the backend busy. Their size in bytes is not bounded: the
// messages are read a page at a time and only the few relayable ones are kept.
constexpr ListBounds kCatchUpListBounds{.max_records = 10'000};

// A session's messages created at or after `since`, in their order.
std::expected<ListQuery, PbError> messages_since_query(const std::string& session_id, const std::string& since) {
  auto filter = bind_filter_params("session = {:s} && created >= {:since}", {{"s", session_id}, {"since", since}});
  if (!filter) return std::unexpected(std::move(filter.error()));
  return ListQuery{.filter = std::move(*filter), .sort = "seq,created"};
}

std::expected<void, PbError> drop_answer(std::expected<Json, PbError> answer) {
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};
}

class ServicesHostBackend final : public HostBackend {
 public:
  explicit ServicesHostBackend(std::shared_ptr<const HostServices> services) : s_(std::move(services)) {}

  BackendResult<Json> get_session_relay(std::string session_id) override {
    co_return co_await get_pb_record(*s_->backend, "ai_chat_sessions", session_id, "id,backend,relay_seen");
  }

  BackendResult<Json> get_message_extra(std::string message_id) override {
    co_return co_await get_pb_record(*s_->backend, "ai_chat_messages", message_id, "id,extra");
  }

  BackendResult<void> update_chat_session(std::string session_id, Json fields) override {
    auto answer = co_await update_pb_record(*s_->backend, "ai_chat_sessions", session_id, fields, PbAnswerUse::drop);
    co_return drop_answer(std::move(answer));
  }

  BackendResult<Json> get_card_board(std::string card_id) override {
    co_return co_await get_pb_record(*s_->backend, "cards", card_id, "id,board");
  }

  boost::asio::awaitable<std::string> board_repository_url(std::string board_id) override {
    auto filter = bind_filter_params("board = {:board}", {{"board", board_id}});
    if (!filter) co_return std::string();
    // Two asked for, so that a board with several repositories (no single remote) is told apart.
    // g++ 12 frees a temporary built inside a co_await expression twice: queries are named.
    const ListQuery query{.filter = std::move(*filter), .fields = "id,remote_url"};
    auto page = co_await list_pb_records(*s_->backend, "git_repositories", query, 1, 2);
    if (!page || page->size() != 1) co_return std::string();
    const Json& remote = base::json_member(page->front(), "remote_url");
    co_return remote.is_string() ? remote.get<std::string>() : std::string();
  }

  BackendResult<Json> claim_kickoff(std::string kickoff_id, std::string device_id) override {
    auto path = v1_path("agent-kickoffs", kickoff_id, "claim");
    if (!path) co_return std::unexpected(std::move(path.error()));
    Json body = Json::object();
    body["device"] = std::move(device_id);
    co_return co_await post_pb_json(*s_->backend, *path, body);
  }

  BackendResult<void> defer_kickoff(std::string kickoff_id, std::string reason) override {
    auto path = v1_path("agent-kickoffs", kickoff_id, "defer");
    if (!path) co_return std::unexpected(std::move(path.error()));
    Json body = Json::object();
    body["reason"] = std::move(reason);
    auto answer = co_await post_pb_json(*s_->backend, *path, body);
    co_return drop_answer(std::move(answer));
  }

  BackendResult<std::vector<Json>> list_my_kickoffs() override {
    auto answer = co_await get_pb_json(*s_->backend, "/v1/agent-kickoffs/mine");
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return array_items(*answer, "items");
  }

  BackendResult<std::vector<Json>> list_recent_sessions(std::string since) override {
    const std::string user = co_await read_pb_user_id(*s_->backend);
    auto filter = bind_filter_params("user = {:uid} && last_active >= {:since}", {{"uid", user}, {"since", since}});
    if (!filter) co_return std::unexpected(std::move(filter.error()));
    const ListQuery query{.filter = std::move(*filter), .sort = "-last_active", .fields = "id,backend"};
    co_return co_await list_all_pb_records(*s_->backend, "ai_chat_sessions", query, 50, kCatchUpListBounds);
  }

  BackendResult<std::vector<Json>> list_messages_since(std::string session_id, std::string since) override {
    const auto query = messages_since_query(session_id, since);
    if (!query) co_return std::unexpected(query.error());
    co_return co_await list_all_pb_records(*s_->backend, "ai_chat_messages", *query, 200, kCatchUpListBounds);
  }

  BackendResult<void> visit_messages_since(std::string session_id, std::string since, RecordPageVisitor visit) override {
    const auto query = messages_since_query(session_id, since);
    if (!query) co_return std::unexpected(query.error());
    co_return co_await visit_pb_records(*s_->backend, "ai_chat_messages", *query, 200, std::move(visit),
                                        kCatchUpListBounds);
  }

  boost::asio::awaitable<std::expected<std::vector<Json>, std::string>> list_user_agents() override {
    auto answer = co_await get_pb_json(*s_->backend, "/api/user/agents");
    if (!answer) co_return std::unexpected(fmt::format("agent list failed: {}", answer.error().display()));
    auto listed = array_items(*answer, "agents");
    if (!listed) co_return std::unexpected(fmt::format("agent list failed: {}", listed.error().display()));
    // The server's own `has_token` says nothing about this computer: each entry is marked from
    // the token store here, under this workspace.
    const std::string workspace = s_->host->load_agent_settings().workspace;
    std::vector<Json> agents;
    for (auto& entry : collect_user_agents(Json(std::move(*listed)), *s_->host, workspace)) {
      agents.push_back(std::move(entry.record));
    }
    co_return agents;
  }

  boost::asio::awaitable<std::vector<Json>> presence_snapshot() override {
    PresenceState& presence = *s_->presence;
    std::optional<Json> value;
    {
      auto guard = co_await presence.presence_lock.async_lock();
      const auto& snapshot = presence.presence_cache.snapshot;
      if (snapshot && std::chrono::duration_cast<std::chrono::seconds>(s_->clock->steady_now() - snapshot->taken_at) <
                          s_->timings.presence_snapshot_max_age) {
        value = snapshot->presence;
      }
    }
    if (!value) {
      auto read = co_await presence.store->read_presence();
      auto guard = co_await presence.presence_lock.async_lock();
      auto& snapshot = presence.presence_cache.snapshot;
      if (read) {
        snapshot = PresenceCache::Snapshot{read->presence, s_->clock->steady_now()};
        value = std::move(read->presence);
      } else {
        value = snapshot ? snapshot->presence : Json::object();
      }
    }
    co_return collect_presence_devices(*value, base::unix_ms_now(*s_->clock));
  }

  Json linked_brands() const override {
    const Linked linked = s_->host->load_agent_settings().linked;
    Json brands = Json::object();
    brands["claude"] = linked.claude;
    brands["codex"] = linked.codex;
    brands["antigravity"] = linked.antigravity;
    brands["cursor"] = linked.cursor;
    brands["grok"] = linked.grok;
    return brands;
  }

  std::string helper_label() const override { return s_->host->load_agent_settings().helper_id; }

  std::vector<std::string> lookup_cached_list(std::string_view name) const override {
    return s_->setup->brand_models.read([&](const auto& models) {
      auto found = models.find(std::string(name));
      return found == models.end() ? std::vector<std::string>{} : found->second;
    });
  }

  BackendResult<void> answer_change_request(std::string request_id, Json answer) override {
    auto path = v1_path("agent-changes", request_id, "answer");
    if (!path) co_return std::unexpected(std::move(path.error()));
    auto answered = co_await post_pb_json(*s_->backend, *path, answer);
    co_return drop_answer(std::move(answered));
  }

  boost::asio::awaitable<std::expected<std::string, std::string>> stage_attachment(std::string session_key,
                                                                                   std::string file_path,
                                                                                   std::string file_name) override {
    const std::string path(base::trim_white_space(file_path));
    if (path.size() < kFilesPrefix.size() || !path.starts_with(kFilesPrefix) || path.find("..") != std::string::npos ||
        !has_plain_segments(path)) {
      co_return std::unexpected(std::string("only workspace file paths can be staged"));
    }
    std::optional<std::string> staged = attachment_file_name(path, file_name);
    if (!staged) co_return std::unexpected(std::string("invalid file name"));
    std::filesystem::path cwd;
    {
      auto guard = co_await s_->pool->lock.async_lock();
      auto found = s_->pool->state.sessions.find(session_key);
      if (found == s_->pool->state.sessions.end()) co_return std::unexpected(std::string("unknown agent session"));
      cwd = found->second.cwd;
    }
    const PbSession session = co_await read_pb_token(*s_->backend);
    // An aborted task stops its transfer at once rather than letting it run on in the pool.
    std::stop_source stop;
    const boost::asio::cancellation_state cancellation = co_await boost::asio::this_coro::cancellation_state;
    boost::asio::cancellation_slot slot = cancellation.slot();
    if (slot.is_connected()) slot.assign([stop](boost::asio::cancellation_type) mutable { stop.request_stop(); });
    auto job = [url = s_->backend->base_url() + path, token = session.token, target = cwd / *staged,
                max = s_->max_staged_file_bytes, token_stop = stop.get_token()] {
      return download_attachment(url, token, max, target, token_stop);
    };
    auto done = co_await base::async::run_blocking(std::move(job));
    if (cancellation.cancelled() != boost::asio::cancellation_type::none) {
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return std::move(*staged);
  }

  boost::asio::awaitable<std::optional<std::string>> resolve_board_folder(std::string board_id,
                                                                          std::string folder) override {
    std::string repo = co_await board_repository_url(std::move(board_id));
    const AgentHostSettings settings = s_->host->load_agent_settings();
    std::vector<common::StorageRoot> roots = co_await fetch_repository_roots(*s_->backend, *s_->host, folder);
    auto find = [clone_roots = settings.clone_roots, roots = std::move(roots), repo = std::move(repo),
                 folder = std::move(folder)] {
      return host::resolve_board_folder(clone_roots, roots, repo, folder);
    };
    BoardFolder board;
    try {
      board = co_await base::async::run_blocking(std::move(find));
    } catch (const std::exception&) {
      co_return std::nullopt;  // a failed choice counts as no folder
    }
    if (!board.folder) co_return std::nullopt;
    co_return board.folder->string();
  }

 private:
  std::shared_ptr<const HostServices> s_;
};

}  // namespace

std::shared_ptr<HostBackend> make_host_backend(std::shared_ptr<const HostServices> services) {
  return std::make_shared<ServicesHostBackend>(std::move(services));
}

}  // namespace veltrane::host
