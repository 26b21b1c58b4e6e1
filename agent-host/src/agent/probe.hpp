// The folder probe: a short report on the folder an agent is about to work in (its git state,
// the docker compose projects that run from it or its main checkout, and whether a port they
// publish answers over HTTP), made within a budget and kept a minute for sessions that start
// close together. It never fails: what it could not learn in time is left empty and flagged
// `partial`.
//
// Report: {"cwd", "kind", "git": {"branch", "base", "main", "kind", "dirty", "ahead", "behind"}
// or null, "stacks", "servers", "ready", "partial", "ms"}.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent-host/src/agent/probe_parsers.hpp"
#include "agent-host/src/tools/programs.hpp"
#include "base/clock.hpp"
#include "base/http.hpp"
#include "base/json.hpp"
#include "base/locked.hpp"

namespace veltrane::host {

// The probe's periods.
struct ProbeTimings {
  std::chrono::milliseconds command_timeout{2'000};  // each of the first six commands
  std::chrono::milliseconds budget{3'000};           // the whole probe
  std::chrono::milliseconds request_timeout{1'500};  // each port request, at most
  std::chrono::milliseconds rev_list_margin{200};    // kept back from the budget for rev-list
  std::chrono::seconds cache_life{60};               // a report is reused while younger
};

// The programs a probe runs (none: not on this computer) and its limits.
struct ProbeTools {
  std::optional<std::filesystem::path> git;
  std::optional<std::filesystem::path> docker;
  std::optional<std::filesystem::path> port_lister;         // never filled on this system
  std::optional<std::filesystem::path> alternative_lister;  // never filled on this system
  std::chrono::milliseconds command_timeout{2'000};
  std::chrono::milliseconds budget{3'000};
};

// Asks 127.0.0.1 on each port for "/" over plain HTTP, all at once (a thread each, so many
// silent ports still end together): the status of every answer, whatever it is, or none. Stops
// at the answer's head; no redirect is followed, no proxy used.
boost::asio::awaitable<std::vector<PortAnswer>> probe_local_ports(std::vector<std::uint16_t> ports,
                                                                  base::HttpClient client,
                                                                  std::chrono::milliseconds timeout);

// The probe itself.
boost::asio::awaitable<base::Json> probe_folder(std::string folder, std::string kind, ProbeTools tools,
                                                ProbeTimings timings = {},
                                                ProgramFinder& programs = program_finder());

// Reports by folder (folders compared as paths), each with the instant it was stored.
class ProbeCache {
 public:
  // A copy of the folder's report when it is younger than `life` and was made for `kind`.
  std::optional<base::Json> find(const std::string& folder, const std::string& kind,
                                 std::chrono::steady_clock::time_point now,
                                 std::chrono::seconds life) const;
  // Drops the entries of `life` or older, then stores the folder's report.
  void store(const std::string& folder, base::Json report, std::chrono::steady_clock::time_point now,
             std::chrono::seconds life);
  std::size_t size() const;

 private:
  struct Entry {
    std::string folder;
    std::chrono::steady_clock::time_point stored;
    base::Json report;
  };
  base::Locked<std::vector<Entry>> entries_;
};

// The process's cache.
ProbeCache& probe_cache();

// The entry point: none without a folder; else the cached report, or a new probe (git and docker
// found with find_program) that is then stored.
boost::asio::awaitable<std::optional<base::Json>> probe_tools_and_folder(
    std::optional<std::string> folder, std::string kind, ProbeTimings timings = {},
    ProbeCache& cache = probe_cache(), ProgramFinder& programs = program_finder(),
    const base::Clock& clock = base::system_clock());

}  // namespace veltrane::host
