#include "platform/console_signals.hpp"

#include <semaphore.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <initializer_list>
#include <thread>

namespace veltrane::platform {

namespace {

// One kind of event: its semaphore, posted by the signal handler, and whether it is installed.
struct Slot {
  sem_t wake;
  std::atomic<bool> installed{false};
};

Slot console_slot;
Slot stop_slot;

template <Slot& slot>
void on_signal(int) {
  const int saved = errno;
  sem_post(&slot.wake);  // async-signal-safe
  errno = saved;
}

template <Slot& slot>
bool install(std::initializer_list<int> signals, std::function<void()> handler) {
  if (slot.installed.exchange(true)) return false;
  if (sem_init(&slot.wake, 0, 0) != 0) {
    slot.installed = false;
    return false;
  }
  // The thread first, so that a signal never finds the semaphore without its waiter.
  std::thread([handler = std::move(handler)] {
    while (sem_wait(&slot.wake) != 0) {
    }
    handler();
    // The handler ends the process or the service; should it return, later events change nothing.
    for (;;) {
      while (sem_wait(&slot.wake) != 0) {
      }
    }
  }).detach();
  struct sigaction action{};
  action.sa_handler = on_signal<slot>;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  bool ok = true;
  for (int signal : signals) ok = sigaction(signal, &action, nullptr) == 0 && ok;
  return ok;
}

}  // namespace

bool install_console_handler(std::function<void()> handler) {
  return install<console_slot>({SIGINT, SIGQUIT, SIGHUP}, std::move(handler));
}

bool install_stop_handler(std::function<void()> handler) {
  return install<stop_slot>({SIGTERM}, std::move(handler));
}

}  // namespace veltrane::platform
