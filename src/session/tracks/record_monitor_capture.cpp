// Record-monitor capture: the core thread writes the track's stereo input into fixed chunks,
// a writer thread per track writes full chunks to a WAV take and, once the capture stops,
// imports the take into the clip pool. The two sides meet only through two lock-free queues.
#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <system_error>

#include "runtime/log.h"
#include "bus/ui_event_publishers.h"
#include "engine/audio_config.h"
#include "platform/user_folders.h"
#include "session/media/audio_clip.h"
#include "session/layers/layer.h"
#include "records/session_modes.h"
#include "session/tracks/scene.h"
#include "session/song/song.h"
#include "session/tracks/track.h"

namespace tw {

namespace {

// Bits of rmCaptureIssueMask. Overflow is set by the block render when it has no chunk to fill or
// cannot queue a full one; writer covers the thread, the file and the remaining hand-over
// failures.
constexpr uint32_t kIssueOverflow = 1u;
constexpr uint32_t kIssueWriter = 2u;

uint32_t Saturate32(uint64_t v) {
  return v > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(v);
}

// Frame count in the high 32 bits, chunk index in the low 32, so one queue entry carries both.
// Chunk 3 with 256 frames packs to 0x10000000003. The cast through uint32_t keeps a negative index
// from spilling into the frame count.
uint64_t PackFilled(int32_t chunk, uint32_t frames) {
  return (uint64_t{frames} << 32) | uint64_t{static_cast<uint32_t>(chunk)};
}

// Null means the channel is missing or shorter than the block; callers then treat it as absent
// instead of reading past its end.
float* BlockOf(std::vector<std::vector<float>>& list, size_t index, uint64_t frames) {
  if (index >= list.size() || list[index].size() < frames) return nullptr;
  return list[index].data();
}

// The take's header gets its final sizes when the handle is closed.
struct TakeFile {
  SNDFILE* file = nullptr;
  ~TakeFile() {
    if (file) sf_close(file);
  }
};

}  // namespace

// Builds the file name from track id and wall-clock milliseconds. An empty result means there is
// no usable folder. The name is not reserved here: the writer's exclusive open refuses a name that
// already exists.
std::string MakeRmTakePath(Track* track) {
  if (!track) return std::string();
  // Takes live in the private per-user temporary folder: a shared, world-writable folder would
  // let another user pre-create or redirect the file.
  std::filesystem::path base = platform::GetPrivateTempFolder();
  if (base.empty()) return std::string();
  std::filesystem::path folder = base / "RmTakes";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // An error is ignored when the folder is there anyway.
  if (ec && !std::filesystem::is_directory(folder)) {
    TW_LOG(1, 1) << "[RM] Cannot create take folder '" << folder.string() << "': " << ec.message() << '\n';
    return std::string();
  }
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  return (folder / ("rm_track_" + std::to_string(track->id) + "_" + std::to_string(ms) + ".wav")).string();
}

// Resets the counters and rebuilds the chunks and both queues, so neither the writer nor the block
// render may be using them meanwhile. Every chunk index goes into the free queue, then one is
// taken out as the current chunk so that the first captured frame has somewhere to go. False means
// the hand-over could not be set up.
bool Track::prepare_rm_capture(int sampleRate) {
  // A writer of an earlier take still finishing must not see its chunks replaced.
  stop_rm_capture_writer(false);
  rmCaptureSampleRate = sampleRate < 1 ? 44100 : sampleRate;
  rmTakeFrames.store(0);
  rmCaptureWrittenFrames.store(0);
  rmCaptureDroppedFrames.store(0);
  rmCaptureIssueMask.store(0);
  rmCurrentChunk.store(-1);
  rmChunkFrames.store(0);
  rmImportTakeOnFinish.store(false);
  if (rmChunks.size() != static_cast<size_t>(kRmChunkCount)) {
    rmChunks.clear();
    rmChunks.resize(kRmChunkCount);
  }
  // Two floats per frame, left then right. Allocating here lets the block render fill chunks
  // without allocating.
  for (RmCaptureChunk& chunk : rmChunks) chunk.assign(static_cast<size_t>(kRmChunkFrames) * 2, 0.0f);
  rmFreeChunks = std::make_unique<BoundedMpmcQueue<int32_t>>(32);
  rmFilledChunks = std::make_unique<BoundedMpmcQueue<uint64_t>>(32);
  if (!rmFreeChunks || !rmFilledChunks) return false;
  for (int32_t i = 0; i < kRmChunkCount; ++i) {
    int32_t value = i;
    if (!rmFreeChunks->tryPush(value)) return false;
  }
  int32_t first = -1;
  if (!rmFreeChunks->tryPop(first) || first < 0 || first >= kRmChunkCount) return false;
  rmCurrentChunk.store(first);
  rmChunkFrames.store(0);
  return true;
}

// Starts the writer and waits until it has opened its file, polling up to 500 times with 1 ms
// sleeps. An earlier writer must be joined beforehand, because assigning to a joinable std::thread
// terminates the program.
bool start_rm_capture_writer_nonrt(Track* track, const std::string& path, int sampleRate) {
  if (!track) return false;
  // Cleared before the thread exists; a stop request left from the last take would make the new
  // writer leave at once.
  track->rmWriterStopRequested.store(false);
  track->rmWriterRunning.store(false);
  track->rmWriterFailed.store(false);
  try {
    track->rmWriterThread = std::thread([track, path, sampleRate] { track->rm_capture_writer_loop(path, sampleRate); });
  } catch (const std::system_error& e) {
    TW_LOG(1, 1) << "[RM] Failed to start capture writer thread for track " << track->id << ": " << e.what() << '\n';
    track->rmCaptureIssueMask.fetch_or(kIssueWriter);
    return false;
  }
  for (int i = 0; i < 500; ++i) {
    // Pairs with the release store the writer makes once its file is open.
    if (track->rmWriterRunning.load(std::memory_order_acquire)) return true;
    if (track->rmWriterFailed.load()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  track->rmCaptureIssueMask.fetch_or(kIssueWriter);
  track->rmWriterStopRequested.store(true);
  if (track->rmWriterThread.joinable()) track->rmWriterThread.join();
  // After the join this reads false: the loop clears the flag on its way out, or never set it
  // because the open failed.
  return track->rmWriterRunning.load();
}

// Body of the writer thread: opens the take, reports itself running, writes queued chunks until
// asked to stop, closes the file and, if requested, passes the take to the importer. The path is a
// copy, so later changes to rmTakePath do not reach it.
void Track::rm_capture_writer_loop(std::string path, int sampleRate) {
  TakeFile take;
  {
    SF_INFO info{};
    info.samplerate = sampleRate < 1 ? 44100 : sampleRate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    // A fresh file only: never follow a link or reuse a file someone else placed there.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // SF_TRUE hands the descriptor to the libsndfile handle, so sf_close closes it as well.
      take.file = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
      if (!take.file) ::close(fd);
    }
  }
  if (!take.file) {
    TW_LOG(1, 1) << "[RM] Cannot open take file '" << path << "' for track " << id << '\n';
    rmCaptureIssueMask.fetch_or(kIssueWriter);
    // Ends the starter's wait early instead of letting it run through all its polls.
    rmWriterFailed.store(true);
    return;
  }
  rmWriterRunning.store(true, std::memory_order_release);
  // Writes every chunk queued now; true when there was any.
  auto drain = [&]() {
    bool handled = false;
    uint64_t packed = 0;
    while (rmFilledChunks && rmFilledChunks->tryPop(packed)) {
      handled = true;
      const int32_t chunk = static_cast<int32_t>(packed & 0xffffffffu);
      const uint32_t frames = static_cast<uint32_t>(packed >> 32);
      if (chunk < 0 || chunk >= static_cast<int32_t>(rmChunks.size())) continue;
      const RmCaptureChunk& data = rmChunks[static_cast<size_t>(chunk)];
      // The 2ull factor does the size check in 64 bits, so a large frame count cannot wrap.
      if (frames != 0 && data.size() >= 2ull * frames) {
        const sf_count_t written = sf_writef_float(take.file, data.data(), frames);
        const uint64_t ok = written > 0 ? static_cast<uint64_t>(written) : 0;
        rmCaptureWrittenFrames.fetch_add(Saturate32(ok));
        // A short write is split between the two counters: if 1000 of 4096 frames are accepted,
        // 1000 count as written and 3096 as dropped. The loop carries on regardless, so chunks
        // keep returning to the block render.
        if (ok < frames) {
          rmCaptureDroppedFrames.fetch_add(static_cast<uint32_t>(frames - ok));
          rmCaptureIssueMask.fetch_or(kIssueWriter);
          rmWriterFailed.store(true);
        }
      }
      int32_t back = chunk;
      // Returned only after the write, since the block render may start overwriting the chunk as
      // soon as it is in the free queue.
      if (!rmFreeChunks || !rmFreeChunks->tryPush(back)) {
        rmCaptureDroppedFrames.fetch_add(frames);
        rmCaptureIssueMask.fetch_or(kIssueWriter);
        rmWriterFailed.store(true);
      }
    }
    return handled;
  };
  for (;;) {
    if (rmWriterStopRequested.load()) {
      // Every chunk handed over before the stop request is visible now; leave once none is left.
      if (!drain()) break;
      continue;
    }
    if (!drain()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Closed before any import, because the header is complete only then. Clearing the pointer keeps
  // TakeFile from closing the handle a second time.
  sf_close(take.file);
  take.file = nullptr;
  // Taken before the writer reports itself stopped: a new capture resets these afterwards.
  const bool importRequested = rmImportTakeOnFinish.exchange(false);
  const uint64_t written = rmCaptureWrittenFrames.load();
  if (importRequested) rmTakeFrames.store(Saturate32(written));
  rmWriterRunning.store(false, std::memory_order_release);
  if (!importRequested) return;
  // Nothing was captured, so the file is removed rather than imported as an empty clip.
  if (written == 0) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return;
  }
  // Decoding a long take takes a while: it runs on the importer so that whoever joins this
  // writer (the next capture's start on the core thread) waits only for the file to be closed.
  rmTakeImporter = std::jthread([this, path] { import_rm_take_(path); });
}

// Runs on the importer thread. Only a successful import advances the counter, so the first take of
// track 2 is named RM_Take_T2_1.
void Track::import_rm_take_(const std::string& path) {
  Song* owner = song;
  if (!owner) return;
  AudioClip* clip = owner->import_AudioClip(path.c_str(), -1);
  if (!clip) {
    TW_LOG(1, 1) << "[RM] Failed to import captured take for track " << id << " from '" << path << "'\n";
    return;
  }
  {
    // Taken after the import call returns, so this function does not hold the structure mutex
    // while a long take is decoded.
    std::lock_guard lock(owner->structureMutex);
    rmTakeCounter += 1;
    clip->set_name("RM_Take_T" + std::to_string(id) + "_" + std::to_string(rmTakeCounter));
    if (std::find(rmTakeClipIds.begin(), rmTakeClipIds.end(), clip->id) == rmTakeClipIds.end()) {
      rmTakeClipIds.push_back(clip->id);
    }
  }
  const int32_t trackId = id;
  // publish_state belongs to the core or UI thread, so this thread posts a refresh request
  // instead.
  PostTrackStateRefreshById(&trackId);
}

// Hands the partly filled chunk to the writer at the end of a capture. The exchanges leave -1 and
// 0 behind, so a second call finds nothing to do and returns true. False means the frames were
// lost and counted as dropped.
bool Track::flush_rm_capture_chunk() {
  const int32_t chunk = rmCurrentChunk.exchange(-1);
  const int32_t frames = rmChunkFrames.exchange(0);
  if (chunk < 0 || frames <= 0) {
    // A chunk without frames goes straight back to the free queue, otherwise it would be missing
    // from circulation.
    if (chunk >= 0 && rmFreeChunks) {
      int32_t back = chunk;
      rmFreeChunks->tryPush(back);
    }
    return true;
  }
  if (!rmFilledChunks) {
    rmCaptureDroppedFrames.fetch_add(static_cast<uint32_t>(frames));
    rmCaptureIssueMask.fetch_or(kIssueWriter);
    return false;
  }
  // The filled queue holds twice as many cells as there are chunks, so this push cannot meet a
  // full queue; a refusal would mean a broken hand-over and is counted, never waited out.
  uint64_t packed = PackFilled(chunk, static_cast<uint32_t>(frames));
  if (rmFilledChunks->tryPush(packed)) return true;
  rmCaptureDroppedFrames.fetch_add(static_cast<uint32_t>(frames));
  rmCaptureIssueMask.fetch_or(kIssueWriter);
  if (rmFreeChunks) {
    int32_t back = chunk;
    rmFreeChunks->tryPush(back);
  }
  return false;
}

// Drops negative and repeated ids, keeps the first-seen order and raises a counter that is smaller
// than the list. Ids 5, -1, 5, 9 with counter 1 become 5, 9 with counter 2, so the next take is
// numbered 3.
void Track::restore_rm_takes(const std::vector<int32_t>& ids, int32_t counter) {
  rmTakeClipIds.clear();
  rmTakeClipIds.reserve(ids.size());
  for (int32_t v : ids) {
    if (v < 0 || std::find(rmTakeClipIds.begin(), rmTakeClipIds.end(), v) != rmTakeClipIds.end()) continue;
    rmTakeClipIds.push_back(v);
  }
  rmTakeCounter = counter;
  if (static_cast<uint32_t>(counter) < rmTakeClipIds.size()) rmTakeCounter = static_cast<int32_t>(rmTakeClipIds.size());
}

// Renders one block of a record-monitor track. The raw input goes to the capture chunk and the
// meters, the input with gain and pan to outputBuffer, and that signal with volume applied to
// processBuffer. Gain, mute and volume therefore never alter the recorded take.
void Track::process_record_monitor(uint64_t frames, bool inputFed) {
  const float* srcL = nullptr;
  const float* srcR = nullptr;
  if (inputFed) {
    srcL = BlockOf(inputBuffer, 0, frames);
    // A single-channel input buffer feeds both sides.
    srcR = inputBuffer.size() > 1 ? BlockOf(inputBuffer, 1, frames) : srcL;
  } else if (audioCfg_ && audioCfg_->getInputChannelCount() > 0) {
    float** block = audioCfg_->getCurrentInputBlock();
    const int channels = audioCfg_->getInputChannelCount();
    auto device = [&](int ch) -> const float* {
      return (block && ch >= 0 && ch < channels) ? block[ch] : nullptr;
    };
    // The published copy of the channel list: other threads change the list itself.
    const int32_t count = inChannelsLiveCount.load(std::memory_order_acquire);
    if (count <= 0) {
      srcL = device(0);
      srcR = device(1);
    } else if (count == 1) {
      // One selected input is used for left and right alike.
      srcL = srcR = device(inChannelsLive[0].load(std::memory_order_relaxed));
    } else {
      srcL = device(inChannelsLive[0].load(std::memory_order_relaxed));
      srcR = device(inChannelsLive[1].load(std::memory_order_relaxed));
      // With two or more selected inputs, a channel the device lacks is replaced by the other one.
      if (!srcL) srcL = srcR;
      if (!srcR) srcR = srcL;
    }
  }
  float* outL = BlockOf(processBuffer, 0, frames);
  // With a single channel both pointers are equal; the comparisons in the loop then keep the right
  // side from overwriting the left.
  float* outR = processBuffer.size() > 1 ? BlockOf(processBuffer, 1, frames) : outL;
  float* preL = BlockOf(outputBuffer, 0, frames);
  float* preR = outputBuffer.size() > 1 ? BlockOf(outputBuffer, 1, frames) : preL;
  // Cleared up front so that a block without a usable source leaves silence here, not the previous
  // block's signal.
  if (preL) std::memset(preL, 0, frames * sizeof(float));
  if (preR && preR != preL) std::memset(preR, 0, frames * sizeof(float));

  const float targetL = gain.load() * panGainLeft;
  const float targetR = gain.load() * panGainRight;
  // Monitor styles other than 0 and 1 are silent; the unsigned cast makes negative values fail the
  // test too. Only the volume drops to 0, so the pre-fader signal and the capture continue.
  const float targetVol = (muted.load() || static_cast<uint32_t>(monitorStyle.load()) > 1u) ? 0.0f : volume.load();
  const bool capturing = rmCaptureActive.load();
  int32_t chunk = rmCurrentChunk.load();
  int32_t filled = rmChunkFrames.load();
  // After running out of chunks, the capture tries once per block to get one the writer has
  // returned.
  if (capturing && chunk == -1 && rmFreeChunks) {
    int32_t next = -1;
    if (rmFreeChunks->tryPop(next) && next >= 0 && next < static_cast<int32_t>(rmChunks.size())) {
      chunk = next;
      filled = 0;
    }
  }

  float peakLv = 0.0f, peakRv = 0.0f;
  double sumL = 0.0, sumR = 0.0;
  uint32_t dropped = 0;
  // With a source or output missing, the loop is skipped: nothing is captured, the ramps stay put
  // and the meters read 0.
  const bool active = outL && outR && srcL && srcR;
  if (active) {
    const float n = static_cast<float>(frames);
    for (uint64_t i = 0; i < frames; ++i) {
      const float l = srcL[i];
      const float r = srcR[i];
      if (capturing) {
        // No free chunk: the frame is counted as dropped, because the render must not wait for the
        // writer.
        if (chunk < 0) {
          rmCaptureIssueMask.fetch_or(kIssueOverflow, std::memory_order_relaxed);
          ++dropped;
        } else {
          float* data = rmChunks[static_cast<size_t>(chunk)].data();
          // Interleaved layout: frame 5 lands at indexes 10 and 11.
          data[2 * filled] = l;
          data[2 * filled + 1] = r;
          // A full chunk is queued and a free one takes its place. If the queue refuses it, the
          // whole chunk counts as dropped, its index is returned, and the rest of the block is
          // dropped as well.
          if (++filled >= kRmChunkFrames) {
            uint64_t packed = PackFilled(chunk, static_cast<uint32_t>(filled));
            if (rmFilledChunks && rmFilledChunks->tryPush(packed)) {
              int32_t next = -1;
              chunk = (rmFreeChunks && rmFreeChunks->tryPop(next)) ? next : -1;
            } else {
              rmCaptureIssueMask.fetch_or(kIssueOverflow, std::memory_order_relaxed);
              dropped += static_cast<uint32_t>(kRmChunkFrames);
              int32_t back = chunk;
              if (rmFreeChunks) rmFreeChunks->tryPush(back);
              chunk = -1;
            }
            filled = 0;
          }
        }
      }
      // Ramps from the last block's values to the new targets to avoid clicks. Over 4 frames from
      // 0 to 1 the factors are 0, 0.25, 0.5 and 0.75; the next block starts at 1.
      const float t = static_cast<float>(i) / n;
      const float gl = rmRampGainLeft + t * (targetL - rmRampGainLeft);
      const float gr = rmRampGainRight + t * (targetR - rmRampGainRight);
      const float vol = rmRampVolume + t * (targetVol - rmRampVolume);
      if (preL) preL[i] = l * gl;
      if (preR && preR != preL) preR[i] = r * gr;
      outL[i] = l * gl * vol;
      if (outR != outL) outR[i] = r * gr * vol;
      peakLv = std::max(peakLv, std::fabs(l));
      peakRv = std::max(peakRv, std::fabs(r));
      sumL += static_cast<double>(l) * l;
      sumR += static_cast<double>(r) * r;
    }
    if (dropped) rmCaptureDroppedFrames.fetch_add(dropped, std::memory_order_relaxed);
    // The targets become the starting point of the next block's ramp.
    rmRampGainLeft = targetL;
    rmRampGainRight = targetR;
    rmRampVolume = targetVol;
  }
  // Chunk and fill level carry over to the next block. Outside a capture they are left alone, so
  // the values set by a flush or by prepare_rm_capture survive.
  if (capturing) {
    rmCurrentChunk.store(chunk);
    rmChunkFrames.store(filled);
  }
  // Keeps an empty block from dividing 0 by 0.
  const double count = frames == 0 ? 1.0 : static_cast<double>(frames);
  rmsL.store(active ? static_cast<float>(std::sqrt(sumL / count)) : 0.0f, std::memory_order_relaxed);
  rmsR.store(active ? static_cast<float>(std::sqrt(sumR / count)) : 0.0f, std::memory_order_relaxed);
  peakL.store(active ? peakLv : 0.0f, std::memory_order_relaxed);
  peakR.store(active ? peakRv : 0.0f, std::memory_order_relaxed);
}

// Stops the track. A record-monitor track ends its capture and returns early; other tracks stop
// recording and playback, and MIDI tracks also release their notes and rewind the current cell.
void Track::process_stop(bool resetLayers) {
  if (isPlaying.load() || isRecording.load()) note_discontinuity();
  if (type.load() == TrackType::kRecordMonitor || recordMonitorFlag) {
    if (rmCaptureActive.load() || isRecording.load()) {
      // The order matters: capturing ends first so no later block adds frames, then the partial
      // chunk is queued, and only then is the writer told to stop, since it leaves once it finds
      // the queue empty.
      rmCaptureActive.store(false);
      set_recording(false);
      flush_rm_capture_chunk();
      // The writer drains what is queued, finishes the file and hands the take to the importer;
      // the core thread hands over and goes on (the writer is joined later by the next
      // capture's start or the track's teardown, and neither waits for the import).
      rmImportTakeOnFinish.store(true);
      // Set after the import flag, which the writer reads on its way out; the other way round it
      // could finish without importing the take.
      rmWriterStopRequested.store(true);
      if (!rmWriterThread.joinable() && !rmTakePath.empty()) {
        // No writer ever ran for this take: nothing was written.
        rmImportTakeOnFinish.store(false);
        rmTakeFrames.store(0);
        std::error_code ec;
        std::filesystem::remove(rmTakePath, ec);
      }
      rmTakePath.clear();
    }
    if (isPlaying.load()) set_playing(false);
    set_stopped(true);
    rmsL.store(0.0f);
    rmsR.store(0.0f);
    peakL.store(0.0f);
    peakR.store(0.0f);
    publish_state();
    return;
  }
  if (isRecording.load()) stop_recording();
  if (isPlaying.load()) set_playing(false);
  if (type.load() == TrackType::kMidi) all_notes_off();
  set_stopped(true);
  Scene* cell = get_current_scene();
  if (type.load() == TrackType::kMidi && cell) {
    // Rewinds the MIDI layers of the current cell so that the next playback begins at event 0.
    for (Layer* l : cell->layers) {
      if (l && l->midi) {
        l->midiCursor = -1;
        l->midiNextEvent = 0;
      }
    }
  }
  rmsL.store(0.0f);
  rmsR.store(0.0f);
  peakL.store(0.0f);
  peakR.store(0.0f);
  if (resetLayers) {
    reset_all_layers(nullptr, nullptr);
    // Remembers the current cell as the last one fired, but only when the layers are reset.
    if (cell && cell->id >= 0) lastFiredSceneId = cell->id;
  }
  publish_state();
}

}  // namespace tw
