// A track's per-channel block buffers and its channel routing.
#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "runtime/log.h"
#include "engine/audio_config.h"
#include "session/tracks/track.h"

namespace tw {

namespace {

using BufferList = std::vector<std::vector<float>>;

// Fills `out` with zeroed buffers and turns an allocation failure or an impossible size into a
// false return with the reason in `error`. Callers here pass a fresh local list, so a failure
// leaves the track's own buffers as they were.
bool BuildBuffers(BufferList& out, size_t channels, size_t frames, std::string& error) {
  try {
    out.assign(channels, std::vector<float>(frames, 0.0f));
    return true;
  } catch (const std::bad_alloc& e) {
    error = e.what();
    return false;
  } catch (const std::length_error& e) {
    error = e.what();
    return false;
  }
}

// Whether a list already has `channels` buffers (or more, when `orMore`) of `frames` floats each.
// Every block render clears the buffers it uses before writing them, so a list of that shape
// is kept instead of being replaced under a render that may be reading it.
bool HasShape(const BufferList& list, size_t channels, size_t frames, bool orMore) {
  // With `orMore`, surplus buffers are accepted, but the check below still requires each of them
  // to hold exactly `frames` floats.
  if (orMore ? list.size() < channels : list.size() != channels) return false;
  return std::all_of(list.begin(), list.end(), [frames](const std::vector<float>& b) { return b.size() == frames; });
}

// Entries at or beyond the device's channel count become their own position in the list.
int32_t MappedChannel(const std::vector<int32_t>& channels, size_t i, int deviceCount) {
  // With two device channels, {0, 5, 1} maps to {0, 1, 1}, so the result can hold duplicates. With
  // a count of 0, which callers use when there is no audio config, {3, 4} becomes {0, 1}.
  return channels[i] >= deviceCount ? static_cast<int32_t>(i) : channels[i];
}

// Mapping in place works because each entry depends only on its own value and position, never on
// its neighbours.
void MapToDevice(std::vector<int32_t>& channels, int deviceCount) {
  for (size_t i = 0; i < channels.size(); ++i) channels[i] = MappedChannel(channels, i, deviceCount);
}

// Whether `list` is `channels` mapped onto the device, compared without a copy.
bool IsMapped(const std::vector<int32_t>& channels, const std::vector<int32_t>& list, int deviceCount) {
  if (channels.size() != list.size()) return false;
  for (size_t i = 0; i < channels.size(); ++i) {
    if (MappedChannel(channels, i, deviceCount) != list[i]) return false;
  }
  return true;
}

}  // namespace

// Exchanges the lists under `trackMutex` without allocating or copying samples. The old buffers
// end up in `fresh`, so the caller frees them after the lock is gone.
void Track::swap_in_buffer_(BufferList& target, BufferList& fresh, bool pauseEngine) {
  std::lock_guard lock(trackMutex);
  // The render skips the track while engineActive is clear, so it never sees a half-swapped list.
  // A track the engine was not rendering stays off afterwards.
  const bool wasActive = pauseEngine ? engineActive.exchange(false) : false;
  target.swap(fresh);
  // When a channel setter has already cleared `engineActive`, the exchange above returned false,
  // so the track stays paused here and the setter turns it back on once its last buffer is ready.
  if (pauseEngine && wasActive) engineActive.store(true);
}

// Keeps two input buffers however many input channels are routed, so only a change in frames per
// buffer leads to a rebuild.
void Track::resetInputBuffer() {
  const int frames = audioCfg_ ? audioCfg_->getFramesPerBuffer() : 0;
  if (frames <= 0) {
    TW_LOG(3, 3) << "[TRACK] resetInputBuffer deferred: FPB=0 or no audioCfg\n";
    return;
  }
  {
    // The lock covers only the shape check. Allocation then runs without it, and `swap_in_buffer_`
    // takes it again for the exchange.
    std::lock_guard lock(trackMutex);
    if (HasShape(inputBuffer, 2, static_cast<size_t>(frames), false)) return;
  }
  BufferList fresh;
  std::string error;
  if (!BuildBuffers(fresh, 2, static_cast<size_t>(frames), error)) {
    TW_LOG(3, 1) << "Error: Memory allocation failed in resetInputBuffer: " << error << '\n';
    return;
  }
  swap_in_buffer_(inputBuffer, fresh, true);
}

// Returns true when `target` is usable, whether it was kept or rebuilt, and false when the block
// size is unknown or allocation fails. In both failure cases `target` is unchanged.
bool Track::rebuild_output_shaped_(BufferList& target, const char* operation) {
  const int frames = audioCfg_ ? audioCfg_->getFramesPerBuffer() : 0;
  if (frames <= 0) {
    TW_LOG(3, 1) << "[TRACK] " << operation << " deferred: FPB=0\n";
    return false;
  }
  size_t channels = 0;
  {
    std::lock_guard lock(channelsMutex);
    // At least two buffers are kept even for an empty or mono route, since `read_pre_fader_stereo`
    // reads a left and a right one.
    channels = std::max<size_t>(outChannels.size(), 2);
  }
  {
    std::lock_guard lock(trackMutex);
    // A longer list is kept: going from six output channels to two leaves six buffers in place if
    // the frame count still matches.
    if (HasShape(target, channels, static_cast<size_t>(frames), true)) return true;
  }
  BufferList fresh;
  std::string error;
  if (!BuildBuffers(fresh, channels, static_cast<size_t>(frames), error)) {
    TW_LOG(3, 1) << "Error: Memory allocation failed in " << operation << ": " << error << '\n';
    return false;
  }
  swap_in_buffer_(target, fresh, true);
  return true;
}

void Track::resetOutputBuffer() { rebuild_output_shaped_(processBuffer, "resetOutputBuffer"); }

void Track::resetProcessBuffer() { rebuild_output_shaped_(outputBuffer, "resetProcessBuffer"); }

// Takes its sizes from the caller instead of the audio config, and replaces both lists without
// comparing shapes first.
void Track::resizeBuffers(uint64_t channels, uint64_t frames) {
  if (frames == 0) {
    TW_LOG(1, 1) << "[TRACK] resizeBuffers deferred: FPB=0\n";
    return;
  }
  BufferList process, output;
  std::string error;
  // Both lists are built before either is exchanged, so a failure in the second cannot leave the
  // track with one new and one old size.
  if (!BuildBuffers(process, static_cast<size_t>(channels), static_cast<size_t>(frames), error) ||
      !BuildBuffers(output, static_cast<size_t>(channels), static_cast<size_t>(frames), error)) {
    TW_LOG(1, 1) << "[TRACK] resizeBuffers: bad_alloc: " << error << '\n';
    return;
  }
  std::lock_guard lock(trackMutex);
  processBuffer.swap(process);
  outputBuffer.swap(output);
}

// A return track ignores a non-empty list and accepts only an empty one, which clears its inputs.
// On other tracks an empty list becomes {0} in `exchange_in_channels`.
void Track::set_inChs(std::vector<int32_t> channels) {
  if (!is_return_track()) {
    exchange_in_channels(channels);
    return;
  }
  if (channels.empty()) {
    std::lock_guard lock(trackMutex);
    std::lock_guard c(channelsMutex);
    inChannels.clear();
    publish_in_channels_();
  }
}

// Returns true only if the inputs changed, and `channels` then holds the previous list. If the
// mapped list equals the current one, it returns false without pausing the track or touching its
// buffers.
bool Track::exchange_in_channels(std::vector<int32_t>& channels) {
  if (is_return_track()) return false;
  if (channels.empty()) {
    channels.push_back(0);
    TW_LOG(3, 1) << "[Track][WARN] set_inChs EMPTY for track=" << id << " -> fallback {0}\n";
  }
  MapToDevice(channels, audioCfg_ ? audioCfg_->getInputChannelCount() : 0);
  // `trackMutex` is taken before `channelsMutex`, and `routingMutex` after both where it is
  // needed. Keep this order in new code, as the reverse could deadlock.
  std::unique_lock lock(trackMutex);
  {
    std::lock_guard c(channelsMutex);
    if (channels == inChannels) return false;
  }
  const bool wasActive = engineActive.exchange(false);
  {
    std::lock_guard c(channelsMutex);
    inChannels.swap(channels);
    publish_in_channels_();
  }
  // `resetInputBuffer` takes `trackMutex` itself, so it is released first. `engineActive` stays
  // clear meanwhile, so the render does not pair the new channels with buffers not yet rebuilt.
  lock.unlock();
  resetInputBuffer();
  if (wasActive) engineActive.store(true);
  return true;
}

void Track::set_outChs(std::vector<int32_t> channels) { take_out_channels_(channels, true); }

void Track::follow_master_outChs(const std::vector<int32_t>& channels) {
  // The track keeps its route to the master: only the list it reports and sizes its buffers by
  // follows the master's, whatever the device has.
  take_out_channels_(channels, false);
}

void Track::take_out_channels_(const std::vector<int32_t>& channels, bool explicitRoute) {
  const int device = audioCfg_ ? audioCfg_->getOutputChannelCount() : 0;
  std::unique_lock lock(trackMutex);
  {
    std::lock_guard c(channelsMutex);
    // Comparing in mapped form matters: with two device channels, a request for {0, 5} matches a
    // stored {0, 1} and needs no pause or rebuild.
    if (IsMapped(channels, outChannels, device)) return;
  }
  const bool wasActive = engineActive.exchange(false);
  {
    std::lock_guard c(channelsMutex);
    // In the list's own storage: the master's change reaches every track on the master bus on
    // the core thread.
    outChannels.assign(channels.begin(), channels.end());
    MapToDevice(outChannels, device);
    publish_out_channels_();
  }
  // An explicit channel list replaces the named target with an empty one, while
  // `follow_master_outChs` passes false and keeps it.
  if (explicitRoute) {
    std::lock_guard r(routingMutex);
    set_output_target_locked_({});
  }
  lock.unlock();
  resetOutputBuffer();
  resetProcessBuffer();
  if (wasActive) engineActive.store(true);
}

// Sets channels and target in one step under `trackMutex`. If the channels changed, the caller
// gets the previous list back in `channels`.
void Track::exchange_output_route(std::vector<int32_t>& channels, std::string_view target) {
  const int device = audioCfg_ ? audioCfg_->getOutputChannelCount() : 0;
  if (channels.empty() && !target.empty()) {
    // A target given without channels gets the device's first two: {0, 1} on a device with eight
    // outputs, {0} on one with a single output.
    for (int i = 0; i < std::min(device, 2); ++i) channels.push_back(i);
  }
  MapToDevice(channels, device);
  std::unique_lock lock(trackMutex);
  bool same = false;
  {
    std::lock_guard c(channelsMutex);
    same = channels == outChannels;
  }
  // The `&&` skips the exchange when the channels are the same, so a change of target alone does
  // not interrupt rendering.
  const bool wasActive = !same && engineActive.exchange(false);
  if (!same) {
    std::lock_guard c(channelsMutex);
    outChannels.swap(channels);
    publish_out_channels_();
  }
  {
    std::lock_guard r(routingMutex);
    set_output_target_locked_(target);
  }
  lock.unlock();
  if (same) return;
  resetOutputBuffer();
  resetProcessBuffer();
  if (wasActive) engineActive.store(true);
}

// Accepts only these two names and ignores others entirely. It also resets the channels to the
// device's first two, unlike `set_output_bus_name`, which changes the target alone and takes any
// name.
void Track::set_output_bus(const std::string& bus) {
  if (bus != "master" && bus != "pfl") return;
  std::unique_lock lock(trackMutex);
  const bool wasActive = engineActive.exchange(false);
  {
    std::lock_guard c(channelsMutex);
    outChannels.clear();
    const int n = audioCfg_ ? audioCfg_->getOutputChannelCount() : 0;
    for (int i = 0; i < std::min(n, 2); ++i) outChannels.push_back(i);
    publish_out_channels_();
  }
  {
    std::lock_guard r(routingMutex);
    set_output_target_locked_(bus);
  }
  lock.unlock();
  resetOutputBuffer();
  resetProcessBuffer();
  if (wasActive) engineActive.store(true);
}

void Track::set_output_bus_name(const std::string& bus) {
  std::lock_guard r(routingMutex);
  set_output_target_locked_(bus);
}

// Returns a copy made under the lock, so the caller can use it while another thread changes the
// route.
std::string Track::get_output_target() {
  std::lock_guard r(routingMutex);
  return outputTarget;
}

bool Track::is_routed_to_master() { return get_output_target() == "master"; }

void Track::copy_in_channels_into(std::vector<int32_t>& out) {
  std::lock_guard c(channelsMutex);
  // Assigning into the caller's vector reuses its storage when the capacity is enough, so repeated
  // polling need not allocate.
  out.assign(inChannels.begin(), inChannels.end());
}

void Track::copy_out_channels_into(std::vector<int32_t>& out) {
  std::lock_guard c(channelsMutex);
  out.assign(outChannels.begin(), outChannels.end());
}

void Track::get_io_channels(std::vector<int32_t>& in, std::vector<int32_t>& out) {
  // One lock covers both copies, so no channel change can fall between them.
  std::lock_guard c(channelsMutex);
  in = inChannels;
  out = outChannels;
}

// Writes `count` interleaved left/right frames, so `out` needs room for twice `count` floats. It
// does not wait for the track: if the lock is taken or `renderPassCounter` is odd, it delivers
// silence.
void Track::read_pre_fader_stereo(float* out, uint64_t count) {
  if (!out || count == 0) return;
  std::unique_lock lock(trackMutex, std::try_to_lock);
  if (!lock.owns_lock() || (renderPassCounter.load(std::memory_order_acquire) & 1u)) {
    std::memset(out, 0, static_cast<size_t>(count) * 2 * sizeof(float));
    return;
  }
  const std::vector<float>* left = nullptr;
  const std::vector<float>* right = nullptr;
  if (!outputBuffer.empty() && outputBuffer[0].size() >= count) left = &outputBuffer[0];
  if (outputBuffer.size() > 1 && outputBuffer[1].size() >= count) right = &outputBuffer[1];
  if (left) {
    // Without a right buffer that is long enough, the left one feeds both sides.
    if (!right) right = left;
    for (uint64_t i = 0; i < count; ++i) {
      out[2 * i] = (*left)[i];
      out[2 * i + 1] = (*right)[i];
    }
    return;
  }
  // Reached when the first buffer is missing or shorter than `count`, so the loop below cannot run
  // past `out`. With `count` 4 and a buffer of 2 floats, frames 0 and 1 carry the left signal on
  // both sides and frames 2 and 3 stay silent.
  std::memset(out, 0, static_cast<size_t>(count) * 2 * sizeof(float));
  if (!outputBuffer.empty()) {
    const std::vector<float>& shortLeft = outputBuffer[0];
    for (size_t i = 0; i < shortLeft.size(); ++i) {
      out[2 * i] = shortLeft[i];
      out[2 * i + 1] = shortLeft[i];
    }
  }
}

// Hands out the config's own pointer, not a copy, and null when there is no config.
float** Track::get_input_block() const { return audioCfg_ ? audioCfg_->getCurrentInputBlock() : nullptr; }

bool Track::is_audio_engine_ready() const { return audioCfg_ ? audioCfg_->isAudioReady() : false; }

}  // namespace tw
