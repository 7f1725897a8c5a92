/*
 * Loads plug-ins into a track's insert slots and inspects the holder each slot ends up with.
 * Built-in ids, refused paths, fallback rates and missing-plug-in marks are covered on the track
 * alone. The last test goes through the session access functions instead, which find their song in
 * the published runtime context, so the context has to be published before they can answer for a
 * slot.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "runtime/log.h"
#include "runtime/runtime_context.h"
#include "engine/master.h"
#include "plugins/plugin_factory.h"
#include "plugins/plugin_session_access.h"
#include "session/song/song.h"
#include "session/song/song_plugin_access.h"
#include "session/tracks/track.h"
#include "support/log_capture.h"
#include "session/track_block_rig.h"

namespace tw {
namespace {

class TrackPluginSlotTest : public testing::Test {
 protected:
  // Declared before the rig, so it is constructed first and destroyed last: the rig is set up and
  // torn down while the UI thread scope is active.
  test::ScopedUiThread ui;
  test::TrackBlockRig rig{48000.0, 256};
  Track* t = rig.track;
};

TEST_F(TrackPluginSlotTest, BuiltInIdsLoadExactlyAndAHolderIsReused) {
  t->loadVSTPluginUtf8("native:gain", 0);
  ASSERT_NE(t->pluginSlots[0], nullptr);
  // The holder pointer is kept across the second load: the plug-in inside is replaced, but the
  // holder must stay the same object.
  PluginFactory* holder = t->pluginSlots[0];
  ASSERT_TRUE(holder->hasPlugin());
  EXPECT_EQ(holder->getPlugin()->getPath(), "native:gain");
  EXPECT_EQ(holder->trackId(), 0);
  t->loadVSTPluginUtf8("native:reverb", 0);
  EXPECT_EQ(t->pluginSlots[0], holder);
  EXPECT_EQ(holder->getPlugin()->getPath(), "native:reverb");
  EXPECT_TRUE(t->engineActive.load());

  t->loadVSTPluginUtf8("native:gainx", 1);  // a path now, with an unsupported extension
  EXPECT_EQ(t->pluginSlots[1], nullptr);
  t->loadVSTPluginUtf8("", 2);
  EXPECT_EQ(t->pluginSlots[2], nullptr);
  t->loadVSTPluginUtf8("native:gain", 32);  // out of range: refused
  t->loadVSTPluginUtf8("native:gain", -1);
  EXPECT_TRUE(t->engineActive.load());
}

TEST_F(TrackPluginSlotTest, Vst2PathsAreRefusedAndTheSlotKeepsItsPlugin) {
  t->loadVSTPluginUtf8("native:delay", 4);
  t->loadVSTPlugin("/plugins/Old Synth.DLL", 4);
  ASSERT_TRUE(t->pluginSlots[4]->hasPlugin());
  EXPECT_EQ(t->pluginSlots[4]->getPlugin()->getPath(), "native:delay");
}

// A ".vst3" path (any letter case, UTF-8 name) goes to the slot holder untouched; a path outside
// the plug-in folders and the library is refused cleanly and the load reports failure.
TEST_F(TrackPluginSlotTest, Vst3PathsReachTheHolderAsUtf8AndAreRefusedCleanly) {
  test::SessionTestFolder folder;
  // The literal is split after \xB1 because a hex escape takes every hex digit that follows, and
  // the "a" of "and" would be read as part of it. The upper-case extension checks that letter case
  // does not matter.
  const std::string path = folder.file("Sintetizador \xC3\xB1" "and\xC3\xBA \xE2\x99\xAA.VST3");
  { std::ofstream(path) << "x"; }
  test::LogCapture capture;
  t->loadVSTPluginUtf8(path, 6);
  // A holder is created even though the load fails, and it carries the failed state, unlike the
  // unsupported extension tested above, which leaves the slot null.
  ASSERT_NE(t->pluginSlots[6], nullptr);
  EXPECT_FALSE(t->pluginSlots[6]->hasPlugin());
  EXPECT_EQ(t->pluginSlots[6]->loadState(), PluginFactory::kTokenFailed);
  const std::string log = capture.Finish();
  EXPECT_NE(log.find("Archivo es VST3 (.vst3): " + path), std::string::npos) << log;
  EXPECT_NE(log.find("[DIAG] PluginError name=" + path + " code=path_not_allowed"), std::string::npos) << log;
  EXPECT_TRUE(t->engineActive.load());
}

TEST_F(TrackPluginSlotTest, PluginsGetTheEngineRateAndBlockOrTheFallbacks) {
  // With no usable device values the effect is made for 44100 Hz and blocks of 64 frames.
  rig.audio.rate = 0.0;
  rig.audio.framesPerBuffer = 0;
  t->loadVSTPluginUtf8("native:eq", 7);
  std::shared_ptr<IPlugin> p = t->pluginSlots[7]->getPlugin();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->getSampleRate(), 44100);
  EXPECT_EQ(p->getBlockSize(), 64);
}

TEST_F(TrackPluginSlotTest, MissingPluginMarksAndEditorRequestsOutOfRange) {
  // A lookup that finds nothing also empties the caller's string, so an old name cannot be
  // mistaken for an answer.
  std::string name = "stale";
  EXPECT_FALSE(t->get_missing_plugin(3, &name));
  EXPECT_EQ(name, "");
  t->set_missing_plugin(3, "/gone/Lost.vst3");
  EXPECT_TRUE(t->get_missing_plugin(3, &name));
  EXPECT_EQ(name, "/gone/Lost.vst3");
  t->set_missing_plugin(40, "x");
  EXPECT_FALSE(t->get_missing_plugin(40, &name));
  t->clear_missing_plugin(3);
  EXPECT_FALSE(t->get_missing_plugin(3, &name));
  t->showPluginWindow(32);
  t->showPluginWindow(-1);
  t->showPluginWindow(5);  // empty slot: only logged
  t->hidePluginWindow(32);
  t->hidePluginWindow(5);
}

TEST_F(TrackPluginSlotTest, InstalledSessionAccessAnswersForTheRuntimeSongsSlots) {
  InstallSongPluginSessionAccess();
  PluginSessionAccess access = GetPluginSessionAccess();
  EXPECT_EQ(access.currentSessionGeneration(), 0u);  // no song published yet
  RuntimeContext context;
  context.song = rig.song.get();
  context.published = true;
  PublishRuntimeContext(context);

  t->loadVSTPluginUtf8("native:gain", 3);
  t->loadVSTPluginUtf8("native:delay", 4);
  PluginFactory* gain = t->pluginSlots[3];
  PluginFactory* delay = t->pluginSlots[4];
  ASSERT_TRUE(gain && gain->hasPlugin() && delay && delay->hasPlugin());
  EXPECT_EQ(access.currentSessionGeneration(), rig.song->projectSessionGeneration.load());
  // The track id, the holder and the plug-in must all match; the next three checks change the
  // plug-in or the id in turn and expect a refusal.
  EXPECT_TRUE(access.slotHolds(t->id, gain, gain->getPlugin().get()));
  EXPECT_FALSE(access.slotHolds(t->id, gain, delay->getPlugin().get()));  // another plug-in
  EXPECT_FALSE(access.slotHolds(t->id + 1, gain, gain->getPlugin().get()));  // another track
  EXPECT_FALSE(access.slotHolds(-2, gain, gain->getPlugin().get()));  // not a master slot
  EXPECT_DOUBLE_EQ(access.songTempo(rig.song.get()), rig.song->get_bpm());

  // The master's slots answer as track -2.
  rig.song->master->loadVSTPlugin("native:eq", 6);
  PluginFactory* eq = rig.song->master->plugin_slot(6);
  ASSERT_TRUE(eq && eq->hasPlugin());
  EXPECT_TRUE(access.slotHolds(-2, eq, eq->getPlugin().get()));
  EXPECT_FALSE(access.slotHolds(-2, eq, gain->getPlugin().get()));
  EXPECT_FALSE(access.slotHolds(t->id, eq, eq->getPlugin().get()));

  // Both settings are process-wide and would outlive the rig's song, so they are reset before the
  // fixture goes away.
  ClearRuntimeContext();
  SetPluginSessionAccess({});
}

}  // namespace
}  // namespace tw
