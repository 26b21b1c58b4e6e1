/*
 * Tests the program lookup and interpreter choice, and how add_python_path puts a package folder
 * first on PYTHONPATH. The fixture creates two bin folders under a temporary folder named per
 * process and per test. It fills them with small files and one folder named like a program, and
 * builds ProgramSearch values from a PATH-like string and a separator style. Each test runs a
 * table of cases against exact expected results.
 */
#include "src/actions/python.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace veltrane::helper {
namespace {

namespace fs = std::filesystem;
using common::PathStyle;

// bin1/ holds a folder named "python3" and a file "tool"; bin2/ holds "python3", "tool" and
// "py.exe".
class ProgramFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and test name keep parallel runs and separate tests out of each other's folders.
    // Anything a previous run left behind is removed first.
    base_ = fs::temp_directory_path() /
            ("veltrane-python-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    fs::create_directories(base_ / "bin1" / "python3");
    fs::create_directories(base_ / "bin2");
    // The files are created without execute permission, and the lookup cases still find them.
    for (const char* file : {"bin1/tool", "bin2/python3", "bin2/tool", "bin2/py.exe"}) {
      std::ofstream(base_ / file) << "#!/bin/sh\n";
    }
  }
  void TearDown() override { fs::remove_all(base_); }

  std::string bin(int n) const { return (base_ / ("bin" + std::to_string(n))).string(); }
  ProgramSearch posix(std::string path) const { return {std::move(path), PathStyle::Posix}; }
  ProgramSearch windows(std::string path) const { return {std::move(path), PathStyle::Windows}; }

  fs::path base_;
};

TEST_F(ProgramFolders, FindOnPath) {
  // Posix lists are joined with ':', and the windows cases below use ';'.
  const std::string both = bin(1) + ":" + bin(2);
  const struct {
    const char* name;
    std::string program;
    ProgramSearch search;
    std::string expected;
  } cases[] = {
      {"a folder of that name does not count", "python3", posix(both), bin(2) + "/python3"},
      {"the first folder that holds it", "tool", posix(both), bin(1) + "/tool"},
      {"nothing found", "nosuch", posix(both), "nosuch"},
      {"without PATH", "tool", {std::nullopt, PathStyle::Posix}, "tool"},
      {"empty entries name no folder", "tool", posix("::" + bin(2)), bin(2) + "/tool"},
      {"a full path as written", "/opt/maya/bin/mayapy", posix(both), "/opt/maya/bin/mayapy"},
      {"a folder part as written", "bin/tool", posix(both), "bin/tool"},
      {"windows adds .exe", "py", windows(bin(1) + ";" + bin(2)), bin(2) + "/py.exe"},
      {"windows drive as written", "C:py", windows(bin(2)), "C:py"},
  };
  for (const auto& c : cases) EXPECT_EQ(find_on_path(c.program, c.search), c.expected) << c.name;
}

TEST_F(ProgramFolders, DefaultInterpreter) {
  // The py launcher in bin2 gives "py -3". bin1's python3 is a folder, so posix falls back to
  // "python". These results are names, not resolved paths.
  EXPECT_EQ(find_default_interpreter(windows(bin(2))), (InterpreterCommand{"py", "-3"}));
  EXPECT_EQ(find_default_interpreter(windows(bin(1))), (InterpreterCommand{"python"}));
  EXPECT_EQ(find_default_interpreter(posix(bin(2))), (InterpreterCommand{"python3"}));
  EXPECT_EQ(find_default_interpreter(posix(bin(1))), (InterpreterCommand{"python"}));
}

