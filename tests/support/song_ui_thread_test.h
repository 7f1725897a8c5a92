#pragma once
// A song rebuilt for each test against a scripted PortAudio (no devices), with the project files
// installed and the test's thread as the UI thread.
#include <gtest/gtest.h>

#include <memory>

#include "runtime/preferences.h"
#include "runtime/runtime_ui_hooks.h"
#include "engine/audio_server.h"
#include "persistence/project_files.h"
#include "session/song/song.h"
#include "support/fake_port_audio.h"
#include "support/output_ring_feeder.h"

namespace tw::test {

class SongOnUiThreadTest : public testing::Test {
 protected:
  SongOnUiThreadTest() : installed_(fake_) { ResetAudioStreamStateForTest(); }
  void SetUp() override {
    ResetPreferencesForTesting();
    adjustPreferences();
    InstallProjectFiles();
    RuntimeUiHooks hooks;
    hooks.isUiThread = &OnUiThread;
    PublishRuntimeUiHooks(hooks);
    setOnUiThread(true);
    song = std::make_unique<Song>();
  }
  void TearDown() override {
    AudioServer::instance()->setSong(nullptr);
    song.reset();
    ClearRuntimeUiHooks();
    setOnUiThread(false);
    AudioServer::instance()->stop_audio();
    ResetAudioStreamStateForTest();
    ResetPreferencesForTesting();
  }
  // Publishes the preferences a fixture needs before the song is made; none by default.
  virtual void adjustPreferences() {}
  // Whether this thread counts as the UI thread from now on.
  static void setOnUiThread(bool on) { onUiThread() = on; }

  FakePortAudio fake_;
  ScopedFakePortAudio installed_;
  std::unique_ptr<Song> song;

 private:
  static bool& onUiThread() {
    static thread_local bool on = false;
    return on;
  }
  static bool OnUiThread() { return onUiThread(); }
};

}  // namespace tw::test
