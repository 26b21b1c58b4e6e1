// The console side of pairing: the `pair`, `rename` and `unpair` commands. They print results on
// standard output and failures on standard error as whole sentences and return the exit code
// (0 done, 1 the operation failed, 2 the address or the workspace choice was unusable).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/browser_opener.hpp"
#include "src/cli/cli.hpp"
#include "src/cli/dispatch.hpp"
#include "src/workspace/pairing.hpp"

namespace veltrane::helper {

// The pairing wait: a poll every 2 seconds until the code has been gone for a minute.
struct PairTimings {
  std::chrono::milliseconds poll_interval{2'000};
  std::chrono::milliseconds deadline{660'000};
};

// What the commands need besides their context; tests replace each. The secret store's choice
// reads the context's environment.
struct PairCommandServices {
  PairingServices pairing{};
  platform::BrowserOpener* browser = &platform::system_browser_opener();
  PairTimings timings{};
  // The `run` command, which `pair` hands over to unless told not to; empty: `pair` ends after
  // pairing and says how to start taking jobs.
  std::function<int(const std::filesystem::path& home)> run{};
  // A log line for the calling thread (the time and tag are added); empty: the helper's log.
  std::function<void(std::string_view message)> log{};
};

int pair_handler(const CommandContext& context, const PairCli& command, const PairCommandServices& services = {});
int rename_handler(const CommandContext& context, const RenameCli& command, const PairCommandServices& services = {});
int unpair_handler(const CommandContext& context, const UnpairCli& command, const PairCommandServices& services = {});

}  // namespace veltrane::helper
