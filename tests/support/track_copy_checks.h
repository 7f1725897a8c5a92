#pragma once
// What the tests of a track's copy compare: a source dressed away from the defaults, the used
// layers of a cell, and a track's fingerprint lines without what a copy must differ in.
#include <cstdint>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "session/layers/layer.h"
#include "session/tracks/scene.h"
#include "session/tracks/track.h"

namespace tw::test {

// The track the copy tests duplicate, and the place its copy takes: right after it.
inline constexpr int32_t kSource = 0;
inline constexpr int32_t kCopy = 1;

inline std::vector<Layer*> UsedLayersOf(const Scene& cell) {
  std::vector<Layer*> used;
  for (Layer* l : cell.layers) {
    if (l && !l->slotFree) used.push_back(l);
  }
  return used;
}

// The lines of track `id` in a song's fingerprint with its id, name, selection, layer ids and
// playing flag taken out.
inline std::string TrackSettingsOf(const std::string& fingerprint, int32_t id) {
  std::istringstream lines(fingerprint);
  std::string line;
  std::string out;
  bool inside = false;
  const std::string head = "track " + std::to_string(id) + " ";
  while (std::getline(lines, line)) {
    if (line.rfind(head, 0) == 0) inside = true;
    if (!inside) continue;
    line = std::regex_replace(line, std::regex("^track \\d+ name=.* type="), "type=");
    line = std::regex_replace(line, std::regex(" sel=\\d"), "");
    line = std::regex_replace(line, std::regex("layer -?\\d+ "), "layer ");
    line = std::regex_replace(line, std::regex("playing=\\d"), "");
    out += line + '\n';
    if (line.rfind("  more mutedByPfl", 0) == 0) break;
  }
  return out;
}

// Sets most of a track's values away from their defaults, the fades and EQ among them.
inline void Dress(Track& t) {
  t.set_volume(0.7f);
  t.set_gain(1.3f);
  t.set_pan(0.2f);
  t.set_feedback(0.4f);
  t.set_monitor_level(0.3f);
  t.set_muted(true);
  t.set_reverse(true);
  t.set_reverse_sync_mode(1);
  t.set_play_lock(true);
  t.set_autospread(true);
  t.set_continuous_overdub(true);
  t.set_layers_random_panning(false);
  t.set_fade_in(200);
  t.set_fade_out(300);
  t.set_rm_start_with_master(true);
  t.set_rm_link_start(true);
  t.set_rm_max_record_seconds(45);
  t.set_monitor_style(1);
  t.set_monitor_auto_behavior(1);
  t.set_midi_output_mode(2);
  t.set_midi_input_device("Keys", 3);
  t.set_eq_band(0, 0.25f);
  t.set_eq_band(2, 1.0f);
  t.set_fx_send(1, 0.6f);
  t.fxPreMask = 0b0010;
  t.set_armed(true);
  t.currentSceneIndex = 2;
  t.set_output_bus("pfl");
}

}  // namespace tw::test
