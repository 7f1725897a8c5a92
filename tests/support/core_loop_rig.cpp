/*
 * Drives the core's command loop one pass at a time on the calling thread, so that a test decides
 * when commands are handled. The constructor builds a song, an audio server, the buses and a
 * stepped core. A test then posts commands, calls runPasses, and looks at the result through
 * takeEvents or fingerprint. The fingerprint writes a song's state as text, so two states are
 * compared as strings, and a difference can be found by its label. Most helpers here each add one
 * part of that text, and SessionFingerprint calls them while it holds the song's structure lock.
 */
#include "support/core_loop_rig.h"

#include "queue/off_core_reclaimer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <sstream>

#include "runtime/preferences.h"
#include "runtime/runtime_context.h"
#include "bus/ui_buses.h"
#include "core/loop/core_loop.h"
#include "core/loop/core_thread.h"
#include "core/commands/audio_import_decoder.h"
#include "core/commands/ui_snapshot_builders.h"
#include "engine/audio_server.h"
#include "engine/master.h"
#include "engine/metro.h"
#include "midimap_model/midi_mapping.h"
#include "plugin_api/iplugin.h"
#include "plugins/plugin_factory.h"
#include "session/media/audio_clip.h"
#include "session/layers/layer.h"
#include "session/media/midi_clip.h"
#include "session/tracks/scene.h"
#include "session/song/song.h"
#include "session/tracks/track.h"

