// Console control events (Ctrl-C, Ctrl-Break, closing the console): the stand-in for the Windows
// console control handler. SIGINT, SIGQUIT and SIGHUP stand for those events; SIGTERM is the
// service's stop, and outside the service a termination request handled like Ctrl-C.
//
// The signal handler itself only posts a semaphore; a thread of its own waits for it and runs the
// process's handler there, where anything may be done.
#pragma once

#include <functional>

namespace veltrane::platform {

// Installs `handler` for the rest of the process: on the first console event it runs once, on a
// dedicated thread; later events are absorbed (the handler is expected to end the process).
// Answers false when it cannot be installed or one is installed already; events then keep their
// previous disposition.
bool install_console_handler(std::function<void()> handler);

// A termination request (SIGTERM: the service manager's stop, or `kill` of a helper run from a
// terminal), likewise: `handler` runs once on a thread of its own; later requests are absorbed.
bool install_stop_handler(std::function<void()> handler);

}  // namespace veltrane::platform
