// Installing an npm ACP adapter into the agent host's folder, and the adapter install that a
// coding tool's setup runs: npm made reachable (a private Node.js runtime when the computer has
// neither npm nor npx), then the brand's package installed with npm under watch for stalls.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agent-host/src/agent/acp.hpp"
#include "agent-host/src/agent/runtime_install.hpp"
#include "agent-host/src/setup/texts.hpp"

namespace veltrane::host {

struct AgentPool;

struct NpmTimings {
  // How often the install folder is measured while npm runs.
  std::chrono::milliseconds poll{2'000};
  // No growth for longer than this: stalled; running longer than `limit`: timed out.
  std::chrono::milliseconds stall{90'000};
  std::chrono::milliseconds limit{1'200'000};
  // How long, once npm has ended, its error output may still take to close (a child that npm
  // left behind may hold it open).
  std::chrono::milliseconds drain_grace{2'000};
};

// The total size of the files below `folder`: links are neither followed nor counted, unreadable
// folders and entries are skipped, and at most 60,000 entries are looked at.
std::uint64_t walk_directory(const std::filesystem::path& folder);

// Runs npm to install `package_ref` into `folder` (emptied first), watching it; blocking. Gives the
// adapter's command. Errors: "could not prepare the adapter folder: {}", "could not start npm:
// {}", "npm could not be watched: {}", "adapter_download_stalled", "adapter_download_timeout",
// "npm_failed:{the last three lines of npm's error output, last first}", "npm_failed:the adapter
// package has no {} command", "could not finish the install: {}".
std::expected<std::filesystem::path, std::string> install_npm_adapter(
    const std::filesystem::path& npm, const std::filesystem::path& folder, std::string_view brand,
    std::string_view package_ref, std::uint64_t size_hint, const SetupProgress& progress, const NpmTimings& timings = {});

// The installed adapter's command, installing `package_ref` first when it is not installed. One install
// of a folder runs at a time, also across processes. Errors: "npm_missing", "the adapter install
// could not run: {}", "could not prepare the adapter folder: {}" and those of install_npm_adapter.
boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> ensure_npm_adapter(
    std::filesystem::path home, std::string brand, std::string package_ref, SetupProgress progress,
    NpmTimings timings = {});

// Makes the npm adapter of `brand` ready to start: nothing for grok, cursor, a configured adapter
// or one that is available already; else npm made reachable (the Node.js runtime brought when
// neither npm nor npx is found, its download reporting nothing) and, unless only npx is found,
// the brand's package installed at its version. Error texts of the steps come back unchanged.
boost::asio::awaitable<std::expected<void, std::string>> ensure_adapter_installed(
    const AgentPool& pool, std::string brand, std::string configured_adapter, SetupProgress progress,
    InstallSources sources = {}, NpmTimings timings = {});

}  // namespace veltrane::host
