#pragma once
// What the engine block render, the master bus and the MIDI input reach of the session. The
// session implements both interfaces (Song and Track) and hands the Song to the AudioServer, so
// the engine never includes the session.
//
// Every read here may run on the core thread inside the block render without the Song's mutex:
// implementations read atomics or published copies and never block.
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/midi_input_event.h"
#include "modes/track_modes.h"

namespace tw {

class IAudioConfig;
class Master;
class Metro;
class MidiServer;
class Song;

// Where a track's output goes, kept by the track in an atomic that its routing setters write,
// so that the render never copies the route name under the track's routing lock.
enum class EngineOutputRoute : int32_t { kMaster = 0, kPfl = 1, kOther = 2 };

using EngineBufferSet = std::vector<std::vector<float>>;

class EngineTrack {
 public:
  // ---- Identity and state (lock-free reads; core thread unless said otherwise) ----
  virtual int engine_track_id() const = 0;
  // 0 audio, 1 MIDI, 2 record monitor, 3 return.
  virtual int engine_track_type() const = 0;
  virtual bool engine_is_active() const = 0;
  virtual bool engine_is_recording() const = 0;
  virtual bool engine_is_triggered_for_recording() const = 0;
  virtual bool engine_is_armed() const = 0;
  virtual bool engine_is_selected() const = 0;
  virtual bool engine_is_pfl() const = 0;

  // ---- Monitoring ----
  virtual int engine_monitor_style() const = 0;          // 0 automatic, 1 always, other off
  virtual int engine_monitor_auto_behavior() const = 0;  // -1, 0 or 1
  // The input-side gain of the monitor mix position (Mon) under the monitor mix curve.
  virtual float engine_monitor_input_gain() const = 0;

  // ---- Sends ----
  // The stored send level of bus 0..3, unclamped (may be non-finite); 0 outside 0..3.
  virtual float engine_send_level(int bus) const = 0;
  // Bit i set: send i taps before the fader.
  virtual uint32_t engine_send_pre_fader_mask() const = 0;

  // ---- Routing (lock-free: never waits for the track's routing setters) ----
  virtual EngineOutputRoute engine_output_route() const = 0;
  // The number of entries of the output channel list, and the device output channel of output
  // buffer j (-1 past the end of the list).
  virtual int engine_output_channel_count() const = 0;
  virtual int engine_output_channel(int j) const = 0;
  // 0 none, 1 from another track, 2 from the master output.
  virtual int engine_internal_input_mode() const = 0;
  virtual int engine_internal_input_source_track_id() const = 0;
  virtual int engine_internal_input_tap_point() const = 0;  // 0 pre-fader, else post-fader

  // ---- The stored modes above by name ----
  TrackKind engine_kind() const { return static_cast<TrackKind>(engine_track_type()); }
  TrackMonitor engine_monitor() const { return static_cast<TrackMonitor>(engine_monitor_style()); }
  MonitorAuto engine_monitor_auto() const { return static_cast<MonitorAuto>(engine_monitor_auto_behavior()); }
  InternalInput engine_internal_input() const { return static_cast<InternalInput>(engine_internal_input_mode()); }

  // ---- Buffers of the last processed block (core thread) ----
  virtual const EngineBufferSet& engine_pre_fader_buffers() const = 0;
  virtual const EngineBufferSet& engine_post_fader_buffers() const = 0;
  virtual const EngineBufferSet& engine_pfl_tap_buffers() const = 0;

  // ---- MIDI ----
  virtual int engine_midi_input_device_id() const = 0;  // -1 all devices
  // A plug-in slot holds a loaded instrument.
  virtual bool engine_has_loaded_instrument() const = 0;

  // ---- Figures the track processing leaves behind ----
  virtual int engine_last_process_micros() const = 0;
  virtual int engine_heaviest_plugin_micros() const = 0;
  virtual int engine_heaviest_plugin_slot() const = 0;  // -1 none
  virtual int64_t engine_chain_latency() const = 0;     // frames; negative when unknown
  virtual bool engine_carries_live_input() const = 0;   // this block monitored or recorded input

