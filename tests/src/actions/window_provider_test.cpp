// A program of its own: the window provider's slot is process-wide and is filled for good.
#include <gtest/gtest.h>

#include "src/actions/actions.hpp"
#include "src/actions/builtin.hpp"
#include "src/actions/folders.hpp"
#include "tests/support/action_jobs.hpp"
#include "tests/support/temp_folder.hpp"

namespace veltrane::helper {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Records every start folder it is asked with and always answers "/picked", so the test sees both
// what folders.pick passes in and what it returns.
class RecordingProvider final : public WindowProvider {
 public:
  std::optional<std::string> choose_folder(std::string_view start) override {
    starts.emplace_back(start);
    return std::string("/picked");
  }
  std::vector<std::string> starts;
};

TEST(WindowProvider, OnceRegisteredFoldersPickIsOfferedAndRun) {
  // Static, so the registered pointer stays valid for the rest of the process.
  static RecordingProvider provider;
  static RecordingProvider second;
  // The slot starts empty, the first registration wins and a second is refused.
  EXPECT_EQ(window_provider(), nullptr);
  EXPECT_TRUE(register_window_provider(&provider));
  EXPECT_FALSE(register_window_provider(&second));
  EXPECT_EQ(window_provider(), &provider);

  std::vector<std::string> ids;
  // With a provider registered, folders.pick is offered after the other built-ins; with the
  // arguments 2 and true only folders.list and relay.fetch remain.
  for (const json& entry : list_offered_actions(0, false, {})) ids.push_back(entry["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"code.open", "open", "folders.list", "relay.fetch",
                                           "folders.pick"}));
  ids.clear();
  for (const json& entry : list_offered_actions(2, true, {})) ids.push_back(entry["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"folders.list", "relay.fetch"}));

  test::TempFolder temp;
  fs::create_directories(temp / "proj" / "start");
  const JobContext context = test::fixture_job_context({{"proj", (temp / "proj").string()}});
  JobOutcome picked =
      run_action(json{{"action", "folders.pick"}, {"inputs", {{"path", "proj:start"}}}}, context);
  EXPECT_EQ(picked.outputs, (json{{"path", "/picked"}}));
  // A start folder that does not exist does not fail the pick; the provider is asked with an empty
  // start instead.
  picked = run_action(json{{"action", "folders.pick"}, {"inputs", {{"path", "proj:missing"}}}},
                      context);
  EXPECT_FALSE(picked.failed);
  EXPECT_EQ(provider.starts,
            (std::vector<std::string>{fs::canonical(temp / "proj" / "start").string(), ""}));
  // A shared helper refuses before the provider is asked, so it still holds only two starts.
  const JobOutcome shared = run_action(json{{"action", "folders.pick"}},
                                       test::fixture_job_context({}, true));
  EXPECT_EQ(shared.error, "A shared helper never opens windows");
  EXPECT_EQ(provider.starts.size(), 2u);
}

}  // namespace
}  // namespace veltrane::helper