TEST_F(ProgramFolders, ChooseInterpreter) {
  // Table entries cover a full path, a bare name to resolve, an empty command, and a program of
  // one blank.
  const InterpreterTable interpreters = {
      {"maya", {"/opt/maya/bin/mayapy", "-u"}}, {"blender", {"tool", "--python-use-system-env"}},
      {"empty", {}}, {"blank", {" ", "x"}}};
  const std::string missing_prefix = "This helper has no interpreter called ";
  const std::string missing_suffix = ": add it under \"interpreters\" in its config.json";
  const struct {
    const char* name;
    InterpreterCommand python;
    std::string interpreter;
    ProgramSearch search;
    std::expected<InterpreterCommand, std::string> expected;
  } cases[] = {
      {"launcher on PATH, nothing configured", {}, "", windows(bin(2)),
       InterpreterCommand{bin(2) + "/py.exe", "-3"}},
      {"no Python at all", {}, "", windows(bin(1)), InterpreterCommand{"python"}},
      {"host default", {}, "", posix(bin(1) + ":" + bin(2)), InterpreterCommand{bin(2) + "/python3"}},
      {"configured python resolved, arguments kept", {"tool", "-X", "utf8"}, "", posix(bin(2)),
       InterpreterCommand{bin(2) + "/tool", "-X", "utf8"}},
      {"configured python of one blank", {" "}, "", posix(bin(2)),
       std::unexpected(missing_prefix + "\"\"" + missing_suffix)},
      {"named interpreter with a full path", {"tool"}, "maya", posix(bin(2)),
       InterpreterCommand{"/opt/maya/bin/mayapy", "-u"}},
      {"named interpreter resolved", {}, "blender", posix(bin(2)),
       InterpreterCommand{bin(2) + "/tool", "--python-use-system-env"}},
      {"names compare exactly", {}, "Maya", posix(bin(2)),
       std::unexpected(missing_prefix + "\"Maya\"" + missing_suffix)},
      {"an empty command", {}, "empty", posix(bin(2)),
       std::unexpected(missing_prefix + "\"empty\"" + missing_suffix)},
      {"a blank program", {}, "blank", posix(bin(2)),
       std::unexpected(missing_prefix + "\"blank\"" + missing_suffix)},
      {"a name in its quoted form", {}, "a\"b\n", posix(bin(2)),
       std::unexpected(missing_prefix + "\"a\\\"b\\n\"" + missing_suffix)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_interpreter(c.python, interpreters, c.interpreter, c.search), c.expected)
        << c.name;
  }
}

// The package folder is put in front, joined with the style's separator. If its path holds that
// separator, or on Windows a double quote, PYTHONPATH stays as it was, absent included.
TEST(AddPythonPath, PutsThePackageFirst) {
  const struct {
    const char* name;
    EnvironmentMap environment;
    fs::path package;
    PathStyle style;
    std::optional<std::string> expected;  // none: PYTHONPATH absent afterwards
  } cases[] = {
      {"no PYTHONPATH yet", {}, "/home/h/python", PathStyle::Posix, "/home/h/python"},
      {"two configured entries follow", {{"PYTHONPATH", "/a:/b"}}, "/home/h/python",
       PathStyle::Posix, "/home/h/python:/a:/b"},
      {"an entry holding the separator leaves it unchanged", {{"PYTHONPATH", "/a"}},
       "/odd:folder/python", PathStyle::Posix, "/a"},
      {"and so does one without PYTHONPATH", {}, "/odd:folder/python", PathStyle::Posix,
       std::nullopt},
      {"windows lists", {{"PYTHONPATH", "C:\\a;\"C:\\b;c\""}}, "C:\\h\\python",
       PathStyle::Windows, "C:\\h\\python;C:\\a;\"C:\\b;c\""},
      {"windows: a double quote cannot be joined", {{"PYTHONPATH", "C:\\a"}},
       "C:\\\"h\"\\python", PathStyle::Windows, "C:\\a"},
  };
  // Taken by copy, because add_python_path changes the environment in place.
  for (auto c : cases) {
    add_python_path(c.environment, c.package, c.style);
    auto found = c.environment.find("PYTHONPATH");
    EXPECT_EQ(found == c.environment.end() ? std::nullopt : std::optional(found->second),
              c.expected)
        << c.name;
  }
}

}  // namespace
}  // namespace veltrane::helper
