#include "platform/console_signals.hpp"

#include <semaphore.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace veltrane::platform {

namespace {

sem_t wake;
std::atomic<bool> installed{false};

void on_signal(int) {
  const int saved = errno;
  sem_post(&wake);  // async-signal-safe
  errno = saved;
}

}  // namespace

bool install_console_handler(std::function<void()> handler) {
  if (installed.exchange(true)) return false;
  if (sem_init(&wake, 0, 0) != 0) {
    installed = false;
    return false;
  }
  // The thread first, so that a signal never finds the semaphore without its waiter.
  std::thread([handler = std::move(handler)] {
    while (sem_wait(&wake) != 0) {
    }
    handler();
    // The handler ends the process; should it return, later events change nothing.
    for (;;) {
      while (sem_wait(&wake) != 0) {
      }
    }
  }).detach();
  struct sigaction action{};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  bool ok = true;
  for (int signal : {SIGINT, SIGQUIT, SIGHUP}) ok = sigaction(signal, &action, nullptr) == 0 && ok;
  return ok;
}

}  // namespace veltrane::platform
