// Seeded random edit sequences through the command bus and the core loop: a session with audio,
// MIDI and record-monitor tracks, clips, scenes and a scene chain is edited by every command
// family that records history and has its handler in place (gestures, continuous runs and
// history jumps among the edits); then everything is undone, which must give back the first
// session, and redone, which must give back the last. A failure prints its seed;
// TW_HISTORY_SEED=<n> replays that one seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "app/runtime/runtime_context.h"
#include "core/bus/core_command.h"
#include "core/core_dispatch.h"
#include "core/history_test_session.h"
#include "core/session_history_recorder.h"

namespace tw::test {
namespace {

using Rng = std::mt19937;

// Both ends are included and lo must not exceed hi. Every random choice of a run goes through
// here, so one seed gives the same draws as long as the calls come in the same order.
int Pick(Rng& rng, int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
// Gives steps of a hundredth from 0 to 1; a draw of 37 becomes 0.37.
float Level(Rng& rng) { return static_cast<float>(Pick(rng, 0, 100)) / 100.0f; }
bool Coin(Rng& rng) { return Pick(rng, 0, 1) == 1; }

// Names a layer by ids and scene index instead of a pointer, so it can be used after the structure
// lock is released.
struct LayerRef {
  int32_t trackId = -1;
  int32_t sceneIndex = -1;
  int32_t layerId = -1;
  bool midi = false;
};

// Ids come in song order, read under the structure lock. By default return tracks are left out, so
// the size is also the number of regular tracks.
std::vector<int32_t> TrackIds(Song& song, bool regularOnly = true) {
  std::lock_guard<std::recursive_mutex> lock(song.structureMutex);
  std::vector<int32_t> ids;
  for (Track* t : song.tracks) {
    if (t && (!regularOnly || !t->is_return_track())) ids.push_back(t->id);
  }
  return ids;
}

// Lists the layers an edit can aim at, leaving out inactive ones and those still recording. A
// layer counts as MIDI only when it has MIDI data and no audio clip.
std::vector<LayerRef> ActiveLayers(Song& song) {
  std::lock_guard<std::recursive_mutex> lock(song.structureMutex);
  std::vector<LayerRef> out;
  for (Track* t : song.tracks) {
    if (!t) continue;
    for (size_t s = 0; s < t->scenes.size(); ++s) {
      if (!t->scenes[s]) continue;
      for (Layer* l : t->scenes[s]->layers) {
        if (isLayerActive(l) && !l->recording) {
          out.push_back({t->id, static_cast<int32_t>(s), l->Id, l->midi != nullptr && l->clip == nullptr});
        }
      }
    }
  }
  return out;
}

// An empty list gives nothing and draws no random number, so later draws depend on what the
// session holds at that moment.
template <class T>
std::optional<T> Any(Rng& rng, const std::vector<T>& items) {
  if (items.empty()) return std::nullopt;
  return items[static_cast<size_t>(Pick(rng, 0, static_cast<int>(items.size()) - 1))];
}

// One edit the sequence may make: the command it posts, built from the session as it is now.
struct Driver {
  const char* name;
  // Lets a driver be checked for its handler and its history kinds without building a command.
  uint16_t alternative;
  // Returns nothing when the session has no suitable target at the moment; edit() then tries
  // another driver.
  std::function<std::optional<CoreCommand>(Rng&, Song&)> build;
};

// Commands left out of the sequences, with why.
struct LeftOutCommand {
  const char* name;
  const char* reason;
};
const LeftOutCommand kLeftOut[] = {
    {"scene chain ids",
     "the chain cursor follows the step it stands on, and lands elsewhere when that step's id leaves the "
     "list; undo restores the ids, not the cursor (the chain's play position, which playback moves "
     "outside history too)"},
    {"track solo",
     "soloing mutes the other tracks and unsoloing the last one gives them the mutes saved in the "
     "process-wide mute-before-solo memory, which lives outside history: a solo record holds the solo "
     "flag only, so after mute edits made while a solo was on, undo gives other mutes than before"},
};

// Compares the text, not the pointers. An entry works only while its name is spelled exactly like
// the driver's.
bool LeftOut(const char* name) {
  return std::any_of(std::begin(kLeftOut), std::end(kLeftOut),
                     [&](const LeftOutCommand& c) { return std::string(c.name) == name; });
}

template <class P>
uint16_t Alt() {
  return kCoreCommandAlternative<P>;
}

// Drivers by target: `fill` sets the payload's values once the target is chosen. A layer target
// fills the payload's track, scene (or source scene) and layer, as the payload has them; a cell
// target is the cell of an active layer.
template <class P, class Fill>
Driver OnTrack(const char* name, Fill fill) {
  return {name, Alt<P>(), [fill](Rng& rng, Song& song) -> std::optional<CoreCommand> {
            const auto id = Any(rng, TrackIds(song));
            if (!id) return std::nullopt;
            P p;
            p.trackId = *id;
            // Runs after the target is set, so the fill can see it and add to it.
            fill(rng, song, p);
            return CoreCommand(p);
          }};
}

template <class P, class Fill>
Driver OnLayer(const char* name, Fill fill, bool midiOnly = false) {
  return {name, Alt<P>(), [fill, midiOnly](Rng& rng, Song& song) -> std::optional<CoreCommand> {
            std::vector<LayerRef> layers = ActiveLayers(song);
            // MIDI-only drivers filter before choosing, so they give up only when no MIDI layer
            // exists at all.
            if (midiOnly) std::erase_if(layers, [](const LayerRef& l) { return !l.midi; });
            const auto layer = Any(rng, layers);
            if (!layer) return std::nullopt;
            P p;
            p.trackId = layer->trackId;
            // Chosen at compile time by the payload's fields: one with a source scene gets the
            // layer's scene there, and its destination is left to the fill.
            if constexpr (requires { p.srcSceneIndex; }) {
              p.srcSceneIndex = layer->sceneIndex;
            } else {
              p.sceneIndex = layer->sceneIndex;
            }
            // Payloads without a layer id, such as the cell clear, act on the whole cell that
            // holds the chosen layer.
            if constexpr (requires { p.layerId; }) p.layerId = layer->layerId;
            fill(rng, song, p);
            return CoreCommand(p);
          }};
}

// No target is chosen here. The fill may refuse by returning false, which the scene delete does
// when too few scenes are left.
template <class P, class Fill>
Driver OnSong(const char* name, Fill fill) {
  return {name, Alt<P>(), [fill](Rng& rng, Song& song) -> std::optional<CoreCommand> {
            P p;
            if (!fill(rng, song, p)) return std::nullopt;
            return CoreCommand(p);
          }};
}

// A layer, or a whole cell, dragged to a random cell; `P` is the layer or the cell drag.
template <class P>
Driver Drag(const char* name) {
  return {name, Alt<P>(), [](Rng& rng, Song& song) -> std::optional<CoreCommand> {
            const auto layer = Any(rng, ActiveLayers(song));
            const auto to = Any(rng, TrackIds(song));
            if (!layer || !to) return std::nullopt;
            P p;
            p.srcTrackId = layer->trackId;
            p.srcSceneIndex = layer->sceneIndex;
            if constexpr (std::is_same_v<P, cmd::LayerDnD>) p.layerId = layer->layerId;
            // Drawn independently of the source, so a drag can also land on the cell it came from.
            p.dstTrackId = *to;
            p.dstSceneIndex = Pick(rng, 0, song.sceneCount - 1);
            p.copy = Coin(rng);
            return CoreCommand(p);
          }};
}

int AnyScene(Rng& rng, const Song& song) { return Pick(rng, 0, song.sceneCount - 1); }

// The order of this list is part of what a seed means, because edit() picks by position. Adding,
// removing or moving a driver changes the sequence every seed produces, so a seed noted earlier no
// longer replays the same edits.
std::vector<Driver> AllDrivers() {
  using namespace cmd;
  return {
      OnTrack<TrackSetVolume>("track volume", [](Rng& r, Song&, auto& p) { p.volume = Level(r); }),
      OnTrack<TrackSetFxSend>("track send", [](Rng& r, Song&, auto& p) {
        p.send = Pick(r, 0, 3);
        p.level = Level(r);
      }),
      OnTrack<TrackSetMonitorLevel>("track monitor level", [](Rng& r, Song&, auto& p) { p.level = Level(r); }),
      OnTrack<TrackSetMuted>("track mute", [](Rng& r, Song&, auto& p) { p.muted = Coin(r); }),
      OnTrack<TrackSetSolo>("track solo", [](Rng& r, Song&, auto& p) { p.solo = Coin(r); }),
      OnTrack<TrackSetReverse>("track reverse", [](Rng& r, Song&, auto& p) {
        p.reversed = Coin(r);
        p.uniform = 1;
      }),
      OnTrack<TrackSetPlayLock>("track play lock", [](Rng& r, Song&, auto& p) { p.on = Coin(r); }),
      OnTrack<TrackSetPfl>("track pfl", [](Rng& r, Song&, auto& p) { p.pfl = Coin(r); }),
      OnTrack<TrackSetName>("track name", [](Rng& r, Song&, auto& p) {
        p.name = HeapBox<std::string>::make("Name " + std::to_string(Pick(r, 0, 99)));
      }),
      OnTrack<TrackSetContinuousOverdub>("track continuous overdub", [](Rng& r, Song&, auto& p) { p.on = Coin(r); }),
      OnTrack<TrackSetInternalInputRouting>("track internal input", [](Rng& r, Song&, auto& p) {
        p.sourceTrackId = Pick(r, -1, 3);
        p.tapPoint = Pick(r, 0, 2);
      }),
      OnTrack<TrackClear>("track clear", [](Rng&, Song&, auto&) {}),
      OnSong<TracksSetContinuousOverdub>("tracks continuous overdub", [](Rng& r, Song& song, auto& p) {
        p.trackIds = HeapBox<std::vector<int32_t>>::make(TrackIds(song));
        p.enabled = Coin(r);
        return true;
      }),
      OnSong<MasterSetVolume>("master volume", [](Rng& r, Song&, auto& p) {
        p.volume = Level(r);
        return true;
      }),
      OnSong<MasterSetReturnLevel>("master return", [](Rng& r, Song&, auto& p) {
        p.index = Pick(r, 0, 3);
        p.level = Level(r);
        return true;
      }),
      OnSong<PflSetVolume>("pfl volume", [](Rng& r, Song&, auto& p) {
        p.volume = Level(r);
        return true;
      }),
      OnSong<MetronomeSetVolume>("metronome volume", [](Rng& r, Song&, auto& p) {
        p.volume = Level(r);
        return true;
      }),
      OnSong<MetronomeSetMuted>("metronome mute", [](Rng& r, Song&, auto& p) {
        p.muted = Coin(r);
        return true;
      }),
      OnSong<TempoSet>("tempo", [](Rng& r, Song&, auto& p) {
        p.bpm = Pick(r, 60, 180);
        return true;
      }),
      OnLayer<CellClear>("cell clear", [](Rng&, Song&, auto&) {}),
      OnSong<SceneRename>("scene rename", [](Rng& r, Song& song, auto& p) {
        p.sceneIndex = AnyScene(r, song);
        p.name = HeapBox<std::string>::make("Part " + std::to_string(Pick(r, 0, 99)));
        return true;
      }),
      OnSong<SceneReorder>("scene reorder", [](Rng& r, Song& song, auto& p) {
        p.fromIndex = AnyScene(r, song);
        p.toIndex = AnyScene(r, song);
        return true;
      }),
      OnSong<SceneCopy>("scene copy", [](Rng& r, Song& song, auto& p) {
        p.fromIndex = AnyScene(r, song);
        p.toIndex = AnyScene(r, song);
        p.overwrite = Coin(r);
        return true;
      }),
      OnSong<SceneDelete>("scene delete", [](Rng& r, Song& song, auto& p) {
        p.sceneIndex = AnyScene(r, song);
        // With three scenes the delete goes ahead and leaves two; with two the command is not
        // built.
        return song.sceneCount >= 3;
      }),
      OnSong<SceneChainSetIds>("scene chain ids", [](Rng& r, Song& song, auto& p) {
        std::vector<std::string> ids;
        for (int i = 0; i < Pick(r, 1, 4); ++i) ids.push_back("sc" + std::to_string(Pick(r, 1, song.sceneCount)));
        p.ids = HeapBox<std::vector<std::string>>::make(std::move(ids));
        return true;
      }),
      OnSong<TrackReorder>("track reorder", [](Rng& r, Song& song, auto& p) {
        // Positions are counted among regular tracks only, so with n of them the valid indices are
        // 0 to n - 1.
        const int n = static_cast<int>(TrackIds(song).size());
        p.fromIndex = Pick(r, 0, n - 1);
        p.toIndex = Pick(r, 0, n - 1);
        return true;
      }),
      OnLayer<LayerSetVolume>("layer volume", [](Rng& r, Song&, auto& p) { p.volume = Level(r); }),
      OnLayer<LayerSetTune>("layer tune", [](Rng& r, Song&, auto& p) { p.semitones = Pick(r, -12, 12); }),
      OnLayer<LayerSetPlayMode>("layer play mode", [](Rng& r, Song&, auto& p) { p.mode = Pick(r, 0, 2); }),
      OnLayer<LayerSetReverse>("layer reverse", [](Rng& r, Song&, auto& p) { p.reverse = Coin(r); }),
      OnLayer<LayerToggleMute>("layer mute", [](Rng& r, Song&, auto& p) { p.wanted = Coin(r); }),
      OnLayer<LayerDeleteBatch>("layer delete", [](Rng&, Song& song, auto& p) {
        // Read when the command is built, so it names the session being edited now.
        p.sessionGeneration = song.projectSessionGeneration.load();
      }),
      OnLayer<LayerDuplicate>("layer duplicate", [](Rng& r, Song&, auto& p) { p.dstSceneIndex = Pick(r, 0, 3); }),
      Drag<LayerDnD>("layer drag"),
      Drag<CellDnD>("cell drag"),
      OnTrack<CellCommitDecodedAudio>("decoded audio import", [](Rng& r, Song& song, auto& p) {
        p.sceneIndex = AnyScene(r, song);
        p.name = HeapBox<std::string>::make("import.wav");
        p.frames = 2205;
        p.channels = 2;
        p.sampleRate = 44100;
        // The length must match the frames and channels above: 2205 frames times 2 channels is
        // 4410 samples, or 0.05 seconds at 44100.
        p.samples = HeapBox<std::vector<float>>::make(std::vector<float>(4410, 0.2f));
        p.sourcePath = HeapBox<std::string>::make("/tmp/import.wav");
      }),
      OnLayer<MidiClipSetNotes>(
          "MIDI notes",
          [](Rng& r, Song&, auto& p) {
            const uint8_t note = static_cast<uint8_t>(Pick(r, 40, 80));
            // One note-on at the start and its note-off for the same pitch 100 to 5000 samples
            // later, well inside the 88200-sample length.
            p.events = HeapBox<std::vector<MidiEvent>>::make(std::vector<MidiEvent>{
                {0x90, note, 100, 0}, {0x80, note, 0, static_cast<uint32_t>(Pick(r, 100, 5000))}});
            p.lengthSamples = 88200;
          },
          true),
  };
}

// True when the alternative's handler is in place (not the logging stand-in).
bool HasHandler(uint16_t alternative) {
  return CoreCommandEntryFor(alternative).handler != &HandleCoreCommandStandIn;
}


// One seeded run over its own session. step() makes the edits, undoAll() and redoAll() walk the
// history, and fingerprint() gives the text that sessions are compared by. Everything goes in as
// posted commands, so the core loop does the work as it would for real edits.
class RandomHistoryRun {
 public:
  explicit RandomHistoryRun(uint32_t seed) : rng_(seed) {
    // As in the application, the runtime names the core thread, so the song keeps pool clips
    // while history still names them.
    RuntimeContext context;
    context.song = &rig_.song();
    context.coreThread = &rig_.core();
    // Published before the session is filled, so the pool rule already holds for the first clips.
    PublishRuntimeContext(context);
    Song& song = rig_.song();
    TrackAt(rig_, 1)->set_type(1);
    TrackAt(rig_, 2)->set_is_record_monitor(true);
    // Comes after the type changes above, so the numbering sees the final track types.
    song.renumber_tracks();
    AddAudioLayer(rig_, 0, 0);
    AddAudioLayer(rig_, 0, 1);
    AddMidiLayer(rig_, 1, 0);
    AddMidiLayer(rig_, 1, 2);
    AddAudioLayer(rig_, 3, 3);
    song.sceneChainIds = {"sc1", "sc2", "sc4"};
    SettleMasterClip(rig_);
    // Filtering once here lets edit() pick evenly among usable drivers. driverCount() is 0 when no
    // handler is in place, and the test then skips.
    for (Driver& d : AllDrivers()) {
      if (HasHandler(d.alternative) && !LeftOut(d.name)) drivers_.push_back(std::move(d));
    }
  }

  // The published context points into rig_, which is destroyed only after this body has run, so no
  // pointer to a dead song or core is left behind.
  ~RandomHistoryRun() { ClearRuntimeContext(); }
  // Not copyable, because the published context points at this object's own rig.
  RandomHistoryRun(const RandomHistoryRun&) = delete;
  RandomHistoryRun& operator=(const RandomHistoryRun&) = delete;

  size_t driverCount() const { return drivers_.size(); }

  void post(CoreCommand command) {
    // A failed assertion leaves only this function; the caller goes on, and the failure is
    // reported with the seed.
    ASSERT_TRUE(rig_.post(command));
    rig_.runPasses(1);
    // Takes the events out after each command so that they do not pile up over a run.
    rig_.takeEvents();
  }

  // One random edit, a gesture of continuous edits, a continuous run, or a jump back and forth.
  // `note` is called after each edit of a continuous run: an edit that folds into the record on
  // top changes what undoing down to that record's depth gives.
  void step(const std::function<void()>& note) {
    // Of ten equally likely draws, 0 is a gesture, 1 a continuous run, 2 a jump, and the other
    // seven a single edit. A 2 with an empty undo stack also becomes a single edit.
    const int what = Pick(rng_, 0, 9);
    if (what == 0) {
      const uint64_t gesture = 9000 + static_cast<uint64_t>(Pick(rng_, 0, 1000));
      post(CoreCommand(cmd::UndoGestureBegin{gesture}));
      // Inside a gesture only drivers of continuous kinds are used. The id that opened the gesture
      // must close it.
      for (int i = 0; i < Pick(rng_, 2, 5); ++i) edit(true);
      post(CoreCommand(cmd::UndoGestureEnd{gesture}));
    } else if (what == 1) {
      for (int i = 0; i < Pick(rng_, 2, 5); ++i) {
        // Time moves by hand on the rig's clock and the gap comes from the seed, so a replay sees
        // the same pauses as the first run.
        rig_.clock().advanceMs(Pick(rng_, 50, 500));
        continuousVolume();
        note();
      }
    } else if (what == 2 && !History(rig_).undoStack().empty()) {
      const int steps = Pick(rng_, 1, 2);
      const size_t before = History(rig_).undoStack().size();
      jump(false, steps);
      // Goes forward again only if the jump back really took entries off the stack. A refused jump
      // leaves the size unchanged, and there is nothing to return from.
      if (History(rig_).undoStack().size() < before) jump(true, steps);
    } else {
      edit(false);
    }
  }

  // The revision and generation are read right before posting, so the jump names the history as it
  // stands at that moment.
  void jump(bool redo, int steps) {
    cmd::SessionHistoryJump p;
    p.redo = redo;
    p.steps = steps;
    p.revision = History(rig_).revision();
    p.sessionGeneration = rig_.song().projectSessionGeneration.load();
    post(CoreCommand(p));
  }

  // Undoes step by step; `check` sees the depth after each step and stops the walk with false.
  void undoAll(const std::function<bool(size_t depth)>& check) {
    // The limit only guards against an endless loop; it lies well above the 127 entries the test
    // allows.
    for (int i = 0; i < 300 && !History(rig_).undoStack().empty(); ++i) {
      const size_t before = History(rig_).undoStack().size();
      post(CoreCommand(cmd::SessionUndo{}));
      const SessionHistoryStack& stack = History(rig_).undoStack();
      // An undo that leaves the depth unchanged was refused. Without stopping here, the same
      // refusal would be repeated up to the limit.
      if (stack.size() == before) {
        ADD_FAILURE() << "undo refused at depth " << before << ": " << stack.back().displayName(true) << " (kind "
                      << stack.back().kind << ", gesture " << stack.back().gestureId << ")";
        return;
      }
      if (!check(stack.size())) return;
    }
  }
  void redoAll() {
    // Refusals are not looked for here. A redo that cannot proceed runs into the limit, and the
    // caller sees it as a redo stack that is not empty.
    for (int i = 0; i < 300 && !History(rig_).redoStack().empty(); ++i) post(CoreCommand(cmd::SessionRedo{}));
  }

  // The session's fingerprint without the clip pool's list, and with the samples of the clips
  // the layers play only: a clip whose import was undone stays in the pool, where its redo needs
  // it, until the song purges unused clips.
  std::string fingerprint() {
    std::string print = rig_.fingerprint();
    const size_t from = print.find(" pool=");
    // Cuts from the key up to the line break but keeps the break, so the lines that follow stay
    // separate.
    if (from != std::string::npos) print.erase(from, print.find('\n', from) - from);
    std::set<std::string> played;
    for (size_t at = print.find(" clip="); at != std::string::npos; at = print.find(" clip=", at + 1)) {
      // Skips the six characters of " clip="; the value runs to the next space. A set is used
      // because several layers can play the same clip.
      const size_t start = at + 6;
      played.insert(print.substr(start, print.find(' ', start) - start));
    }
    const std::string samplesKey = "project samples:";
    const size_t line = print.find(samplesKey);
    if (line != std::string::npos) {
      const size_t begin = line + samplesKey.size();
      const size_t end = print.find('\n', begin);
      std::istringstream entries(print.substr(begin, end - begin));
      std::string kept;
      for (std::string entry; entries >> entry;) {
        // The part of an entry before the slash is the clip's key: an entry starting "7/" stays
        // only if some layer has " clip=7".
        if (played.count(entry.substr(0, entry.find('/')))) kept += ' ' + entry;
      }
      print.replace(begin, end - begin, kept);
    }
    return print;
  }

  CoreLoopRig& rig() { return rig_; }
  // Driver names in the order their commands were posted, used to describe a failure.
  const std::vector<std::string>& log() const { return log_; }

 private:
  // Tries up to eight drivers, because a pick may have no target now or, with valuesOnly, be of
  // the wrong kind. If all eight fail, nothing is posted and the step passes without an edit.
  void edit(bool valuesOnly) {
    for (int attempt = 0; attempt < 8; ++attempt) {
      const Driver& d = drivers_[static_cast<size_t>(Pick(rng_, 0, static_cast<int>(drivers_.size()) - 1))];
      if (valuesOnly && !SessionHistory::isContinuousKind(FirstKind(d.alternative))) continue;
      std::optional<CoreCommand> command = d.build(rng_, rig_.song());
      if (!command) continue;
      // Logged before posting, so an edit that fails is already in the list.
      log_.push_back(d.name);
      post(*command);
      return;
    }
  }

  void continuousVolume() {
    if (!HasHandler(Alt<cmd::TrackSetVolume>())) return;
    cmd::TrackSetVolume p;
    // Always the same track, since only successive edits of one target can fold into one record.
    p.trackId = 0;
    p.volume = Level(rng_);
    p.continuous = 1;
    log_.push_back("continuous track volume");
    post(CoreCommand(p));
  }

  // Gives the lowest set bit of the mask: bits 3 and 5 give 3. A command that records nothing
  // gives 64, one past the last possible bit.
  static uint32_t FirstKind(uint16_t alternative) {
    const uint64_t kinds = SessionHistoryKindsRecordedBy(alternative);
    for (uint32_t k = 0; k < 64; ++k) {
      if ((kinds >> k) & 1) return k;
    }
    return 64;
  }

  CoreLoopRig rig_{4, 4};
  Rng rng_;
  std::vector<Driver> drivers_;
  std::vector<std::string> log_;
};

// The default seeds are fixed multiples, from 7919 to 95028, so every ordinary run covers the same
// twelve sequences. A value in the environment replaces them all; strtoul reads text that is not a
// number as seed 0.
std::vector<uint32_t> Seeds() {
  if (const char* fixed = std::getenv("TW_HISTORY_SEED")) return {static_cast<uint32_t>(std::strtoul(fixed, nullptr, 10))};
  std::vector<uint32_t> seeds;
  for (uint32_t s = 1; s <= 12; ++s) seeds.push_back(s * 7919u);
  return seeds;
}

// Builds a table of fingerprints by undo depth while editing, then walks back down and compares at
// each known depth. That pins a fault to one undo step instead of showing only that the end result
// differs.
TEST(SessionHistoryRandom, UndoingEverythingGivesTheFirstSessionAndRedoingTheLast) {
  for (uint32_t seed : Seeds()) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " (replay with TW_HISTORY_SEED=" + std::to_string(seed) + ")");
    RandomHistoryRun run(seed);
    if (run.driverCount() == 0) GTEST_SKIP() << "no command that records history has its handler yet";
    // The session as it was whenever the undo stack had a given depth, and the edits made by then:
    // undoing back to that depth must give that session again.
    std::vector<std::pair<std::string, size_t>> atDepth(1, {run.fingerprint(), 0});
    const auto note = [&] {
      const size_t depth = History(run.rig()).undoStack().size();
      // Shrinking drops states of entries that are no longer on the stack. Growing by more than
      // one leaves blanks: going from depth 3 to 5 leaves depth 4 with an empty fingerprint. At an
      // unchanged depth the newer session replaces the older one.
      atDepth.resize(depth + 1);
      atDepth[depth] = {run.fingerprint(), run.log().size()};
    };
    for (int i = 0; i < 30; ++i) {
      run.step(note);
      note();
    }
    // If entries had been dropped from the bottom, undoing everything could no longer reach the
    // first session.
    ASSERT_LE(History(run.rig()).undoStack().size(), 127u) << "the sequence stays below the stack cap";
    // The latest session seen at depth 0, which takes in any edit that left the undo stack empty.
    const std::string first = atDepth[0].first;
    const std::string last = run.fingerprint();
    const auto edits = [&](size_t count) {
      std::string names;
      for (size_t e = 0; e < count && e < run.log().size(); ++e) names += run.log()[e] + "; ";
      return names;
    };
    run.undoAll([&](size_t depth) {
      // Depths that were never noted cannot be judged, so the walk just goes on.
      if (depth >= atDepth.size() || atDepth[depth].first.empty()) return true;
      const bool same = atDepth[depth].first == run.fingerprint();
      std::string undone;
      if (!History(run.rig()).redoStack().empty()) {
        // The top of the redo stack is the action just undone, which is the likeliest cause of a
        // mismatch here.
        const SessionHistoryAction& r = History(run.rig()).redoStack().back();
        undone = std::string(" last undone: ") + r.displayName(false) + " kind " + std::to_string(r.kind) + " new " +
                 std::to_string(r.newFloat) + " old " + std::to_string(r.oldFloat) + " gesture " + std::to_string(r.gestureId) +
                 " continuous " + std::to_string(r.continuous);
      }
      // One more than the edits made by this depth, so the list also names the edit that came
      // next.
      EXPECT_TRUE(same) << "undone to depth " << depth << undone << " after: " << edits(atDepth[depth].second + 1)
                        << FingerprintDiff(atDepth[depth].first, run.fingerprint());
      // Stops at the first mismatch, since every depth below would start from a session that is
      // already wrong.
      return same;
    });
    EXPECT_TRUE(History(run.rig()).undoStack().empty()) << edits(run.log().size());
    EXPECT_SAME_SESSION(first, run.fingerprint());
    run.redoAll();
    EXPECT_TRUE(History(run.rig()).redoStack().empty()) << edits(run.log().size());
    EXPECT_SAME_SESSION(last, run.fingerprint());
  }
}

}  // namespace
}  // namespace tw::test
