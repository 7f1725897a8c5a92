/*
 * Sends JSON requests for the master and PFL outputs through a RequestRig and checks both the
 * reply and what it leaves in the bus, the preferences or the command queue. A table of requests
 * covers accepted values and unsupported parameters, comparing each reply before the core settles
 * and the resulting state after it. Delay compensation requests are then checked against the
 * song's session generation. The last test drives the refusals in a fixed order: full command bus,
 * drained bus with mistyped fields, then a hidden song, because each stage sets up the rig for the
 * next.
 */
#include "ui/requests/master_output_requests.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "engine/master.h"
#include "runtime/paths.h"
#include "runtime/preferences.h"
#include "session/song/song.h"
#include "ui/requests/request_rig.h"

namespace tw {
namespace {

using nlohmann::json;

// A missing file gives a null value and malformed text a discarded one, since parsing runs with
// exceptions off. Neither is an object, so a later value() call on the result throws and the test
// fails instead of passing on a default.
json SavedPreferences(Song& song) {
  std::ifstream in(ResolveSettingsFilePath(song.settingsPreferencesFile));
  return in ? json::parse(in, nullptr, false) : json();
}

struct OutputCase {
  const char* name;
  json request;
  json reply;
  // Left null for a refused request, where only the reply is compared.
  std::function<bool(Song&)> applied;  // after the core ran
};

TEST(MasterOutputRequestsTest, EachParameterReachesTheBusAsItsRowSays) {
  // The reply and the stored value can differ, so each row states both. A return level sent as 1.7
  // is echoed as 1.7 while the bus holds 1.0 at index 2 for return_FX3, and a low cut frequency
  // sent as 5 is held as 20.
  const OutputCase cases[] = {
      {"channels default empty", {{"type", "master:setOutputChannels"}}, {{"ok", true}, {"channels", json::array()}},
       [](Song& s) { return s.master->get_outChs().empty(); }},
      {"pfl channels", {{"type", "pfl:setOutputChannels"}, {"channels", {4, 5}}}, {{"ok", true}, {"channels", {4, 5}}},
       [](Song& s) { return s.master->get_pfl_outChs() == std::vector<int32_t>{4, 5}; }},
      {"pfl volume", {{"type", "pfl:setParam"}, {"param", "volume"}, {"value", 0.5}},
       {{"ok", true}, {"param", "volume"}, {"value", 0.5}}, [](Song& s) { return s.master->pflVolume.load() == 0.5; }},
      {"pfl mute unsupported", {{"type", "pfl:setParam"}, {"param", "mute"}},
       {{"ok", false}, {"error", "unsupportedPflParam"}, {"param", "mute"}}, nullptr},
      {"master volume", {{"type", "master:setParam"}, {"param", "volume"}, {"value", 0.8}},
       {{"ok", true}, {"value", 0.8}}, [](Song& s) { return std::abs(s.master->masterVolume.load() - 0.8) < 1e-6; }},
      {"low cut frequency limited by the bus", {{"type", "master:setParam"}, {"param", "loCutFreq"}, {"value", 5}},
       {{"ok", true}, {"accepted", true}, {"param", "loCutFreq"}}, [](Song& s) { return s.master->get_cut_param(4) == 20.0f; }},
      {"return level limited here, echoed as sent", {{"type", "master:setParam"}, {"param", "return_FX3"}, {"value", 1.7}},
       {{"ok", true}, {"value", 1.7}}, [](Song& s) { return s.master->getReturnLevel(2) == 1.0f; }},
      {"threshold raises the ceiling", {{"type", "master:setParam"}, {"param", "softLimiterThreshold"}, {"value", 0.9999}},
       {{"ok", true}, {"value", 0.9999f}},
       [](Song& s) {
         // Only the threshold is sent, yet the ceiling must follow it up to 0.9999 in three
         // places: the preferences in memory, the saved file and the bus. The file is compared
         // with a margin, and a missing key reads as 0.0 and fails.
         const SongSettings p = GetPreferencesSnapshot();
         const json saved = SavedPreferences(s);
         return p.masterSoftLimiterThreshold == 0.9999f && p.masterSoftLimiterCeiling == 0.9999f &&
                saved.value("masterSoftLimiterCeiling", 0.0) > 0.9998 && s.master->softLimiterCeiling.load() == 0.9999f;
       }},
      {"ceiling lowers the threshold", {{"type", "master:setParam"}, {"param", "softLimiterCeiling"}, {"value", 0.0005}},
       {{"ok", true}, {"value", 0.0005f}},
       [](Song&) {
         // The opposite direction: a ceiling of 0.0005 is kept as sent, and the threshold is
         // pulled down to 0, not to 0.0005.
         const SongSettings p = GetPreferencesSnapshot();
         return p.masterSoftLimiterThreshold == 0.0f && p.masterSoftLimiterCeiling == 0.0005f;
       }},
      {"limiter off", {{"type", "master:setParam"}, {"param", "softLimiterOn"}, {"value", false}},
       {{"ok", true}, {"value", false}}, [](Song&) { return !GetPreferencesSnapshot().masterSoftLimiterEnabled; }},
      {"pan unsupported", {{"type", "master:setParam"}, {"param", "pan"}},
       {{"ok", false}, {"error", "unsupportedMasterParam"}, {"param", "pan"}}, nullptr},
  };
  for (const OutputCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each row, so no row works on the song or the queue of the one before.
    test::RequestRig rig;
    const json reply = rig.reply(c.request);
    EXPECT_TRUE(test::HasMembers(reply, c.reply)) << reply.dump();
    // The bus is read only after this, once the core has had its turn; the reply above is compared
    // without waiting for it.
    rig.settle();
    if (c.applied) {
      EXPECT_TRUE(c.applied(rig.core.song()));
    }
  }
}

TEST(MasterOutputRequestsTest, DelayCompensationOnlyForTheCurrentSession) {
  test::RequestRig rig;
  // Must not be 0 here: the row with generation 0 would then equal the first accepted row, and
  // generation - 1 would wrap around to the largest unsigned value.
  const uint64_t generation = rig.core.song().projectSessionGeneration.load();
  // The rows leave out "type", which the loop adds. The refused ones cover a zero, previous or
  // negative generation, an unlisted mode, a string where a boolean is due, and a missing value.
  struct Case {
    json request;
    bool accepted;
  } cases[] = {
      {{{"param", "directPdcMode"}, {"value", "full"}, {"sessionGeneration", generation}}, true},
      {{{"param", "directPdc"}, {"value", false}, {"sessionGeneration", generation}}, true},
      {{{"param", "directPdcMode"}, {"value", "full"}, {"sessionGeneration", 0}}, false},
      {{{"param", "directPdcMode"}, {"value", "full"}, {"sessionGeneration", generation - 1}}, false},
      {{{"param", "directPdcMode"}, {"value", "auto"}, {"sessionGeneration", generation}}, false},
      {{{"param", "directPdc"}, {"value", "on"}, {"sessionGeneration", generation}}, false},
      {{{"param", "directPdcMode"}, {"sessionGeneration", generation}}, false},
      {{{"param", "directPdcMode"}, {"value", "live"}, {"sessionGeneration", -5}}, false},
  };
  for (const Case& c : cases) {
    json request = c.request;
    request["type"] = "master:setParam";
    const json reply = rig.reply(request);
    SCOPED_TRACE(request.dump());
    if (c.accepted) {
      EXPECT_TRUE(test::HasMembers(reply, {{"ok", true}, {"accepted", true}})) << reply.dump();
    } else {
      // Stale and malformed requests share one error, so the traced request is what tells the
      // failing row.
      EXPECT_TRUE(test::HasMembers(reply, {{"ok", false}, {"error", "invalidOrStalePdcRequest"}})) << reply.dump();
    }
  }
  // Sent once more so that the final mode does not depend on the rows above. There is no settle()
  // before the read, so "full" must show as mode 2 as soon as the reply is back.
  rig.reply({{"type", "master:setParam"}, {"param", "directPdcMode"}, {"value", "full"}, {"sessionGeneration", generation}});
  EXPECT_EQ(rig.core.song().master->get_pdc_mode(), 2);
}

TEST(MasterOutputRequestsTest, RefusalsLeaveTheBusAndThePreferencesAlone) {
  test::RequestRig rig;
  // Taken before any request, to be compared as a whole after the refused limiter change.
  const SongSettings prefsBefore = GetPreferencesSnapshot();
  rig.fillCommandBus();
  const json volume = rig.reply({{"type", "master:setParam"}, {"param", "volume"}, {"value", 0.3}});
  EXPECT_TRUE(test::HasMembers(volume, {{"ok", false}, {"error", "queueUnavailableOrFull"}, {"value", 0.3}}));
  EXPECT_TRUE(volume.contains("uiBus"));
  // A cut parameter reports a full bus only through "ok" and "accepted".
  const json cut = rig.reply({{"type", "master:setParam"}, {"param", "hiCutOn"}, {"value", 1}});
  EXPECT_TRUE(test::HasMembers(cut, {{"ok", false}, {"accepted", false}}));
  EXPECT_FALSE(cut.contains("error"));
  // An accepted threshold changes the preferences as well as the bus, so this is the request that
  // could leave the two apart if the preferences were written despite the full queue.
  const json limiter = rig.reply({{"type", "master:setParam"}, {"param", "softLimiterThreshold"}, {"value", 0.5}});
  EXPECT_TRUE(test::HasMembers(limiter, {{"ok", false}, {"error", "queueUnavailableOrFull"}}));
  EXPECT_EQ(GetPreferencesSnapshot(), prefsBefore);
  const json channels = rig.reply({{"type", "pfl:setOutputChannels"}, {"channels", {1}}});
  EXPECT_TRUE(test::HasMembers(channels, {{"ok", false}, {"channels", {1}}}));
  // Empties the queue so that the count of 0 below speaks for the mistyped requests alone, and so
  // that a full bus cannot be the reason they are refused.
  rig.drainCommandBus();

  // One wrong type for each kind of field: text for a channel list, a number for a parameter name,
  // and text for a level.
  for (const json& mistyped : {json{{"type", "master:setOutputChannels"}, {"channels", "0,1"}},
                               json{{"type", "master:setParam"}, {"param", 5}},
                               json{{"type", "pfl:setParam"}, {"param", "volume"}, {"value", "loud"}}}) {
    EXPECT_TRUE(test::HasMembers(rig.reply(mistyped), {{"ok", false}, {"error", "invalidRequest"}})) << mistyped.dump();
  }
  EXPECT_EQ(rig.core.queuedCommands(), 0u);

  // Comes last, as the requests after it find no master. The second one also lacks its value, and
  // the reply must still name the missing master.
  rig.hideSong();
  EXPECT_TRUE(test::HasMembers(rig.reply({{"type", "master:setParam"}, {"param", "loCutOn"}, {"value", 1}}),
                               {{"ok", false}, {"error", "masterNotAvailable"}}));
  EXPECT_TRUE(test::HasMembers(rig.reply({{"type", "master:setParam"}, {"param", "softLimiterOn"}}),
                               {{"ok", false}, {"error", "masterNotAvailable"}}));
}

}  // namespace
}  // namespace tw
