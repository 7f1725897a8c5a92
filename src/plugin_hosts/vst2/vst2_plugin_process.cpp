// The block path of `Vst2Plugin`: processChunk and the MIDI events handed to the plug-in.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>

#include "runtime/log.h"
#include "plugin_hosts/vst2/vst2_plugin.h"

namespace tw {

using namespace vst2;

namespace {

// Holds `processing` raised for one block-path entry. It is raised before the entry reads
// `busy` (both sequentially consistent), so an editor call or the teardown that set busy and
// then sees processing clear knows every later entry backs out.
class ProcessingScope {
 public:
  explicit ProcessingScope(std::atomic<bool>& flag) : flag_(flag) {
    flag_.store(true, std::memory_order_seq_cst);
  }
  ~ProcessingScope() { flag_.store(false, std::memory_order_seq_cst); }
  ProcessingScope(const ProcessingScope&) = delete;
  ProcessingScope& operator=(const ProcessingScope&) = delete;

 private:
  std::atomic<bool>& flag_;
};

VstMidiEvent MidiEvent(int status, int data1, int data2, int offset) {
  VstMidiEvent e{};
  e.type = kVstMidiType;
  e.byteSize = static_cast<VstInt32>(sizeof(VstMidiEvent));
  e.deltaFrames = offset;
  e.flags = kVstMidiEventIsRealtime;
  e.midiData[0] = static_cast<char>(status);
  e.midiData[1] = static_cast<char>(data1);
  e.midiData[2] = static_cast<char>(data2);
  return e;
}

}  // namespace

float** Vst2Plugin::processChunk(float** inputs, int inputChannels, int outputChannels,
                                 int frames) {
  (void)outputChannels;
  ProcessingScope scope(processing_);
  if (busy_.load(std::memory_order_seq_cst)) return inputs;
  AEffect* effect = aEffect_.load(std::memory_order_acquire);
  if (!effect || !effect->processReplacing) return inputs;
  if (frames <= 0) return inputs;
  const int pluginInputs = std::max(effect->numInputs, 0);
  const int pluginOutputs = effect->numOutputs;
  if (pluginOutputs <= 0) return inputs;
  if (frames > blockSize_) return inputs;
  if (inputPointers_.size() != static_cast<size_t>(pluginInputs) ||
      outputPointers_.size() != static_cast<size_t>(pluginOutputs) ||
      silentInput_.size() < static_cast<size_t>(frames)) {
    return inputs;
  }
  for (const auto& b : outputBuffers_) {
    if (b.size() < static_cast<size_t>(frames)) return inputs;
  }
  const int given = inputs ? std::max(inputChannels, 0) : 0;
  bool anyInput = false;
  for (int i = 0; i < given; ++i) anyInput = anyInput || inputs[i] != nullptr;
  // An effect with nothing to work on leaves the block as it is. An instrument, or any plug-in
  // without audio inputs, makes its sound from its events: it runs on silence.
  if (!anyInput && pluginInputs > 0 && !instrument_) return inputs;

  for (int j = 0; j < pluginInputs; ++j) {
    float* source = nullptr;
    if (j < given) source = inputs[j];
    if (!source && j == 1 && given == 1) source = inputs[0];
    inputPointers_[static_cast<size_t>(j)] = source ? source : silentInput_.data();
  }
  // A plug-in without inputs still gets a readable list, for those that look at it anyway.
  float* noInputs[2] = {silentInput_.data(), silentInput_.data()};
  blockThread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  processEvents();
  effect->processReplacing(effect, pluginInputs > 0 ? inputPointers_.data() : noInputs,
                           outputPointers_.data(), frames);
  blockThread_.store(std::thread::id(), std::memory_order_relaxed);
  // The position the plug-in reads through audioMasterGetTime follows the processed frames.
  samplePosition_.fetch_add(frames, std::memory_order_acq_rel);
  return outputPointers_.data();
}

void Vst2Plugin::sendNoteEvent(int channel, int key, bool noteOn, float velocity,
                               int sampleOffset) {
  appendEvent_(MidiEvent((noteOn ? 0x90 : 0x80) + channel, key, static_cast<int>(velocity),
                         sampleOffset));
}

void Vst2Plugin::sendControlChange(int channel, int controller, int value, int sampleOffset) {
  appendEvent_(MidiEvent(0xB0 + (channel & 15), controller & 127, value & 127, sampleOffset));
}

void Vst2Plugin::appendEvent_(const VstMidiEvent& event) {
  std::lock_guard<std::mutex> lock(pendingMutex_);
  pendingEvents_.push_back(event);
  pendingCount_ = pendingEvents_.size();
}

void Vst2Plugin::processEvents() {
  processingEvents_.clear();
  {
    // The block never waits for a sender: events that arrive while one holds the lock go out
    // with the next block.
    std::unique_lock<std::mutex> lock(pendingMutex_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    std::swap(pendingEvents_, processingEvents_);
    pendingCount_ = 0;
  }
  const size_t count = processingEvents_.size();
  if (count == 0) return;
  if (count >= (size_t{1} << 31)) {
    TW_LOG(3, 1) << "[VST2] processEvents skipped: too many MIDI events for VstInt32: " << count
                 << '\n';
    return;
  }
  const size_t needed = 8 * count + 32;
  if (eventBlock_.size() < needed) eventBlock_.resize(needed);
  auto* events = reinterpret_cast<VstEvents*>(eventBlock_.data());
  events->numEvents = static_cast<VstInt32>(count);
  events->reserved = 0;
  // The pointers run past the record's declared two entries, into the rest of the block.
  auto** slots = reinterpret_cast<VstEvent**>(eventBlock_.data() + offsetof(VstEvents, events));
  for (size_t i = 0; i < count; ++i) {
    slots[i] = reinterpret_cast<VstEvent*>(&processingEvents_[i]);
  }
  dispatcher(effProcessEvents, 0, 0, events, 0.0f);
}

void Vst2Plugin::sendAllNotesOff() {
  for (HeldNote& note : heldNotes_) {
    if (note.released) continue;
    sendNoteEvent(note.channel, note.key, false, 0.0f, 0);
    note.released = true;
  }
  for (int channel = 0; channel < 16; ++channel) {
    sendControlChange(channel, 123, 0, 0);
    sendControlChange(channel, 120, 0, 0);
  }
  processEvents();
  heldNotes_.clear();
}

}  // namespace tw
