// Every message type rendered from a record whose texts carry quotes, a backslash, control
// characters, non-ASCII text and an invalid byte, compared with a golden file written from the
// message tables ("uiStateSeq" and "sentAtMs" ignored).
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "platform/user_folders.h"
#include "runtime/preferences.h"
#include "bus/ui_event_publishers.h"
#include "dsp/effects/native_mastering_plugin.h"
#include "plugins/plugin_factory.h"
#include "plugin_api/plugin_info.h"
#include "plugins/plugin_library_service.h"
#include "session/media/audio_clip.h"
#include "session/tracks/track.h"
#include "support/scoped_env.h"
#include "support/test_fixtures.h"
#include "midimap_model/midi_mapping.h"
#include "ui/requests/midi_map_replies.h"
#include "ui/publish/preferences_state.h"
#include "ui/publish/project_signals.h"
#include "ui/publish/rm_takes_list.h"
#include "ui/publish/ui_capture_status_source.h"
#include "ui/publish/ui_event_json.h"
#include "ui/publish/ui_event_text.h"
#include "ui/ui_publish_rig.h"

namespace tw {
namespace {

using test::UiPublishRig;

// What the session may hand over: the invalid byte 0xFF reaches the page as U+FFFD.
const std::string kNastyName = "Kick \"A\" \\ path\tTab\x01 \xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xff end";

// Reads the expected message from the fixture folder. A missing file leaves the stream empty, and
// parse then throws, so a new message type without a golden file fails its test instead of passing
// unseen.
nlohmann::json Load(const std::string& name) {
  std::ifstream in(test::Fixture("ui_messages/" + name + ".json"));
  return nlohmann::json::parse(in);
}

// Works on its own copy, so the caller still has both members afterwards; the text test reads
// "uiStateSeq" from the same message. Erasing a key the object does not have changes nothing.
nlohmann::json Comparable(nlohmann::json message) {
  message.erase("uiStateSeq");
  message.erase("sentAtMs");
  return message;
}

// Takes a record past the event queue: it becomes an event, the event becomes a JSON tree, and the
// tree is posted to the fake view at once, without a pump. The ASSERT needs a void function and
// leaves only this one, so a record that fails to render shows up again in the caller as an empty
// list of sent messages.
template <class T>
void PostEvent(test::FakeWebView& view, T record) {
  UiEvent event = UiEvent::From(record);
  nlohmann::json message;
  ASSERT_TRUE(UiEventToJson(event, message));
  // Can come before the post because the tree holds its own copies of the texts and numbers;
  // nothing below reads the event.
  ReleaseUiEvent(event);
  PostJsonToWebView(&view, message);
}

// The base record for both tests. Track 7 must be one of the tracks the rig is built with (3, 7, 8
// and 9), because a state for a track the song lacks is not rendered, as the "gone track" case
// checks with 42.
TrackState GoldenTrackState() {
  TrackState s;
  s.trackId = 7;
  s.name = kNastyName;
  s.currentScene = 1;
  s.numLayers = 3;
  s.currentLayerId = 12;
  s.canUndoLayer = true;
  s.isPlaying = true;
  s.isTriggeredForPlaying = true;
  s.muted = true;
  s.armed = true;
  s.selected = true;
  s.reverseSyncMode = 1;
  s.layersRandomPanning = true;
  s.continuousOverdub = true;
  s.monitorStyle = 0;
  s.monitorAutoBehavior = -1;
  s.volume = 0.8f;
  s.gain = 1.0f;
  s.pan = 0.5f;
  s.feedback = 0.3f;
  s.mon = 0.1f;
  s.quantizeMode = 2;
  const float fx[4] = {0.0f, 0.5f, 0.0f, 1.0f};
  // Copies 16 bytes, four floats, so the destination must hold at least four of them.
  std::memcpy(s.fx, fx, sizeof fx);
  s.fxPreMask = 5;
  s.eq[0] = s.eq[1] = s.eq[2] = 0.5f;
  s.inChannels = {0, 1};
  s.outChannels = {};
  s.rmStartWithTransport = true;
  // Above 4294967295 on purpose: cut to 32 bits it would arrive as 705032704 and no longer match
  // the golden file.
  s.rmCaptureWrittenFrames = 5000000000ULL;
  s.rmCaptureSampleRate = 48000;
  s.rmCaptureDroppedFrames = 3;
  s.rmCaptureIssueMask = 2;
  s.rmsVolL = 0.25f;
  s.rmsVolR = 0.125f;
  // Track 9 exists in the rig as well. The text test replaces this value with -2 and -1 to reach
  // the other forms of the member.
  s.internalInputSourceTrackId = 9;
  s.internalInputTapPoint = 1;
  return s;
}

// One layer with most members set by hand; those left out, such as gain, keep their defaults and
// are compared with the golden file all the same. The text test copies this layer and changes
// single members.
SceneLayerInfo GoldenLayer() {
  SceneLayerInfo l;
  l.id = 4;
  l.name = kNastyName;
  l.clipId = 5;
  l.clipName = kNastyName;
  l.clipChannels = 2;
  l.isPlaying = true;
  l.durationSec = 8;
  l.volume = 0.9f;
  l.pan = 0.5f;
  l.solo = true;
  l.timeStretchEnabled = true;
  l.tuneSemitones = -2.5;
  l.fadeIn = 10;
  l.fadeOut = 20;
  l.endPoint = 1.0f;
  l.playStartPoint = 0.1f;
  // The playback figures agree with one another: beat 1.0 of a 4.0 beat loop gives 1.0 / 4.0 =
  // 0.25, which is both the normalised head and the phase.
  l.audioPlaybackHeadFrame = 1024.0;
  l.audioPlaybackHeadNormalized = 0.25;
  l.audioPlaybackHeadBeats = 1.0;
  l.audioPlaybackLoopBeats = 4.0;
  l.audioPlaybackPhase01 = 0.25;
  l.audioPlaybackAnchorBeat = 0.0;
  l.audioPlaybackTransportEpoch = 3;
  l.audioPlaybackPhaseRevision = 11;
  l.audioPlaybackSnapshotValid = true;
  l.playbackBpm = 120.0;
  l.playbackBars = 1.0;
  return l;
}

// Spreads the flags over three slots so that a mix-up of indices shows: slot 0 carries a filter,
// slot 3 is missing and has the awkward name, slot 5 is bypassed and has a mastering state.
PluginSlotsChanged GoldenMasterSlots() {
  PluginSlotsChanged s;
  s.trackId = -2;
  s.changedSlot = 3;
  s.occupied[0] = s.occupied[3] = s.occupied[5] = true;
  s.missing[3] = true;
  s.bypassed[5] = true;
  s.names[3] = kNastyName;
  // The largest unsigned 64-bit value, 18446744073709551615. Passing it through a signed integer
  // or a double would change it.
  s.filterInstanceId[0] = UINT64_MAX;
  const double filter[4] = {0.25, 0.5, 0.75, 1.0};
  std::memcpy(s.filterParams[0], filter, sizeof filter);
  MasteringSlotState m;
  m.slot = 5;
  m.instanceId = 77;
  // Each parameter equals its own index, 0 to 10, so two swapped entries are visible in the
  // message.
  for (int i = 0; i < 11; ++i) m.params[i] = i;
  m.sampleRate = 48000;
  m.latencySamples = 64;
  s.masteringSlots.push_back(m);
  return s;
}

// Every preference away from its default, the display members partly overridden by the request.
SongSettings GoldenPreferences() {
  SongSettings p;
  p.quantize_modes = {0, 1, 3};
  p.reverseSyncModeByQMode = {1, 0, 2, 1};
  p.customTrackTypes = {0, 1, 2};
  // The total agrees with the three counts below it: 3 + 2 + 1 = 6.
  p.totalTracks = 6;
  p.customAudioTrackCount = 3;
  p.customMidiTrackCount = 2;
  p.customRmTrackCount = 1;
  p.totalScenes = 12;
  p.metronomeOn = true;
  p.metronomeSoundId = "USER";
  p.metronomeUserSampleName = kNastyName;
  p.metronomeRouteToPfl = false;
  p.selectTrack = false;
  p.initSongMode = 0;
  p.templateBaseDir = "/templates/" + kNastyName;
  p.templateIncludeAudioClips = true;
  p.templateIncludeMidiClips = true;
  p.pluginDirectories = {"/plugins/" + kNastyName, "/usr/lib/vst3"};
  p.sessionRecordLocation = "FIXED";
  p.sessionRecordFixedDir = "/rec/" + kNastyName;
  p.videoCaptureDirectory = "/video/" + kNastyName;
  p.videoCaptureSize = 2;
  p.videoCaptureFps = 60;
  p.videoCaptureBitrateMbps = 24;
  p.videoCaptureAudio = false;
  p.videoCaptureAudioKbps = 256;
  p.internalAudioSaveFormat = 0;
  p.importClipTempoOnEmpty = 0;
  p.masterSoftLimiterEnabled = false;
  p.enablePdcByDefault = false;
  p.masterSoftLimiterThreshold = 0.1f;
  p.masterSoftLimiterCeiling = 0.75f;
  p.masterLoCutEnabled = true;
  p.masterHiCutEnabled = true;
  p.masterLowShelfGainDb = -3.5f;
  p.masterHighShelfGainDb = 2.25f;
  p.masterLoCutFreq = 120.5f;
  p.masterHiCutFreq = 9000.0f;
  p.masterOutputChannels = {4, 5};
  p.pflOutputChannels = {6, 7};
  p.masterReturnFx1 = 0.5f;
  p.masterReturnFx2 = 0.25f;
  p.masterReturnFx3 = 0.75f;
  p.masterReturnFx4 = 0.0f;
  p.pflMutesTrack = true;
  p.defaultTrackMonitorStyle = 1;
  p.monMixCurve = 0;
  p.monitorAutoIndependentOfArm = true;
  p.returnTracksRequireFxToPassAudio = false;
  p.allowMultipleAppInstances = false;
  // One of the three members the preferences case also puts in its request, there with 300. The
  // theme and the audio track colour are the other two.
  p.uiZoomPercent = 130;
  p.uiLanguage = "ES";
  p.uiTheme = "MIDNIGHT_VIOLET";
  p.chainDirection = "RTL";
  p.cellControls = "DUAL";
  p.uiTrackTypeBgEnabled = true;
  p.uiAudioTrackBgColor = "#112233";
  p.uiMidiTrackBgColor = "#445566";
  p.uiRmTrackBgColor = "";
  p.qModeColors = {"#000000", kNastyName, "#FFFFFF", "#123456"};
  p.layerFadeInDefaultMode = "PERCENT";
  p.layerFadeOutDefaultMode = "MS";
  p.layerFadeInMs = 20.5;
  p.layerFadeOutMs = 30.0;
  p.layerFadeInPercent = 15;
  p.layerFadeOutPercent = 25;
  p.layerFadeMsMax = 250.0;
  p.midiInputRouting = {{kNastyName, true, false, true}, {"Clock In", false, true, false}};
  p.midiOutputRouting = {{"Synth Out", true, false, false}};
  p.defaultTrackMidiOutputMode = 1;
  p.defaultEmptyMidiLayerBars = 2.5;
  p.defaultGlobalMidiSwingRatio = 0.625f;
  p.defaultGlobalMidiSwingResolution = 2;
  p.midiPressHoldAccelerationEnabled = true;
  p.midiPressHoldInitialDelayMs = 500;
  p.midiPressHoldRepeatIntervalMs = 100;
  p.midiPressHoldAccelerationStartMs = 1000;
  p.midiPressHoldFastestRepeatMs = 50;
  p.bpmNoteMode = 1;
  p.bpmNoteRoot = 48;
  p.bpmNoteChannel = 9;
  p.defaultTrackLayersRandomPanning = false;
  p.armBehavior = 1;
  p.startRecordingOnSceneLaunch = true;
  p.startRecordingOnSceneLaunchIfArmed = false;
  p.startRecordingOnSceneLaunchOnlyIfNextCellEmpty = false;
  p.startRecordingOnSceneLaunchWhileRecording = true;
  p.autoOverdubStartRecordingOnEnable = true;
  p.autoOverdubStopRecordingOnDisable = true;
  p.stopButtonPausesFirst = true;
  p.playLockRetriggerOnOwnSceneLaunch = false;
  // Differs from the song's own value: the preferences case stores 1 there against 2 here, and 55
  // against the 10 on the next line, so the golden file shows which source the message reads.
  p.qRandomLayerSavePolicy = 2;
  p.qRandomLayerSaveFeedbackThresholdPercent = 10;
  p.openPluginGuiOnLoad = false;
  p.openProjectPluginGuisOnLoad = true;
  p.preferVst3OverVst2 = true;
  p.masterInspectorWidth = 300;
  p.mainFrameMaximized = true;
  p.diagnosticLogLevel = 2;
  return p;
}

// A scanned library as the cache file holds it: the file is JSON, so its texts are valid UTF-8.
void WriteGoldenPluginCache(const std::string& path) {
  // This plug-in goes into the file first although it has the higher id and the later name (9
  // before 4, "Zeta" before "Kick"), so the order of the list in the message tells whether the
  // entries were sorted.
  PluginInfo delay;
  delay.id = 9;
  delay.name = "Zeta Delay";
  delay.path = "/plugins/Zeta.vst3";
  delay.type = "VST3";
  delay.vendor = "Zeta";
  delay.category = "Audio Module Class";
  delay.subcategory = "Fx|Delay";
  delay.subcategories = {"Fx", "Delay"};
  delay.audioInputCount = 2;
  delay.audioOutputCount = 2;
  PluginInfo synth;
  synth.id = 4;
  synth.enabled = false;
  synth.name = kNastyName;
  synth.path = "/plugins/" + kNastyName + ".vst3";
  synth.type = "VST3";
  synth.vendor = kNastyName;
  synth.category = "Audio Module Class";
  synth.subcategory = "Instrument|Synth";
  synth.subcategories = {"Instrument", "Synth"};
  synth.isSynth = true;
  synth.supportsMIDI = true;
  synth.audioOutputCount = 2;
  synth.eventInputCount = 1;
  // The inner braces become a JSON array because their elements are objects; the outer pair, which
  // starts with a string, becomes the "plugins" member.
  const nlohmann::json cache{{"plugins", {PluginInfoToJson(delay), PluginInfoToJson(synth)}}};
  // With the default error handler dump throws on the 0xFF byte in the synth's texts; replace
  // writes U+FFFD in its place. The stream is a temporary that closes at the end of this
  // statement, so the file is complete when the caller loads it.
  std::ofstream(path) << cache.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Two takes of a record-monitor track: a stereo one whose file is gone, an empty one whose file
// is on disk.
void AddGoldenTakes(Song& song, const std::filesystem::path& folder) {
  // Interleaved samples, 512 frames of two channels, 1024 values in all. The first channel
  // alternates between -0.5 and 0.5 and the second stays at 0.25, so the two channels cannot be
  // confused.
  std::vector<float> stereo;
  for (int frame = 0; frame < 512; ++frame) {
    stereo.push_back(frame % 2 == 0 ? -0.5f : 0.5f);
    stereo.push_back(0.25f);
  }
  // The invalid byte is part of a real file name here, so the path used to find the file and the
  // text shown to the page have to be treated differently: only the latter can be turned into
  // valid UTF-8.
  const std::string kept = (folder / "take \"7\"\t\x01 \xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xff.wav").string();
  std::ofstream(kept) << "x";
  // Held while clips are added and named, and let go on return, before the caller asks for the
  // list.
  std::lock_guard lock(song.structureMutex);
  // Ids 5 and 9 are the ones the takes case asks for, along with 99, which neither clip made here
  // has.
  AudioClip* full = song.create_AudioClip(std::move(stereo), 2, 512, 48000, 5);
  full->set_name(kNastyName);
  full->set_file_path("/takes/gone.wav");
  AudioClip* empty = song.create_AudioClip({}, 1, 0, 44100, 9);
  empty->set_name("Empty take");
  empty->set_file_path(kept.c_str());
}

// Two mappings of the open song, a global one and one of a track, at a known revision.
void AddGoldenMappings(Song& song) {
  // Set before the two adds, so whatever they do to the counter starts from a fixed number and the
  // revision in the message can be written in a golden file.
  song.midiMappingGeneration.store(40);
  ASSERT_TRUE(song.add_midi_mapping(-1, kNastyName, "momentary", "note", 60, 1));
  ASSERT_TRUE(song.add_midi_mapping(2, "MUTE", "toggle", "cc", 20, 3));
  // The message kinds, as the add request sets them; the note and controller stay where they were.
  MidiMappingLock lock(song);
  // In a MIDI status byte the high half is the kind and the low half the channel: 0x91 is note-on
  // and 0xB3 is control change. The low halves, 1 and 3, repeat the last arguments of the adds
  // above. The lock covers the lookups and the writes through the returned pointers.
  song.find_midi_mapping(-1, kNastyName)->status = 0x91;
  song.find_midi_mapping(2, "MUTE")->status = 0xB3;
}

// One pump that reads the capture status from status instead of the capture service.
void PumpWithCaptureStatus(UiPublishRig& rig, const VideoCaptureStatus& status) {
  // The lambda holds its own copy of the status. The source is put back right after the pump, so
  // later cases do not go on reading this one.
  SetCaptureStatusSourceForTesting([status] { return status; });
  rig.pump();
  SetCaptureStatusSourceForTesting(nullptr);
}

// Engine figures for the length of a case.
class EngineFigures {
 public:
  // The old rate and block size are read in the initialiser list, before the body stores the new
  // ones. The object must stay in scope until the pump has run, since the figures last only as
  // long as it does.
  EngineFigures(double rate, uint64_t frames, int32_t stageMicros)
      : rate_(server_.sampleRate.load()), frames_(server_.framesPerBuffer.load()) {
    server_.sampleRate.store(rate);
    server_.framesPerBuffer.store(frames);
    server_.blockTracksMicros.store(stageMicros);
  }
  // Rate and block size return to their saved values; the stage time was not saved and is set to
  // 0.
  ~EngineFigures() {
    server_.sampleRate.store(rate_);
    server_.framesPerBuffer.store(frames_);
    server_.blockTracksMicros.store(0);
  }

 private:
  // Has to stay declared above the two saved values: members are initialised in order of
  // declaration, and both are read through this reference.
  AudioServer& server_ = *AudioServer::instance();
  double rate_;
  uint64_t frames_;
};

// Built-in effects draw their instance ids from a process-wide counter, so a golden file names
// them by the order the case made them (1 for the first).
std::vector<uint64_t> gMadeSerials;

// Puts one effect into a slot of the track and notes its serial, which SerialsAsMadeOrder later
// looks up. The loudness reset is requested before the holder takes the effect, and the bypass is
// set on the holder afterwards.
void MakeMasteringEffect(Track& track, int slot, bool bypassed, bool resetPending) {
  PluginFactory* holder = track.plugin_slot_holder(slot);
  auto effect = std::make_shared<NativeMasteringPlugin>(holder, 48000, 512);
  if (resetPending) effect->requestLoudnessReset();
  // Must come before the move below, which leaves this pointer empty.
  gMadeSerials.push_back(effect->getInstanceSerial());
  holder->adoptPlugin(std::move(effect));
  holder->setBypassed(bypassed);
}

// Replaces each serial by its place in the list of made effects, counted from 1. With serials 41
// and 42 noted in that order, a level with 42 gets index 1 + 1 = 2. A serial no case noted stops
// the test instead of being given a number.
void SerialsAsMadeOrder(nlohmann::json& message) {
  for (nlohmann::json& level : message.at("levels")) {
    const auto made = std::find(gMadeSerials.begin(), gMadeSerials.end(), level.at("instanceId").get<uint64_t>());
    ASSERT_NE(made, gMadeSerials.end());
    level["instanceId"] = static_cast<uint64_t>(made - gMadeSerials.begin()) + 1;
  }
}

struct GoldenCase {
  // Selects the message among those the rig has sent, and names the golden file when fixture is
  // null.
  const char* type;
  std::function<void(UiPublishRig&)> post;
  const char* fixture = nullptr;  // the golden file's name where one type has several forms
  std::function<void(nlohmann::json&)> settle = nullptr;  // maps values that vary by run
};

// Entries reach the view in two main ways: PostEvent and the Send functions act on it directly,
// while published records and changed song or engine state need rig.pump() to come out. Two
// entries share the type "ack", so the second names its own golden file.
const GoldenCase kCases[] = {
    {"trackState", [](UiPublishRig& rig) { PostEvent(rig.view, GoldenTrackState()); }},
    {"stateChanged",
     [](UiPublishRig& rig) {
       TransportChanged t;
       t.playing = true;
       t.recording = true;
       t.bpm = 120.0;
       t.transportEpoch = 9;
       t.bar = 2;
       t.beat = 3;
       t.eighth = 1;
       t.phase = 0.5;
       PostEvent(rig.view, t);
     }},
    {"tempo", [](UiPublishRig& rig) { PostEvent(rig.view, TempoChanged{120.0}); }},
    {"globalTimeStretch", [](UiPublishRig& rig) { PostEvent(rig.view, GlobalTimeStretchChanged{true}); }},
    {"globalMidiSwing", [](UiPublishRig& rig) { PostEvent(rig.view, GlobalMidiSwingChanged{0.75f, 2}); }},
    {"metronomeState", [](UiPublishRig& rig) { PostEvent(rig.view, MetronomeStateChanged{true, 0.8f, false}); }},
    {"masterState",
     [](UiPublishRig& rig) {
       MasterStateChanged m;
       m.volume = 0.8;
       m.outChannels = {};
       m.isRecording = true;
       m.masterLoCutEnabled = true;
       m.masterLoCutAmount = 0.3f;
       PostEvent(rig.view, m);
     }},
    {"pflState", [](UiPublishRig& rig) { PostEvent(rig.view, PflStateChanged{0.7, {2, 3}}); }},
    {"sceneChanged",
     [](UiPublishRig& rig) { PostEvent(rig.view, SceneChanged{2, 1, 5, false, true, false, 44}); }},
    {"sceneStateChanged",
     [](UiPublishRig& rig) { PostEvent(rig.view, SceneStateChanged{0, 3, true, false, true, 7, 2, true, 1}); }},
    {"sceneLayersChanged",
     [](UiPublishRig& rig) {
       SceneLayersChanged cell;
       cell.trackId = 7;
       cell.sceneId = 1;
       cell.layers.push_back(GoldenLayer());
       PostEvent(rig.view, std::move(cell));
     }},
    {"layerWarpStateChanged",
     [](UiPublishRig& rig) {
       // The second marker starts beyond the 32-bit range, as the track's written frames do, to
       // keep the 64-bit path checked.
       PostEvent(rig.view, LayerWarpStateChanged{7, 0, 0, true, {{0, 0.0}, {5000000000LL, 2.5}}});
     }},
    {"cellStopButtonChanged", [](UiPublishRig& rig) { PostEvent(rig.view, CellStopButtonChanged{-2, 1, true}); }},
    {"ack",
     [](UiPublishRig& rig) {
       // The values are positional and follow the order of the members, so a member added in the
       // middle of the record moves everything after it.
       PostEvent(rig.view, LayerRequestResult{"", "layer:setWarpState", "warp", 55, -1, 3, 8, 2, false, true, false,
                                              "invalidWarpMarkers"});
     }},
    {"pluginSlotsChanged", [](UiPublishRig& rig) { PostEvent(rig.view, GoldenMasterSlots()); }},
    {"midiRoutingChanged",
     [](UiPublishRig& rig) {
       PostEvent(rig.view, MidiRoutingChanged{{{3, kNastyName}}, "Keys", "", true, false, true});
     }},
    {"midiMapCreated",
     [](UiPublishRig& rig) { PostEvent(rig.view, MidiMapCreated{"PLAY", "note", "noteOn", 60, 1, -1, 7, 12, 3}); }},
    {"midiLearnRejected", [](UiPublishRig& rig) { PostEvent(rig.view, MidiLearnRejected{kNastyName, 12, 4}); }},
    {"midiMapDeleted", [](UiPublishRig& rig) { PostEvent(rig.view, MidiMapDeleted{"STOP", 0, 7, 12}); }},
    {"midiMapGlobalCleared", [](UiPublishRig& rig) { PostEvent(rig.view, MidiMapGlobalCleared{5, 12}); }},
    {"sessionHistoryState",
     [](UiPublishRig& rig) {
       SessionHistoryState h;
       h.canUndo = true;
       h.undoText = kNastyName;
       h.revision = 4;
       h.sessionGeneration = 41;
       h.undoEntries = {{"Set Track Volume", 1}, {kNastyName, 3}};
       UiEvent event = UiEvent::From(h);
       // Unlike in PostEvent, the event is not released here: it is handed to the queue, and the
       // pump delivers it.
       ASSERT_TRUE(TryPublishMovedUiEvent(event));
       rig.pump();
     }},
    {"clipsPoolState",
     [](UiPublishRig& rig) {
       ClipsPoolState pool;
       pool.items.push_back({5, kNastyName, 2, true});
       pool.projectSessionGeneration = 41;
       ASSERT_TRUE(PublishClipsPoolState(pool));
       rig.pump();
     }},
    {"infoMessage",
     [](UiPublishRig& rig) {
       InfoMessage info{-2, 1001, kNastyName};
       ASSERT_TRUE(PublishInfoMessage(info));
       rig.pump();
     }},
    {"midiPedalEvents",
     [](UiPublishRig& rig) {
       MidiPedalSubscribed.store(1);
       MidiPedalEvent a{176, 64, 127};
       // In MIDI terms 144 is note-on, and velocity 0 makes it a note-off; the event before it is
       // 176, a control change of controller 64. Both go into the ring before one pump.
       MidiPedalEvent b{144, 60, 0};
       ASSERT_TRUE(rig.song().midiPedalRing.tryPush(a));
       ASSERT_TRUE(rig.song().midiPedalRing.tryPush(b));
       rig.pump();
     }},
    {"videoCaptureState",
     [](UiPublishRig& rig) {
       VideoCaptureStatus s;
       s.state = 2;
       s.outputPath = kNastyName;
       s.stateVersion = 3;
       s.elapsedMs = 2500;
       s.droppedAudioBlocks = 1;
       s.audioBlocks = 200;
       s.nonSilentAudioBlocks = 150;
       PumpWithCaptureStatus(rig, s);
     }},
    {"youtubeLiveState",
     [](UiPublishRig& rig) {
       VideoCaptureStatus s;
       s.state = 4;
       s.message = kNastyName;
       s.stateVersion = 9;
       s.elapsedMs = 9000;
       s.isLive = true;
       PumpWithCaptureStatus(rig, s);
     }},
    {"trackMeters",
     [](UiPublishRig& rig) {
       Track* track = rig.song().tracks[0];
       track->monitorStyle.store(1);
       // These levels are exact in binary, so no rounding can enter the comparison.
       track->peakL.store(0.5f);
       track->peakR.store(0.25f);
       track->rmsL.store(0.125f);
       track->rmsR.store(0.0625f);
       track->recordPeakL.store(0.75f);
       rig.pump();
     }},
    {"enginePerf",
     [](UiPublishRig& rig) {
       // 480 frames at 48000 Hz last 10 ms, so a stage of 2500 microseconds takes a quarter of the
       // block.
       EngineFigures figures(48000.0, 480, 2500);
       rig.pump();
     }},
    {"sessionRecordState",
     [](UiPublishRig& rig) {
       MasterStateChanged master;
       master.isRecording = true;
       // The recording flag goes into the cached master state instead of an event; the pump has to
       // pick it up from there.
       StoreCachedMasterState(master);
       rig.pump();
     }},
    {"pluginLatencyReport",
     [](UiPublishRig& rig) {
       EngineFigures figures(48000.0, 480, 0);
       rig.pump();
     }},
    {"projectOperation",
     [](UiPublishRig& rig) {
       SendProjectOperationToWebView(&rig.view, "load", "Loading project\xe2\x80\xa6", 0.12, true, false);
     }},
    {"projectLoaded", [](UiPublishRig& rig) { SendProjectLoadedToWebView(&rig.view, kNastyName); }},
    {"projectSaved", [](UiPublishRig& rig) { SendProjectSaved(&rig.view, kNastyName); }},
    {"projectLoadSelected", [](UiPublishRig& rig) { SendProjectLoadSelected(&rig.view, kNastyName); }},
    {"preferencesState",
     [](UiPublishRig& rig) {
       PublishPreferences(GoldenPreferences());
       rig.song().QRandomLayerSavePolicy.store(1);
       rig.song().QRandomLayerSaveFeedbackThresholdPercent.store(55);
       test::ScopedTempDir folder;
       const std::string cache = (folder.path() / "plugin_metadata.json").string();
       WriteGoldenPluginCache(cache);
       PluginLibraryService library;
       library.loadMetadata(cache);
       RuntimeContext context;
       // The context refers to the rig's song and to a library that lives only in this lambda,
       // which is why it is published a second time below.
       context.song = &rig.song();
       context.pluginLibrary = &library;
       context.published = true;
       PublishRuntimeContext(context);
       SendPreferencesStateToWebView(
           &rig.view, {{"uiTheme", "FOREST_NIGHT"}, {"uiAudioTrackBgColor", ""}, {"uiZoomPercent", 300}});
       // The library is destroyed when the lambda ends, so the published context must stop
       // pointing at it first. The preferences are process-wide too and are reset for the cases
       // that follow.
       context.pluginLibrary = nullptr;
       PublishRuntimeContext(context);
       ResetPreferencesForTesting();
     }},
    {"rmTakesList",
     [](UiPublishRig& rig) {
       // A take's file is on disk for the list only inside the private takes folder.
       test::ScopedTempDir runtime;
       // Set before GetPrivateTempFolder is called, so that the takes folder is looked up under
       // the temporary directory. Being declared after that directory, the override also ends
       // before the directory is removed.
       test::ScopedEnv runtimeEnv("XDG_RUNTIME_DIR", runtime.path().string());
       const std::filesystem::path folder = platform::GetPrivateTempFolder() / "RmTakes";
       std::filesystem::create_directories(folder);
       AddGoldenTakes(rig.song(), folder);
       // Id 99 stands between two known ones, so the golden file fixes both what an unknown id
       // yields and that the entries after it still come through.
       SendRmTakesList(&rig.view, &rig.song(), {5, 99, 9}, "t2");
     }},
    {"ack",
     [](UiPublishRig& rig) {
       RmTakeDeleteResult result;
       result.trackId = 8;
       result.clipId = 5;
       result.deletedFromPool = true;
       result.error = kNastyName;
       ASSERT_TRUE(PublishRmTakeDeleteResult(result));
       rig.pump();
     },
     "ack_rmTakeDelete"},
    {"midiMapAllList",
     [](UiPublishRig& rig) {
       // An ASSERT inside the helper returns only from the helper; this wrapper also ends the
       // lambda, so no list is sent from half-made mappings.
       ASSERT_NO_FATAL_FAILURE(AddGoldenMappings(rig.song()));
       SendMidiMapListToWebView(&rig.view, "midiMapAllList", &rig.song(), false, true, true);
     }},
    {"nativeMasteringMeters",
     [](UiPublishRig& rig) {
       // The list is global and places are counted from its start, so leftovers from an earlier
       // run would shift the numbers.
       gMadeSerials.clear();
       // Made on the track at index 3 first and the one at index 1 second, so the order of making
       // differs from the order of tracks and the numbers 1 and 2 cannot match by mere position.
       MakeMasteringEffect(*rig.song().tracks[3], 0, false, false);
       MakeMasteringEffect(*rig.song().tracks[1], 4, true, true);
       rig.pump();
     },
     nullptr, SerialsAsMadeOrder},
    {"midiMapGlobalList",
     [](UiPublishRig& rig) {
       ASSERT_NO_FATAL_FAILURE(AddGoldenMappings(rig.song()));
       // The same two mappings as in the "midiMapAllList" case, sent under another type and with
       // other flags.
       SendMidiMapListToWebView(&rig.view, "midiMapGlobalList", &rig.song(), true, false, false);
     }},
};

TEST(UiMessagesGoldenTest, EveryMessageTypeMatchesItsGoldenFile) {
  for (const GoldenCase& c : kCases) {
    const char* fixture = c.fixture != nullptr ? c.fixture : c.type;
    SCOPED_TRACE(fixture);
    // A new rig per case keeps messages of one case out of the next. Its track ids cover those the
    // records name.
    UiPublishRig rig({3, 7, 8, 9});
    // The same number as in the session history and clips pool records, so those records belong to
    // the open project.
    rig.song().projectSessionGeneration.store(41);
    c.post(rig);
    std::vector<nlohmann::json> sent = rig.sent(c.type);
    // Guards the back() calls below. It ends the whole test, so later cases do not run, whereas
    // the comparison is an EXPECT and lets the loop go on.
    ASSERT_FALSE(sent.empty());
    // Run before the comparison, and on the last message of the type, since a case may lead to
    // more than one.
    if (c.settle) c.settle(sent.back());
    EXPECT_EQ(Comparable(sent.back()), Load(fixture));
  }
}

// The pump writes its largest messages, track states and cells, as text straight from the
// record: the bytes must be those the serialiser writes for the tree, with the stamp in its
// place among the members, and for the golden records the golden file's content.
TEST(UiMessagesGoldenTest, TrackAndCellTextIsTheTreesTextByteForByte) {
  struct Case {
    const char* name;
    // Builds the event only when its case runs, because each event is released once at the end of
    // its turn.
    std::function<UiEvent()> make;
    const char* fixture;  // null: no golden file for this form
    // False means that neither form yields a message: the tree is not rendered and nothing is
    // posted, yet the text function still returns true.
    bool posted = true;
  };
  const Case cases[] = {
      {"golden track",
       [] {
         TrackState s = GoldenTrackState();
         return UiEvent::From(s);
       },
       "trackState"},
      {"master as internal source, odd values",
       [] {
         TrackState s = GoldenTrackState();
         s.internalInputSourceTrackId = -2;
         // JSON has no NaN or infinity and the serialiser writes null for them, so the direct
         // writer must do the same here and for the pan.
         s.volume = std::numeric_limits<float>::quiet_NaN();
         s.pan = -std::numeric_limits<float>::infinity();
         s.name = "";
         s.inChannels = {};
         s.outChannels = {3, -1, 2147483647};
         s.rmCaptureWrittenFrames = UINT64_MAX;
         return UiEvent::From(s);
       },
       nullptr},
      {"no internal source",
       [] {
         TrackState s = GoldenTrackState();
         s.internalInputSourceTrackId = -1;
         return UiEvent::From(s);
       },
       nullptr},
      {"golden cell",
       [] {
         SceneLayersChanged cell;
         cell.trackId = 7;
         cell.sceneId = 1;
         cell.layers.push_back(GoldenLayer());
         return UiEvent::From(cell);
       },
       "sceneLayersChanged"},
      {"empty cell",
       [] {
         SceneLayersChanged cell;
         cell.trackId = 3;
         cell.sceneId = 0;
         return UiEvent::From(cell);
       },
       nullptr},
      {"three layers, odd values",
       [] {
         SceneLayersChanged cell;
         cell.trackId = 9;
         cell.sceneId = 11;
         for (int i = 0; i < 3; ++i) {
           SceneLayerInfo l = GoldenLayer();
           l.id = i;
           l.name = i == 1 ? std::string() : "Layer " + std::to_string(i);
           // A tiny float shows digits that a shortened format would lose: widened to double it is
           // no longer exactly 1e-30 and is written with more digits.
           l.gain = i == 2 ? std::numeric_limits<float>::infinity() : 1e-30f;
           l.tuneSemitones = std::numeric_limits<double>::quiet_NaN();
           l.audioPlaybackPhaseRevision = UINT64_MAX;
           l.clipId = INT32_MIN;
           cell.layers.push_back(l);
         }
         return UiEvent::From(cell);
       },
       nullptr},
      {"gone track",
       [] {
         TrackState s = GoldenTrackState();
         // No rig track has this id, so the state is dropped in both forms.
         s.trackId = 42;
         return UiEvent::From(s);
       },
       nullptr, false},
      {"cell of a gone track",
       [] {
         SceneLayersChanged cell;
         cell.trackId = 42;
         cell.layers.push_back(GoldenLayer());
         return UiEvent::From(cell);
       },
       nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UiPublishRig rig({3, 7, 8, 9});
    UiEvent event = c.make();
    nlohmann::json tree;
    // Tree and text are made from the same event, so it may be released only after both.
    const bool rendered = UiEventToJson(event, tree);
    EXPECT_TRUE(PostUiEventAsText(&rig.view, event));
    ReleaseUiEvent(event);
    EXPECT_EQ(rendered, c.posted);
    if (!c.posted) {
      EXPECT_TRUE(rig.view.posted.empty());
      continue;
    }
    ASSERT_EQ(rig.view.posted.size(), 1u);
    const std::string& text = rig.view.posted[0];
    const nlohmann::json parsed = nlohmann::json::parse(text);
    ASSERT_TRUE(parsed.contains("uiStateSeq"));
    // The sequence number is not known beforehand, so it is taken from the posted text. The tree
    // keeps its keys sorted, which puts the stamp where the text must have it; a stamp merely
    // appended at the end would fail the comparison.
    tree["uiStateSeq"] = parsed["uiStateSeq"];
    EXPECT_EQ(text, SerializeWebMessage(tree));
    if (c.fixture != nullptr) {
      // Ties the pair to the golden file as well, so a change made alike in the tree and in the
      // text is still noticed.
      EXPECT_EQ(Comparable(parsed), Load(c.fixture));
    }
  }
}

}  // namespace
}  // namespace tw
