/*
 * Tests the functions that build a device's presence document from the host inventory, per-brand
 * model lists and mode surfaces. These cover brand states and accounts, the away block, mode
 * records, the assembled document and its change signature. They also cover reading recent devices
 * back from a stored map. Most checks compare compact JSON text, so member order is tested
 * together with content. Times are fixed Unix milliseconds, so the 90-second recency window and
 * the timestamp texts can be traced exactly.
 */
#include "agent-host/src/tools/presence.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "tests/support/json_parse.hpp"

using namespace veltrane::host;
using veltrane::base::Json;
using veltrane::base::dump_json_compact;

namespace {

constexpr std::int64_t kPresenceNow = 1714979289000;  // 2024-05-06T07:08:09.000Z

// One row: the stored value, the seen time in ms when the value counts as recent, and the compact
// entry expected in that case.
struct RecentCase {
  const char* name;
  Json value;
  std::optional<std::int64_t> seen;  // nothing: not recent
  std::string entry;                 // compact JSON of the entry when recent
};

class RecentDeviceEntry : public testing::TestWithParam<RecentCase> {};

// A device is recent when its seen text is at most 90000 ms before now, with no upper bound. The
// entry comes back with "key" set to the device key, appended at the end or overwritten in place
// if already there. The future case "2024-05-06 08:00:00" lies 3111000 ms (51 min 51 s) after
// kPresenceNow, so the space form is read as UTC.
TEST_P(RecentDeviceEntry, AcceptsDevicesSeenWithin90Seconds) {
  const RecentCase& c = GetParam();
  auto device = recent_device_entry(kPresenceNow, "dev-1", c.value);
  ASSERT_EQ(device.has_value(), c.seen.has_value());
  if (!device) return;
  EXPECT_EQ(device->seen_ms, *c.seen);
  EXPECT_EQ(device->entry.dump(), c.entry);
}

// Each row's name becomes the test's name, so names must stay unique and made only of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, RecentDeviceEntry,
    testing::Values(
        RecentCase{"seen_90000_ms_ago", Json{{"seen", "2024-05-06T07:06:39.000Z"}, {"machine", "a"}}, kPresenceNow - 90000,
                   R"({"seen":"2024-05-06T07:06:39.000Z","machine":"a","key":"dev-1"})"},
        RecentCase{"seen_90001_ms_ago", Json{{"seen", "2024-05-06T07:06:38.999Z"}}, std::nullopt, ""},
        RecentCase{"seen_in_the_future", Json{{"seen", "2024-05-06 08:00:00"}}, kPresenceNow + 3111000,
                   R"({"seen":"2024-05-06 08:00:00","key":"dev-1"})"},
        RecentCase{"existing_key_keeps_its_place", Json{{"key", "old"}, {"seen", "2024-05-06T07:08:09Z"}}, kPresenceNow,
                   R"({"key":"dev-1","seen":"2024-05-06T07:08:09Z"})"},
        RecentCase{"seen_not_a_text", Json{{"seen", kPresenceNow}}, std::nullopt, ""},
        RecentCase{"seen_missing", Json{{"machine", "a"}}, std::nullopt, ""},
        RecentCase{"seen_unreadable", Json{{"seen", "yesterday"}}, std::nullopt, ""},
        RecentCase{"not_an_object", Json::array({1}), std::nullopt, ""}),
    [](const auto& info) { return info.param.name; });


using veltrane::test::parse;

// The compact text of all five brand states, so one comparison covers both order and values.
std::string states_of(const Json& inventory) { return dump_json_compact(describe_brand_states(inventory)); }

