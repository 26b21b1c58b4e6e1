/*
 * Checks the setup text helpers: the per-tool table of display names, login commands and status
 * commands, the two classifiers that turn a raw install error string into a SetupFailure for the
 * runtime step or the adapter step, and the progress reporting helpers. Each test loops over a
 * case table and tags every failure with the case's tool or name, so a failing row can be found
 * quickly. The install-error cases show that the code before the first colon picks the failure,
 * and that the text after that colon becomes the detail quoted in the message.
 */
#include "agent-host/src/setup/texts.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace veltrane::host {
namespace {

// Tool ids must match exactly and are case-sensitive, so "Claude" and "CLAUDE" get nothing. An
// unknown or empty id yields nullopt from all three lookups. "antigravity" has a display name but
// no login or status command, which shows the three lookups are answered separately.
TEST(SetupToolTable, IdsCompareExactly) {
  struct Case {
    const char* tool;
    // nullopt means the lookup is expected to return no value for that tool.
    std::optional<std::string> name, login, status;
  };
  const Case cases[] = {
      {"claude", "Claude Code", "claude auth login", "claude auth status"},
      {"codex", "Codex", "codex login", "codex login status"},
      {"cursor", "Cursor", "agent login", "agent status"},
      {"grok", "Grok Build", "grok login", "grok models"},
      {"antigravity", "Antigravity", std::nullopt, std::nullopt},
      {"Claude", std::nullopt, std::nullopt, std::nullopt},
      {"CLAUDE", std::nullopt, std::nullopt, std::nullopt},
      {"gemini", std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Streaming c.tool into the assertion names the row that failed.
    EXPECT_EQ(tool_display_name(c.tool), c.name) << c.tool;
    EXPECT_EQ(tool_login_command(c.tool), c.login) << c.tool;
    EXPECT_EQ(tool_status_command(c.tool), c.status) << c.tool;
  }
}

TEST(SetupInstallErrors, CodeBeforeTheFirstColonDecides) {
  // This is the message both classifiers give when Node is absent. It is built once because
  // several rows expect it word for word.
  const std::string node_missing =
      "Codex's agent adapter needs Node.js, and this computer has none Veltrane can bring. Install Node from "
      "https://nodejs.org/en/download, then link.";
  struct Case {
    const char* name;
    std::string error;
    SetupFailure runtime;  // classify_runtime_install_error
    SetupFailure adapter;  // classify_adapter_install_error
  };
  // Traced rows: "node_unsupported" is node_missing for both classifiers. "npm_missing" is
  // node_missing only for the adapter; the runtime classifier does not know it and quotes it
  // whole. The node download and unpack codes are runtime_download_failed in both. The stall and
  // timeout codes are recognised only by the adapter classifier. An unknown prefix such as "could
  // not prepare the adapter folder" still splits at the first colon, so " denied" keeps its
  // leading blank and the message shows two spaces. Only the first colon splits, so
  // "npm_failed:a:b" keeps "a:b".
  const Case cases[] = {
      {"unsupported alone", "node_unsupported", {"node_missing", node_missing}, {"node_missing", node_missing}},
      {"npm missing", "npm_missing",
       {"runtime_download_failed", "The Node.js Codex's agent adapter runs on could not be installed: npm_missing"},
       {"node_missing", node_missing}},
      {"download of the runtime, status 404",
       "node_download_failed:could not download the Node.js runtime: the server answered 404",
       {"runtime_download_failed",
        "The Node.js Codex's agent adapter runs on could not be installed: could not download the Node.js runtime: "
        "the server answered 404"},
       {"runtime_download_failed",
        "The Node.js Codex's agent adapter runs on could not be installed: could not download the Node.js runtime: "
        "the server answered 404"}},
      {"unpack", "node_unpack_failed:disk full",
       {"runtime_download_failed", "The Node.js Codex's agent adapter runs on could not be installed: disk full"},
       {"runtime_download_failed", "The Node.js Codex's agent adapter runs on could not be installed: disk full"}},
      {"stalled", "adapter_download_stalled",
       {"runtime_download_failed",
        "The Node.js Codex's agent adapter runs on could not be installed: adapter_download_stalled"},
       {"adapter_download_stalled",
        "The Codex agent adapter stopped downloading. Check the connection and link again."}},
      {"timed out", "adapter_download_timeout",
       {"runtime_download_failed",
        "The Node.js Codex's agent adapter runs on could not be installed: adapter_download_timeout"},
       {"adapter_download_timeout", "The Codex agent adapter took too long to download. Link again to carry on."}},
      {"npm output", "npm_failed:E404 not found",
       {"runtime_download_failed", "The Node.js Codex's agent adapter runs on could not be installed: E404 not found"},
       {"adapter_download_failed", "The Codex agent adapter could not be installed: E404 not found"}},
      {"no colon", "something broke",
       {"runtime_download_failed", "The Node.js Codex's agent adapter runs on could not be installed: something broke"},
       {"adapter_download_failed", "The Codex agent adapter could not be installed: something broke"}},
      {"blank after the colon keeps the blank", "could not prepare the adapter folder: denied",
       {"runtime_download_failed", "The Node.js Codex's agent adapter runs on could not be installed:  denied"},
       {"adapter_download_failed", "The Codex agent adapter could not be installed:  denied"}},
      {"second colon stays in the detail", "npm_failed:a:b",
       {"runtime_download_failed", "The Node.js Codex's agent adapter runs on could not be installed: a:b"},
       {"adapter_download_failed", "The Codex agent adapter could not be installed: a:b"}},
  };
  for (const auto& c : cases) {
    // Both classifiers get the same tool name, "Codex", and it appears in every expected message.
    EXPECT_EQ(classify_runtime_install_error("Codex", c.error), c.runtime) << c.name;
    EXPECT_EQ(classify_adapter_install_error("Codex", c.error), c.adapter) << c.name;
  }
}

// The callers shift the byte size right by 20, which floors it to whole mebibytes: 37,748,736 >>
// 20 = 36 and 123,731,968 >> 20 = 118. The compact dump also pins the key order, with bytes before
// size_mb.
TEST(SetupProgressDetail, BytesFirstThenWholeMebibytes) {
  EXPECT_EQ(base::dump_json_compact(progress_detail(0, 37'748'736ull >> 20)), R"({"bytes":0,"size_mb":36})");
  EXPECT_EQ(base::dump_json_compact(progress_detail(5, 123'731'968ull >> 20)), R"({"bytes":5,"size_mb":118})");
  std::vector<std::string> phases;
  // The callback records only the phase name and ignores the JSON detail.
  SetupProgress progress = [&](std::string_view phase, const base::Json&) { phases.emplace_back(phase); };
  report_progress(progress, "checking_auth", nullptr);
  report_progress(SetupProgress{}, "starting_adapter", nullptr);  // no callback: nothing happens
  // Only the first phase arrives, because the second call had an empty SetupProgress.
  EXPECT_EQ(phases, std::vector<std::string>{"checking_auth"});
}

}  // namespace
}  // namespace veltrane::host
