// Running a piece of a test with the process's standard error going to a file, to see what it
// wrote there (the agent host's log lines go to standard error while no sink is installed).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace veltrane::test {

// Runs `body` with standard error going to a file and returns what was written.
template <typename Body>
std::string capture_stderr(Body body) {
  char path[] = "/tmp/veltrane-log-test-XXXXXX";
  const int file = mkstemp(path);
  fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  dup2(file, STDERR_FILENO);
  body();
  fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(file);
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  unlink(path);
  return text.str();
}

}  // namespace veltrane::test
