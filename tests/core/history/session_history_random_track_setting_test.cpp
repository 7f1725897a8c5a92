// The random history test's edits of track settings, routing, arming, monitoring and record-monitor options.
#include "core/history/history_random_drivers.h"

namespace tw::test {
namespace {

// Record-monitor options change only record-monitor tracks; other tracks take them as a no-op.
// Most picks go to a record-monitor track so that the options are edited, some to any track.
std::optional<int32_t> MostlyRecordMonitorTrack(Rng& rng, Song& song) {
  std::vector<int32_t> monitors;
  {
    std::lock_guard lock(song.structureMutex);
    for (Track* t : song.tracks) {
      if (t && t->is_record_monitor()) monitors.push_back(t->id);
    }
  }
  if (!monitors.empty() && Pick(rng, 0, 3) > 0) return Any(rng, monitors);
  return Any(rng, TrackIds(song));
}

template <class P, class Fill>
Driver OnRecordMonitorTrack(const char* name, Fill fill) {
  return {name, Alt<P>(), [fill](Rng& rng, Song& song) -> std::optional<CoreCommand> {
            const auto id = MostlyRecordMonitorTrack(rng, song);
            if (!id) return std::nullopt;
            P p;
            p.trackId = *id;
            fill(rng, p);
            return CoreCommand(p);
          }};
}

// Channel lists as the page sends them: the two bus lists, device channels, and an empty list
// (which the core reads as channel 0 for inputs and as no device channel for outputs).
HeapBox<std::vector<int32_t>> AnyChannels(Rng& rng, bool output) {
  static const std::vector<std::vector<int32_t>> inputs = {{}, {0}, {1}, {0, 1}, {1, 0}};
  static const std::vector<std::vector<int32_t>> outputs = {{-1, -1}, {-2, -2}, {}, {0}, {0, 1}, {1, 0}};
  return HeapBox<std::vector<int32_t>>::make(*Any(rng, output ? outputs : inputs));
}

constexpr const char* kCellFireReason =
    "firing is a launch, not an edit: it moves the track's current cell and starts or stops its "
    "playback and recording, none of which history holds; its one record (continuous overdub "
    "switched off when a take is finished) gives back that flag only, so undo cannot give the "
    "session its cell, play state or take back";

}  // namespace

DriverGroup TrackSettingDrivers() {
  using namespace cmd;
  DriverGroup group;
  group.drivers = {
      OnTrack<TrackSetRecordMonitor>("track record monitor", [](Rng& r, Song&, auto& p) { p.on = Coin(r); }),
      OnRecordMonitorTrack<RmSetStartWithMaster>("RM start with master", [](Rng& r, auto& p) { p.on = Coin(r); }),
      OnRecordMonitorTrack<RmSetStartWithTransport>("RM start with transport",
                                                    [](Rng& r, auto& p) { p.on = Coin(r); }),
      OnRecordMonitorTrack<RmSetLinkStart>("RM link start", [](Rng& r, auto& p) { p.on = Coin(r); }),
      OnRecordMonitorTrack<RmSetMaxRecordSeconds>("RM max record seconds",
                                                  [](Rng& r, auto& p) { p.seconds = Pick(r, 0, 4000); }),
      OnRecordMonitorTrack<RmClearCaptureIssue>("RM clear capture issue", [](Rng&, auto&) {}),
      OnTrack<TrackSetArmed>("track arm", [](Rng& r, Song&, auto& p) { p.armed = Coin(r); }),
      OnTrack<TrackReverseOn>("track reverse on", [](Rng&, Song&, auto&) {}),
      OnTrack<TrackReverseOff>("track reverse off", [](Rng&, Song&, auto&) {}),
      OnTrack<TrackSetMidiInputDevice>("track MIDI input", [](Rng& r, Song&, auto& p) {
        static const char* const names[] = {"", "Keys", "Pads"};
        p.deviceName = HeapBox<std::string>::make(names[Pick(r, 0, 2)]);
        p.deviceId = Pick(r, -1, 2);
      }),
      OnTrack<TrackSetMidiOutputMode>("track MIDI output mode", [](Rng& r, Song&, auto& p) { p.mode = Pick(r, 0, 3); }),
      OnTrack<TrackSetLayersRandomPanning>("track random panning", [](Rng& r, Song&, auto& p) { p.on = Coin(r); }),
      OnTrack<TrackSetInputChannels>("track input channels",
                                     [](Rng& r, Song&, auto& p) { p.channels = AnyChannels(r, false); }),
      OnTrack<TrackSetOutputChannels>("track output channels",
                                      [](Rng& r, Song&, auto& p) { p.channels = AnyChannels(r, true); }),
      OnTrack<TrackSetMonitoring>("track monitoring", [](Rng& r, Song&, auto& p) {
        p.style = Pick(r, 0, 3);
        p.autoBehavior = Pick(r, -1, 2);
      }),
  };
  group.leftOut = {{Alt<CellFire>(), kCellFireReason}};
  // Capture issues come from the engine, not from commands: the record-monitor track and one
  // audio track start with one, so that clearing it is an edit.
  group.setup = [](CoreLoopRig& rig) {
    TrackAt(rig, 2)->set_rm_capture_issue(480, 1);
    TrackAt(rig, 3)->set_rm_capture_issue(64, 2);
  };
  return group;
}

}  // namespace tw::test