// Rules the rows trace: no command with a sign-in that is not true gives missing. No runtime gives
// needs_runtime for claude and codex but missing for the other brands, even when signed in. A
// sign-in of false gives needs_auth, and one that is absent or not a boolean gives detected. A
// sign-in of true gives connected, unless linked holds exactly false for that brand, which gives
// unlinked. Only real booleans count.
TEST(BrandPresenceState, FirstRuleThatApplies) {
  const struct {
    const char* name;
    const char* inventory;
    const char* brand;
    const char* state;
  } cases[] = {
      {"no command, not signed in", R"({"clis":{"claude":false},"vendor_auth":{"claude":null}})", "claude", "missing"},
      {"no command, signed out", R"({"clis":{"claude":false},"vendor_auth":{"claude":false}})", "claude", "missing"},
      {"no command but signed in", R"({"clis":{"claude":false},"vendor_auth":{"claude":true},"brands":{"claude":true}})",
       "claude", "connected"},
      {"no command, signed in, unlinked",
       R"({"clis":{"claude":false},"vendor_auth":{"claude":true},"linked":{"claude":false}})", "claude", "unlinked"},
      {"no runtime, claude", R"({"brands":{"claude":false},"vendor_auth":{"claude":true}})", "claude", "needs_runtime"},
      {"no runtime, codex", R"({"brands":{"codex":false},"vendor_auth":{"codex":false}})", "codex", "needs_runtime"},
      {"no runtime, grok", R"({"brands":{"grok":false},"vendor_auth":{"grok":true}})", "grok", "missing"},
      {"no runtime, cursor", R"({"brands":{"cursor":false}})", "cursor", "missing"},
      {"no runtime, antigravity", R"({"brands":{"antigravity":false},"clis":{"antigravity":true}})", "antigravity",
       "missing"},
      {"signed out", R"({"vendor_auth":{"codex":false}})", "codex", "needs_auth"},
      {"sign-in unknown", R"({"clis":{"codex":true},"brands":{"codex":true}})", "codex", "detected"},
      {"sign-in of another kind", R"({"vendor_auth":{"codex":1}})", "codex", "detected"},
      {"text false is not false", R"({"clis":{"codex":"false"},"vendor_auth":{"codex":"true"}})", "codex", "detected"},
      {"no linked", R"({"vendor_auth":{"grok":true}})", "grok", "connected"},
      {"linked not an object", R"({"vendor_auth":{"grok":true},"linked":false})", "grok", "connected"},
      {"linked without the brand", R"({"vendor_auth":{"grok":true},"linked":{"codex":false}})", "grok", "connected"},
      {"linked null", R"({"vendor_auth":{"grok":true},"linked":{"grok":null}})", "grok", "connected"},
      {"linked false", R"({"vendor_auth":{"grok":true},"linked":{"grok":false}})", "grok", "unlinked"},
      {"inventory not an object", R"([1,2])", "claude", "detected"},
  };
  for (const auto& c : cases) EXPECT_EQ(brand_presence_state(parse(c.inventory), c.brand), c.state) << c.name;
}

// The result always has claude, codex, antigravity, cursor and grok in that order, and other keys
// are dropped. Accounts keep only text values, so 7 becomes "", and a null inventory gives all
// empty texts.
TEST(BrandPresenceState, FiveBrandsInOrderWhateverTheInventory) {
  EXPECT_EQ(states_of(Json::object()),
            R"({"claude":"detected","codex":"detected","antigravity":"detected","cursor":"detected","grok":"detected"})");
  EXPECT_EQ(states_of(parse(R"({"vendor_auth":{"grok":true,"other":true,"claude":false}})")),
            R"({"claude":"needs_auth","codex":"detected","antigravity":"detected","cursor":"detected","grok":"connected"})");
  EXPECT_EQ(dump_json_compact(presence_accounts(parse(R"({"accounts":{"grok":"g@x","codex":7,"claude":"","x":"y"}})"))),
            R"({"claude":"","codex":"","antigravity":"","cursor":"","grok":"g@x"})");
  EXPECT_EQ(dump_json_compact(presence_accounts(Json(nullptr))),
            R"({"claude":"","codex":"","antigravity":"","cursor":"","grok":""})");
}