namespace tw::test {

namespace {

// Runs inside the rig's initializer list, so folder_ has to be declared before appData_ in the
// class. The directory is created before the variable names it.
std::filesystem::path AppDataIn(const ScopedTempDir& dir) {
  std::filesystem::path path = dir.path() / "appdata";
  std::filesystem::create_directories(path);
  return path;
}

// Each value is followed by a comma and the brackets mark the ends: 0 and 1 give [0,1,] and an
// empty list gives [], so neighbouring lists cannot run together.
template <class Range>
void List(std::ostringstream& out, const Range& values) {
  out << '[';
  for (const auto& v : values) out << v << ',';
  out << ']';
}

// What undo and redo reach beyond the lines above: layer details, track settings and routing,
// the master, PFL, metronome, preferences, scene chain, MIDI mappings and the clip pool.
void HistoryLayerExtras(std::ostringstream& out, const Layer* l) {
  out << "   more playing=" << l->playing << " fades=" << l->FadeIn << '/' << l->FadeOut
      << " start=" << static_cast<int>(l->StartMode.load()) << " playStart=" << l->PlayStart
      << " selection=" << l->UseSelection << " tails=" << l->AllowMidiNoteTailsAcrossLoop << '/'
      << static_cast<int>(l->MidiTailOverlapMode) << " markers=" << l->WarpMarkers.size();
  if (l->midi) {
    std::vector<MidiEvent> events;
    uint32_t length = 0;
    MidiClip::get_events(l->midi, events, length);
    out << " midiLength=" << length << " events=";
    // The casts make byte-sized fields print as numbers, not as characters. The second data byte
    // is left out here; ProjectExtras writes it.
    for (const MidiEvent& e : events) out << int(e.status) << ':' << int(e.data1) << '@' << e.sampleOffset << ',';
  }
  out << '\n';
}

void HistoryTrackExtras(std::ostringstream& out, Track* t) {
  out << "  more mutedByPfl=" << t->mutedByPfl << " midiOut=" << t->midiOutputMode << " midiIn=" << t->get_midi_input_device_name()
      << '/' << t->midiInputDeviceId << " rm=" << t->recordMonitorFlag << '/' << t->rmStartWithMaster << '/'
      << t->rmStartWithTransport << '/' << t->rmLinkStart << '/' << t->rmMaxRecordSeconds << " issue=" << t->rmCaptureIssueMask.load()
      << '/' << t->rmCaptureDroppedFrames.load() << " takes=";
  List(out, t->rmTakeClipIds);
  out << " cells=" << t->scenes.size();
  // Cells and layers that a restored, converted or copied track brings must name it and its
  // song, or the render and the commands reach a track that is no longer there.
  out << " reverseSync=" << t->reverseSyncMode << " stops=";
  // Addresses differ from run to run, so the text carries only whether the back pointers agree.
  // One cell or used layer that names another track turns the whole track's flag to 0; null
  // entries and free slots are passed over.
  bool linked = true;
  for (const Scene* cell : t->scenes) {
    if (!cell) continue;
    // One digit per cell without separators: a cell with its stop button on, then one with it off,
    // gives 10.
    out << cell->StopButtonEnabled.load();
    linked = linked && cell->song == t->song && cell->ownerTrack_ == t;
    for (const Layer* l : cell->layers) linked = linked && (!l || l->slotFree || (l->track == t && l->scene == cell));
  }
  out << " linked=" << linked << '\n';
}

void HistorySongExtras(std::ostringstream& out, Song& s) {
  out << "base=" << s.songTempo << " bpmNote=" << s.bpmNoteMode.load() << '/' << s.bpmNoteRoot.load() << '/'
      << s.bpmNoteChannel.load() << '/' << s.bpmNoteBaseTempo.load() << " pflMutes=" << s.pflMutesTrack
      << " qRandom=" << s.get_qrandom_layer_save_policy() << '/' << s.get_qrandom_layer_save_feedback_threshold_percent()
      << " metroToPfl=" << s.metronomeToPfl.load();
  if (s.metro) out << " metro=" << s.metro->muted.load() << '/' << s.metro->clickVolume.load();
  if (s.master) {
    out << " master=" << s.master->masterVolume.load() << '/' << s.master->pflVolume.load() << " limiter="
        << int(s.master->softLimiterEnabled.load()) << '/' << s.master->softLimiterThreshold.load() << '/'
        << s.master->softLimiterCeiling.load() << " returns=";
    for (int i = 0; i < 4; ++i) out << s.master->getReturnLevel(i) << ',';
    out << " cuts=";
    for (int i = 0; i < 6; ++i) out << s.master->get_cut_param(i) << ',';
    out << " outs=";
    List(out, s.master->get_outChs());
    out << " pflOuts=";
    List(out, s.master->get_pfl_outChs());
  }
  out << " chain=";
  List(out, s.sceneChainIds);
  // The four flags follow the closing bracket without separators, so 1010 means that the chain and
  // its loop are on while auto and record loop are off.
  out << s.sceneChainEnabled << s.sceneChainAutoEnabled << s.sceneChainLoopEnabled << s.sceneChainRecordLoopEnabled << '/'
      << s.sceneChainAutoMode << '/' << s.sceneChainCursor << " engineTracks=";
  // The list the engine renders, as positions in the song's list (-1: a track not in it).
  if (const auto snapshot = s.engine_track_snapshot()) {
    for (const EngineTrack* e : *snapshot) {
      // Positions stay the same between runs where addresses would not. If the song holds A, B, C
      // and the engine renders C then A, this writes 2,0,. The cast to the engine's type comes
      // before the comparison, so both sides are the same kind of pointer.
      const auto it = std::find_if(s.tracks.begin(), s.tracks.end(), [e](Track* t) { return static_cast<EngineTrack*>(t) == e; });
      out << (it == s.tracks.end() ? -1 : static_cast<int>(it - s.tracks.begin())) << ',';
    }
  }
  out << " mappings=";
  // Taken while SessionFingerprint already holds structureMutex, which fixes the order for code
  // that needs both: structure first, mappings second. The lock ends with this function, before
  // ProjectExtras takes it again.
  std::lock_guard mappings(s.midiMappingMutex);
  for (const MidiMapping* m : s.midiMappings) {
    if (m) out << m->ParentTrack << ':' << m->Name << ':' << m->MsgType << ':' << m->Note << ',';
  }
  out << '\n';
}

// Order-sensitive hash of raw bytes (FNV-1a, 64 bits).
uint64_t HashBytes(const void* data, size_t size) {
  uint64_t h = 1469598103934665603ull;
  const auto* p = static_cast<const unsigned char*>(data);
  // The xor comes before the multiplication, so a byte's effect depends on its place. The product
  // wraps at 64 bits, which unsigned arithmetic allows. With size 0 the loop does not run and the
  // start value is returned, so the pointer is not read.
  for (size_t i = 0; i < size; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

// Serves tracks and the master alike through a plain function pointer, which is why the callers
// pass lambdas without captures. The owner travels as void*, so it must be of exactly the type
// that the lambda casts back to.
void PluginSlotsLine(std::ostringstream& out, PluginFactory* (*holderOf)(void*, int), void* owner) {
  for (int slot = 0; slot < 32; ++slot) {
    PluginFactory* holder = holderOf(owner, slot);
    // The shared pointer keeps the plug-in alive while its state is read. A missing holder and an
    // empty one are both skipped, so an unused slot leaves no trace in the text.
    const std::shared_ptr<IPlugin> plugin = holder ? holder->getPlugin() : nullptr;
    if (!plugin) continue;
    std::ostringstream state;
    std::string bytes;
    // The native text is preferred, and the project snapshot is asked for only when there is none.
    // If both fail, the bytes are cleared so that nothing half-written is hashed; path and bypass
    // are still compared.
    if (plugin->getNativeStateText(state)) {
      bytes = state.str();
    } else if (!plugin->CaptureProjectSnapshotBytes(bytes)) {
      bytes.clear();
    }
    out << " slot" << slot << '=' << plugin->getPath() << '/' << holder->isBypassed() << '/'
        << HashBytes(bytes.data(), bytes.size());
  }
}

// What a project save and load carry beyond the lines above: plug-in slots (path, bypass,
// state), warp markers, whole MIDI events, clip samples, the chain's cycle references and every
// field of the mappings.
void ProjectExtras(std::ostringstream& out, Song& s) {
  for (Track* t : s.tracks) {
    if (!t) continue;
    out << "project track " << t->id << " slots:";
    PluginSlotsLine(out, [](void* o, int slot) { return static_cast<Track*>(o)->plugin_slot_holder(slot); }, t);
    out << '\n';
    for (size_t scene = 0; scene < t->scenes.size(); ++scene) {
      const Scene* cell = t->scenes[scene];
      if (!cell) continue;
      for (const Layer* l : cell->layers) {
        // Free slots of the pool are skipped, so only layers in use count and the size of the pool
        // does not show.
        if (!l || l->slotFree) continue;
        out << "  cell " << scene << " layer " << l->Id << " markers=";
        for (const WarpMarker& m : l->WarpMarkers) out << m.SourceFrame << ':' << m.TargetBeat << ',';
        if (l->midi) {
          std::vector<MidiEvent> events;
          uint32_t length = 0;
          MidiClip::get_events(l->midi, events, length);
          out << " midi=" << length << ':';
          for (const MidiEvent& e : events) {
            out << int(e.status) << '.' << int(e.data1) << '.' << int(e.data2) << '@' << e.sampleOffset << ',';
          }
        }
        out << '\n';
      }
    }
  }
  if (s.master) {
    out << "project master slots:";
    PluginSlotsLine(out, [](void* o, int slot) { return static_cast<Master*>(o)->plugin_slot(slot); }, s.master);
    out << '\n';
  }
  out << "project samples:";
  for (AudioClip* clip : s.clipPool) {
    if (!clip) continue;
    // The hash covers the raw bits of the samples, so audio has to match exactly: even 0.0 and
    // -0.0 count as different.
    out << ' ' << clip->id << '/' << clip->channels << '/' << clip->frames << '/'
        << HashBytes(clip->samples.data(), clip->samples.size() * sizeof(float));
  }
  out << "\nproject cycles=";
  List(out, s.sceneChainCycleBarsReference);
  List(out, s.sceneChainCycleBeatsReference);
  out << " mappings=";
  std::lock_guard mappings(s.midiMappingMutex);
  for (const MidiMapping* m : s.midiMappings) {
    if (!m) continue;
    out << m->ParentTrack << ':' << m->PendingVisibleTrack << ':' << m->Name << ':' << m->CtrlType << ':' << m->MsgType
        << ':' << int(m->status) << ':' << m->Note << ':' << m->Channel << ':' << m->Gesture << ':' << int(m->CcPressValue)
        << ':' << int(m->CcReleaseValue) << ',';
  }
  out << '\n';
}

}  // namespace

// LOCALAPPDATA already points into the rig's own folder when the body starts, so what the body
// creates finds that folder there.
CoreLoopRig::CoreLoopRig(int tracks, int scenes) : appData_("LOCALAPPDATA", AppDataIn(folder_).string()) {
  // Context and preferences are shared by the whole process, so what an earlier test left behind
  // is cleared before anything is built on them.
  ClearRuntimeContext();
  ResetPreferencesForTesting();
  CreateUiBuses();
  song_ = std::make_unique<Song>();
  song_->set_scene_count(scenes);
  song_->refresh_scene_names();
  for (int i = 0; i < tracks; ++i) song_->add_track(i, 0, 0, false);
  audio_ = std::make_unique<AudioServer>();
  // The core gets bare pointers to the song and the audio server, and the stepped run a reference
  // to the core. Each must outlive what was built on it.
  core_ = std::make_unique<CoreThread>(song_.get(), audio_.get(), nullptr, clock_);
  run_ = std::make_unique<SteppedCoreThread>(*core_);
}

// The program's order: the core's run (and its history) ends, then the buses go, and only then
// the song whose objects the history and the queued commands may still name.
CoreLoopRig::~CoreLoopRig() {
  // The rig still owns the events of the last takeEvents call, because they are otherwise released
  // only by the next one. They go first, while the buses and the song still exist.
  for (UiEvent& event : events_) ReleaseUiEvent(event);
  run_.reset();
  core_.reset();
  DestroyUiBuses();
  song_.reset();
  audio_.reset();
  ResetPreferencesForTesting();
  ClearRuntimeContext();
}

void CoreLoopRig::setEngineRunning(bool running, double sampleRate, uint64_t framesPerBuffer) {
  // Sets only the server's fields and starts no stream. Rate and block size are stored before the
  // two flags, so a thread that sees the engine running also sees the values that go with it.
  audio_->sampleRate.store(sampleRate);
  audio_->framesPerBuffer.store(framesPerBuffer);
  audio_->engineEnabled.store(running ? 1 : 0);
  audio_->streamActive.store(running ? 1 : 0);
}

// The caller gives the command away in both cases: the bus has it after a success, and a refused
// one is released here. A test must not release it again.
bool CoreLoopRig::post(CoreCommand command) {
  if (TryPostCoreCommand(command)) return true;
  ReleaseCoreCommand(command);
  return false;
}

void CoreLoopRig::runPasses(int count) {
  for (int i = 0; i < count; ++i) {
    // Asked for anew in each round, since a pass can end the run and leave no loop for the next
    // one.
    CoreLoop* loop = run_->loop();
    if (loop == nullptr) return;  // stopped: the program runs no pass either
    AudioImportDecoder& decoder = core_->audioImportDecoder();
    // Read before the pass, so that an import which starts and finishes within it is noticed too:
    // the decoder is idle again by then, but its count has gone from, say, 4 to 5. One round can
    // therefore make two passes, and runPasses(3) makes between 3 and 6.
    const uint64_t finishedBefore = decoder.finishedJobs();
    loop->runPass();
    // An audio file import is read on the decoder's thread and comes back as a command: wait for
    // it and take it in one more pass, as the running loop would in its next passes. A short
    // file can come back while the pass still runs, after it took its commands.
    if (decoder.busy() || decoder.finishedJobs() != finishedBefore) {
      EXPECT_TRUE(decoder.waitIdle(std::chrono::seconds(30))) << "an import was never read";
      loop->runPass();
    }
    // What the pass let go of is freed here, as the reclaimer's thread would soon after it.
    ReclaimRetiredObjects();
  }
}

// Counts by emptying the bus and putting the commands back in the order they came out. Nothing
// else may post or pop meanwhile, or the order and the count would be off.
size_t CoreLoopRig::queuedCommands() {
  std::vector<CoreCommand> taken;
  {
    CoreCommandBusRef bus = AcquireCoreCommandBus();
    if (!bus) return 0;
    CoreCommand command;
    while (bus->tryPop(command)) {
      taken.push_back(command);
      // Starts the next pop from an empty command, so that the loop variable does not keep naming
      // a payload that now belongs to the list.
      command = CoreCommand{};
    }
    for (CoreCommand& c : taken) {
      // The push gets a copy of its own. A command the bus will not take back is released, though
      // it still counts in the result.
      CoreCommand copy = c;
      if (!bus->tryPush(copy)) ReleaseCoreCommand(copy);
    }
  }
  return taken.size();
}

// The returned list belongs to the rig and holds good until the next call, which releases these
// events and refills it. Without a bus the list is empty.
const std::vector<UiEvent>& CoreLoopRig::takeEvents() {
  for (UiEvent& event : events_) ReleaseUiEvent(event);
  events_.clear();
  UiEventBusRef bus = AcquireUiEventBus();
  if (!bus) return events_;
  UiEvent event;
  while (bus->tryPop(event)) {
    // As the event pump does before it renders an event.
    ResolveUiEventNotice(song_.get(), audio_.get(), event);
    events_.push_back(event);
    // The list now owns what the event carried, so the variable is emptied before it is used
    // again.
    event = UiEvent{};
  }
  return events_;
}

std::string CoreLoopRig::fingerprint() { return SessionFingerprint(*song_); }

std::string SessionFingerprint(Song& s) {
  // Held to the end, so the text shows one moment of the song. The helpers rely on this lock and
  // do not take it themselves.
  std::lock_guard lock(s.structureMutex);
  // Numbers are written with the stream's default of six significant digits, so 0.1234567 appears
  // as 0.123457.
  std::ostringstream out;
  out << "bpm=" << s.get_bpm() << " scenes=" << s.sceneCount << " masterClip=" << s.masterClipId << " names=";
  List(out, s.SceneNames);
  out << " pool=";
  for (const AudioClip* clip : s.clipPool) {
    if (clip) out << clip->id << ',';
  }
  out << '\n';
  if (const Master* m = s.master) {
    out << "master vol=" << m->masterVolume.load() << " pfl=" << m->pflVolume.load() << " returns=";
    for (int i = 0; i < Master::kReturnBusCount; ++i) out << m->getReturnLevel(i) << ',';
    out << " cuts=";
    for (int i = 0; i < 6; ++i) out << m->get_cut_param(i) << ',';
    out << " out=";
    List(out, m->get_outChs());
    out << " pflOut=";
    List(out, m->get_pfl_outChs());
    out << '\n';
  }
  if (const Metro* metro = s.metro) {
    out << "metronome vol=" << metro->clickVolume.load() << " muted=" << metro->muted.load()
        << " toPfl=" << s.metronomeToPfl.load() << '\n';
  }
  for (Track* t : s.tracks) {
    if (!t) continue;
    std::vector<int32_t> in;
    std::vector<int32_t> outs;
    t->get_io_channels(in, outs);
    out << "track " << t->id << " name=" << t->get_name() << " type=" << t->type.load() << " mute=" << t->muted.load()
        << " solo=" << t->solo << " armed=" << t->armed << " reverse=" << t->reverse << " lock=" << t->playLock
        << " spread=" << t->autoSpread << " randomPan=" << t->layersRandomPanning << " overdub=" << t->continuousOverdub
        << " pfl=" << t->pfl << " quantize=" << t->quantizeMode << " monitor=" << t->monitorStyle.load() << '/'
        << t->monitorAutoBehavior << " vol=" << t->volume.load() << " gain=" << t->gain.load() << " pan=" << t->pan
        << " mon=" << t->mon.load() << " feedback=" << t->feedback << " fades=" << t->fadeIn << '/' << t->fadeOut
        << " scene=" << t->currentSceneIndex << " fxPre=" << t->fxPreMask << " internal=" << t->internalInputSourceKind
        << '/' << t->internalInputSourceTrackId << '/' << t->internalInputTapPoint
        << " target=" << t->get_output_target()
        << " eq=";
    List(out, t->eq);
    out << " fx=";
    List(out, t->fx);
    out << " in=";
    List(out, in);
    out << " out=";
    List(out, outs);
    out << " sel=" << t->selected << " midiOut=" << t->midiOutputMode << " midiIn=" << t->midiInputDeviceName << '/'
        << t->midiInputDeviceId << " rm=" << t->recordMonitorFlag << '/' << t->rmStartWithMaster << '/'
        << t->rmStartWithTransport << '/' << t->rmLinkStart << '/' << t->rmMaxRecordSeconds;
    out << '\n';
    for (size_t scene = 0; scene < t->scenes.size(); ++scene) {
      const Scene* cell = t->scenes[scene];
      if (!cell) continue;
      for (const Layer* l : cell->layers) {
        if (!l || l->slotFree) continue;
        // A layer without an audio clip writes -1, so a MIDI layer reads clip=-1 midi=1.
        out << "  cell " << scene << " layer " << l->Id << " clip=" << (l->clip ? l->clip->id : -1)
            << " midi=" << (l->midi ? 1 : 0) << " vol=" << l->Volume << " pan=" << l->Pan << " gain=" << l->Gain
            << " mute=" << l->Mute << " solo=" << l->Solo << " reverse=" << l->Reverse << " mode=" << l->PlayMode
            << " range=" << l->StartPoint << '/' << l->EndPoint << " bpm=" << l->OriginalBpm << '/' << l->PlaybackBpm
            << " bars=" << l->OriginalBars << '/' << l->PlaybackBars.load() << " tune=" << l->TuneSemitones
            << " warp=" << l->WarpEnabled << " stretch=" << l->TimeStretchEnabled << '\n';
        // Follows its own layer's line at once, so that a difference in the details can be traced
        // to the layer above it.
        HistoryLayerExtras(out, l);
      }
    }
    HistoryTrackExtras(out, t);
  }
  HistorySongExtras(out, s);
  ProjectExtras(out, s);
  return out.str();
}

}  // namespace tw::test
