// Recording into a layer: the take's start, the render side that copies each block into the
// take's capture ring (audio) or fills fixed-size chunks (MIDI) without allocating, the core
// thread's service pass that keeps a MIDI take's chunks supplied, and the stop that joins the
// take, aligns it to whole bars, makes it play and hands what is left to the take's worker.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <utility>

#include "queue/off_core_reclaimer.h"
#include "runtime/log.h"
#include "runtime/log_as.h"
#include "runtime/paths.h"
#include "runtime/preferences.h"
#include "runtime/shared_preferences.h"
#include "bus/core_command.h"
#include "bus/ui_buses.h"
#include "bus/ui_event_publishers.h"
#include "engine/audio_config.h"
#include "engine/audio_server.h"
#include "engine/metro.h"
#include "session/media/audio_clip.h"
#include "session/layers/layer.h"
#include "session/layers/layer_engine_figures.h"
#include "session/layers/midi_take_kit.h"
#include "session/layers/take_finish.h"
#include "session/layers/take_space.h"
#include "session/media/midi_clip.h"
#include "records/session_modes.h"
#include "session/tracks/scene.h"
#include "session/song/session_services.h"
#include "session/song/song.h"
#include "session/tracks/track.h"

namespace tw {

namespace {

constexpr int kMidiChunkRefillBelow = 4;
constexpr size_t kDirectAudioSeconds = 180;
constexpr size_t kDirectMidiEvents = 262144;

int32_t FadeFramesForPercent(const std::string& mode, int32_t current, double ms, int percent, double maxMs,
                             double rate, double last) {
  if (mode != "PERCENT") return current;
  // The fade is replaced only while it still holds the default made from the ms preference.
  const double mx = (std::isfinite(maxMs) && maxMs >= 0.1 && maxMs <= 1000.0) ? maxMs : 100.0;
  if (current != LayerFadeFramesFromMs(ms, mx, rate)) return current;
  const double frames = std::round(static_cast<double>(percent) / 100.0 * last);
  return static_cast<int32_t>(std::clamp(std::isfinite(frames) ? frames : 0.0, 0.0, std::max(last, 0.0)));
}

}  // namespace

void Layer::start_recording(MidiTakeKit* midiTake) {
  if (GetDiagnosticLogLevel() == 3) {
    TW_LOG(3, 1) << "Layer::start_recording() layer id: " << Id << '\n';
  }
  refresh_warp_source();
  firstCapture = CaptureBoundary{};
  lastCapture = CaptureBoundary{};
  carryTail.clear();
  recording = true;
  if (scene) scene->mark_slot_in_use(this);
  track->set_recording(true);
  const int mode = track->quantizeMode;
  if (mode == QuantizeMode::kRandomLength) {
    const int inputs = std::max<int>(1, static_cast<int>(track->inChannels.size()));
    const int target = RandomIntInRange(22050, 132300);
    qRandomTargetFrames = target - target % inputs;
  }
  if (mode == QuantizeMode::kOneBar || mode == QuantizeMode::kBars) {
    set_original_bars(0.0);
    set_playback_bars(0.0);
  }
  end_audio_capture();
  end_midi_capture();
  if (clip) {
    clip->samples.clear();
    const size_t c = static_cast<size_t>(std::max(1, clip->channels));
    if (mode == QuantizeMode::kRandomLength && qRandomTargetFrames > 0) {
      clip->samples.reserve(static_cast<size_t>(qRandomTargetFrames) * c);
    } else if (!begin_audio_capture(static_cast<int>(c))) {
      const size_t rate = static_cast<size_t>(EngineRateOf(track));
      clip->samples.reserve(kDirectAudioSeconds * rate * c);
    }
  } else if (midi) {
    midi->events.clear();
    midi->lengthSamples = 0;
    if (mode != QuantizeMode::kRandomLength && !midiTake) midiTake = TakeSpaces::instance().take_midi_kit();
    if (mode != QuantizeMode::kRandomLength && begin_midi_capture(midiTake)) {
      midiTake = nullptr;  // the take keeps it until its stop
    } else {
      midi->events.reserve(kDirectMidiEvents);
    }
    midiNextEvent = 0;
    midiCursor = -1;
  }
  // A kit the take did not use.
  RetireOrDelete(midiTake);
  PostTrackStateRefresh(track->id);
}

bool Layer::begin_audio_capture(int channelCount) {
  end_audio_capture();
  recordChannels = std::max(1, channelCount);
  TakeSpace* space = TakeSpaces::instance().take();
  if (space == nullptr) return false;
  if (space->bytes() < TakeSpaces::kReadyBytes) {
    TakeSpaces::instance().give_back(space);
    return false;
  }
  // The bar alignment puts less than one engine block in front of the take's first frame.
  const int block = std::max(FramesPerBufferOf(track), 1);
  takeSpace = space;
  takeLeadFloats = static_cast<size_t>(block) * static_cast<size_t>(recordChannels);
  space->begin(recordChannels, takeLeadFloats, block);
  capturedFrames.store(0);
  recordingAudio.store(true, std::memory_order_release);
  return true;
}

bool Layer::begin_midi_capture(MidiTakeKit* kit) {
  end_midi_capture();
  if (kit == nullptr) return false;
  // Swapped, not moved: the kit takes away the layer's emptied lists with their storage.
  midiChunkStore.swap(kit->chunks);
  freeMidiChunks.swap(kit->freeChunks);
  filledMidiChunks.swap(kit->filledChunks);
  takeMidiChunks.swap(kit->takeChunks);
  freeMidiChunkCount.store(kit->queuedChunks);
  kit->queuedChunks = 0;
  midiTakeKit = kit;
  capturedMidiEvents.store(0);
  if (!recordingMidi.exchange(true, std::memory_order_acq_rel) && track) track->midiCaptures.fetch_add(1);
  return true;
}

void Layer::end_audio_capture() {
  recordingAudio.store(false, std::memory_order_release);
  give_back_take_space_();
  capturedFrames.store(0);
}

void Layer::give_back_take_space_() {
  if (takeSpace != nullptr) TakeSpaces::instance().give_back(takeSpace);
  takeSpace = nullptr;
}

void Layer::end_midi_capture() {
  if (recordingMidi.exchange(false, std::memory_order_acq_rel) && track) track->midiCaptures.fetch_sub(1);
  currentMidiChunk.store(nullptr);
  currentMidiChunkEvents.store(0);
  if (MidiTakeKit* kit = std::exchange(midiTakeKit, nullptr)) {
    // The take's chunks (those it came with and those the service pass added), its queues and its
    // list go back in its kit, and the layer gets back the empty lists it had before the take.
    midiChunkStore.swap(kit->chunks);
    freeMidiChunks.swap(kit->freeChunks);
    filledMidiChunks.swap(kit->filledChunks);
    takeMidiChunks.swap(kit->takeChunks);
    RetireOrDelete(kit);
  }
  freeMidiChunks.reset();
  filledMidiChunks.reset();
  takeMidiChunks.clear();
  midiChunkStore.clear();
  freeMidiChunkCount.store(0);
  filledMidiDropCount.store(0);
  capturedMidiEvents.store(0);
}

bool Layer::push_midi_chunk() {
  if (!freeMidiChunks) return false;
  LayerMidiChunk* raw = nullptr;
  try {
    auto chunk = std::make_unique<LayerMidiChunk>();
    chunk->data = std::make_unique<MidiEvent[]>(LayerMidiChunk::kEvents);
    raw = chunk.get();
    midiChunkStore.push_back(std::move(chunk));
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (!freeMidiChunks->tryPush(raw)) {
    midiChunkStore.pop_back();
    return false;
  }
  freeMidiChunkCount.fetch_add(1);
  return true;
}

void Layer::flush_midi_chunk() {
  LayerMidiChunk* chunk = currentMidiChunk.exchange(nullptr);
  const uint32_t events = currentMidiChunkEvents.exchange(0);
  if (!chunk || events == 0) return;
  chunk->events = events;
  LayerFilledMidiChunk record{chunk, events};
  if (!filledMidiChunks || !filledMidiChunks->tryPush(record)) filledMidiDropCount.fetch_add(1);
}

uint64_t Layer::capture_input(const float* const* inputs, const int* channelMap, int mapCount,
                              int inputChannelCount, uint64_t frames) {
  if (!recordingAudio.load(std::memory_order_acquire) || !inputs || !channelMap || mapCount <= 0 || frames == 0 ||
      !takeSpace)
    return 0;
  const uint64_t written = takeSpace->write(inputs, channelMap, mapCount, inputChannelCount, frames);
  capturedFrames.fetch_add(written, std::memory_order_relaxed);

  if (written > 0 && track->type.load() == TrackType::kAudio && (track->quantizeMode == QuantizeMode::kOneBar || track->quantizeMode == QuantizeMode::kBars)) {
    // Where this block sits on the engine's block counter, the device clock and the bar grid; the
    // take's stop uses the first and the last of these to cut it to whole bars.
    const AudioServer& st = *AudioServer::instance();
    CaptureBoundary b;
    b.session = st.blockSessionGeneration;
    b.epoch = st.blockTransportEpoch;
    b.renderBlock = st.blockSequence;
    const Song* song = track->song;
    const bool trusted = st.blockInputAligned != 0 && song &&
                         st.blockSessionGeneration == song->projectSessionGeneration.load() &&
                         st.blockTransportEpoch == song->transportResetSerial.load();
    if (trusted) {
      b.inputBlock = st.blockInputTiming.inputBlockSequence;
      b.callbackSample = st.blockInputTiming.streamFramePosition;
      b.outputReadAtInput = st.blockInputTiming.outputReadIndex;
      b.adcTime = st.blockInputTiming.adcTime;
      b.dacTime = st.blockInputTiming.dacTime;
      b.inputConsumed = true;
      b.deviceTimeComplete = st.blockInputTiming.timingValid != 0;
    }
    const Metro* metro = song ? song->metro : nullptr;
    if (metro) {
      b.barPhase = metro->barPhase.load();
      b.barHeadFrames = metro->get_bar_position();
      b.barIndex = metro->barCounter.load();
    }
    b.capturedFrames = capturedFrames.load();
    b.inputL = channelMap[0];
    b.inputR = mapCount > 1 ? channelMap[1] : -1;
    b.written = true;
    if (!firstCapture.written) firstCapture = b;
    lastCapture = b;
  }
  return written;
}

bool Layer::capture_midi_event(const MidiEvent& event) {
  if (!recordingMidi.load(std::memory_order_acquire) || !freeMidiChunks) return false;
  LayerMidiChunk* chunk = currentMidiChunk.load(std::memory_order_relaxed);
  uint32_t held = currentMidiChunkEvents.load(std::memory_order_relaxed);
  if (!chunk || held >= LayerMidiChunk::kEvents) {
    if (chunk) flush_midi_chunk();
    LayerMidiChunk* fresh = nullptr;
    if (!freeMidiChunks->tryPop(fresh) || !fresh) return false;
    freeMidiChunkCount.fetch_sub(1);
    currentMidiChunk.store(fresh, std::memory_order_relaxed);
    currentMidiChunkEvents.store(0, std::memory_order_relaxed);
    chunk = fresh;
    held = 0;
  }
  chunk->data[held] = event;
  currentMidiChunkEvents.store(held + 1, std::memory_order_relaxed);
  capturedMidiEvents.fetch_add(1);
  if (held + 1 >= LayerMidiChunk::kEvents) flush_midi_chunk();
  return true;
}

void Layer::drain_midi_chunks() {
  if (!filledMidiChunks) return;
  LayerFilledMidiChunk record;
  while (filledMidiChunks->tryPop(record)) {
    if (record.chunk && record.events > 0) takeMidiChunks.push_back(record);
  }
}

void Layer::service_record_pools() {
  if (recordingMidi.load(std::memory_order_acquire)) {
    drain_midi_chunks();
    if (freeMidiChunkCount.load() < kMidiChunkRefillBelow) {
      while (freeMidiChunkCount.load() < MidiTakeKit::kChunksAtStart && push_midi_chunk()) {
      }
    }
  }
}

void Layer::collect_audio_take() {
  if (!recordingAudio.exchange(false, std::memory_order_acq_rel) || !takeSpace) return;
  // The worker stops draining; what it had not taken from the ring yet is copied into place here
  // (a few blocks' worth: it drains every few milliseconds).
  const TakeSpace::Ending ending = takeSpace->end();
  takeTailPending = ending.workerCopying;
  if (ending.dropped > 0 && track) {
    track->recordOverflowCount.fetch_add(1, std::memory_order_relaxed);
    track->lastOverflowLayerId.store(Id, std::memory_order_relaxed);
  }
  if (clip) {
    // The take lies in its space: the clip takes those pages over where they are, and the rest
    // stays with the space, which its worker keeps for the next take or releases.
    const size_t count = static_cast<size_t>(ending.frames) * static_cast<size_t>(recordChannels);
    clip->samples.adopt(takeSpace->take_front(ending.bytes), takeLeadFloats, count);
  }
  capturedFrames.store(0);
}

void Layer::collect_midi_take() {
  if (!recordingMidi.exchange(false)) return;
  if (track) track->midiCaptures.fetch_sub(1);
  drain_midi_chunks();
  flush_midi_chunk();
  drain_midi_chunks();
  uint64_t total = 0;
  for (const LayerFilledMidiChunk& t : takeMidiChunks) total += t.events;
  if (midi) {
    midi->events.clear();
    midi->events.reserve(static_cast<size_t>(total));
    for (const LayerFilledMidiChunk& t : takeMidiChunks) {
      midi->events.insert(midi->events.end(), t.chunk->data.get(), t.chunk->data.get() + t.events);
    }
  }
  end_midi_capture();
}

void Layer::stop_recording() {
  // What the take's end leaves to do once the take is whole: its lines and the messages that it
  // ended. A take gathered in a space hands it to the space's worker; any other does it here.
  TakeFinish finish;
  finish.logLines = GetDiagnosticLogLevel() == 3;
  const int64_t h0 = std::max<int64_t>(0, static_cast<int64_t>(std::isfinite(playhead) ? playhead : 0.0f));
  const int q = track->quantizeMode;
  Song* song = track->song;
  Metro* metro = song ? song->metro : nullptr;
  double e = metro ? metro->barPhase.load() : 0.0;
  if (!std::isfinite(e) || e < 0.0) e = 0.0;
  if (e > 1.0) e = std::fmod(e, 1.0);

  // The take's samples and frame count become the clip's under the Song's lock, which the page's
  // lookups of the clip hold.
  std::unique_lock<RecursivePiMutex> structure;
  if (song) structure = std::unique_lock(song->structureMutex);
  recording = false;
  collect_audio_take();
  collect_midi_take();

  const size_t c = clip ? static_cast<size_t>(std::max(1, clip->channels)) : 1;
  const bool alignable = clip && track->type.load() == TrackType::kAudio && (q == QuantizeMode::kOneBar || q == QuantizeMode::kBars);
  const double engineRate = EngineRateOf(track);
  const int k = FramesPerBufferOf(track);
  finish.quantize = q;
  if (alignable && finish.logLines) note_capture_boundaries_(finish, c, engineRate, k);
  if (alignable && metro && song) align_take_to_bars_(finish, c, k);
  // The pages made ready for the take and never filled go back with the take's space: its
  // worker releases them.
  if (clip && takeSpace) takeSpace->spare = clip->samples.take_spare();
  shape_take_(finish, c, engineRate);

  const bool playable =
      (clip && clip->frames > 0) || (midi && (!midi->events.empty() || midi->lengthSamples > 0));
  if (playable) settle_take_length_(q, h0, engineRate);

  if (song) song->check_if_is_master(this, false, -1);

  playing = playable;
  // The worker may still be copying the take's last frames in: the clip stays in the pool until
  // they are in place.
  finish.pinnedClip = takeSpace && takeTailPending && clip ? clip : nullptr;
  if (finish.pinnedClip) finish.pinnedClip->pin();
  if (structure.owns_lock()) structure.unlock();
  track->set_recording(false);
  if (playable) start_take_playback_(q, e);

  finish.pending = true;
  finish.trackId = track->id;
  finish.sceneId = scene ? scene->id : -1;
  finish.layerId = Id;
  finish.playable = playable;
  finish.sessionGeneration = song ? song->projectSessionGeneration.load() : 0;
  finish.publishCell = song && scene;
  if (takeSpace) {
    // A whole take is told of at once, as any other; the worker only logs its lines. One whose
    // last frames the worker still puts in place is told of by the worker once they are.
    if (!takeTailPending) PostTakeEnd(finish);
    takeSpace->finish = finish;
    give_back_take_space_();
  } else {
    FinishTake(finish);
  }
  takeTailPending = false;
}

void Layer::note_capture_boundaries_(TakeFinish& finish, size_t c, double engineRate, int k) const {
  Metro* metro = track->song ? track->song->metro : nullptr;
  finish.logBoundaries = true;
  finish.first = firstCapture;
  finish.last = lastCapture;
  finish.consolidatedFrames = clip->samples.size() / c;
  finish.stopBarIndex = metro ? metro->barCounter.load() : -1;
  finish.stopBarHeadFrames = metro ? metro->get_bar_position() : -1.0f;
  finish.stopBarPhase = metro ? metro->barPhase.load() : -1.0;
  finish.sampleRate = engineRate;
  finish.framesPerBuffer = k;
}

void Layer::align_take_to_bars_(TakeFinish& finish, size_t c, int k) {
  // Cut and pad the take to whole bars: the first bar's frames that passed before capture began
  // become a prefix, frames captured past the closing bar line are cut (and kept for the next
  // take on the same inputs).
  Song* song = track->song;
  Metro* metro = song->metro;
  const CaptureBoundary& f = firstCapture;
  const CaptureBoundary& l = lastCapture;
  const uint64_t j = clip->samples.size() / c;
  const double s = metro->get_samples_per_bar();
  const int64_t bars = static_cast<int64_t>(metro->barCounter.load()) - f.barIndex;
  const double t = metro->get_bar_position();
  const uint64_t gen = song->projectSessionGeneration.load();
  const uint64_t epoch = song->transportResetSerial.load();
  bool ok = f.written && l.written && f.inputConsumed && l.inputConsumed && f.session == gen && l.session == gen &&
            f.epoch == epoch && l.epoch == epoch && l.renderBlock >= f.renderBlock &&
            l.inputBlock >= f.inputBlock && l.capturedFrames == j;
  ok = ok && k > 0 && std::isfinite(s) && s > k && std::fabs(metro->speedRatio.load() - 1.0f) <= 1e-6f &&
       std::isfinite(f.barHeadFrames) && f.barHeadFrames >= 0.0f && f.barHeadFrames < k && std::isfinite(t) &&
       t >= 0.0 && t < k && std::isfinite(f.barPhase) && std::fabs(s * f.barPhase - f.barHeadFrames) < 1.0;
  ok = ok && bars >= 1 && bars <= 32768 && j > 0;
  const int64_t d = ok ? std::llround(f.barHeadFrames) : 0;
  const int64_t target = ok ? std::llround(static_cast<double>(bars) * s) : 0;
  ok = ok && target >= 1 && target <= 2147483647LL && d >= 0 && d < k && d < target &&
       std::llabs(d + static_cast<int64_t>(j) - target) <= 2LL * k;
  if (!ok) return;
  const uint64_t kept = std::min<uint64_t>(static_cast<uint64_t>(target - d), j);
  // The frames past the closing bar line become the new carry. A take gathered in a space reads
  // them from its ring (its worker may still be copying them into place) into the room its space
  // came with, so that nothing is allocated or freed here.
  bool carry = false;
  std::vector<float> heapCarry;
  if (c <= 2 && kept < j && j - kept < static_cast<uint64_t>(k) && l.deviceTimeComplete && f.inputL == l.inputL &&
      f.inputR == l.inputR) {
    if (takeSpace) {
      takeSpace->carry.resize(static_cast<size_t>(j - kept) * c);
      carry = takeSpace->copy_last_frames(kept, j, takeSpace->carry.data());
    } else {
      heapCarry.assign(clip->samples.begin() + static_cast<std::ptrdiff_t>(kept * c), clip->samples.end());
      carry = true;
    }
  }
  Layer* prefixSource = nullptr;
  if (d > 0 && c <= 2 && f.deviceTimeComplete && f.inputBlock != 0 && f.callbackSample >= static_cast<uint64_t>(k) &&
      scene) {
    prefixSource = find_carried_prefix_(c, d, k);
  }
  ClipSamples& x = clip->samples;
  const size_t size = static_cast<size_t>(target) * c;
  if (x.extend_front(static_cast<size_t>(d) * c)) {
    // A recorded take has room in front of its first frame: the kept frames stay where they are,
    // and cutting or padding the end moves nothing either. A take gathered in a space is padded
    // with the space's own zeros, which nothing wrote (its worker may still be writing the
    // frames in front of them).
    if (!(takeSpace && size > x.size() && x.extend_back(size - x.size()))) x.resize(size, 0.0f);
  } else {
    x.resize(size, 0.0f);
    // Move the kept frames up by the prefix (overlapping ranges), then clear the tail.
    std::memmove(x.data() + static_cast<size_t>(d) * c, x.data(), static_cast<size_t>(kept) * c * sizeof(float));
    std::fill(x.begin() + static_cast<std::ptrdiff_t>((static_cast<uint64_t>(d) + kept) * c), x.end(), 0.0f);
  }
  if (prefixSource) {
    std::copy(prefixSource->carryTail.begin(), prefixSource->carryTail.end(), x.begin());
    // Emptied, not freed: the storage goes with the layer.
    prefixSource->carryTail.clear();
  } else {
    std::fill(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(d * static_cast<int64_t>(c)), 0.0f);
  }
  if (!carry) {
    carryTail.clear();
  } else if (takeSpace && carryTail.capacity() >= takeSpace->carry.size()) {
    carryTail.assign(takeSpace->carry.begin(), takeSpace->carry.end());
  } else if (takeSpace) {
    // The layer's old carry goes with the space, to be freed by its worker.
    carryTail.swap(takeSpace->carry);
  } else {
    carryTail = std::move(heapCarry);
  }
  finish.logAlignment = true;
  finish.bars = bars;
  finish.prefix = d;
  finish.rawFrames = j;
  finish.normalizedFrames = target;
  finish.trimmedTail = j - kept;
  finish.carriedPrefix = prefixSource ? d : 0;
  finish.paddedTail = static_cast<uint64_t>(target) - kept - static_cast<uint64_t>(d);
}

Layer* Layer::find_carried_prefix_(size_t c, int64_t d, int k) const {
  // The take recorded on the same inputs that ended in the block just before this one began
  // kept the frames this take's first bar lacks.
  const CaptureBoundary& f = firstCapture;
  for (Layer* p : scene->layers) {
    if (!p || p == this || p->slotFree || p->recording || !p->clip ||
        static_cast<size_t>(std::max(1, p->clip->channels)) != c ||
        p->carryTail.size() != static_cast<size_t>(d) * c)
      continue;
    const CaptureBoundary& pl = p->lastCapture;
    if (!pl.written || !pl.inputConsumed || !pl.deviceTimeComplete || pl.session != f.session ||
        pl.epoch != f.epoch || pl.renderBlock == UINT64_MAX || pl.inputBlock == UINT64_MAX ||
        pl.renderBlock + 1 != f.renderBlock || pl.inputBlock + 1 != f.inputBlock ||
        pl.callbackSample + static_cast<uint64_t>(k) != f.callbackSample || pl.inputL != f.inputL ||
        pl.inputR != f.inputR)
      continue;
    return p;
  }
  return nullptr;
}

void Layer::shape_take_(TakeFinish& finish, size_t c, double engineRate) {
  const std::shared_ptr<const SongSettings> prefs = SharedPreferencesSnapshot();
  if (clip) {
    const int64_t hFrames = static_cast<int64_t>(clip->samples.size() / c);
    finish.logDuration = true;
    finish.durationFrames = hFrames;
    clip->set_frames(static_cast<int>(std::min<int64_t>(hFrames, 2147483647)));
    StartPoint = 0.0f;
    EndPoint = hFrames < 2 ? 0.0f : static_cast<float>(hFrames - 1);
    seek(hFrames < 1 ? -1.0f : 0.0f, 0.0f);
    const double last = EndPoint;
    FadeIn = FadeFramesForPercent(prefs->layerFadeInDefaultMode, FadeIn, prefs->layerFadeInMs, prefs->layerFadeInPercent,
                                  prefs->layerFadeMsMax, engineRate, last);
    FadeOut = FadeFramesForPercent(prefs->layerFadeOutDefaultMode, FadeOut, prefs->layerFadeOutMs,
                                   prefs->layerFadeOutPercent, prefs->layerFadeMsMax, engineRate, last);
    const int32_t lastFrame = static_cast<int32_t>(last);
    FadeIn = std::min(FadeIn, lastFrame);
    FadeOut = std::min(FadeOut, std::max(lastFrame - FadeIn, 0));
  }
  if (midi && !midi->events.empty() && midi->lengthSamples == 0) {
    uint32_t largest = 0;
    for (const MidiEvent& ev : midi->events) largest = std::max(largest, ev.sampleOffset);
    midi->lengthSamples = largest + 1;
  }
}

void Layer::settle_take_length_(int q, int64_t h0, double engineRate) {
  Song* song = track->song;
  Metro* metro = song ? song->metro : nullptr;
  if (midi && !clip) {
    if (h0 > 0 && midi->lengthSamples < static_cast<uint64_t>(h0)) {
      midi->lengthSamples = static_cast<uint32_t>(std::min<int64_t>(h0, UINT32_MAX));
    }
    normalize_midi_events();
    StartPoint = 0.0f;
    EndPoint = midi->lengthSamples < 2 ? 0.0f : static_cast<float>(midi->lengthSamples - 1);
    seek(midi->lengthSamples == 0 ? -1.0f : 0.0f, 0.0f);
    reset_midi_playback_state();
  }
  if (q != QuantizeMode::kOneBar && q != QuantizeMode::kBars) return;
  double b = PlaybackBars.load();
  double tempo = song ? song->get_bpm() : 120.0;
  if (!Positive(tempo)) tempo = 120.0;
  if (midi && !clip) {
    const double perBar = 60.0 / tempo * engineRate * 4.0;
    if (Positive(perBar) && midi->lengthSamples != 0) {
      b = std::max(1.0, std::round(midi->lengthSamples / perBar));
    }
  } else if (clip) {
    const double spb = metro ? metro->get_samples_per_bar() : 0.0;
    const double perBar = Positive(spb) ? spb : 60.0 / tempo * engineRate * 4.0;
    if (clip->frames > 0 && Positive(perBar)) {
      const double r = std::round(clip->frames / perBar);
      if (r > 0.0) b = r;
    }
  }
  if (!Positive(b)) b = 1.0;
  set_playback_bars(b);
  set_original_bars(b);
}

void Layer::start_take_playback_(int q, double barPhase) {
  track->set_playing(true);
  if (q == QuantizeMode::kOneBar || q == QuantizeMode::kBars) {
    loopIndex = 0;
    lastBarPhase = barPhase;
    lastLockedPhase = -1.0;
    skipNextWrap = false;
  }
  track->lastRecordedSceneId = scene ? scene->id : -1;
  int32_t index = Id;
  if (index < 0 && scene) {
    const auto it = std::find(scene->layers.begin(), scene->layers.end(), this);
    index = it == scene->layers.end() ? -1 : static_cast<int32_t>(it - scene->layers.begin());
  }
  track->lastRecordedLayer = index;
  if (track->song) track->song->mark_cell_edited(scene);
}

}  // namespace tw
