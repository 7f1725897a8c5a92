// MIDI input in the engine block: the input ports read once per block on the core thread, the
// clock follower's transport edges, tempo and position, and the choice of the tracks that play
// the block's incoming MIDI.
#include <algorithm>
#include <cmath>

#include "engine/audio_server.h"
#include "engine/engine_bus_hooks.h"
#include "engine/metro.h"
#include "engine/midi_device_lookup.h"
#include "engine/midi_server.h"

namespace tw {

namespace {

// Half a second, in the microseconds that applyMidiClockFollower passes to isClockAlive.
constexpr int64_t kClockAliveWindowMicros = 500000;

// A MIDI track qualifies even without an instrument; a track of another kind needs one loaded.
bool CanPlayMidi(const EngineTrack& t) {
  return t.engine_has_loaded_instrument() || t.engine_kind() == TrackKind::kMidi;
}

// The first track of `tracks` listening to `device` that the rules pick, in their order.
EngineTrack* PickTarget(const EngineTrackList& tracks, int device) {
  // Each call scans the whole list again, so the order of the rules outranks the order of the
  // tracks: an armed track at the end beats a selected one at the start.
  auto first = [&](auto&& rule) -> EngineTrack* {
    for (EngineTrack* t : tracks) {
      if (t && t->engine_is_active() && t->engine_midi_input_device_id() == device && rule(*t)) return t;
    }
    return nullptr;
  };
  if (EngineTrack* t = first([](const EngineTrack& x) {
        return CanPlayMidi(x) && (x.engine_is_recording() || x.engine_is_triggered_for_recording());
      })) {
    return t;
  }
  if (EngineTrack* t = first([](const EngineTrack& x) { return CanPlayMidi(x) && x.engine_is_armed(); })) return t;
  if (EngineTrack* t = first([](const EngineTrack& x) { return CanPlayMidi(x) && x.engine_is_selected(); })) return t;
  if (EngineTrack* t = first([](const EngineTrack& x) { return x.engine_has_loaded_instrument(); })) return t;
  return first([](const EngineTrack& x) { return x.engine_kind() == TrackKind::kMidi; });
}

}  // namespace

void AudioServer::processBlockMidiInput(EngineSong& song, int64_t nowNs) {
  // Cleared before the early return, so that a block without a MIDI server replays nothing from
  // the last one. Clearing the target count also drops the cached track pointers.
  blockMidiEventCount = 0;
  midiPortTargetCount = 0;
  blockRemoteMidiCount = 0;
  MidiServer* server = song.engine_midi_server();
  if (!server) return;
  const int64_t nowMicros = nowNs / 1000;
  IPortMidiDevices& devices = PortMidiDevices();
  const double rate = sampleRate.load(std::memory_order_relaxed);
  // Samples per millisecond: 48 at 48000 Hz, with the 44100 Hz value standing in until a usable
  // rate is set.
  const double samplesPerMs = rate > 1.0 ? rate / 1000.0 : 44.1;
  const int64_t lastOffset = std::max<int64_t>(0, static_cast<int64_t>(framesPerBuffer.load(std::memory_order_relaxed)) - 1);
  const bool pedal = song.engine_midi_pedal_capture();
  std::array<PmEvent, kMidiReadBatch> batch{};

  for (const MidiPort& port : server->inputPorts) {
    if (!port.stream || devices.poll(port.stream) != pmGotData) continue;
    const int read = devices.read(port.stream, batch.data(), kMidiReadBatch);
    if (read <= 0) continue;
    // Only differences between timestamps are used: the earliest event of the batch is placed at
    // the block's start time and the others follow it. Timestamps 1003 and 1000 give 3 ms and 0
    // ms.
    PmTimestamp t0 = batch[0].timestamp;
    for (int i = 1; i < read; ++i) t0 = std::min(t0, batch[static_cast<size_t>(i)].timestamp);

    for (int i = 0; i < read; ++i) {
      const PmEvent& event = batch[static_cast<size_t>(i)];
      server->midiInActivityCounter.fetch_add(1, std::memory_order_relaxed);
      const uint8_t status = static_cast<uint8_t>(Pm_MessageStatus(event.message));
      const uint8_t data1 = static_cast<uint8_t>(Pm_MessageData1(event.message));
      const uint8_t data2 = static_cast<uint8_t>(Pm_MessageData2(event.message));
      const int64_t sinceFirstMs = std::max<int64_t>(0, static_cast<int64_t>(event.timestamp) - t0);
      const int64_t eventMicros = nowMicros + 1000 * sinceFirstMs;

      // MIDI clock, start, continue and stop. The message is not consumed here and can still reach
      // the remote and track lists below.
      if (port.sync && (status == 0xF8 || status == 0xFA || status == 0xFB || status == 0xFC)) {
        server->handleClockMessage(port.deviceId, status, eventMicros);
      }

      const uint8_t kind = status & 0xF0;
      const bool isNote = kind == 0x80 || kind == 0x90;
      const bool isController = kind == 0xB0;
      // In MIDI a note-on with velocity 0 means note-off, so it must count as a release here.
      const bool noteOn = kind == 0x90 && data2 > 0;
      // Zero-based, so status 0x93 gives channel 3. Kinds not listed get -1.
      const int channel = (isNote || isController || kind == 0xE0) ? (status & 0x0F) : -1;

      // Stands ahead of the tempo-note branch, whose `continue` would otherwise keep those notes
      // from the pedal capture.
      if (pedal && (isNote || isController)) song.push_midi_pedal_event(status, data1, data2);

      if (port.track && !song.engine_midi_learn_active() && isNote) {
        const EngineBpmNoteSettings bpmNote = song.engine_bpm_note_settings();
        if (bpmNote.mode != 0 && (bpmNote.channel == -1 || bpmNote.channel == channel)) {
          const int held = song.engine_held_bpm_note();
          // Only the first key held sets the tempo; further keys change nothing until that one is
          // released.
          if (noteOn && held < 0) {
            // The held note goes first, so that set_bpm keeps the stored base tempo.
            song.engine_set_held_bpm_note(data1);
            const double base = (std::isfinite(bpmNote.baseTempo) && bpmNote.baseTempo > 0.0) ? bpmNote.baseTempo
                                                                                              : song.get_bpm();
            // Each semitone from the root scales the tempo by the twelfth root of 2: with base 120
            // and root 60, note 72 gives 240 and note 48 gives 60.
            const double tempo = base * std::pow(2.0, (static_cast<double>(data1) - bpmNote.root) / 12.0);
            song.set_bpm(std::clamp(tempo, 1.0, 999.0));
          } else if (!noteOn && held == data1) {
            // Releasing the held key frees the slot for the next one but leaves the tempo where it
            // is.
            song.engine_set_held_bpm_note(-1);
          }
          // Every note matching the tempo channel is consumed, even one that changed nothing, so
          // it reaches neither the remote list nor a track.
          continue;
        }
      }

      if (port.remote) {
        if (blockRemoteMidiCount < kBlockRemoteMidiCapacity) {
          MidiRemoteMessage& out = blockRemoteMidi[blockRemoteMidiCount++];
          out.timeMicros = static_cast<uint64_t>(std::max<int64_t>(0, eventMicros));
          out.port = port.deviceId;
          out.status = status;
          out.data1 = data1;
          out.data2 = data2;
        } else {
          blockRemoteMidiOverflow.fetch_add(1, std::memory_order_relaxed);
        }
      }

      if (port.track && blockMidiEventCount < kBlockMidiEventCapacity) {
        const double offset = std::round(samplesPerMs * static_cast<double>(sinceFirstMs));
        MidiInputEvent& out = blockMidiEvents[blockMidiEventCount++];
        out.status = status;
        out.data1 = data1;
        out.data2 = data2;
        // The clamp keeps the offset inside the block: at 48000 Hz with 512 frames, 3 ms lands on
        // frame 144, while 20 ms would be 960 and is held at 511.
        out.offset = static_cast<uint32_t>(std::clamp<int64_t>(static_cast<int64_t>(offset), 0, lastOffset));
        out.port = static_cast<int16_t>(port.deviceId);
      }
    }
  }

  // Called once after all ports are read, also when no remote message came in.
  song.process_remote_midi_block(blockRemoteMidi.data(), blockRemoteMidiCount, nowNs);
}

void AudioServer::applyMidiClockFollower(EngineSong& song, int64_t nowMicros) {
  MidiServer* server = song.engine_midi_server();
  if (!server) return;
  const EngineBusHooks* hooks = GetEngineBusHooks();
  // The hook table and each of its entries may be null; the request is then skipped.
  auto rewind = [&] { return hooks && hooks->postTransportResetPosition && hooks->postTransportResetPosition(0.0); };
  auto play = [&] { return hooks && hooks->postTransportPlay && hooks->postTransportPlay(); };
  auto pause = [&] { return hooks && hooks->postTransportPause && hooks->postTransportPause(); };

  // The rewind is posted before play, so that a start begins at position 0; a continue plays from
  // where the transport stands.
  if (server->takeStartEdge()) {
    rewind();
    play();
    server->clearClockLost();
  }
  if (server->takeContinueEdge()) {
    play();
    server->clearClockLost();
  }
  if (server->takeStopEdge()) {
    pause();
    server->clearClockLost();
  }
  if (!server->clockRunning.load(std::memory_order_relaxed)) return;
  // While the clock is silent, neither tempo nor position is followed, and pause is posted only
  // when takeClockLost reports the loss.
  if (!server->isClockAlive(nowMicros, kClockAliveWindowMicros)) {
    if (server->takeClockLost()) pause();
    return;
  }
  Metro* metro = song.engine_metro();
  if (!metro) return;
  const double tempo = std::clamp(server->clockBpm.load(std::memory_order_relaxed), 1.0, 999.0);
  // std::clamp passes NaN through, hence the finite test. Differences up to 0.01 BPM are ignored,
  // so small clock jitter does not keep setting and publishing the tempo.
  if (std::isfinite(tempo) && std::fabs(tempo - song.get_bpm()) > 0.01) {
    song.set_bpm(tempo);
    if (hooks && hooks->publishTempoChanged) hooks->publishTempoChanged(tempo);
  }
  metro->set_position(server->clockPositionInBars(nowMicros));
  server->clearClockLost();
}

// Caches the choice per port, a null one included, so PickTarget runs once per port and block
// while the cache has room. The cache holds raw track pointers and must be emptied before each
// block.
EngineTrack* AudioServer::midiTargetTrack(const EngineTrackList& tracks, int port) {
  for (uint32_t i = 0; i < midiPortTargetCount; ++i) {
    if (midiPortTargets[i].port == port) return midiPortTargets[i].target;
  }
  EngineTrack* target = PickTarget(tracks, port);
  // Tracks set to device -1 are tried only when no track listens to this very port, so even a
  // recording one among them comes second.
  if (!target) target = PickTarget(tracks, -1);
  if (midiPortTargetCount < kMidiPortTargetCacheSize) {
    midiPortTargets[midiPortTargetCount++] = MidiPortTarget{static_cast<int16_t>(port), target};
  }
  return target;
}

// Copies the events meant for `track` in their block order and returns their number. `out` must
// have room for kBlockMidiEventCapacity events.
uint32_t AudioServer::collectTrackMidiEvents(const EngineTrackList& tracks, const EngineTrack& track,
                                             MidiInputEvent* out) {
  uint32_t count = 0;
  for (uint32_t i = 0; i < blockMidiEventCount && count < kBlockMidiEventCapacity; ++i) {
    const MidiInputEvent& event = blockMidiEvents[i];
    const EngineTrack* target = midiTargetTrack(tracks, event.port);
    bool receives = target == &track;
    // While the target records or is triggered to, it alone gets the event. Otherwise other armed
    // tracks that can play MIDI and listen to this port, or to device -1, play along. With no
    // target, nobody receives it.
    if (!receives && target && !target->engine_is_recording() && !target->engine_is_triggered_for_recording()) {
      const int device = track.engine_midi_input_device_id();
      receives = track.engine_is_armed() && CanPlayMidi(track) && (device == -1 || device == event.port);
    }
    if (receives) out[count++] = event;
  }
  return count;
}

}  // namespace tw
