#include "base/async/blocking.hpp"

#include <algorithm>
#include <thread>

namespace veltrane::base::async {

asio::thread_pool& blocking_pool() {
  // Blocking calls mostly wait on the network, so the pool is wider than the machine.
  static auto* pool = new asio::thread_pool(std::max(8u, 2 * std::thread::hardware_concurrency()));
  return *pool;
}

}  // namespace veltrane::base::async
