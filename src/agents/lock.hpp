// The agents lock: one file per workspace in the agent host home (`lock-{folder name}`) saying
// which helper process runs that workspace's agents, so that of several helper processes on one
// computer only one answers the workspace's chats.
//
// Who holds the lock is decided by an exclusive lock (an open-file lock, `F_OFD_SETLK`) on a
// companion file beside it (`.lock-{folder name}.flock`): a process keeps it, on a close-on-exec
// descriptor no child inherits, from its claim until it releases it or ends; the kernel drops it
// when the process dies, so a killed helper's lock is free at once. The releasing holder deletes
// the companion; a claim whose locked descriptor no longer is the file at that name tries again.
// A read only asks the kernel whether the lock is held (`F_OFD_GETLK`) and never takes it, so a
// reader cannot make a concurrent claim fail. While the lock is held it is live whatever its age.
// The lock file itself still carries the holder's `Holder` (app, pid, time of the last claim) for
// messages and for the release at exit. Where no companion file can be opened (a home that cannot
// be written), the file's age alone decides: a holder not renewed for more than 45 seconds is
// stale.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace veltrane::helper {

struct Holder {
  std::string app;
  std::uint32_t pid = 0;
  std::uint64_t at = 0;  // whole seconds since the Unix epoch of the last claim
  bool operator==(const Holder&) const = default;
};

// Compact JSON, keys `app`, `pid`, `at`.
std::string holder_text(const Holder& holder);
// Keys in any order, others ignored; none unless `app` is a text, `pid` an unsigned 32-bit and
// `at` an unsigned 64-bit integer.
std::optional<Holder> parse_holder(std::string_view text);
// At most 45 seconds old at `now` (a time in the future counts as 0 seconds old).
bool holder_is_live(const Holder& holder, std::uint64_t now);

std::filesystem::path agents_lock_path(const std::filesystem::path& agent_host_home, std::string_view workspace);

// The holder of the workspace's lock: this process's when it holds it; another process's while
// that one holds it (its `Holder` as written); none when the lock is free.
std::optional<Holder> read_agents_lock(const std::filesystem::path& agent_host_home, std::string_view workspace);

// Takes (or renews) the lock for this process and writes its `Holder` with `app`; answers the
// other process's `Holder` when another process holds it, and then writes nothing.
std::optional<Holder> claim_agents_lock(const std::filesystem::path& agent_host_home, std::string_view workspace,
                                        std::string_view app);

// Deletes the lock file and gives the lock up, when this process holds it; else nothing.
void release_agents_lock(const std::filesystem::path& agent_host_home, std::string_view workspace);

// Deletes every `lock-*` file in the home that names this process, whatever its age, and gives up
// every lock this process holds. For the process's end.
void release_agent_locks(const std::filesystem::path& agent_host_home);
void release_agent_locks();

}  // namespace veltrane::helper
