#include "platform/browser_opener.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace veltrane::platform {

void CommandBrowserOpener::open(std::string_view address) {
  // The shell starts the opener in the background and exits at once; the opener is then adopted
  // by init, and the only child here is the shell, reaped below.
  std::string script = "\"$0\" \"$1\" </dev/null >/dev/null 2>&1 &";
  std::string text(address);
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), script.data(), program_.data(), text.data(), nullptr};

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return;
  for (int fd : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  pid_t pid = 0;
  int rc = posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return;
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

BrowserOpener& system_browser_opener() {
  static CommandBrowserOpener opener;
  return opener;
}

}  // namespace veltrane::platform
