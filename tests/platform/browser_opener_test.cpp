#include "platform/browser_opener.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace veltrane::platform {
namespace {

namespace fs = std::filesystem;

// The processes whose parent is this process, from /proc.
int count_children() {
  int children = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (comm) state ppid ...": comm may hold blanks, so read after the last ')'.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid()) ++children;
  }
  return children;
}

TEST(CommandBrowserOpener, StartsTheOpenerDetachedWithTheAddressAsOneArgument) {
  fs::path dir = fs::temp_directory_path() / ("browser-opener-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path script = dir / "opener";
  fs::path out = dir / "args";
  {
    std::ofstream file(script);
    file << "#!/bin/sh\nprintf '%s|' \"$@\" > \"" << out.string() << ".part\"\nmv \"" << out.string() << ".part\" \""
         << out.string() << "\"\n";
  }
  fs::permissions(script, fs::perms::owner_all);

  // Shell text in the address must stay text.
  const std::string address = "https://team.example/?integrations=helpers&code=AB $(touch x) `id`";
  CommandBrowserOpener(script.string()).open(address);

  // No child is left to reap: the shell was waited for and the opener belongs to init.
  EXPECT_EQ(count_children(), 0);

  // The detached opener writes when it gets to run; the wait ends as soon as it has.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(out) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream in(out);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), address + "|");
  EXPECT_FALSE(fs::exists(fs::current_path() / "x"));
  fs::remove_all(dir);
}

TEST(CommandBrowserOpener, AMissingOpenerIsIgnored) {
  CommandBrowserOpener("/nonexistent/opener").open("https://team.example");
  EXPECT_EQ(count_children(), 0);
}

}  // namespace
}  // namespace veltrane::platform
