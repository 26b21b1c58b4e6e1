// Installing the downloaded runtimes: the private Node.js runtime (for the npm adapters on a
// computer without npm) and the Antigravity ACP server. Each install downloads its archive beside
// the install folder, checks it against its pinned digest, unpacks it on the blocking pool and
// writes its marker last; one install of each runs at a time, also across processes.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agent-host/src/agent/agy_acp.hpp"
#include "agent-host/src/agent/download.hpp"
#include "agent-host/src/agent/node_rt.hpp"
#include "platform/runtime_traits.hpp"

namespace veltrane::host {

// Where the runtimes come from (configuration; tests point them at a loopback server) and how the
// downloads are watched.
struct InstallSources {
  std::string node_base{node_distribution_base()};
  std::string agy_base{kAgyReleaseBase};
  // Names, addresses and pinned digests of this computer's builds; must outlive the install.
  const platform::RuntimeTraits* traits = &platform::kHostRuntimeTraits;
  DownloadTimings timings;
  // The certificates https answers must chain to (a PEM file); empty: the system's.
  std::string ca_file;
};

// The program folder of the Node.js runtime (node_program_dir), installing it first when it is not installed, then
// handed to `set_extra_program_dir`. `progress` (may be empty) receives the download's byte count.
// Errors: "node_unsupported", "node_unpack_failed:could not prepare the runtime folder: {}",
// "node_download_failed:{}", "node_unpack_failed:unpacking the Node.js runtime failed: {}",
// "node_unpack_failed:{}", "node_unpack_failed:the Node.js archive did not carry its node
// command", "node_unpack_failed:could not finish the install: {}".
boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> ensure_node_runtime(
    std::filesystem::path home, std::function<void(std::uint64_t)> progress, InstallSources sources = {});

// The installed Antigravity ACP server, installing it first when needed.
// Errors: "Google publishes no Antigravity agent for this computer ({} {}).", "This build cannot
// download the Antigravity server; set its program path." (no digest pinned), "could not prepare
// the install folder: {}", the download's texts, "unpacking the Antigravity agent failed: {}",
// the extraction's texts, "the Antigravity agent archive did not contain its server binary",
// "could not finish the install: {}".
boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> ensure_agy_server(
    std::filesystem::path home, InstallSources sources = {});

}  // namespace veltrane::host
