// Plug-in delay compensation of the master bus: the mode request, the per-block checks and
// planning of the five delay banks, the compensated sends and the status word.
#include <algorithm>
#include <cmath>

#include "engine/audio_config.h"
#include "engine/master.h"
#include "engine/render_helpers.h"

namespace tw {

namespace {

// Keeps sources with different plug-in latencies in step by planning delays for five banks: one
// per return bus for the sends, and bank 0 for the master inputs. In each block prepare_pdc_block
// validates the active tracks and configures the return banks, the sends run through those banks,
// and plan_pdc_master_bank then builds bank 0 from the prepared list plus what the return buses
// add. pdcSwitch links the stages: it goes on only after preparation succeeds, and the later
// stages do no compensation without it. A failed check ends in pdc_reset_, which turns all banks
// off and publishes the reason.
constexpr uint64_t kGenerationLimit = uint64_t{1} << 62;

// The finite test has to come first, because clamp would hand a NaN straight through into the mix.
float SendLevel(float level) { return std::isfinite(level) ? std::clamp(level, 0.0f, 1.0f) : 0.0f; }

// The set has `count` buffers (or more) and each of the first `count` holds the block.
bool HoldsBlock(const EngineBufferSet& set, size_t count, uint64_t frames) {
  if (set.size() < count) return false;
  for (size_t c = 0; c < count; ++c) {
    if (set[c].size() < frames) return false;
  }
  return true;
}

// Stops at the first nonzero sample, so only a silent buffer is scanned to its end.
bool CarriesSound(const EngineBufferSet& set, uint64_t frames) {
  for (const std::vector<float>& buffer : set) {
    const size_t n = std::min<size_t>(buffer.size(), frames);
    for (size_t f = 0; f < n; ++f) {
      if (buffer[f] != 0.0f) return true;
    }
  }
  return false;
}

// Folds one track into the summary of the sources; another set of tracks (or of live-input
// exclusions) gives another summary.
uint64_t MixSummary(uint64_t summary, const void* source, bool excluded) {
  // The pointer serves as an identity only and is never followed. Multiplying after each xor makes
  // the summary depend on track order, and adding 1 or 2 separates the excluded and included
  // states of the same track.
  uint64_t x = reinterpret_cast<uintptr_t>(source) * 0x9E3779B97F4A7C15ull + (excluded ? 1 : 2);
  x ^= x >> 31;
  return (summary ^ x) * 0xBF58476D1CE4E5B9ull + 1;
}

}  // namespace

void Master::set_pdc_mode(uint64_t sessionGeneration, unsigned mode) {
  // The generation is stored shifted left by two, so one of 2^62 or more would lose its top bits
  // and could match another session.
  if ((mode != 1 && mode != 2) || sessionGeneration == 0 || sessionGeneration >= kGenerationLimit) {
    pdcModeRequest_.store(0, std::memory_order_release);
    return;
  }
  // Mode and generation share one word, so a reader never sees a mode paired with another
  // session's generation. Mode 2 with generation 5 is stored as 2 | 20 = 22, and get_pdc_mode
  // takes it apart as 22 & 3 = 2 and 22 >> 2 = 5.
  pdcModeRequest_.store(mode | (sessionGeneration << 2), std::memory_order_release);
}

int Master::get_pdc_mode() const {
  const uint64_t request = pdcModeRequest_.load(std::memory_order_acquire);
  const int mode = static_cast<int>(request & 3u);
  if (mode == 0 || !song_) return 0;
  // A request left over from an earlier session reads as off here without anyone having to clear
  // it.
  return (request >> 2) == song_->engine_session_generation() ? mode : 0;
}

bool Master::pdc_line_on_(size_t line) const {
  return pdcSwitch.load(std::memory_order_relaxed) && pdcBanks_[0]->active() && line < pdcBanks_[0]->lineCount();
}

void Master::pdc_reset_(uint8_t code, int failingTrackId) {
  for (auto& bank : pdcBanks_) bank->switch_off();
  pdcSwitch.store(false, std::memory_order_relaxed);
  metronomeLine_ = kNoMetronomeLine;
  pdcLastCode_ = code;
  // The id is stored plus one so that zero can mean no failing track: id 0 becomes 1, and -1
  // becomes 0.
  const uint64_t track = failingTrackId >= 0 ? static_cast<uint64_t>(failingTrackId) + 1 : 0;
  pdcStatus_.store(code | (uint64_t{pdcModeInEffect_} << 24) | (track << 32), std::memory_order_release);
}

void Master::prepare_pdc_block(const EngineTrackList& tracks, uint64_t frames, uint64_t /*blockSequence*/,
                               bool audible) {
  // Cleared before any check, so each early return leaves compensation off for the whole block.
  pdcSwitch.store(false, std::memory_order_relaxed);
  // Must be read before any pdc_reset_ below overwrites pdcLastCode_. It is true only for the
  // block that follows a not-running one, and it goes to every configure call of this block.
  pdcNoRamp_ = pdcLastCode_ == kPdcNotRunning;
  const int mode = get_pdc_mode();
  pdcModeInEffect_ = static_cast<uint8_t>(mode);
  if (mode == 0) return pdc_reset_(kPdcOff, -1);
  // A nonzero mode already implies that song_ is set, so it is dereferenced here without a null
  // check.
  if (!ready.load(std::memory_order_acquire) || !song_->engine_is_playing()) return pdc_reset_(kPdcNotRunning, -1);
  if (recording.load(std::memory_order_acquire)) return pdc_reset_(kPdcRecording, -1);
  if (frames == 0 || frames > bufferFrames_) return pdc_reset_(kPdcUnknownLatency, -1);

  preparedCount_ = 0;
  preparedMaxLatency_ = 0;
  anyExcluded_ = false;
  bool anyLiveInput = false;
  std::array<bool, kReturnBusCount> busTaken{};
  std::array<bool, kReturnBusCount> sends{};
  std::array<uint64_t, kReturnBusCount> sendLatency{};
  busFedByExcluded_ = {};
  // Every return bank has one line per track, so a change of the tracks (or of which of them
  // are excluded) sets the banks up again; a send switched on or off does not, so that a line
  // can drain.
  uint64_t summary = 0;
  size_t checked = 0;
  size_t returnTracks = 0;
  for (EngineTrack* t : tracks) {
    if (!t || !t->engine_is_active()) continue;
    const size_t v = checked++;
    // Both lists are in song order, so the n-th active track has to be the n-th routed one. With
    // active tracks A, B, C and B routed elsewhere, routedTracks_ is {A, C}; at v = 1 it holds C,
    // and B is reported as not routed.
    const bool routedHere = v < routedTracks_.size() && routedTracks_[v] == t;
    const int id = t->engine_track_id();
    const TrackKind kind = t->engine_kind();
    const EngineBufferSet& out = t->engine_post_fader_buffers();
    if (kind == TrackKind::kReturn) {
      // Return tracks carry ids 1000 to 1003 for buses 0 to 3. A second track on the same bus is
      // refused, since the bus state is kept once per bus.
      const int bus = id - 1000;
      if (bus < 0 || bus >= kReturnBusCount || busTaken[static_cast<size_t>(bus)] || t->engine_is_pfl() ||
          t->engine_internal_input() != InternalInput::kNone) {
        return pdc_reset_(kPdcInvalidReturnTrack, id);
      }
      if (!HoldsBlock(out, 2, frames)) return pdc_reset_(kPdcSendBufferMismatch, id);
      if (!routedHere) return pdc_reset_(kPdcNotRouted, id);
      busTaken[static_cast<size_t>(bus)] = true;
      ++returnTracks;
      continue;
    }
    if (kind == TrackKind::kMidi || kind == TrackKind::kRecordMonitor) return pdc_reset_(kPdcMidiOrMonitorTrack, id);
    if (t->engine_is_pfl()) return pdc_reset_(kPdcPflTrack, id);
    if (t->engine_internal_input() != InternalInput::kNone) return pdc_reset_(kPdcInternalInputTrack, id);
    if (!routedHere) return pdc_reset_(kPdcNotRouted, id);
    if (t->engine_is_recording()) return pdc_reset_(kPdcRecording, id);
    const int64_t latency = t->engine_chain_latency();
    // The negative test comes before the cast below; as an unsigned value, -1 would turn into a
    // huge latency.
    if (latency < 0 || !HoldsBlock(out, 1, frames)) return pdc_reset_(kPdcUnknownLatency, id);
    if (static_cast<uint64_t>(latency) > kPdcMaxDelayFrames) return pdc_reset_(kPdcLatencyTooLarge, id);
    // One line of bank 0 stays for the metronome, and each return bank needs one for its bus.
    if (preparedCount_ + 1 >= kPdcLineCount) return pdc_reset_(kPdcMasterWindowExceeded, id);
    const bool live = t->engine_carries_live_input();
    anyLiveInput = anyLiveInput || live;
    const bool excluded = mode == 1 && live;
    const uint32_t preMask = t->engine_send_pre_fader_mask();
    for (int bus = 0; bus < kReturnBusCount; ++bus) {
      if (SendLevel(t->engine_send_level(bus)) <= kSendFloor) continue;
      const size_t b = static_cast<size_t>(bus);
      const EngineBufferSet& pre = t->engine_pre_fader_buffers();
      // A pre-fader send falls back to the post-fader buffers when the track has no pre-fader set.
      const EngineBufferSet& source = ((preMask >> bus) & 1u) && !pre.empty() ? pre : out;
      if (!HoldsBlock(source, 1, frames)) return pdc_reset_(kPdcSendBufferMismatch, id);
      sends[b] = true;
      sendLatency[b] = std::max(sendLatency[b], static_cast<uint64_t>(latency));
      busFedByExcluded_[b] = busFedByExcluded_[b] || excluded;
    }
    summary = MixSummary(summary, t, excluded);
    preparedInputs_[preparedCount_++] = PdcInput{t, static_cast<uint64_t>(latency), excluded};
    // Excluded live tracks do not raise the common latency, so they cannot make the other sources
    // wait for them.
    if (!excluded) preparedMaxLatency_ = std::max(preparedMaxLatency_, static_cast<uint64_t>(latency));
    anyExcluded_ = anyExcluded_ || excluded;
  }
  if (mode == 1 && audible && !anyLiveInput) return pdc_reset_(kPdcNoLiveInputTrack, -1);
  // The second test catches routed tracks that the loop did not count: 3 prepared and 1 return
  // against 5 routed gives 4 < 5 and stops the planning.
  if (preparedCount_ == 0 || preparedCount_ + returnTracks < routedTracks_.size()) return pdc_reset_(kPdcNoSource, -1);

  const uint64_t generation = song_->engine_session_generation();
  // State held for one session must not reach the next. The raised counter also changes the bank
  // identity passed to configure below.
  if (generation != pdcSongGeneration_) {
    for (auto& bank : pdcBanks_) bank->forget();
    busCarried_ = {};
    busLatency_ = {};
    busSummary_ = {};
    sendTail_ = {};
    ++pdcCounter_;
    pdcSongGeneration_ = generation;
  }
  const IAudioConfig* config = song_->engine_audio_config();
  const uint64_t rate = config && config->getSampleRate() >= 1.0 ? static_cast<uint64_t>(config->getSampleRate()) : 0;
  const PdcBankIdentity identity{generation, reinterpret_cast<uintptr_t>(song_), pdcCounter_, rate, frames};
  std::array<PdcInput, kPdcLineCount> inputs{};
  for (int bus = 0; bus < kReturnBusCount; ++bus) {
    const size_t b = static_cast<size_t>(bus);
    PdcDelayBank& bank = *pdcBanks_[1 + b];
    // Done before the send test, so that an idle bus also drops a latency held for an earlier set
    // of tracks.
    if (summary != busSummary_[b]) {
      bank.forget();
      busLatency_[b] = 0;
      busSummary_[b] = summary;
    }
    if (!sends[b] || (mode == 1 && busFedByExcluded_[b])) {
      bank.switch_off();
      continue;
    }
    // The bus latency only grows while the set of tracks stays the same, so switching off the
    // slowest send does not shift the timing of the others.
    busLatency_[b] = std::max(busLatency_[b], sendLatency[b]);
    for (size_t j = 0; j < preparedCount_; ++j) {
      // Capping keeps a slow track that does not send from raising the bus. With latencies 100,
      // 900 and 300, where only the first and third send, the bus stands at 300 and the entries
      // become 100, 300 and 300.
      inputs[j] = PdcInput{preparedInputs_[j].source, std::min(preparedInputs_[j].latencyFrames, busLatency_[b]), false};
    }
    // The extra line stands for the bus itself and holds the bank's maximum at busLatency_, even
    // when no current sender is that slow any more. The member's address gives it an identity that
    // stays the same from block to block.
    inputs[preparedCount_] = PdcInput{&busLatency_[b], busLatency_[b], false};
    if (!bank.configure(inputs.data(), preparedCount_ + 1, identity, pdcNoRamp_)) {
      return pdc_reset_(kPdcLatencyTooLarge, -1);
    }
  }
  pdcSwitch.store(true, std::memory_order_relaxed);
}

void Master::plan_pdc_master_bank(const EngineTrackList& /*tracks*/, uint64_t frames, uint64_t /*blockSequence*/) {
  if (!pdcSwitch.load(std::memory_order_relaxed)) return;
  metronomeLine_ = kNoMetronomeLine;
  const int mode = pdcModeInEffect_;
  if (routedTracks_.size() + 1 > kPdcLineCount) {
    return pdc_reset_(kPdcMasterWindowExceeded, routedTracks_[kPdcLineCount - 1]->engine_track_id());
  }
  std::array<PdcInput, kPdcLineCount> inputs{};
  size_t n = 0;
  size_t prepared = 0;
  for (EngineTrack* t : routedTracks_) {
    const int id = t->engine_track_id();
    const EngineBufferSet& out = t->engine_post_fader_buffers();
    const int64_t latency = t->engine_chain_latency();
    // Checked again because the return banks were set up from the values seen in
    // prepare_pdc_block; a latency that has changed since would no longer fit them.
    if (!HoldsBlock(out, 1, frames) || latency < 0) return pdc_reset_(kPdcMasterInputMismatch, id);
    if (t->engine_kind() == TrackKind::kReturn && id >= 1000 && id <= 1003) {
      const size_t bus = static_cast<size_t>(id - 1000);
      if (mode == 1 && busFedByExcluded_[bus]) {
        inputs[n++] = PdcInput{t, 0, true};
        continue;
      }
      // Once a return has carried sound it counts as carrying until the session changes, so later
      // silence does not move its timing and the buffers need no further scan.
      if (!busCarried_[bus]) busCarried_[bus] = CarriesSound(out, frames);
      if (!busCarried_[bus]) {
        // A return that has not sounded yet is entered at the main tracks' maximum, so its own
        // chain does not lengthen the delay of the others.
        inputs[n++] = PdcInput{t, preparedMaxLatency_, false};
        continue;
      }
      // Sound from the bus is late by the aligned sends plus the return's own chain: 300 frames
      // and 64 frames give 364.
      const uint64_t total = busLatency_[bus] + static_cast<uint64_t>(latency);
      if (total > kPdcMaxDelayFrames) return pdc_reset_(kPdcMasterWindowExceeded, id);
      inputs[n++] = PdcInput{t, total, false};
      continue;
    }
    // The main tracks must come in the prepared order with unchanged latencies, because
    // preparedInputs_ is consumed in step with routedTracks_.
    if (prepared >= preparedCount_ || preparedInputs_[prepared].source != t ||
        preparedInputs_[prepared].latencyFrames != static_cast<uint64_t>(latency)) {
      return pdc_reset_(kPdcMasterInputMismatch, id);
    }
    inputs[n++] = preparedInputs_[prepared++];
  }
  Metro* metro = song_->engine_metro();
  if (metro && !song_->engine_metronome_to_pfl()) {
    // The click takes the line after the last track. Its latency is 0, so it is held back to meet
    // the delayed tracks.
    metronomeLine_ = static_cast<uint32_t>(n);
    inputs[n++] = PdcInput{metro, 0, false};
  }
  const IAudioConfig* config = song_->engine_audio_config();
  const uint64_t rate = config && config->getSampleRate() >= 1.0 ? static_cast<uint64_t>(config->getSampleRate()) : 0;
  const PdcBankIdentity identity{pdcSongGeneration_, reinterpret_cast<uintptr_t>(song_), pdcCounter_, rate, frames};
  if (!pdcBanks_[0]->configure(inputs.data(), n, identity, pdcNoRamp_)) {
    return pdc_reset_(kPdcMasterWindowExceeded, -1);
  }

  bool returnFading = false;
  for (int bus = 0; bus < kReturnBusCount; ++bus) returnFading = returnFading || pdcBanks_[1 + bus]->fading();
  framesSinceReturnFade_ = returnFading ? 0 : framesSinceReturnFade_ + frames;
  const uint64_t latency = pdcBanks_[0]->maxLatency();
  // After a return bank stops fading, the sound it altered still has to pass through the master
  // lines. With a latency of 512 and blocks of 256, the first block after the fade counts 256 and
  // is still settling; the second reaches 512 and can report settled.
  const bool settling = pdcBanks_[0]->fading() || returnFading || framesSinceReturnFade_ < latency;
  const uint8_t code = anyExcluded_ ? (settling ? kPdcSettlingLiveExcluded : kPdcSettledLiveExcluded)
                                    : (settling ? kPdcSettling : kPdcSettled);
  pdcLastCode_ = code;
  // The latency field has 16 bits, so larger values are capped before they spill into the mode.
  // Code 7, latency 300 and mode 2 give 7 + 76800 + 33554432 = 33631239.
  pdcStatus_.store(code | (std::min<uint64_t>(latency, 0xFFFF) << 8) | (uint64_t{pdcModeInEffect_} << 24),
                   std::memory_order_release);
}

void Master::mix_send(size_t t, int bus, float level, const std::vector<float>& left,
                      const std::vector<float>& right, uint64_t frames, std::vector<float>& busLeft,
                      std::vector<float>& busRight) {
  if (bus < 0 || bus >= kReturnBusCount) return;
  const size_t b = static_cast<size_t>(bus);
  const float gain = SendLevel(level);
  const bool sounding = gain > kSendFloor;
  const size_t busFrames = std::min<size_t>({frames, busLeft.size(), busRight.size()});
  const size_t n = std::min({busFrames, left.size(), right.size()});

  PdcDelayBank& bank = *pdcBanks_[1 + b];
  bool compensated = false;
  if (pdcSwitch.load(std::memory_order_relaxed) && t < preparedCount_ && bank.active() && t < bank.lineCount() &&
      bank.line(t).delayFrames != 0) {
    uint64_t& tail = sendTail_[t][b];
    if (sounding) {
      // The tail is the number of frames the line still holds once the send falls silent. A bus at
      // 300 and a track at 100 leave 200; with blocks of 128 it goes to 72, then 0, and the third
      // silent block skips the line.
      tail = busLatency_[b] - std::min(preparedInputs_[t].latencyFrames, busLatency_[b]);
      compensated = true;
    } else if (tail != 0) {
      tail = tail > frames ? tail - frames : 0;
      compensated = true;
    }
  }
  if (!compensated) {
    if (!sounding) return;
    for (size_t f = 0; f < n; ++f) {
      busLeft[f] += gain * left[f];
      busRight[f] += gain * right[f];
    }
    return;
  }
  // A silent send still runs its line for the whole block, so what it holds drains out.
  const size_t m = sounding ? n : busFrames;
  for (size_t f = 0; f < m; ++f) {
    // The gain is applied ahead of the delay, so a level change arrives together with the sound it
    // belongs to. When silent, the source is not read at all, because the loop may then run past
    // its end.
    float l = sounding ? gain * left[f] : 0.0f;
    float r = sounding ? gain * right[f] : 0.0f;
    bank.process_line(t, f, l, r);
    busLeft[f] += l;
    busRight[f] += r;
  }
}

void Master::advance_return_banks(uint64_t frames) {
  // The positions move once per block and not in mix_send, so that all tracks' lines in a bank use
  // the same ramp position for the same frame.
  if (!pdcSwitch.load(std::memory_order_relaxed)) return;
  for (int bus = 0; bus < kReturnBusCount; ++bus) pdcBanks_[1 + bus]->advance(frames);
}

}  // namespace tw