// A missing or non-object away gives no block. Otherwise each of the four flags is read for truth:
// a text is true when non-empty, a number when not zero, and arrays and objects are true even when
// empty. Null and missing flags are false, and the output order is fixed.
TEST(PresenceAwayBlock, TruthOfEachFlag) {
  const struct {
    const char* name;
    const char* inventory;
    const char* block;  // empty: none
  } cases[] = {
      {"no away", R"({})", ""},
      {"away not an object", R"({"away":true})", ""},
      {"mixed kinds", R"({"away":{"autostart":"yes","keeps_running":0,"keep_awake":""}})",
       R"({"autostart":true,"keeps_running":false,"keep_awake":false,"holding":false})"},
      {"containers and numbers", R"({"away":{"holding":[],"keep_awake":{},"keeps_running":-0.5,"autostart":null}})",
       R"({"autostart":false,"keeps_running":true,"keep_awake":true,"holding":true})"},
      {"booleans, order fixed", R"({"away":{"holding":true,"autostart":false,"keep_awake":true,"keeps_running":true}})",
       R"({"autostart":false,"keeps_running":true,"keep_awake":true,"holding":true})"},
  };
  for (const auto& c : cases) {
    auto block = presence_away_block(parse(c.inventory));
    // No block is written as the empty text, which matches the rows whose block is empty.
    EXPECT_EQ(block ? dump_json_compact(*block) : "", c.block) << c.name;
  }
}

// With the second argument true, only id and name are kept. A missing id becomes null, an id that
// is not a text stays as given, and a name that is not a text becomes "". Items that are not
// objects become an id of null and an empty name.
TEST(SerializeMode, RecordsOfReportedModes) {
  const std::string emoji = "\xF0\x9F\x98\x80";
  std::string long_description;
  // 250 characters: 199 'd' followed by 51 four-byte emoji, so a cut at 200 characters keeps
  // exactly one emoji.
  for (int i = 0; i < 250; ++i) long_description += i < 199 ? "d" : emoji;
  Json modes = Json::array();
  modes.push_back(Json{{"id", "ask"}, {"name", "Ask"}, {"description", long_description}, {"extra", 1}});
  modes.push_back(Json{{"name", 5}, {"description", ""}});
  modes.push_back(Json{{"id", 3}, {"description", 9}});
  modes.push_back("not an object");

  EXPECT_EQ(dump_json_compact(serialize_mode(modes, true)),
            R"([{"id":"ask","name":"Ask"},{"id":null,"name":""},{"id":3,"name":""},{"id":null,"name":""}])");
  // With false, the description is kept but cut to 200 characters, and an empty or non-text
  // description is left out.
  const Json open = serialize_mode(modes, false);
  EXPECT_EQ(open[0]["description"], std::string(199, 'd') + emoji);  // 200 characters, not bytes
  EXPECT_FALSE(open[1].contains("description"));
  EXPECT_FALSE(open[2].contains("description"));

  // Thirteen modes are cut to the first twelve, and a non-list input gives an empty list.
  Json thirteen = Json::array();
  for (int i = 0; i < 13; ++i) thirteen.push_back(Json{{"id", std::to_string(i)}, {"name", "m"}});
  const Json twelve = serialize_mode(thirteen, true);
  ASSERT_EQ(twelve.size(), 12u);
  EXPECT_EQ(twelve.back()["id"], "11");
  EXPECT_EQ(serialize_mode(Json::object(), true), Json::array());
}

constexpr std::int64_t kSeen = 1772600767089;  // 2026-03-04T05:06:07.089Z