  // ---- Processing (core thread, inside the block render) ----
  virtual void engine_set_tempo_and_bar_phase(double bpm, double barPhase) = 0;
  // Asks the cache for the memory this track's next block starts reading, so that the fetch
  // runs while another track renders. A hint only: it changes nothing. Core thread.
  virtual void engine_prefetch_block() const {}
  virtual void process(uint64_t frames, const MidiInputEvent* events, uint64_t eventCount) = 0;
  virtual void feed_internal_input(const std::vector<float>& left, const std::vector<float>& right,
                                   uint64_t frames) = 0;
  virtual void feed_return_input(const std::vector<float>& left, const std::vector<float>& right,
                                 uint64_t frames) = 0;
  // Copies the master's new output channel list into its own; the track stays routed to the
  // master. Core thread.
  virtual void follow_master_outChs(const std::vector<int32_t>& channels) = 0;

 protected:
  ~EngineTrack() = default;
};

// The published track list as the engine sees it, in snapshot order.
using EngineTrackList = std::vector<EngineTrack*>;

// ---- Records of the MIDI input of the engine block ----

// The BPM-note settings: a note on the chosen channel sets the tempo to baseTempo x
// 2^((note - root) / 12). Mode 0 is off.
struct EngineBpmNoteSettings {
  int mode = 0;
  int root = 60;
  int channel = -1;       // -1 any channel
  double baseTempo = 0.0;  // not finite or not above 0: the current tempo is the base
};

// The clock of the engine block: the core loop's clock seam, so that tests drive the block time.
class EngineBlockClock {
 public:
  virtual int64_t engineNowNs() = 0;  // steady-clock nanoseconds

 protected:
  ~EngineBlockClock() = default;
};

// One message of an input whose routing has the remote-control flag, as the block read it.
struct MidiRemoteMessage {
  uint64_t timeMicros = 0;  // the block's start plus the message's offset, steady-clock microseconds
  int32_t port = -1;        // the MIDI input port index
  uint8_t status = 0;
  uint8_t data1 = 0;
  uint8_t data2 = 0;
};

class EngineSong {
 public:
  // The published track list; never null. Lock-free, any thread.
  virtual std::shared_ptr<const EngineTrackList> engine_track_snapshot() const = 0;
  virtual Metro* engine_metro() const = 0;
  virtual Master* engine_master() const = 0;
  virtual MidiServer* engine_midi_server() const = 0;
  virtual IAudioConfig* engine_audio_config() const = 0;

  virtual double get_bpm() const = 0;
  virtual void set_bpm(double bpm) = 0;
  virtual bool engine_is_playing() const = 0;  // the transport-playing flag
  virtual uint64_t engine_session_generation() const = 0;
  virtual uint64_t engine_transport_epoch() const = 0;
  // The metronome click plays on the PFL bus instead of the master bus.
  virtual bool engine_metronome_to_pfl() const = 0;
  // The owner handle that the master's plug-in slot holders record; the engine never
  // dereferences it.
  virtual Song* engine_song_handle() = 0;

  // ---- MIDI input of the engine block ----
  // Core thread, inside the block render: every read is lock-free (the settings and flags are
  // atomics that other threads write) and nothing here waits or allocates.

  virtual EngineBpmNoteSettings engine_bpm_note_settings() const = 0;
  virtual int engine_held_bpm_note() const = 0;  // -1 none
  virtual void engine_set_held_bpm_note(int note) = 0;
  virtual bool engine_midi_learn_active() const = 0;
  // The page listens to the pedal messages: note-on, note-off and controller messages of every
  // input are copied into the pedal ring (a full ring counts a drop).
  virtual bool engine_midi_pedal_capture() const = 0;
  virtual void push_midi_pedal_event(uint8_t status, uint8_t data1, uint8_t data2) = 0;
  // Once per block after all inputs were read, with the block's remote-control messages in the
  // order read and the block time `nowNs` of the core loop's clock: MIDI learn, the mappings,
  // the gestures and the timers. A block that cannot have the session's mapping locks keeps its
  // messages for a later block and counts the skip.
  virtual void process_remote_midi_block(const MidiRemoteMessage* messages, uint32_t count, int64_t nowNs) = 0;

 protected:
  ~EngineSong() = default;
};

}  // namespace tw
