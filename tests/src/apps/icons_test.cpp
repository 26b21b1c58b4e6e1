// The icon store against fake extractors (sh scripts speaking the extractor's line protocol): what
// is stored, what is remembered, when a run is repeated, and what read_app_icon lets through.
#include "src/apps/icons.hpp"

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "tests/support/temp_folder.hpp"

namespace veltrane::helper {
namespace {

using namespace std::chrono_literals;
using test::read_text;
using test::TempFolder;
using test::write_text;

// The picture bytes every fake program gets unless a test passes others; icon ids are derived from
// them with icon_hash.
const std::string kPng = "\x89PNG\r\n\x1a\n fake picture";

// `runs` sits outside `home`, so the run log never shows up among the icons folder's files.
struct Store {
  TempFolder root;
  std::filesystem::path home = root / "home";
  std::filesystem::path icons = home / "icons";
  std::filesystem::path runs = root / "runs.log";

  // An extractor: `body` runs once per pair with $p (program) and $o (output); every run appends
  // its input to runs.log.
  platform::IconExtractor extractor(const std::string& body, const std::string& after = "exit 0") {
    // The script logs "run" once per start, then reads requests as pairs of lines (program, output
    // path) and logs each program before running `body`. `after` runs once input ends and decides
    // how the run finishes, which the failure tests use.
    const auto script = root / "extractor.sh";
    write_text(script, "echo run >> '" + runs.string() + "'\n" +
                           "while IFS= read -r p && IFS= read -r o; do\n"
                           "  echo \"$p\" >> '" + runs.string() + "'\n" +
                           body + "\n" + "done\n" + after + "\n");
    return platform::IconExtractor{.program = "sh", .args = {script.string()}};
  }
  // Writes a placeholder program and, under pngs, the picture a copying extractor hands back for
  // it.
  std::string program(const std::string& name, const std::string& icon_bytes = kPng) {
    write_text(root / "programs" / name, "binary");
    write_text(root / "pngs" / (name + ".png"), icon_bytes);
    return (root / "programs" / name).string();
  }
  // Copies the PNG named after the program's file name.
  platform::IconExtractor copying() {
    // The "|| true" keeps a program without a picture from failing the whole run; it just leaves
    // no output.
    return extractor("  cp \"" + (root / "pngs").string() + "/$(basename \"$p\").png\" \"$o\" 2>/dev/null || true");
  }
  // Counts extractor starts by counting "run" lines; program paths in the log are not counted.
  int run_count() {
    const std::string log = read_text(runs);
    int count = 0;
    for (std::size_t at = log.find("run\n"); at != std::string::npos; at = log.find("run\n", at + 1)) ++count;
    return count;
  }
  // The error_code overload makes a missing icons folder give an empty list instead of throwing.
  std::vector<std::string> files() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(icons, ec)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Apps carry only a path, so each icon starts empty and is filled in only by refresh_app_icons.
  static std::vector<App> apps(std::vector<std::string> paths) {
    std::vector<App> out;
    for (auto& path : paths) out.push_back(App{.path = std::move(path)});
    return out;
  }
};

std::vector<std::string> icons_of(const std::vector<App>& apps) {
  std::vector<std::string> out;
  for (const App& app : apps) out.push_back(app.icon);
  return out;
}

// The missing program is never sent to the extractor: the log holds one run with maya only. The
// second refresh finds the marker and answers from it without a new run.
TEST(AppIcons, StoresThePngOnceAndLaterReadsOnlyMarkers) {
  Store store;
  const auto maya = store.program("maya");
  auto apps = Store::apps({maya, (store.root / "missing").string()});
  refresh_app_icons(store.home, apps, store.copying());
  const std::string id = icon_hash(kPng);
  EXPECT_EQ(icons_of(apps), (std::vector<std::string>{id, ""}));
  EXPECT_EQ(read_text(store.icons / (id + ".png")), kPng);
  EXPECT_EQ(read_app_icon(store.home, id), kPng);
  // One PNG and one marker holding the id; the missing program caused no work and no file.
  const auto files = store.files();
  ASSERT_EQ(files.size(), 2u);
  const auto marker = *std::find_if(files.begin(), files.end(), [](const auto& f) { return f.ends_with(".seen"); });
  EXPECT_TRUE(std::filesystem::exists(store.icons / (id + ".png")));
  EXPECT_EQ(read_text(store.icons / marker), id);
  EXPECT_EQ(read_text(store.runs), "run\n" + maya + "\n");

  auto again = Store::apps({maya});
  refresh_app_icons(store.home, again, store.copying());
  EXPECT_EQ(icons_of(again), (std::vector<std::string>{id}));
  EXPECT_EQ(store.run_count(), 1);
}

// The link resolves to the same program, so only two requests reach one run. Nuke and Houdini
// share picture bytes, so they share one PNG named by its hash but keep a marker each.
TEST(AppIcons, OneProgramByTwoPathsAndTwoProgramsWithOnePicture) {
  Store store;
  const auto nuke = store.program("nuke");
  const auto houdini = store.program("houdini");  // the same picture bytes as nuke
  std::filesystem::create_symlink(nuke, store.root / "nuke-link");
  auto apps = Store::apps({nuke, (store.root / "nuke-link").string(), houdini});
  refresh_app_icons(store.home, apps, store.copying());
  const std::string id = icon_hash(kPng);
  EXPECT_EQ(icons_of(apps), (std::vector<std::string>(3, id)));
  // Two work items in one run: the link leads to the same canonical program.
  EXPECT_EQ(read_text(store.runs), "run\n" + nuke + "\n" + houdini + "\n");
  EXPECT_EQ(store.files().size(), 3u);  // one PNG, two markers
}

// An extractor that writes nothing leaves an empty marker. The next refresh reads it as "no icon"
// and does not start the extractor again.
TEST(AppIcons, AProgramWithoutAnIconIsRememberedAsSuch) {
  Store store;
  const auto tool = store.program("tool");
  auto apps = Store::apps({tool});
  refresh_app_icons(store.home, apps, store.extractor("  :"));
  EXPECT_EQ(icons_of(apps), (std::vector<std::string>{""}));
  const auto files = store.files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_THAT(files[0], testing::EndsWith(".seen"));
  EXPECT_EQ(read_text(store.icons / files[0]), "");
  refresh_app_icons(store.home, apps, store.extractor("  :"));
  EXPECT_EQ(store.run_count(), 1);
}

// A picture of exactly kMostIconBytes is stored, while one byte more is refused. The refused
// program still gets an empty marker, so it is not retried.
TEST(AppIcons, SizeLimitIsInclusive) {
  Store store;
  const auto exact = store.program("exact", std::string(kMostIconBytes, 'a'));
  const auto over = store.program("over", std::string(kMostIconBytes + 1, 'b'));
  auto apps = Store::apps({exact, over});
  refresh_app_icons(store.home, apps, store.copying());
  EXPECT_EQ(icons_of(apps), (std::vector<std::string>{icon_hash(std::string(kMostIconBytes, 'a')), ""}));
  EXPECT_EQ(store.files().size(), 3u);  // one PNG, two markers (the second empty)
}

// The extractor writes its output before failing, yet a failed run keeps nothing: no PNG, no
// marker, no temporary file. Each case uses a fresh Store, and the second refresh starts a new
// run.
TEST(AppIcons, AFailedRunWritesNoMarkerLeavesNoOutputAndIsTriedAgain) {
  struct Case {
    const char* name;
    std::string after;
  } cases[] = {
      {"exit code 1", "exit 1"},
      {"killed by a signal", "kill -9 $$"},
  };
  for (const auto& c : cases) {
    Store store;
    const auto maya = store.program("maya");
    auto apps = Store::apps({maya});
    refresh_app_icons(store.home, apps, store.extractor("  cp '" + (store.root / "pngs/maya.png").string() + "' \"$o\"", c.after));
    EXPECT_EQ(icons_of(apps), (std::vector<std::string>{""})) << c.name;
    EXPECT_TRUE(store.files().empty()) << c.name;  // neither marker nor temporary output
    refresh_app_icons(store.home, apps, store.copying());
    EXPECT_EQ(icons_of(apps), (std::vector<std::string>{icon_hash(kPng)})) << c.name;
    EXPECT_EQ(store.run_count(), 2) << c.name;
  }
}

TEST(AppIcons, ARunPastItsLimitIsKilledAndDropped) {
  Store store;
  const auto maya = store.program("maya");
  auto apps = Store::apps({maya});
  // The requests are copied, then the script sleeps. The 300 ms limit must end the run long before
  // the sleep would, and the output it already wrote is discarded.
  auto extractor = store.extractor("  cp '" + (store.root / "pngs/maya.png").string() + "' \"$o\"", "sleep 60");
  extractor.limit = 300ms;
  const auto started = std::chrono::steady_clock::now();
  refresh_app_icons(store.home, apps, extractor);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_EQ(icons_of(apps), (std::vector<std::string>{""}));
  EXPECT_TRUE(store.files().empty());
}

// Raising the program's modification time by an hour makes the stored marker stale, so the program
// is run again and gets the id of its new picture.
TEST(AppIcons, AChangedProgramIsExtractedAgain) {
  Store store;
  const auto blender = store.program("blender");
  auto apps = Store::apps({blender});
  refresh_app_icons(store.home, apps, store.copying());
  const auto first = icon_hash(kPng);
  EXPECT_EQ(icons_of(apps), (std::vector<std::string>{first}));

  const std::string changed = kPng + " v2";
  write_text(store.root / "pngs/blender.png", changed);
  std::filesystem::last_write_time(blender, std::filesystem::last_write_time(blender) + std::chrono::hours(1));
  refresh_app_icons(store.home, apps, store.copying());
  EXPECT_EQ(icons_of(apps), (std::vector<std::string>{icon_hash(changed)}));
  EXPECT_EQ(store.run_count(), 2);
}

// For a bundle folder, the modification time that counts is that of Contents/Info.plist; touching
// the folder itself causes no new run.
TEST(AppIcons, ABundleIsDatedByItsInfoPlist) {
  Store store;
  const auto bundle = store.root / "programs" / "Tool.app";
  write_text(bundle / "Contents" / "Info.plist", "<plist/>");
  auto apps = Store::apps({bundle.string()});
  refresh_app_icons(store.home, apps, store.extractor("  :"));
  // The bundle folder's own time does not matter; its Info.plist's does.
  std::filesystem::last_write_time(bundle, std::filesystem::last_write_time(bundle) + std::chrono::hours(1));
  refresh_app_icons(store.home, apps, store.extractor("  :"));
  EXPECT_EQ(store.run_count(), 1);
  const auto plist = bundle / "Contents" / "Info.plist";
  std::filesystem::last_write_time(plist, std::filesystem::last_write_time(plist) + std::chrono::hours(1));
  refresh_app_icons(store.home, apps, store.extractor("  :"));
  EXPECT_EQ(store.run_count(), 2);
}

// A marker only counts as an icon when it holds exactly the lowercase id. A trailing newline,
// upper case or one character short each give no icon. The marker still counts as seen, so the
// extractor runs only once.
TEST(AppIcons, AMarkerThatIsNotAnIconIdGivesNoIcon) {
  Store store;
  const auto maya = store.program("maya");
  auto apps = Store::apps({maya});
  refresh_app_icons(store.home, apps, store.copying());
  const std::string id = icon_hash(kPng);
  const auto files = store.files();
  const auto marker = *std::find_if(files.begin(), files.end(), [](const auto& f) { return f.ends_with(".seen"); });
  std::string upper = id;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  for (const std::string& content : {id + "\n", upper, id.substr(1)}) {
    write_text(store.icons / marker, content);
    refresh_app_icons(store.home, apps, store.copying());
    EXPECT_EQ(icons_of(apps), (std::vector<std::string>{""})) << content;
  }
  EXPECT_EQ(store.run_count(), 1);
}

// A line break in the path cannot be sent in the line protocol. The program gets no icon and the
// extractor is never started, so runs.log is never created.
TEST(AppIcons, AProgramPathWithALineBreakGetsNoIconAndNoRun) {
  Store store;
  const auto odd = store.program("odd\nname");
  auto apps = Store::apps({odd});
  refresh_app_icons(store.home, apps, store.copying());
  EXPECT_EQ(icons_of(apps), (std::vector<std::string>{""}));
  EXPECT_FALSE(std::filesystem::exists(store.runs));
}

// Four threads refresh separate lists for the same program with one shared extractor. The jthreads
// join when the block ends, before the checks. All four get the icon from a single run.
TEST(AppIcons, ConcurrentRefreshesRunTheExtractorOnce) {
  Store store;
  const auto maya = store.program("maya");
  const auto extractor = store.copying();
  std::vector<std::vector<App>> lists(4, Store::apps({maya}));
  {
    std::vector<std::jthread> threads;
    for (auto& list : lists) threads.emplace_back([&] { refresh_app_icons(store.home, list, extractor); });
  }
  for (const auto& list : lists) EXPECT_EQ(icons_of(list), (std::vector<std::string>{icon_hash(kPng)}));
  EXPECT_EQ(store.run_count(), 1);
}

// Only an id of exactly 32 lowercase hex characters names a file: "../config", lengths 31 and 33,
// upper case and a non-hex 'g' are all refused. A valid id with no file gives no value either.
TEST(AppIcons, ReadAppIconNamesNothingOutsideTheIconsFolder) {
  TempFolder home;
  write_text(home / "config.png", "secret");
  const std::string id(32, 'a');
  write_text(home / "icons" / (id + ".png"), "png");
  EXPECT_EQ(read_app_icon(home.path(), id), "png");
  for (const std::string& bad : {std::string("../config"), std::string(31, 'a'), std::string(33, 'a'),
                                 std::string(32, 'A'), std::string(31, 'a') + "g"}) {
    EXPECT_FALSE(read_app_icon(home.path(), bad)) << bad;
  }
  EXPECT_FALSE(read_app_icon(home.path(), std::string(32, 'b')));  // no such file
}

TEST(AppIcons, HashesAndIds) {
  // SHA-256("abc") begins ba7816bf8f01cfea414140de5dae2223.
  EXPECT_EQ(icon_hash("abc"), "ba7816bf8f01cfea414140de5dae2223");
  EXPECT_TRUE(is_icon_id("ba7816bf8f01cfea414140de5dae2223"));
  // The empty string is not an icon id.
  EXPECT_FALSE(is_icon_id(""));
}

// Writing twice leaves only the second content and a single file in the folder, so no temporary
// file is left behind. A missing parent folder makes the write fail.
TEST(AppIcons, WriteIconFileReplacesWholeAndCleansUp) {
  TempFolder dir;
  const auto target = dir / "abc.png";
  EXPECT_TRUE(write_icon_file(target, "one"));
  EXPECT_TRUE(write_icon_file(target, "two"));
  EXPECT_EQ(read_text(target), "two");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  EXPECT_FALSE(write_icon_file(dir / "missing" / "x.png", "x"));
}

}  // namespace
}  // namespace veltrane::helper
