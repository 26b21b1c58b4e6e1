/*
 * Creates the shared permit state, and aborts its pending waits when the gate is destroyed.
 */
#include "base/async/gate.hpp"

namespace veltrane::base::async {

Gate::Gate() : core_(std::make_shared<detail::PermitCore>()) {}

Gate::~Gate() { core_->abort_waiters(); }

}  // namespace veltrane::base::async
