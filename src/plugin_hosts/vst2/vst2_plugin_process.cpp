// The block path of `Vst2Plugin`: processChunk and the MIDI events handed to the plug-in.
#include <algorithm>
#include <cstddef>
#include <cstring>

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
  if (!takeRunState_(effect)) return inputs;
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

// A sender takes a place before it pushes, so the ring never holds more than one block's events:
// an event beyond that is dropped rather than made room for, and the next block logs it. Neither
// the sender nor the block ever waits for the other.
void Vst2Plugin::appendEvent_(const VstMidiEvent& event) {
  if (pendingCount_.fetch_add(1, std::memory_order_acq_rel) >= kMaxBlockEvents ||
      !pendingEvents_.tryPushWith([&event](VstMidiEvent& cell) noexcept { cell = event; })) {
    pendingCount_.fetch_sub(1, std::memory_order_acq_rel);
    droppedEvents_.fetch_add(1, std::memory_order_relaxed);
  }
}

void Vst2Plugin::takePendingEvents_() {
  VstMidiEvent event;
  while (processingEvents_.size() < kMaxBlockEvents && pendingEvents_.tryPop(event)) {
    pendingCount_.fetch_sub(1, std::memory_order_acq_rel);
    processingEvents_.push_back(event);
  }
}

void Vst2Plugin::processEvents() {
  processingEvents_.clear();
  // An event whose sender is still pushing it goes out with the next block.
  takePendingEvents_();
  logDroppedEvents_();
  const size_t count = processingEvents_.size();
  if (count == 0) return;
  noteSoundingNotes_();
  dispatchEvents_(count);
}

// Builds the VstEvents record over the first `count` processing events and hands it over.
void Vst2Plugin::dispatchEvents_(size_t count) {
  const size_t room = (eventBlock_.size() - offsetof(VstEvents, events)) / sizeof(VstEvent*);
  count = std::min({count, room, processingEvents_.size()});
  if (count == 0) return;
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

void Vst2Plugin::logDroppedEvents_() {
  const int64_t total = droppedEvents_.load(std::memory_order_relaxed);
  const int64_t told = loggedDrops_.exchange(total, std::memory_order_relaxed);
  if (total == told) return;
  TW_LOG(1, 1) << "[DIAG] PluginEventsDropped scope=vst2 dropped=" << (total - told) << " total=" << total
               << " capacity=" << kMaxBlockEvents << " path=" << path_ << '\n';
}

// Keeps the table of sounding notes from the events about to be handed over: a note-on adds
// one, a note-off (or a note-on of velocity 0) takes one away, the all-off controllers clear
// their channel.
void Vst2Plugin::noteSoundingNotes_() {
  for (const VstMidiEvent& e : processingEvents_) {
    const int status = static_cast<unsigned char>(e.midiData[0]) & 0xF0;
    const int channel = static_cast<unsigned char>(e.midiData[0]) & 0x0F;
    const int data1 = static_cast<unsigned char>(e.midiData[1]) & 0x7F;
    const int data2 = static_cast<unsigned char>(e.midiData[2]) & 0x7F;
    uint8_t* notes = soundingNotes_[channel];
    if (status == 0x90 && data2 > 0) {
      if (notes[data1] < 255) ++notes[data1];
    } else if (status == 0x80 || status == 0x90) {
      if (notes[data1] > 0) --notes[data1];
    } else if (status == 0xB0 && (data1 == 123 || data1 == 120)) {
      std::fill(notes, notes + 128, uint8_t{0});
    }
  }
}

// Core thread, at the start of a block. A stop the slot was asked for is carried out here;
// a stopped slot drops the block's events and passes its audio until it is started again.
bool Vst2Plugin::takeRunState_(AEffect* effect) {
  const bool wanted = runWanted_.load(std::memory_order_acquire);
  if (started_ && !wanted) {
    dropPendingEvents_();
    releaseSoundingNotes_(effect);
    dispatcher(effStopProcess, 0, 0, nullptr, 0.0f);
    started_ = false;
    return false;
  }
  if (!started_) {
    if (!wanted) {
      dropPendingEvents_();
      return false;
    }
    dispatcher(effStartProcess, 0, 0, nullptr, 0.0f);
    started_ = true;
  }
  return true;
}

// At most a block's worth, so a sender that keeps sending cannot hold the block here.
void Vst2Plugin::dropPendingEvents_() {
  VstMidiEvent event;
  for (size_t i = 0; i < kMaxBlockEvents && pendingEvents_.tryPop(event); ++i) {
    pendingCount_.fetch_sub(1, std::memory_order_acq_rel);
  }
}

// One note-off per sounding note (at most 4 per key), in one call on silence whose output is
// not used: the block's own audio passes.
void Vst2Plugin::releaseSoundingNotes_(AEffect* effect) {
  processingEvents_.clear();
  for (int channel = 0; channel < 16; ++channel) {
    for (int key = 0; key < 128; ++key) {
      const int owed = std::min<int>(soundingNotes_[channel][key], 4);
      for (int i = 0; i < owed; ++i) {
        if (processingEvents_.size() >= kMaxBlockEvents) {
          droppedEvents_.fetch_add(1, std::memory_order_relaxed);
          continue;
        }
        processingEvents_.push_back(MidiEvent(0x80 + channel, key, 0, 0));
      }
      soundingNotes_[channel][key] = 0;
    }
  }
  logDroppedEvents_();
  if (processingEvents_.empty()) return;
  dispatchEvents_(processingEvents_.size());
  processingEvents_.clear();
  const int inputs = std::max(effect->numInputs, 0);
  const int outputs = effect->numOutputs;
  if (outputs <= 0 || blockSize_ <= 0 || outputPointers_.size() != static_cast<size_t>(outputs) ||
      silentInput_.size() < static_cast<size_t>(blockSize_) || inputPointers_.size() != static_cast<size_t>(inputs)) {
    return;
  }
  for (auto& pointer : inputPointers_) pointer = silentInput_.data();
  float* noInputs[2] = {silentInput_.data(), silentInput_.data()};
  blockThread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  effect->processReplacing(effect, inputs > 0 ? inputPointers_.data() : noInputs, outputPointers_.data(), blockSize_);
  blockThread_.store(std::thread::id(), std::memory_order_relaxed);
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
