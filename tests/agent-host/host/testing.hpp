// The host's shared services as the host backend and turn backend tests build them: over a given
// backend client, a recording host interface, and the presence store and clock the test chooses.
#pragma once

#include <memory>

#include "agent-host/src/host/services.hpp"
#include "tests/support/fake_host_interface.hpp"

namespace veltrane::test {

struct HostServicesParts {
  std::shared_ptr<FakeHostInterface> host = std::make_shared<FakeHostInterface>();
  std::shared_ptr<host::HostServices> services;
  std::shared_ptr<host::HostBackend> backend;
  std::shared_ptr<host::TurnBackend> turn;
};

// No pool: the operations under test never reach it. The presence store is the backend's own
// unless one is given.
inline HostServicesParts make_host_services(std::shared_ptr<host::PbClient> client,
                                            std::shared_ptr<host::PresenceStore> store = nullptr,
                                            const base::Clock* clock = &base::system_clock()) {
  HostServicesParts parts;
  auto presence = std::make_shared<host::PresenceState>();
  presence->store = store ? std::move(store) : std::make_shared<host::PbPresenceStore>(client);
  auto setup = std::make_shared<host::SetupState>();
  setup->backend = client;
  setup->host = parts.host;
  parts.services = std::make_shared<host::HostServices>(host::HostServices{
      client, parts.host, std::move(presence), std::move(setup), nullptr, host::HostTimings{}, clock});
  parts.backend = host::make_host_backend(parts.services);
  parts.turn = host::make_turn_backend(parts.services);
  return parts;
}

}  // namespace veltrane::test