// The identity fills machine, device, app and helper in that order. Codex is missing because it
// has no command, cursor is missing for lack of a runtime, and grok needs_auth. Models drop empty
// lists and non-lists but keep input order. Surfaces drop empty or non-object entries. Claude's
// mode loses its description while "other" passes through whole, note included. keeps_running 1
// reads as true, and inventory agents are ignored.
TEST(BuildPresenceDocument, MembersInOrder) {
  const PresenceIdentity identity{"Studio", "dev-7", "helper", "hlp_1"};
  const Json inventory = parse(R"({
    "clis":{"claude":true,"codex":false},"vendor_auth":{"claude":true,"grok":false},"brands":{"cursor":false},
    "linked":{"claude":true},"accounts":{"claude":"ann@example.com"},
    "away":{"autostart":true,"keeps_running":1},"agents":[{"ignored":true}]})");
  Json models = Json::object();
  Json many = Json::array();
  for (int i = 0; i < 41; ++i) many.push_back("m" + std::to_string(i));
  models["grok"] = many;
  models["codex"] = Json::array();
  models["claude"] = Json::array({"opus", "sonnet"});
  models["cursor"] = "not a list";
  const Json surfaces = parse(R"({
    "other":{"modes":[{"id":"plan","name":"Plan","description":"Think first"}],"mode_current":"plan","note":[1]},
    "claude":{"mode_current":"default","modes":[{"id":"default","name":"Default","description":"hidden"}]},
    "codex":{"modes":[],"mode_current":""},
    "grok":"not an object"})");

  const Json document = build_presence_document(identity, kSeen, inventory, models, surfaces);
  // The 41 grok models are cut to the first 40, m0 through m39.
  std::string grok_models = "[";
  for (int i = 0; i < 40; ++i) grok_models += (i ? ",\"m" : "\"m") + std::to_string(i) + "\"";
  grok_models += "]";
  EXPECT_EQ(dump_json_compact(document),
            R"({"machine":"Studio","device":"dev-7","app":"helper","can":["fresh"],"seen":"2026-03-04T05:06:07.089Z",)"
            R"("brands":{"claude":"connected","codex":"missing","antigravity":"detected","cursor":"missing","grok":"needs_auth"},)"
            R"("accounts":{"claude":"ann@example.com","codex":"","antigravity":"","cursor":"","grok":""},)"
            R"("models":{"grok":)" + grok_models + R"(,"claude":["opus","sonnet"]},)"
            R"("perm_modes":{"other":{"modes":[{"id":"plan","name":"Plan","description":"Think first"}],)"
            R"("mode_current":"plan","note":[1]},"claude":{"mode_current":"default","modes":[{"id":"default","name":"Default"}]}},)"
            R"("away":{"autostart":true,"keeps_running":true,"keep_awake":false,"holding":false},"helper":"hlp_1"})");
}

// An empty machine and app default to "desktop", the device stays "", and seen 0 is written as the
// epoch. With no away block and no helper id, those two members are left out.
TEST(BuildPresenceDocument, DefaultsOfEmptyInputs) {
  const Json document = build_presence_document(PresenceIdentity{}, 0, Json(nullptr), Json(nullptr), Json::array());
  EXPECT_EQ(dump_json_compact(document),
            R"({"machine":"desktop","device":"","app":"desktop","can":["fresh"],"seen":"1970-01-01T00:00:00.000Z",)"
            R"("brands":{"claude":"detected","codex":"detected","antigravity":"detected","cursor":"detected","grok":"detected"},)"
            R"("accounts":{"claude":"","codex":"","antigravity":"","cursor":"","grok":""},"models":{},"perm_modes":{}})");
}

