/*
 * Checks two manifest helpers: collect_offered_apps drops each app whose path exactly matches a
 * hidden path and keeps the others in their order, and describe_seen_roots joins root names into
 * one line, with its own wording when there are none.
 */
#include "src/jobs/manifest.hpp"

#include <gtest/gtest.h>

namespace veltrane::helper {
namespace {

// The defaulted equality lets EXPECT_EQ compare whole result vectors.
struct ListedApp {
  std::string id;
  std::string path;
  bool operator==(const ListedApp&) const = default;
};

TEST(Manifest, HiddenAppsAreNotOffered) {
  const std::vector<ListedApp> apps{{"maya", "C:/Maya/maya.exe"}, {"nuke", "C:/Nuke/Nuke.exe"}, {"my-x", "C:/x.exe"}};
  EXPECT_EQ(collect_offered_apps(apps, {}), apps);
  // A hidden path that matches no app, such as C:/elsewhere.exe, removes nothing.
  EXPECT_EQ(collect_offered_apps(apps, {"C:/Nuke/Nuke.exe", "C:/elsewhere.exe"}),
            (std::vector<ListedApp>{{"maya", "C:/Maya/maya.exe"}, {"my-x", "C:/x.exe"}}));
  // Paths are compared exactly, as they were recorded.
  EXPECT_EQ(collect_offered_apps(apps, {"c:/nuke/nuke.exe"}).size(), 3u);
}

TEST(Manifest, SeenRoots) {
  EXPECT_EQ(describe_seen_roots({}), "no storage roots seen");
  EXPECT_EQ(describe_seen_roots({"A"}), "storage roots seen: A");
  EXPECT_EQ(describe_seen_roots({"A", "B"}), "storage roots seen: A, B");
}

}  // namespace
}  // namespace veltrane::helper
