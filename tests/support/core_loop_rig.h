#pragma once
// Runs the real core loop and the real buses on a small test Song: a private per-user folder,
// fresh buses, an AudioServer that never opens a stream (the tests set its running flags), a
// CoreThread on a clock the test advances, and a run of its loop whose passes the test runs one
// at a time. A test that publishes control() as the runtime's core thread gets the program's
// order when a session is rebuilt: the run (and its history) ends before the song is reset. The
// rig ends in the program's order too. Collects the events the core published and fingerprints
// the session.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bus/core_command.h"
#include "bus/ui_event.h"
#include "support/fake_core_clock.h"
#include "support/scoped_env.h"
#include "support/stepped_core_thread.h"

namespace tw {
class AudioServer;
class Song;
}  // namespace tw

namespace tw::test {

class CoreLoopRig {
 public:
  // A song with `tracks` tracks (ids 0..tracks-1) and `scenes` scenes.
  explicit CoreLoopRig(int tracks = 2, int scenes = 4);
  ~CoreLoopRig();
  CoreLoopRig(const CoreLoopRig&) = delete;
  CoreLoopRig& operator=(const CoreLoopRig&) = delete;

  // Marks the engine running (engine enabled and stream active) at the given configuration,
  // or stopped. The stream is never opened.
  void setEngineRunning(bool running, double sampleRate = 48000.0, uint64_t framesPerBuffer = 256);

  // Posts the command; false when the bus refused it.
  bool post(CoreCommand command);
  // Runs `count` passes of the rig's loop; a pass that handed audio files to the import decoder
  // is followed by one more, once they were read, which takes them back.
  void runPasses(int count = 1);
  // Commands still waiting in the command bus.
  size_t queuedCommands();
  // Pops every event the bus holds, in order, each notice made the record it stands for from the
  // rig's song as the event pump makes it (ResolveUiEventNotice). The events stay with the rig
  // (and valid) until the next call, which releases them.
  const std::vector<UiEvent>& takeEvents();

  // What edits can change, as one text: the song's tempo and scenes, and per track its settings
  // and every used layer of every cell. Positions, counters, revisions and meters are left out.
  std::string fingerprint();

  Song& song() { return *song_; }
  AudioServer& audio() { return *audio_; }
  CoreThread& core() { return *core_; }
  // The current run's loop; a test that stopped the core through control() starts it again
  // before it asks.
  CoreLoop& loop() { return *run_->loop(); }
  // The core as the program's runtime sees it: stopped and started as the program does.
  CoreThreadControl& control() { return *run_; }
  FakeCoreClock& clock() { return clock_; }

 private:
  ScopedTempDir folder_;
  ScopedEnv appData_;
  FakeCoreClock clock_;
  std::unique_ptr<Song> song_;
  std::unique_ptr<AudioServer> audio_;
  std::unique_ptr<CoreThread> core_;
  std::unique_ptr<SteppedCoreThread> run_;
  std::vector<UiEvent> events_;
};

// The fingerprint of any song (CoreLoopRig::fingerprint is this of the rig's song), for tests
// that compare a session before and after a save, a load or a refused file.
std::string SessionFingerprint(Song& song);

}  // namespace tw::test
