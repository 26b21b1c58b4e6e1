/*
 * Both functions read NOTIFY_SOCKET from the given environment. notify_service_manager turns it
 * into a Unix address and sends the state as one datagram on a socket opened and closed per call.
 */
#include "platform/service_notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace veltrane::platform {

bool started_by_service_manager(const Environment& environment) {
  const auto socket_name = environment.get(kNotifySocketVariable);
  return socket_name && !socket_name->empty();
}

bool notify_service_manager(std::string_view state, const Environment& environment) {
  const auto socket_name = environment.get(kNotifySocketVariable);
  if (!socket_name || socket_name->empty()) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The name must leave room for a terminating zero.
  if (socket_name->size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, socket_name->data(), socket_name->size());
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_name->size());
  // A leading '@' marks an abstract socket: that byte becomes NUL, and the length counts no
  // terminator.
  if (address.sun_path[0] == '@') {
    address.sun_path[0] = '\0';
  } else {
    ++length;  // the terminating zero of a path
  }
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const auto sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address), length);
  ::close(fd);
  // A partial send counts as failure.
  return sent == static_cast<ssize_t>(state.size());
}

}  // namespace veltrane::platform
