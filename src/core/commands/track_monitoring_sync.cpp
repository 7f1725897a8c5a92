/*
 * Decides whether a track's monitoring passes input, then starts or stops its input plug-ins to
 * match. The sync function computes the monitoring state for an effective armed flag, compares it
 * with the song and track transport, and walks the plug-in slots only when a change is allowed.
 * Each plug-in's own transport state is checked, so repeated calls do nothing more.
 */
#include "core/commands/track_monitoring_sync.h"

#include <memory>

#include "plugin_api/iplugin.h"
#include "plugins/plugin_factory.h"
#include "records/session_modes.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "session/tracks/track_process.h"
#include "runtime/preferences.h"

namespace tw {

TrackMonitoringInput ComputeTrackMonitoringInput(const Track& track, bool armed) {
  const int32_t style = track.monitorStyle.load();
  const int32_t type = track.type.load();
  TrackMonitoringInput input;
  if (style == MonitorStyle::kInputOnly) {
    input.active = true;
    input.gain = 1.0f;
    return input;
  }
  if (style != MonitorStyle::kAuto) return input;
  const bool independent =
      (type == TrackType::kAudio || type == TrackType::kRecordMonitor) && track.is_monitor_auto_independent_of_arm();
  input.active = type == TrackType::kRecordMonitor || independent || armed;
  // Gain stays 0 while inactive, so a caller testing the gain alone also sees no monitoring.
  if (input.active) input.gain = ComputePanGains(track.mon.load(), GetMonMixCurve()).first;
  return input;
}

void SyncTrackPluginsToMonitoring(Song* song, Track* track, uint16_t armOverride) {
  if (!song || !track) return;
  const bool songPlays = song->transportRunning.load();
  const bool trackPlays = track->isPlaying.load();
  // For example, 257 forces armed, 256 forces disarmed, and 1 falls back to the track's own flag.
  const bool armed = armOverride > 255 ? (armOverride & 0xFF) != 0 : track->armed != 0;
  const TrackMonitoringInput input = ComputeTrackMonitoringInput(*track, armed);
  const bool keepRunning = input.active && input.gain > 1e-4f;
  // A playing track blocks only the stopping branch; a playing song blocks both.
  if (keepRunning ? songPlays : (songPlays || trackPlays)) return;
  for (int slot = 0; slot < Track::kPluginSlotCount; ++slot) {
    // A slot never used has no holder and no plug-in: asking for its holder would make one here.
    PluginFactory* holder = track->pluginSlots[static_cast<size_t>(slot)];
    std::shared_ptr<IPlugin> plugin = holder ? holder->getPlugin() : nullptr;
    if (!plugin || plugin->getNumInputs() <= 0) continue;
    const bool running = plugin->isTransportPlaying();
    if (keepRunning && !running) {
      plugin->transportPlay();
      plugin->startProcessing();
    } else if (!keepRunning && running) {
      // Stops in the same order as the start above: transport first, then processing.
      plugin->transportStop();
      plugin->stopProcessing();
    }
  }
}

void SyncTrackPluginsToMonitoring(Track* track, int32_t code) {
  SyncTrackPluginsToMonitoring(track ? track->song : nullptr, track, static_cast<uint16_t>(code));
}

}  // namespace tw