// The signature is a list of brands, accounts, models, perm_modes and away, taken from the
// document.
TEST(PresenceSignature, LeavesOutWhoAndWhen) {
  const Json inventory = parse(R"({"vendor_auth":{"claude":true},"accounts":{"claude":"a@x"},"away":{"holding":true}})");
  const Json models = parse(R"({"claude":["opus"]})");
  const Json surfaces = parse(R"({"other":{"modes":[{"id":"a","name":"A"}]}})");
  const auto build = [&](PresenceIdentity identity, std::int64_t seen, const Json& inv, const Json& mod,
                         const Json& sur) { return build_presence_document(identity, seen, inv, mod, sur); };
  const PresenceIdentity one{"a", "d1", "helper", "h1"};
  const std::string base = presence_signature(build(one, kSeen, inventory, models, surfaces));
  EXPECT_EQ(base,
            R"([{"claude":"connected","codex":"detected","antigravity":"detected","cursor":"detected","grok":"detected"},)"
            R"({"claude":"a@x","codex":"","antigravity":"","cursor":"","grok":""},{"claude":["opus"]},)"
            R"({"other":{"modes":[{"id":"a","name":"A"}]}},{"autostart":false,"keeps_running":false,"keep_awake":false,"holding":true}])");
  // Another machine, device, app, helper and a seen 10 s later still give the same signature.
  EXPECT_EQ(presence_signature(build({"b", "d2", "", ""}, kSeen + 10'000, inventory, models, surfaces)), base);

  const struct {
    const char* name;
    Json inventory;
    Json models;
    Json surfaces;
  } changes[] = {
      {"state", parse(R"({"vendor_auth":{"claude":false},"accounts":{"claude":"a@x"},"away":{"holding":true}})"), models,
       surfaces},
      {"account", parse(R"({"vendor_auth":{"claude":true},"accounts":{"claude":"b@x"},"away":{"holding":true}})"), models,
       surfaces},
      {"away flag", parse(R"({"vendor_auth":{"claude":true},"accounts":{"claude":"a@x"},"away":{"holding":false}})"),
       models, surfaces},
      {"no away", parse(R"({"vendor_auth":{"claude":true},"accounts":{"claude":"a@x"}})"), models, surfaces},
      {"model", inventory, parse(R"({"claude":["sonnet"]})"), surfaces},
      {"mode", inventory, models, parse(R"({"other":{"modes":[{"id":"a","name":"B"}]}})")},
  };
  // A change to a state, an account, an away flag, the presence of away, a model or a mode each
  // alters the signature.
  for (const auto& c : changes)
    EXPECT_NE(presence_signature(build(one, kSeen, c.inventory, c.models, c.surfaces)), base) << c.name;
  // An object holding none of the five members gives five nulls.
  EXPECT_EQ(presence_signature(Json::object()), "[null,null,null,null,null]");
}

// Only entries seen within 90000 ms are listed, newest first, each with "key" set to its map key,
// which overwrites "stale". "second" and "third" share 07:08:09 and keep their stored order. "old"
// is 90001 ms old and is dropped, and a non-object stored value gives an empty list.
TEST(CollectPresenceDevices, RecentNewestFirstStable) {
  const Json stored = parse(R"({
    "first":{"seen":"2024-05-06T07:07:39.000Z","machine":"a"},
    "second":{"seen":"2024-05-06T07:08:09.000Z","key":"stale","machine":"b"},
    "old":{"seen":"2024-05-06T07:06:38.999Z"},
    "third":{"seen":"2024-05-06 07:08:09","machine":"c"},
    "broken":{"seen":5},
    "future":{"seen":"2024-05-06T07:07:00.000Z"}})");
  std::vector<std::string> listed;
  for (const Json& entry : collect_presence_devices(stored, kPresenceNow)) listed.push_back(dump_json_compact(entry));
  EXPECT_THAT(listed, testing::ElementsAre(R"({"seen":"2024-05-06T07:08:09.000Z","key":"second","machine":"b"})",
                                           R"({"seen":"2024-05-06 07:08:09","machine":"c","key":"third"})",
                                           R"({"seen":"2024-05-06T07:07:39.000Z","machine":"a","key":"first"})",
                                           R"({"seen":"2024-05-06T07:07:00.000Z","key":"future"})"));
  EXPECT_TRUE(collect_presence_devices(Json::array({stored}), kPresenceNow).empty());
  EXPECT_TRUE(collect_presence_devices(Json::object(), kPresenceNow).empty());
}

}  // namespace
