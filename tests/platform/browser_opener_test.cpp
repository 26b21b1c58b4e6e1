#include "platform/browser_opener.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace veltrane::platform {
namespace {

namespace fs = std::filesystem;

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
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  for (int i = 0; i < 500 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(out);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), address + "|");
  EXPECT_FALSE(fs::exists(fs::current_path() / "x"));
  fs::remove_all(dir);
}

TEST(CommandBrowserOpener, AMissingOpenerIsIgnored) {
  CommandBrowserOpener("/nonexistent/opener").open("https://team.example");
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

}  // namespace
}  // namespace veltrane::platform
