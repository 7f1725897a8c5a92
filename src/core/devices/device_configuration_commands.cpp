// The device configuration commands: the page's selections edit the core's pending choice, and
// ApplyAudioConfig applies it with rollback.
#include <algorithm>
#include <cmath>
#include <shared_mutex>
#include <string>

#include "runtime/log.h"
#include "core/devices/audio_midi_settings_apply.h"
#include "bus/ui_event_publishers.h"
#include "core/loop/core_family_handlers.h"
#include "core/loop/core_thread.h"
#include "core/devices/device_configuration.h"
#include "engine/audio_server.h"
#include "engine/midi_device_lookup.h"
#include "engine/midi_server.h"
#include "engine/pa_device_lookup.h"
#include "engine/port_audio_rescan.h"
#include "session/song/song.h"

// The log names the command handlers "loop" and the apply "operator ()", as the rest of the
// core loop's lines do.
#define TW_DEVICE_LOG(gate, tag, function)                                          \
  for (bool twLogOpen_ = ::tw::IsLogLevelEnabled(gate); twLogOpen_; twLogOpen_ = false) \
  ::tw::LogLine((tag), (function), static_cast<uint32_t>(__LINE__)).stream()

namespace tw {
namespace {

// Lets the page build up a device choice step by step and then apply it as a whole. The selection
// handlers write names into the core's pending record and the remembered names; the apply handler
// adds rate, block size and channel pairs and starts the apply. Unless nothing changed, that
// closes the stream, tries the request, tries the former devices if it fails, and then saves and
// publishes what the server reports. The steps share the pending record, so the apply handler
// copies it before its own edits, as the baseline for the change test and the rollback.
constexpr const char* kLoop = "loop";
constexpr const char* kApply = "operator ()";

std::string BoxedString(const HeapBox<std::string>& box) { return box ? *box : std::string(); }

CoreDispatchResult HandleSelectHostApi(CoreDispatchContext& ctx, CoreCommand& command) {
  const cmd::SelectHostApi* p = command.getIf<cmd::SelectHostApi>();
  if (!p) return CoreDispatchResult::kDone;
  const std::string name = BoxedString(p->hostApiName);
  CoreThread& core = ctx.core;
  // The page may have PortAudio's lists read again meanwhile; they stay put while this runs.
  std::shared_lock<std::shared_mutex> tables(PortAudioDeviceTablesMutex());
  // The host goes to the server at once, whereas device names wait in the pending record until
  // ApplyAudioConfig.
  if (AudioServer* audio = core.audioServer()) audio->selectHostApiByName(name);
  core.lastSelectedHost_ = name;
  core.audioMidiSettings_.hostApiName = name;
  TW_DEVICE_LOG(3, 1, kLoop) << "[UI] SelectHostApi: '" << name << "'" << '\n';
  dumpAsioDevices();
  return CoreDispatchResult::kDone;
}

CoreDispatchResult HandleSelectInputDevice(CoreDispatchContext& ctx, CoreCommand& command) {
  const cmd::SelectInputDevice* p = command.getIf<cmd::SelectInputDevice>();
  if (!p) return CoreDispatchResult::kDone;
  std::string name = BoxedString(p->deviceName);
  // Reduces the page's wordings for no device, such as "(none)", to one empty name in both places
  // it is stored.
  if (isNoDevicePlaceholderName(name)) name.clear();
  ctx.core.lastSelectedInput_ = name;
  ctx.core.audioMidiSettings_.inputDeviceName = name;
  return CoreDispatchResult::kDone;
}

CoreDispatchResult HandleSelectOutputDevice(CoreDispatchContext& ctx, CoreCommand& command) {
  const cmd::SelectOutputDevice* p = command.getIf<cmd::SelectOutputDevice>();
  if (!p) return CoreDispatchResult::kDone;
  std::string name = BoxedString(p->deviceName);
  if (isNoDevicePlaceholderName(name)) name.clear();
  ctx.core.lastSelectedOutput_ = name;
  ctx.core.audioMidiSettings_.outputDeviceName = name;
  return CoreDispatchResult::kDone;
}

CoreDispatchResult HandleSelectMidiInputDevice(CoreDispatchContext& ctx, CoreCommand& command) {
  const cmd::SelectMidiInputDevice* p = command.getIf<cmd::SelectMidiInputDevice>();
  if (!p) return CoreDispatchResult::kDone;
  const std::string name = BoxedString(p->deviceName);
  // The name is kept as sent, placeholder included; emitAudioDeviceListFromPA_ drops a name that
  // no MIDI port carries.
  ctx.core.audioMidiSettings_.midiInputDeviceName = name;
  ctx.core.lastSelectedMidiIn_ = name;
  TW_DEVICE_LOG(3, 1, kLoop) << " Core --- lastSelectedMidiIn_: " << name << '\n';
  return CoreDispatchResult::kDone;
}

CoreDispatchResult HandleSelectMidiOutputDevice(CoreDispatchContext& ctx, CoreCommand& command) {
  const cmd::SelectMidiOutputDevice* p = command.getIf<cmd::SelectMidiOutputDevice>();
  if (!p) return CoreDispatchResult::kDone;
  const std::string name = BoxedString(p->deviceName);
  ctx.core.audioMidiSettings_.midiOutputDeviceName = name;
  ctx.core.lastSelectedMidiOut_ = name;
  TW_DEVICE_LOG(3, 1, kLoop) << " Core --- lastSelectedMidiOut_: " << name << '\n';
  return CoreDispatchResult::kDone;
}

CoreDispatchResult HandleApplyAudioConfig(CoreDispatchContext& ctx, CoreCommand& command) {
  cmd::ApplyAudioConfig* p = command.getIf<cmd::ApplyAudioConfig>();
  if (!p) return CoreDispatchResult::kDone;
  CoreThread& core = ctx.core;
  // Held through the whole apply, so a rescan that takes this mutex exclusively cannot replace the
  // PortAudio tables between looking up a device and opening it.
  std::shared_lock<std::shared_mutex> tables(PortAudioDeviceTablesMutex());
  // Must be copied before the edits below: it is the baseline for the channel-pair comparison and
  // what the pending record returns to after a failure.
  const AudioMidiSettings previous = core.audioMidiSettings_;
  AudioMidiSettings& pending = core.audioMidiSettings_;
  // Three cases: an unset flag keeps the pending list, a set flag with a list replaces it, and a
  // set flag with a null box empties it. The list is moved out, so the command must not be read
  // for it again.
  auto replace = [](bool present, HeapBox<std::vector<int32_t>>& box, std::vector<int32_t>& list) {
    if (!present) return;
    if (box) {
      list = std::move(*box);
    } else {
      list.clear();
    }
  };
  replace(p->hasInputMono, p->enabledInputMonoPairs, pending.enabledInputMonoPairs);
  replace(p->hasInputStereo, p->enabledInputStereoPairs, pending.enabledInputStereoPairs);
  replace(p->hasOutputMono, p->enabledOutputMonoPairs, pending.enabledOutputMonoPairs);
  replace(p->hasOutputStereo, p->enabledOutputStereoPairs, pending.enabledOutputStereoPairs);
  // Zero or less means the page named no value: with 48000 pending, a 0 leaves 48000.
  if (p->sampleRate > 0) pending.sampleRate = p->sampleRate;
  if (p->framesPerBuffer > 0) pending.framesPerBuffer = p->framesPerBuffer;
  applyAudioConfigFromUi(core, pending, &previous);
  return CoreDispatchResult::kDone;
}

// Order and duplicates do not count as a change: {3, 1, 1} and {1, 3} both become {1, 3}.
bool PairListsDiffer(const std::vector<int32_t>& a, const std::vector<int32_t>& b) {
  return SortedUniqueChannelPairs(a) != SortedUniqueChannelPairs(b);
}

}  // namespace

std::vector<int32_t> SortedUniqueChannelPairs(const std::vector<int32_t>& pairs) {
  std::vector<int32_t> sorted = pairs;
  std::sort(sorted.begin(), sorted.end());
  // std::unique drops only equal neighbours, so the sort has to come first: {2, 0, 2} becomes {0,
  // 2, 2}, then {0, 2}.
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  return sorted;
}

// An open stream is left as it is, so one that is open but not active gives false without a
// restart attempt. A caller that changes devices must close the old stream first.
bool ensureAudioStreamRunning(CoreThread& core) {
  AudioServer* audio = core.audioServer();
  if (!audio) return false;
  if (!AudioServer::hasStream()) {
    const int rc = audio->start_audio(0);
    if (rc != 0) {
      TW_LOG(1, 1) << "[DIAG] AudioConfigStreamStartFailed rc=" << rc << '\n';
      return false;
    }
  }
  return AudioServer::isStreamActive();
}

bool applyAudioConfigFromUi(CoreThread& core, const AudioMidiSettings& requested,
                            const AudioMidiSettings* previous) {
  AudioServer* audio = core.audioServer();
  if (!audio) return false;
  // The request may be the pending record itself, which a rollback overwrites.
  const AudioMidiSettings request = requested;
  MidiServer* midi = core.midiServer();
  const int32_t midiIn = midi ? midi->getMidiInDevice() : -1;
  const int32_t midiOut = midi ? midi->getMidiOutDevice() : -1;
  TW_DEVICE_LOG(3, 1, kApply) << "[CFG][SRC] " << DescribeAudioMidiSettings(request) << '\n';
  TW_DEVICE_LOG(3, 1, kApply) << " getMidiInDevice(): " << midiIn << '\n';
  TW_DEVICE_LOG(3, 1, kApply) << " getMidiInDeviceName(): " << getPmDeviceName(midiIn) << '\n';
  TW_DEVICE_LOG(3, 1, kApply) << " getMidiOutDevice(): " << midiOut << '\n';
  TW_DEVICE_LOG(3, 1, kApply) << " getMidiOutDeviceName(): " << getPmDeviceName(midiOut) << '\n';

  // What the server reports wins; the remembered names stand in when it reports none. These values
  // serve both the change test and the rollback target, so they must be read before the stream is
  // closed.
  std::string currentHost = audio->getHostApiName();
  if (currentHost.empty()) currentHost = core.lastSelectedHost_;
  std::string currentIn = audio->getSelectedInputName();
  if (currentIn.empty()) currentIn = core.lastSelectedInput_;
  std::string currentOut = audio->getSelectedOutputName();
  if (currentOut.empty()) currentOut = core.lastSelectedOutput_;
  const double currentRate = audio->getSampleRate() > 0.0 ? audio->getSampleRate() : 0.0;
  const int currentFrames = audio->getFramesPerBuffer() >= 1 ? audio->getFramesPerBuffer() : 0;
  const AudioMidiSettings& base = previous ? *previous : core.audioMidiSettings_;

  // Empty names and zero numbers in the request mean no preference and do not count as a change.
  // An unknown current rate or block size, held as 0, makes a positive request a change, and rates
  // within 1e-9 of each other are equal.
  const bool changed =
      (!request.hostApiName.empty() && !namesEqual(request.hostApiName, currentHost)) ||
      (!request.inputDeviceName.empty() && !namesEqual(request.inputDeviceName, currentIn)) ||
      (!request.outputDeviceName.empty() && !namesEqual(request.outputDeviceName, currentOut)) ||
      (request.sampleRate > 0.0 &&
       (currentRate <= 0.0 || std::fabs(request.sampleRate - currentRate) > 1e-9)) ||
      (request.framesPerBuffer > 0 &&
       (currentFrames < 1 || request.framesPerBuffer != currentFrames)) ||
      PairListsDiffer(request.enabledInputMonoPairs, base.enabledInputMonoPairs) ||
      PairListsDiffer(request.enabledInputStereoPairs, base.enabledInputStereoPairs) ||
      PairListsDiffer(request.enabledOutputMonoPairs, base.enabledOutputMonoPairs) ||
      PairListsDiffer(request.enabledOutputStereoPairs, base.enabledOutputStereoPairs);
  // With no stream open the apply goes on even for an identical request, since the stream still
  // has to be started.
  if (!changed && AudioServer::hasStream()) {
    TW_DEVICE_LOG(3, 1, kApply) << "[CFG][APPLY] No changes (UI src). Skipping apply.\n";
    return true;
  }

  const AudioMidiSettings dto = sanitizeAudioMidiSettings(request, *audio);
  TW_DEVICE_LOG(3, 1, kApply) << "[CFG][DEBUG] UI src host/in/out/SR/FPB = '" << request.hostApiName
                              << "' / '" << request.inputDeviceName << "' / '"
                              << request.outputDeviceName << "' / " << request.sampleRate << " / "
                              << request.framesPerBuffer << "\n";
  TW_DEVICE_LOG(3, 1, kApply) << "[CFG][DEBUG] DTO after sanitize host/in/out/SR/FPB = '"
                              << dto.hostApiName << "' / '" << dto.inputDeviceName << "' / '"
                              << dto.outputDeviceName << "' / " << dto.sampleRate << " / "
                              << dto.framesPerBuffer << "\n";

  // The rollback target is filled now, from the running format and the baseline pair lists,
  // because the apply below may change the server and the core's record.
  AudioMidiSettings target;
  target.sampleRate = currentRate;
  target.framesPerBuffer = currentFrames;
  target.hostApiName = currentHost;
  target.inputDeviceName = currentIn;
  target.outputDeviceName = currentOut;
  target.enabledInputMonoPairs = base.enabledInputMonoPairs;
  target.enabledInputStereoPairs = base.enabledInputStereoPairs;
  target.enabledOutputMonoPairs = base.enabledOutputMonoPairs;
  target.enabledOutputStereoPairs = base.enabledOutputStereoPairs;
  const AudioMidiSettings previousCopy = previous ? *previous : AudioMidiSettings{};

  AudioMidiSettings applied = dto;
  // ensureAudioStreamRunning starts a stream only when none is open, so without this close the old
  // stream would stay in place on the former devices.
  audio->stopAndCloseStreamIfAny();
  audio->clearStreamActive();

  // The stream is started only if the apply succeeded; a failure of either leads to the rollback.
  bool ok = applyAudioMidiSettings(core, dto) && ensureAudioStreamRunning(core);
  bool rolledBack = false;
  if (!ok) {
    TW_LOG(1, 1) << "[DIAG] AudioConfigApplyFailed action=try_rollback" << '\n';
    const AudioMidiSettings back = sanitizeAudioMidiSettings(target, *audio);
    if (applyAudioMidiSettings(core, back) && ensureAudioStreamRunning(core)) {
      applied = back;
      // The capture below takes rate, block size and pairs from the pending record, so it must
      // hold the former values by then. With 48000 in the former record and 96000 refused,
      // skipping this would save 96000.
      if (previous) core.audioMidiSettings_ = previousCopy;
      ok = true;
      rolledBack = true;
      TW_LOG(1, 1) << "[DIAG] AudioConfigRollbackResult result=success" << '\n';
    } else {
      if (previous) core.audioMidiSettings_ = previousCopy;
      audio->clearStreamActive();
      TW_LOG(1, 1) << "[DIAG] AudioConfigRollbackResult result=failed engineReady=0" << '\n';
    }
  }

  // Only logged: the MIDI error text does not alter ok, so it cannot cause a rollback.
  const std::string hostError = getPmHostErrorText();
  if (!hostError.empty()) {
    TW_LOG(1, 1) << "[DIAG] MidiHostError detail=\"" << hostError << "\"" << '\n';
  }
  if (!ok) {
    TW_LOG(1, 1) << "[DIAG] AudioConfigPersistSkipped reason=apply_failed" << '\n';
    // The page would otherwise keep showing devices that no longer play.
    ReportAudioConfigNotApplied(core, request, "rollback_failed", NotAppliedPublish::kNoDevices);
    return false;
  }

  // The server's names replace the requested ones, since after a successful apply it knows what
  // was really selected. An empty host name keeps the requested one.
  const std::string host = audio->getHostApiName();
  if (!host.empty()) applied.hostApiName = host;
  applied.inputDeviceName = audio->getSelectedInputName();
  applied.outputDeviceName = audio->getSelectedOutputName();
  TW_DEVICE_LOG(3, 1, kApply) << "[CFG][APPLIED] " << DescribeAudioMidiSettings(applied) << '\n';
  if (midi) {
    const int32_t in = midi->getMidiInDevice();
    const std::string inName = getPmDeviceName(in);
    // Without an open port of known name the applied record keeps the requested MIDI name, so an
    // unplugged port stays remembered.
    if (in >= 0 && !inName.empty()) {
      applied.midiInputDeviceName = inName;
      applied.midiInputDeviceIndex = in;
    }
    const int32_t out = midi->getMidiOutDevice();
    const std::string outName = getPmDeviceName(out);
    if (out >= 0 && !outName.empty()) {
      applied.midiOutputDeviceName = outName;
      applied.midiOutputDeviceIndex = out;
    }
  }

  TW_DEVICE_LOG(3, 1, kApply) << "SAVE from INSIDE LOOP()" << '\n';
  AudioMidiSettings saved = core.captureCurrentAudioMidiSettings_(applied.hostApiName);
  // Saved before the move below empties the local copy; without a song the choice still becomes
  // the pending record.
  if (Song* song = core.song()) song->save_settings_audiomidi(saved);
  core.audioMidiSettings_ = std::move(saved);
  audio->streamActive.store(1);

  // Updated before the list is emitted, because emitAudioDeviceListFromPA_ prefers these names to
  // the server's.
  core.lastSelectedInput_ = applied.inputDeviceName;
  core.lastSelectedOutput_ = applied.outputDeviceName;
  core.lastSelectedMidiIn_ = applied.midiInputDeviceName;
  core.lastSelectedMidiOut_ = applied.midiOutputDeviceName;
  core.lastSelectedMidiInIndex_ = applied.midiInputDeviceIndex;
  core.lastSelectedMidiOutIndex_ = applied.midiOutputDeviceIndex;

  TW_DEVICE_LOG(3, 1, kApply) << "[EMIT] audioDeviceListFromPA @ " << __func__ << ":" << __LINE__
                              << '\n';
  core.emitAudioDeviceListFromPA_();
  AudioEngineConfig config = MakeAudioEngineConfig(audio);
  PublishAudioEngineConfig(config);
  core.publishAudioDeviceSelection_();
  if (rolledBack) {
    // The events above show the devices that play again; the log says the request did not take.
    ReportAudioConfigNotApplied(core, request, "rolled_back", NotAppliedPublish::kNothing);
  }
  return true;
}

// Maps a command's alternative index to its handler; nullptr marks one that does not belong to
// this family.
CoreCommandHandler DeviceConfigurationHandlerFor(uint16_t alternative) noexcept {
  switch (alternative) {
    case kCoreCommandAlternative<cmd::SelectHostApi>: return &HandleSelectHostApi;
    case kCoreCommandAlternative<cmd::SelectInputDevice>: return &HandleSelectInputDevice;
    case kCoreCommandAlternative<cmd::SelectOutputDevice>: return &HandleSelectOutputDevice;
    case kCoreCommandAlternative<cmd::SelectMidiInputDevice>: return &HandleSelectMidiInputDevice;
    case kCoreCommandAlternative<cmd::SelectMidiOutputDevice>: return &HandleSelectMidiOutputDevice;
    case kCoreCommandAlternative<cmd::ApplyAudioConfig>: return &HandleApplyAudioConfig;
    default: return nullptr;
  }
}

}  // namespace tw

#undef TW_DEVICE_LOG
