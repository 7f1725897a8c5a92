// The engine block render: one block of every track in an order that respects internal input
// routing, the four send buses into the return tracks, the tracks that bypass the master
// straight into their device outputs, the master and PFL buses frame by frame, the recorder
// and video taps, the publish of the output slot and then the metronome's advance.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "runtime/preferences.h"
#include "engine/audio_server.h"
#include "engine/master.h"
#include "engine/metro.h"
#include "engine/render_helpers.h"
#include "queue/off_core_reclaimer.h"

namespace tw {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSendBusCount = 4;
constexpr int kFirstReturnTrackId = 1000;
constexpr float kAudibleMonitorGain = 0.0001f;

std::atomic<AudioServer::MasterAudioTap> gMasterAudioTap{nullptr};

int MicrosBetween(Clock::time_point from, Clock::time_point to) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(to - from).count());
}

int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

}  // namespace

int64_t AudioServer::blockNowNs() const {
  if (EngineBlockClock* clock = blockClock()) return clock->engineNowNs();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

namespace {

// A send level as the buses apply it: [0, 1], a non-finite level counts as 0.
float SendGain(float level) { return std::isfinite(level) ? std::clamp(level, 0.0f, 1.0f) : 0.0f; }

// The (left, right) pair of a buffer set: its first buffer, and its second or the first again.
// Null for an empty set.
const std::vector<float>* LeftOf(const EngineBufferSet& set) { return set.empty() ? nullptr : &set[0]; }
const std::vector<float>* RightOf(const EngineBufferSet& set) {
  return set.empty() ? nullptr : &set[set.size() > 1 ? 1 : 0];
}

}  // namespace

// What one block's steps share: the song and its track list held for the whole block, the
// slot being written and the input hand-off to store after the publish.
struct AudioServer::Block_ {
  std::shared_ptr<EngineSong> song;
  std::shared_ptr<const EngineTrackList> tracks;
  Master* master = nullptr;
  Metro* metro = nullptr;
  Clock::time_point start;
  Clock::time_point mark;
  uint64_t frames = 0;
  size_t outputChannels = 0;  // channels of the slot the render may write
  int slot = 0;
  float** out = nullptr;
  bool audible = false;
  uint64_t readIndex = 0;
  uint64_t newReadIndex = 0;
  bool record = false;
  bool publish = true;  // false: a catch-up block, kept out of the ring
};

void AudioServer::SetMasterAudioTap(MasterAudioTap tap) { gMasterAudioTap.store(tap, std::memory_order_release); }

void AudioServer::sizeRenderBuffers_(uint64_t fpb) {
  stereoScratch.assign(2 * static_cast<size_t>(fpb), 0.0f);
  masterLeft.assign(static_cast<size_t>(fpb), 0.0f);
  masterRight.assign(static_cast<size_t>(fpb), 0.0f);
  for (auto& bus : sendBusLeft) bus.assign(static_cast<size_t>(fpb), 0.0f);
  for (auto& bus : sendBusRight) bus.assign(static_cast<size_t>(fpb), 0.0f);
}

namespace {

// The lists' sizes for `trackCount` tracks.
size_t MainListRoom(size_t trackCount) { return std::max<size_t>(trackCount, 64); }
size_t ReturnListRoom(size_t trackCount) { return std::max<size_t>(trackCount, 8); }

void ReserveLists(RenderTrackLists& l, size_t trackCount) {
  const size_t main = MainListRoom(trackCount);
  l.mainTracks.reserve(main);
  l.returnTracks.reserve(ReturnListRoom(trackCount));
  for (std::vector<int>* list : {&l.renderOrder, &l.inDegree, &l.workQueue, &l.sourceIndex}) list->reserve(main);
  l.renderedFlags.reserve(main);
}

// The tracks the main list and its index lists all have room for.
size_t MainRoom(const RenderTrackLists& l) {
  return std::min({l.mainTracks.capacity(), l.renderOrder.capacity(), l.inDegree.capacity(), l.workQueue.capacity(),
                   l.sourceIndex.capacity(), l.renderedFlags.capacity()});
}

bool ListsFit(const RenderTrackLists& l, size_t trackCount) {
  return MainRoom(l) >= MainListRoom(trackCount) && l.returnTracks.capacity() >= ReturnListRoom(trackCount);
}

// The most tracks the lists fit.
size_t RoomTracks(const RenderTrackLists& l) { return std::min(MainRoom(l), l.returnTracks.capacity()); }

}  // namespace

void AudioServer::reserveRenderLists(size_t trackCount) {
  if (ListsFit(*this, trackCount)) return;
  // The lists are filled afresh in every block: the room's empty ones take their place as they
  // are, and the room leaves with the storage they had.
  RenderTrackLists* room = pendingRenderListRoom_.exchange(nullptr, std::memory_order_acq_rel);
  if (room != nullptr && ListsFit(*room, trackCount)) {
    swapStorage(*room);
    orderedCount = 0;
    RetireOrDelete(room);
  } else {
    // No room made ahead (a session built without a page's edit): grown here.
    if (room != nullptr) RetireOrDelete(room);
    ReserveLists(*this, trackCount);
  }
  renderListRoomTracks_.store(RoomTracks(*this), std::memory_order_release);
}

void AudioServer::prepareRenderListRoom(size_t trackCount) {
  if (trackCount <= renderListRoomTracks_.load(std::memory_order_acquire)) return;
  auto room = std::make_unique<RenderTrackLists>();
  ReserveLists(*room, trackCount);
  // A room made before for fewer tracks is replaced; the core never holds one it has not taken.
  delete pendingRenderListRoom_.exchange(room.release(), std::memory_order_acq_rel);
}

bool AudioServer::anyTrackAudible(const EngineTrackList& tracks) const {
  for (const EngineTrack* t : tracks) {
    if (!t || !t->engine_is_active()) continue;
    const TrackKind kind = t->engine_kind();
    if (kind == TrackKind::kReturn || kind == TrackKind::kMidi || t->engine_internal_input() != InternalInput::kNone) {
      continue;
    }
    if (t->engine_is_recording()) return true;
    const TrackMonitor style = t->engine_monitor();
    float gain = 0.0f;
    if (style == TrackMonitor::kInputOnly) {
      gain = 1.0f;
    } else if (style == TrackMonitor::kAuto) {
      const MonitorAuto behavior = t->engine_monitor_auto();
      const bool monitors = kind == TrackKind::kRecordMonitor || behavior == MonitorAuto::kAlways ||
                            (behavior == MonitorAuto::kByPreference && GetMonitorAutoIndependentOfArm()) ||
                            t->engine_is_armed();
      if (!monitors) continue;
      gain = t->engine_monitor_input_gain();
    } else {
      continue;
    }
    if (gain > kAudibleMonitorGain) return true;
  }
  return false;
}

void AudioServer::updateBuffers() { renderBlock_(true); }

void AudioServer::renderCatchUpBlock() { renderBlock_(false); }

void AudioServer::renderBlock_(bool publish) {
  // A held engine renders nothing; a hold waits for a block under way to end.
  struct Entry {
    AudioServer& server;
    bool open;
    explicit Entry(AudioServer& s) : server(s), open(s.enterBlock_()) {}
    ~Entry() {
      if (open) server.leaveBlock_();
    }
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
  } entry(*this);
  if (!entry.open) return;
  Block_ block;
  if (!beginBlock_(block)) return;
  handOffInput_(block);
  clearOutputSlot_(block);
  readMidiInput_(block);
  prepareTracks_(block);
  sortTracks_(block);
  renderMainTracks_(block);
  prepareMaster_(block);
  mixSendBuses_(block);
  renderReturnTracks_(block);
  mixDirectOutputs_(block);
  renderMasterAndPfl_(block);
  feedTaps_(block);
  renderPostMasterTracks_(block);
  block.publish = publish;
  publishBlock_(block);
  // The bar and beat advance after the publish: a click triggered now sounds from the next block.
  if (block.metro) block.metro->process(block.frames);
  // Only now may the callback reuse the input slot this block read.
  if (block.newReadIndex != block.readIndex) inputReadIndex.store(block.newReadIndex, std::memory_order_release);
}

// Stamp, song, gate, ring space and whether live input is needed. False: nothing renders.
bool AudioServer::beginBlock_(Block_& b) {
  blockInputTiming = InputTimingRecord{};
  blockSessionGeneration = 0;
  blockTransportEpoch = 0;
  blockSequence = 0;
  blockInputAligned = 0;
  b.start = Clock::now();
  FlushDenormalsOnThisThread();

  b.song = getSong();
  if (!b.song) return false;
  b.tracks = b.song->engine_track_snapshot();
  if (!b.tracks) return false;

  b.frames = framesPerBuffer.load(std::memory_order_relaxed);
  // The slots hold the allocated block length: a block of another length is never written.
  if (!hasSelectedDeviceFlag.load(std::memory_order_relaxed) || allocatedOutputChannels.load() == 0 ||
      b.frames == 0 || allocatedFramesPerBuffer.load() != b.frames) {
    return false;
  }

  const uint64_t writeIndex = outputWriteIndex.load(std::memory_order_relaxed);
  if (writeIndex - outputReadIndex.load(std::memory_order_acquire) >= kRingSize) {
    renderRingFullCount.fetch_add(1, std::memory_order_relaxed);
    overrunCount.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  b.slot = static_cast<int>(writeIndex % kRingSize);
  b.out = outputSlots[static_cast<size_t>(b.slot)];
  if (!b.out) return false;
  b.outputChannels = static_cast<size_t>(std::min(allocatedOutputChannels.load(), engineOutputChannels.load()));
  b.master = b.song->engine_master();
  b.metro = b.song->engine_metro();

  b.audible = anyTrackAudible(*b.tracks);
  blockSessionGeneration = b.song->engine_session_generation();
  blockTransportEpoch = b.song->engine_transport_epoch();
  blockSequence = writeIndex + catchUpBlockCount.load(std::memory_order_relaxed);
  return true;
}

// Takes one captured block when a track needs live input; otherwise drops the queued input so
// that monitoring never starts late, and reads the spare silent slot.
void AudioServer::handOffInput_(Block_& b) {
  const uint64_t written = inputWriteIndex.load(std::memory_order_acquire);
  b.readIndex = inputReadIndex.load(std::memory_order_relaxed);
  b.newReadIndex = b.readIndex;
  int slot = kSpareInputSlot;
  if (!b.audible) {
    b.newReadIndex = written;
  } else if (b.readIndex < written) {
    slot = static_cast<int>(b.readIndex % kRingSize);
    b.newReadIndex = b.readIndex + 1;
    blockInputTiming = inputTiming[static_cast<size_t>(slot)];
    blockInputAligned = inputSlots[static_cast<size_t>(slot)] != nullptr &&
                        blockInputTiming.inputBlockSequence == b.readIndex;
  } else if (engineEnabled.load(std::memory_order_relaxed)) {
    inputStarvationCount.fetch_add(1, std::memory_order_relaxed);
  }
  currentInputSlot.store(slot, std::memory_order_relaxed);
  currentInputBlock.store(inputSlots[static_cast<size_t>(slot)], std::memory_order_relaxed);
}

void AudioServer::clearOutputSlot_(Block_& b) {
  for (size_t c = 0; c < b.outputChannels; ++c) {
    if (b.out[c]) std::memset(b.out[c], 0, sizeof(float) * b.frames);
  }
  b.mark = Clock::now();
  blockSetupMicros.store(MicrosBetween(b.start, b.mark), std::memory_order_relaxed);
  currentOutputBlock.store(b.out, std::memory_order_relaxed);
}

void AudioServer::readMidiInput_(Block_& b) {
  blockMidiEventCount = 0;
  midiPortTargetCount = 0;
  processBlockMidiInput(*b.song, blockNowNs());
  const Clock::time_point midiEnd = Clock::now();
  blockMidiMicros.store(MicrosBetween(b.mark, midiEnd), std::memory_order_relaxed);
  b.mark = midiEnd;
  applyMidiClockFollower(*b.song, NowMicros());
}

// The per-block counters back to their start values, the tempo and bar phase to every track.
void AudioServer::prepareTracks_(Block_& b) {
  if (b.master) b.master->reset_block_counters();
  if (b.metro) {
    const double bpm = b.song->get_bpm();
    const double phase = b.metro->barPhase.load(std::memory_order_relaxed);
    for (EngineTrack* t : *b.tracks) {
      if (t) t->engine_set_tempo_and_bar_phase(bpm, phase);
    }
  }
  if (blockMidiEventCount > 0) {
    midiToTrackEvents = static_cast<int32_t>(blockMidiEventCount);
    const EngineTrack* target = midiTargetTrack(*b.tracks, blockMidiEvents[0].port);
    midiToTrackTarget = target ? target->engine_track_id() : -1;
    midiToTrackBatches.fetch_add(1, std::memory_order_relaxed);
  }
  slowestTrackId = -1;
  slowestTrackMicros = 0;
  heaviestPluginTrackId = -1;
  heaviestPluginSlot = -1;
  heaviestPluginMicros = 0;
  masterStatA = -1;
  masterStatB = 0;
  blockLayerMixMicros.store(0, std::memory_order_relaxed);
  blockPluginMicros.store(0, std::memory_order_relaxed);
  blockRecordMicros.store(0, std::memory_order_relaxed);
}

// Active tracks into the return list (kind 3) or the main list, in snapshot order, then the
// main list's render order. The lists never grow here: tracks past their reserve are left out
// of the block and counted.
void AudioServer::sortTracks_(Block_& b) {
  mainTracks.clear();
  returnTracks.clear();
  bool overflow = false;
  for (EngineTrack* t : *b.tracks) {
    if (!t || !t->engine_is_active()) continue;
    std::vector<EngineTrack*>& list = t->engine_kind() == TrackKind::kReturn ? returnTracks : mainTracks;
    if (list.size() == list.capacity()) {
      overflow = true;
      continue;
    }
    list.push_back(t);
  }
  if (overflow) renderListOverflowCount.fetch_add(1, std::memory_order_relaxed);
  orderMainTracks_();
}

// Kahn's algorithm over the internal input routing of the main tracks: a source renders before
// the tracks it feeds; tracks caught in a routing cycle follow in list order.
void AudioServer::orderMainTracks_() {
  const size_t n = mainTracks.size();
  renderOrder.clear();
  workQueue.clear();
  inDegree.assign(n, 0);
  sourceIndex.assign(n, -1);
  renderedFlags.assign(n, 0);
  for (size_t i = 0; i < n; ++i) {
    const EngineTrack* t = mainTracks[i];
    if (t->engine_internal_input() != InternalInput::kFromTrack) continue;
    const int source = t->engine_internal_input_source_track_id();
    for (size_t j = 0; j < n; ++j) {
      if (mainTracks[j]->engine_track_id() == source) {
        sourceIndex[i] = static_cast<int>(j);
        inDegree[i] = 1;
        break;
      }
    }
  }
  bool anyFed = false;
  for (size_t i = 0; i < n; ++i) {
    if (inDegree[i] == 0) workQueue.push_back(static_cast<int>(i));
    anyFed = anyFed || inDegree[i] != 0;
  }
  if (!anyFed) {
    // Nothing waits for a source: the list order is the render order.
    renderOrder.assign(workQueue.begin(), workQueue.end());
    orderedCount = n;
    return;
  }
  for (size_t head = 0; head < workQueue.size(); ++head) {
    const int taken = workQueue[head];
    renderOrder.push_back(taken);
    const int takenId = mainTracks[static_cast<size_t>(taken)]->engine_track_id();
    for (size_t k = 0; k < n; ++k) {
      const EngineTrack* t = mainTracks[k];
      if (t->engine_internal_input() != InternalInput::kFromTrack ||
          t->engine_internal_input_source_track_id() != takenId || inDegree[k] == 0) {
        continue;
      }
      if (--inDegree[k] == 0) workQueue.push_back(static_cast<int>(k));
    }
  }
  orderedCount = renderOrder.size();
  for (size_t i = 0; i < n; ++i) {
    if (inDegree[i] > 0) renderOrder.push_back(static_cast<int>(i));
  }
}

void AudioServer::noteTrackTimes_(const EngineTrack& t) {
  const int micros = t.engine_last_process_micros();
  if (micros > slowestTrackMicros) {
    slowestTrackMicros = micros;
    slowestTrackId = t.engine_track_id();
  }
  const int pluginMicros = t.engine_heaviest_plugin_micros();
  if (pluginMicros > heaviestPluginMicros) {
    heaviestPluginMicros = pluginMicros;
    heaviestPluginTrackId = t.engine_track_id();
    heaviestPluginSlot = t.engine_heaviest_plugin_slot();
  }
}

void AudioServer::renderMainTracks_(Block_& b) {
  if (!renderOrder.empty()) mainTracks[static_cast<size_t>(renderOrder[0])]->engine_prefetch_block();
  for (size_t pos = 0; pos < renderOrder.size(); ++pos) {
    const size_t i = static_cast<size_t>(renderOrder[pos]);
    EngineTrack& t = *mainTracks[i];
    // The next track's samples are fetched while this one renders.
    if (pos + 1 < renderOrder.size()) mainTracks[static_cast<size_t>(renderOrder[pos + 1])]->engine_prefetch_block();
    if (t.engine_internal_input() == InternalInput::kFromMaster) continue;
    const int source = sourceIndex[i];
    // A track in a routing cycle, or whose source has not rendered yet, gets no feed.
    if (pos < orderedCount && source >= 0 && renderedFlags[static_cast<size_t>(source)]) {
      const EngineTrack& from = *mainTracks[static_cast<size_t>(source)];
      const EngineBufferSet& tapped = t.engine_internal_input_tap_point() == 0 ? from.engine_pre_fader_buffers()
                                                                                : from.engine_post_fader_buffers();
      if (!tapped.empty()) t.feed_internal_input(*LeftOf(tapped), *RightOf(tapped), b.frames);
    }
    const uint32_t count = collectTrackMidiEvents(*b.tracks, t, trackMidiEvents.data());
    t.process(b.frames, count ? trackMidiEvents.data() : nullptr, count);
    renderedFlags[i] = 1;
    noteTrackTimes_(t);
  }
}

void AudioServer::prepareMaster_(Block_& b) {
  if (!b.master) return;
  b.master->rebuild_routed_tracks(*b.tracks);
  b.master->prepare_pdc_block(*b.tracks, b.frames, blockSequence, b.audible);
}

// The four send buses, summed from every main track's sends; only when a return track can take
// them.
void AudioServer::mixSendBuses_(Block_& b) {
  if (returnTracks.empty()) return;
  for (int bus = 0; bus < kSendBusCount; ++bus) {
    std::fill(sendBusLeft[static_cast<size_t>(bus)].begin(), sendBusLeft[static_cast<size_t>(bus)].end(), 0.0f);
    std::fill(sendBusRight[static_cast<size_t>(bus)].begin(), sendBusRight[static_cast<size_t>(bus)].end(), 0.0f);
  }
  for (size_t t = 0; t < mainTracks.size(); ++t) {
    const EngineTrack& track = *mainTracks[t];
    const EngineBufferSet& post = track.engine_post_fader_buffers();
    if (post.empty()) continue;
    const EngineBufferSet& pre = track.engine_pre_fader_buffers();
    const uint32_t preMask = track.engine_send_pre_fader_mask();
    for (int bus = 0; bus < kSendBusCount; ++bus) {
      const float level = SendGain(track.engine_send_level(bus));
      const EngineBufferSet& from = (preMask & (1u << bus)) != 0 && !pre.empty() ? pre : post;
      const std::vector<float>& left = *LeftOf(from);
      const std::vector<float>& right = *RightOf(from);
      std::vector<float>& busLeft = sendBusLeft[static_cast<size_t>(bus)];
      std::vector<float>& busRight = sendBusRight[static_cast<size_t>(bus)];
      if (b.master) {
        // The master delays the send when its compensation asks for it.
        b.master->mix_send(t, bus, level, left, right, b.frames, busLeft, busRight);
        continue;
      }
      if (!(level > kSendFloor)) continue;
      const size_t n = std::min({static_cast<size_t>(b.frames), left.size(), right.size(), busLeft.size(),
                                 busRight.size()});
      for (size_t f = 0; f < n; ++f) {
        busLeft[f] += level * left[f];
        busRight[f] += level * right[f];
      }
    }
  }
  if (b.master) b.master->advance_return_banks(b.frames);
}

// Return tracks 1000..1003 take bus 0..3; a return track with any other id is not rendered.
void AudioServer::renderReturnTracks_(Block_& b) {
  for (EngineTrack* t : returnTracks) {
    const int bus = t->engine_track_id() - kFirstReturnTrackId;
    if (bus < 0 || bus >= kSendBusCount) continue;
    t->feed_return_input(sendBusLeft[static_cast<size_t>(bus)], sendBusRight[static_cast<size_t>(bus)], b.frames);
    t->process(b.frames, nullptr, 0);
    noteTrackTimes_(*t);
  }
  const Clock::time_point end = Clock::now();
  blockTracksMicros.store(MicrosBetween(b.mark, end), std::memory_order_relaxed);
  b.mark = end;
}

// Adds a track's post-fader buffers into its device output channels; channels the device or
// the slot does not have are skipped.
void AudioServer::mixToHardware_(Block_& b, const EngineTrack& t) {
  const EngineBufferSet& post = t.engine_post_fader_buffers();
  const size_t count = std::min(static_cast<size_t>(std::max(t.engine_output_channel_count(), 0)), post.size());
  for (size_t j = 0; j < count; ++j) {
    const int d = t.engine_output_channel(static_cast<int>(j));
    if (d < 0 || static_cast<size_t>(d) >= b.outputChannels || !b.out[d]) continue;
    const std::vector<float>& from = post[j];
    float* to = b.out[d];
    const size_t n = std::min(static_cast<size_t>(b.frames), from.size());
    for (size_t f = 0; f < n; ++f) to[f] += from[f];
  }
}

// Tracks routed neither to the master nor to the PFL bus play straight into their device
// channels; the buses carry the others.
void AudioServer::mixDirectOutputs_(Block_& b) {
  for (const EngineTrack* t : *b.tracks) {
    if (!t || !t->engine_is_active() || t->engine_output_route() != EngineOutputRoute::kOther ||
        t->engine_internal_input() == InternalInput::kFromMaster) {
      continue;
    }
    mixToHardware_(b, *t);
  }
  const Clock::time_point end = Clock::now();
  blockHwMixMicros.store(MicrosBetween(b.mark, end), std::memory_order_relaxed);
  b.mark = end;
}

void AudioServer::renderMasterAndPfl_(Block_& b) {
  const size_t frames = static_cast<size_t>(b.frames);
  const bool scratchHoldsBlock = masterLeft.size() >= frames && masterRight.size() >= frames;
  if (!b.master) {
    // No master bus: its output is silence, and the taps hear silence.
    if (scratchHoldsBlock) {
      std::fill(masterLeft.begin(), masterLeft.end(), 0.0f);
      std::fill(masterRight.begin(), masterRight.end(), 0.0f);
    }
    return;
  }
  Master& m = *b.master;
  b.record = m.recording.load(std::memory_order_relaxed) && stereoScratch.size() >= 2 * frames;
  auto channel = [&](int d) -> float* {
    return d >= 0 && static_cast<size_t>(d) < b.outputChannels ? b.out[d] : nullptr;
  };
  float* masterOut[2] = {channel(m.master_out_channel(0)), channel(m.master_out_channel(1))};
  float* pflOut[2] = {channel(m.pfl_out_channel(0)), channel(m.pfl_out_channel(1))};
  m.rebuild_pfl_routed_tracks(*b.tracks);
  m.plan_pdc_master_bank(*b.tracks, b.frames, blockSequence);
  if (scratchHoldsBlock) {
    // Block by block, into the master scratch and from there into the slot: each output sample
    // takes its additions in the frame loop's order (master left, right, then PFL).
    m.process_block(masterLeft.data(), masterRight.data(), frames);
    const float* left = masterLeft.data();
    const float* right = masterRight.data();
    if (b.record) {
      for (size_t f = 0; f < frames; ++f) {
        stereoScratch[2 * f] = left[f];
        stereoScratch[2 * f + 1] = right[f];
      }
    }
    for (int c = 0; c < 2; ++c) {
      float* out = masterOut[c];
      if (!out) continue;
      const float* from = c == 0 ? left : right;
      for (size_t f = 0; f < frames; ++f) out[f] += from[f];
    }
    m.add_pfl_block(pflOut[0], pflOut[1], frames);
    return;
  }
  for (size_t f = 0; f < frames; ++f) {
    float main[2] = {0.0f, 0.0f};
    float pfl[2] = {0.0f, 0.0f};
    m.process(main, static_cast<int>(f));
    if (scratchHoldsBlock) {
      masterLeft[f] = main[0];
      masterRight[f] = main[1];
    }
    m.processPfl(pfl, static_cast<int>(f));
    if (b.record) {
      stereoScratch[2 * f] = main[0];
      stereoScratch[2 * f + 1] = main[1];
    }
    if (masterOut[0]) masterOut[0][f] += main[0];
    if (masterOut[1]) masterOut[1][f] += main[1];
    if (pflOut[0]) pflOut[0][f] += pfl[0];
    if (pflOut[1]) pflOut[1][f] += pfl[1];
  }
}

void AudioServer::feedTaps_(Block_& b) {
  const size_t frames = static_cast<size_t>(b.frames);
  if (masterLeft.size() >= frames && masterRight.size() >= frames) {
    const MasterAudioTap tap = gMasterAudioTap.load(std::memory_order_acquire);
    const double rate = sampleRate.load(std::memory_order_relaxed);
    if (tap) tap(masterLeft.data(), masterRight.data(), frames, static_cast<unsigned>(std::max(rate, 0.0)));
  }
  if (b.record) b.master->record_block(stereoScratch.data(), static_cast<uint32_t>(frames));
}

// Tracks fed from the master output render after it, from this block's master scratch.
void AudioServer::renderPostMasterTracks_(Block_& b) {
  const size_t frames = static_cast<size_t>(b.frames);
  if (masterLeft.size() < frames || masterRight.size() < frames) return;
  for (const int i : renderOrder) {
    EngineTrack& t = *mainTracks[static_cast<size_t>(i)];
    if (!t.engine_is_active() || t.engine_internal_input() != InternalInput::kFromMaster) continue;
    t.feed_internal_input(masterLeft, masterRight, b.frames);
    t.process(b.frames, nullptr, 0);
    const int micros = t.engine_last_process_micros();
    if (micros > slowestTrackMicros) {
      slowestTrackMicros = micros;
      slowestTrackId = t.engine_track_id();
    }
    if (t.engine_output_route() == EngineOutputRoute::kOther) mixToHardware_(b, t);
  }
}

void AudioServer::publishBlock_(Block_& b) {
  if (b.master) {
    masterStatA = b.master->slowestPluginSlot.load(std::memory_order_relaxed);
    masterStatB = static_cast<int32_t>(b.master->slowestPluginMicros.load(std::memory_order_relaxed));
  }
  blockMasterMicros.store(MicrosBetween(b.mark, Clock::now()), std::memory_order_relaxed);
  if (!b.publish) {
    // The slot stays the ring's next free one: the next block writes it again.
    catchUpBlockCount.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  lastOutputSlotWritten.store(b.slot, std::memory_order_relaxed);
  currentOutputBlock.store(b.out, std::memory_order_relaxed);
  currentOutputSlot.store(b.slot, std::memory_order_relaxed);
  // The slot's contents are complete before the callback can see the new write index.
  outputWriteIndex.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace tw
