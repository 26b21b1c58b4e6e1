// Coding-tool readiness: proving that an agent of one coding tool can run on this computer before
// the tool is linked. The tool's program and sign-in are checked; what its adapter needs is brought
// (the Node.js runtime and the npm adapter for Claude Code and Codex, the ACP server for
// Antigravity); the adapter is started once. Each phase is reported through the progress callback
// and every way it can end short is one SetupFailure with a sentence saying what to do.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agent-host/src/agent/npm_install.hpp"
#include "agent-host/src/agent/runtime_install.hpp"
#include "agent-host/src/host_interface.hpp"
#include "agent-host/src/setup/texts.hpp"
#include "agent-host/src/tools/checks.hpp"

namespace veltrane::host {

struct AgentPool;

// What the sign-in check of a tool answers.
struct ToolSignIn {
  bool found = false;
  SignInState state = SignInState::unknown;

  bool operator==(const ToolSignIn&) const = default;
};

// The Node.js runtime's size hint of the readiness check's first runtime event.
inline constexpr std::uint64_t kNodeRuntimeSizeHint = 37'748'736;
// The Antigravity server's size in MiB as the readiness check announces it.
inline constexpr std::uint64_t kAgyServerSizeMb = 300;

// Whether the tool's program is here and signed in, asked afresh (earlier answers forgotten).
// `programs`: the configured programs (defaults filled here); `gemini_key`: the helper keeps a
// Gemini key for the workspace. Blocking: it runs the tools' status commands.
ToolSignIn check_tool_sign_in(Programs programs, std::string_view tool, bool gemini_key);

// The progress callback of the Node.js runtime's download: "installing_runtime" with the bytes so
// far and the size hint in whole MiB.
std::function<void(std::uint64_t)> report_runtime_download(SetupProgress progress, std::uint64_t size_hint);

// Where downloads come from and how installs are watched; tests point them elsewhere.
struct ReadinessOptions {
  InstallSources sources;
  NpmTimings npm;
  // The sign-in check run on the blocking pool.
  std::function<ToolSignIn(Programs, std::string, bool)> check_sign_in = [](Programs programs, std::string tool,
                                                                             bool gemini_key) {
    return check_tool_sign_in(std::move(programs), tool, gemini_key);
  };
};

// Brings the tool to readiness in `pool` (whose folder receives what is installed); none when the
// tool is ready. An unknown tool fails at once, without events and without asking `host`. Nothing
// done is undone when it fails; the adapter it started stays in the pool.
boost::asio::awaitable<std::optional<SetupFailure>> prepare_coding_tool(const HostInterface& host, std::string tool,
                                                                        SetupProgress progress,
                                                                        std::shared_ptr<AgentPool> pool,
                                                                        ReadinessOptions options = {});

}  // namespace veltrane::host
