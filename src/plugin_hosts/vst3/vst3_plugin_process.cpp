// The block path of `Vst3Plugin`: processChunk, events, parameters, transport, latency and the
// silent warm-up call.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>

#include "runtime/current_exception.h"
#include "runtime/log.h"
#include "runtime/runtime_context.h"
#include "runtime/ui_dispatch.h"
#include "plugin_hosts/vst3/vst3_plugin.h"

namespace tw {

using namespace vst3;

namespace {

// Holds one count in `inProcessCall` for a block-path entry. The count is raised before the
// entry reads `closing` and `mainThreadCallActive` (all sequentially consistent), so a teardown
// or a state load that set its flag and then sees the count at 0 knows every later entry backs
// out.
class ProcessCallScope {
 public:
  explicit ProcessCallScope(std::atomic<int>& count) : count_(count) {
    count_.fetch_add(1, std::memory_order_seq_cst);
  }
  ~ProcessCallScope() { count_.fetch_sub(1, std::memory_order_seq_cst); }
  ProcessCallScope(const ProcessCallScope&) = delete;
  ProcessCallScope& operator=(const ProcessCallScope&) = delete;

 private:
  std::atomic<int>& count_;
};

// The plug-in whose deactivation or activation this thread is running: a restart it asks for
// from inside those calls is the one being applied, and its latency is read right after.
thread_local const Vst3Plugin* tRestartingPlugin = nullptr;

// The plug-in whose block this thread is running: a restart it asks for from inside the block
// is left to the UI thread's own latency refresh.
thread_local const Vst3Plugin* tBlockPlugin = nullptr;

// Names `plugin` in one of the two thread-locals above for the scope's length, then restores
// what it named before.
class PluginScope {
 public:
  PluginScope(const Vst3Plugin*& slot, const Vst3Plugin* plugin) : slot_(slot), previous_(slot) { slot_ = plugin; }
  ~PluginScope() { slot_ = previous_; }
  PluginScope(const PluginScope&) = delete;
  PluginScope& operator=(const PluginScope&) = delete;

 private:
  const Vst3Plugin*& slot_;
  const Vst3Plugin* previous_;
};

Event MakeEvent(uint16_t type, int32_t offset) {
  Event e{};
  e.busIndex = 0;
  e.sampleOffset = offset;
  e.ppqPosition = 0;
  e.flags = 0;
  e.type = type;
  return e;
}

Event NoteOff(int channel, int key, float velocity, int32_t offset) {
  Event e = MakeEvent(Event::kNoteOffEvent, offset);
  e.noteOff.channel = static_cast<int16_t>(channel);
  e.noteOff.pitch = static_cast<int16_t>(key);
  e.noteOff.velocity = velocity;
  e.noteOff.noteId = -1;
  e.noteOff.tuning = 0.0f;
  return e;
}

}  // namespace

void Vst3Plugin::addEvent_(Event& e) {
  if (eventList) eventList->addEvent(e);
}

void Vst3Plugin::fillProcessContext_(int64_t position, bool forcePlaying) {
  processContext = {};
  processContext.state = ProcessContext::kTempoValid | ProcessContext::kTimeSigValid;
  if (forcePlaying || transportPlaying_.load(std::memory_order_acquire)) {
    processContext.state |= ProcessContext::kPlaying;
  }
  processContext.sampleRate = static_cast<double>(sampleRate_);
  processContext.projectTimeSamples = position;
  processContext.tempo = tempo.load(std::memory_order_relaxed);
  processContext.timeSigNumerator = timeSigNumerator;
  processContext.timeSigDenominator = timeSigDenominator;
}

void Vst3Plugin::recordOwedReleases_() {
  for (int32_t i = 0; i < eventList->getEventCount(); ++i) {
    const Event& e = eventList->at(i);
    if (e.type == Event::kNoteOffEvent && e.noteOff.channel >= 0 && e.noteOff.channel < 16 &&
        e.noteOff.pitch >= 0 && e.noteOff.pitch < 128) {
      uint8_t& debt = noteOffDebt[e.noteOff.channel][e.noteOff.pitch];
      if (debt < 4) ++debt;
      noteReleaseOwed = true;
    }
  }
  eventList->clear();
}

// Turns the release requests left by any thread into owed note-offs: one per sounding note of a
// requested channel (at most 4 per key, as for every owed note-off) and one per held note.
void Vst3Plugin::takeReleaseRequests_() {
  const uint32_t requests = pendingReleases.exchange(0, std::memory_order_acq_rel);
  if (requests == 0) return;
  if (requests & kDropHeldNotes) heldNotes.clear();
  if (requests & kReleaseHeldNotes) {
    for (auto& note : heldNotes) {
      if (note.released) continue;
      note.released = true;
      if (note.channel < 0 || note.channel >= 16 || note.key < 0 || note.key >= 128) continue;
      uint8_t& debt = noteOffDebt[note.channel][note.key];
      if (debt < 4) ++debt;
      noteReleaseOwed = true;
    }
    heldNotes.clear();
  }
  for (int ch = 0; ch < 16; ++ch) {
    if (!(requests & (1u << ch))) continue;
    for (int key = 0; key < 128; ++key) {
      uint8_t& sounding = soundingNotes[ch][key];
      if (sounding == 0) continue;
      uint8_t& debt = noteOffDebt[ch][key];
      debt = std::max(debt, std::min<uint8_t>(sounding, 4));
      sounding = 0;
      noteReleaseOwed = true;
    }
  }
}

void Vst3Plugin::flushDeferredNoteOffs_() {
  // Out of the render the plug-in hears nothing: what it owes waits for its return.
  if (!eventList || mainThreadCallActive.load(std::memory_order_seq_cst) ||
      runPhase.load(std::memory_order_acquire) != kProcessingPhase) {
    return;
  }
  takeReleaseRequests_();
  if (!noteReleaseOwed) return;
  int budget = 64;
  for (int ch = 0; ch < 16 && budget > 0; ++ch) {
    for (int key = 0; key < 128 && budget > 0; ++key) {
      while (noteOffDebt[ch][key] > 0 && budget > 0) {
        Event e = NoteOff(ch, key, 0.0f, 0);
        eventList->addEvent(e);
        --noteOffDebt[ch][key];
        --budget;
      }
    }
  }
  bool owed = false;
  for (int ch = 0; ch < 16 && !owed; ++ch) {
    for (int key = 0; key < 128 && !owed; ++key) owed = noteOffDebt[ch][key] > 0;
  }
  noteReleaseOwed = owed;
}

// Keeps the table of sounding notes from the events the plug-in is about to be given.
void Vst3Plugin::noteDeliveredEvents_() {
  for (int32_t i = 0; i < eventList->getEventCount(); ++i) {
    const Event& e = eventList->at(i);
    if (e.type == Event::kNoteOnEvent && e.noteOn.channel >= 0 && e.noteOn.channel < 16 &&
        e.noteOn.pitch >= 0 && e.noteOn.pitch < 128) {
      uint8_t& n = soundingNotes[e.noteOn.channel][e.noteOn.pitch];
      if (n < 255) ++n;
    } else if (e.type == Event::kNoteOffEvent && e.noteOff.channel >= 0 && e.noteOff.channel < 16 &&
               e.noteOff.pitch >= 0 && e.noteOff.pitch < 128) {
      uint8_t& n = soundingNotes[e.noteOff.channel][e.noteOff.pitch];
      if (n > 0) --n;
    }
  }
}

// Core thread, at the start of a block that no main-thread call holds: where the slot stands.
// A processing slot leaves the render when it was stopped or a restart waits; a slot out of the
// render comes back when it is wanted, active and no restart waits, unless the UI thread has it.
Vst3Plugin::RunStep Vst3Plugin::takeRunStep_() {
  switch (runPhase.load(std::memory_order_acquire)) {
    case kProcessingPhase:
      return haltWanted_() ? RunStep::kHalt : RunStep::kProcess;
    case kRestartingPhase:
      return RunStep::kPass;
    default:
      break;
  }
  if (!runWanted.load(std::memory_order_acquire) || restartWaiting_() ||
      !active.load(std::memory_order_acquire)) {
    return RunStep::kPass;
  }
  int halted = kHaltedPhase;
  if (!runPhase.compare_exchange_strong(halted, kProcessingPhase, std::memory_order_acq_rel)) {
    return RunStep::kPass;
  }
  // Many plug-ins answer kNotImplemented; the host is in the processing state once it sent it.
  const tresult r = processor->setProcessing(true);
  processing = true;
  if (r != kResultOk && r != kNotImplemented) {
    TW_LOG(2, 2) << "[VST3] setProcessing(true) failed result=0x" << std::hex << r << std::dec
                 << " path=" << path_ << '\n';
  }
  const uint32_t layout = layoutSerial.load(std::memory_order_acquire);
  if (layout != renderLayoutSerial) {
    renderLayoutSerial = layout;
    return RunStep::kSkip;
  }
  return RunStep::kProcess;
}

bool Vst3Plugin::haltWanted_() const {
  return !runWanted.load(std::memory_order_acquire) || restartWaiting_();
}

// A restart needs the UI thread; without one published the slot goes on as it is.
bool Vst3Plugin::restartWaiting_() const {
  return pendingRestart.load(std::memory_order_acquire) != 0 && IsRuntimePublished();
}

// Core thread, inside the block that takes the slot out of the render: whatever sounds in the
// plug-in gets its note-off in one call on the plug-in's own silent buffers (the block's audio
// passes untouched), then processing goes off and the slot is handed over as halted. Notes owed
// beyond what one call carries wait for the slot's return. The block's own note-ons are dropped,
// as the blocks after it drop theirs: nothing would release them, since their note-offs come
// while the slot is out of the render. Its note-offs go out with the releases.
void Vst3Plugin::haltAfterReleasing_() {
  if (eventList) eventList->removeType(Event::kNoteOnEvent);
  pendingReleases.fetch_or(kAllChannels | kReleaseHeldNotes, std::memory_order_acq_rel);
  flushDeferredNoteOffs_();
  if (eventList && eventList->getEventCount() > 0) {
    noteDeliveredEvents_();
    if (!outputBuses.empty() && blockSize_ > 0) processOwnSilence_(false, eventList.get());
    eventList->clear();
  }
  const tresult r = processor->setProcessing(false);
  processing = false;
  if (r != kResultOk && r != kNotImplemented) {
    TW_LOG(2, 2) << "[VST3] setProcessing(false) failed result=0x" << std::hex << r << std::dec
                 << " path=" << path_ << '\n';
  }
  runPhase.store(kHaltedPhase, std::memory_order_release);
}

void Vst3Plugin::noteRestartRequest(int32_t flags) {
  if (tRestartingPlugin == this) flags &= ~(kLatencyChanged | kIoChanged);
  if (flags & kLatencyChanged) {
    latencyChanged.store(true, std::memory_order_release);
    latencyRefreshPending.store(true, std::memory_order_release);
  }
  if (flags & (kLatencyChanged | kIoChanged)) {
    pendingRestart.fetch_or(flags & (kLatencyChanged | kIoChanged), std::memory_order_acq_rel);
    askUiToSettleRestart_();
  }
  if (flags & kMidiCCAssignmentChanged) {
    midiMappingStale.store(true, std::memory_order_release);
    if (IsUiThread()) {
      readMidiMapping_();
    } else if (tBlockPlugin != this) {
      // Inside the block nothing is posted (that would allocate in the render): the UI thread's
      // next latency refresh reads the mapping.
      postSelfToUi_([](Vst3Plugin& p, int, int) { p.readStaleMidiMapping_(); }, 0, 0);
    }
  }
}

// Queues one task on the UI thread that carries the restart out once a block has taken the slot
// out of the render. Never inline: a plug-in asks from inside its own calls (a parameter change,
// a state load). Inside this plug-in's block nothing is queued (that would allocate in the
// render): the UI thread's next latency refresh carries it out, as it does one whose task the
// UI loop dropped.
void Vst3Plugin::askUiToSettleRestart_() {
  if (tBlockPlugin == this || closing.load(std::memory_order_acquire)) return;
  if (restartTaskPosted.exchange(true, std::memory_order_acq_rel)) return;
  std::shared_ptr<Vst3UiGate> gate = uiGate;
  auto task = [gate] { settleRestartTask_(gate, 0); };
  if (IsUiThread()) {
    ScheduleUiCall(1, std::move(task));
  } else {
    PostToUi(std::move(task));
  }
}

// UI thread. Tries again while the slot is still in the render: every 2 ms at first, then every
// 100 ms (a slot that no block reaches, bypassed or with the engine stopped, waits for one).
// Ends once the restart is done, nothing waits any more, or the plug-in was released.
void Vst3Plugin::settleRestartTask_(const std::shared_ptr<Vst3UiGate>& gate, int attempt) {
  {
    std::lock_guard<std::mutex> lock(gate->mutex);
    Vst3Plugin* plugin = gate->plugin;
    if (!plugin) return;
    const Settle result = plugin->settleRestartOnUi_();
    // A restart asked for from another thread while this one ran goes next.
    const bool again = result == Settle::kNotHalted ||
                       (result == Settle::kDone && plugin->pendingRestart.load(std::memory_order_acquire) != 0);
    if (!again) {
      plugin->restartTaskPosted.store(false, std::memory_order_release);
      return;
    }
  }
  ScheduleUiCall(attempt < 100 ? 2 : 100, [gate, attempt] { settleRestartTask_(gate, attempt + 1); });
}

void Vst3Plugin::settleRestartFromUi_() {
  if (pendingRestart.load(std::memory_order_acquire) == 0 &&
      (active.load(std::memory_order_acquire) || !runWanted.load(std::memory_order_acquire))) {
    return;
  }
  std::lock_guard<std::mutex> lock(uiGate->mutex);
  if (uiGate->plugin != this) return;
  if (settleRestartOnUi_() == Settle::kDone) restartTaskPosted.store(false, std::memory_order_release);
}

// UI thread, with the gate held: the restart that waits, or the activation a started slot still
// lacks, carried out once the slot is out of the render; the block sees the slot halted again
// afterwards and takes it back.
Vst3Plugin::Settle Vst3Plugin::settleRestartOnUi_() {
  if (closing.load(std::memory_order_acquire) || !processor || !component) return Settle::kNothing;
  const bool inactiveButWanted = !active.load(std::memory_order_acquire) && runWanted.load(std::memory_order_acquire);
  if (pendingRestart.load(std::memory_order_acquire) == 0 && !inactiveButWanted) return Settle::kNothing;
  int halted = kHaltedPhase;
  if (!runPhase.compare_exchange_strong(halted, kRestartingPhase, std::memory_order_acq_rel)) {
    return Settle::kNotHalted;
  }
  restartOnUi_(pendingRestart.exchange(0, std::memory_order_acq_rel));
  runPhase.store(kHaltedPhase, std::memory_order_release);
  return Settle::kDone;
}

void Vst3Plugin::restartOnUi_(int32_t restart) {
  PluginScope restarting(tRestartingPlugin, this);
  if (active.exchange(false, std::memory_order_acq_rel)) component->setActive(false);
  if ((restart & kIoChanged) != 0 && rereadBusLayout_()) layoutSerial.fetch_add(1, std::memory_order_acq_rel);
  const tresult activation = component->setActive(true);
  if (activation != kResultOk) {
    // The slot stays out of the render until it is started again; a latency refresh then tries
    // the activation once more.
    TW_LOG(1, 1) << "[DIAG] PluginError name=" << path_ << " code=set_active_true_failed result=0x"
                 << std::hex << activation << std::dec << '\n';
    runWanted.store(false, std::memory_order_release);
    return;
  }
  active.store(true, std::memory_order_release);
  // A latency change announced meanwhile keeps the flag for its own restart.
  if ((pendingRestart.load(std::memory_order_acquire) & kLatencyChanged) == 0) {
    latencyChanged.store(false, std::memory_order_release);
  }
  latencySamples.store(static_cast<int64_t>(processor->getLatencySamples()), std::memory_order_release);
  latencyRefreshPending.store(false, std::memory_order_release);
  if (restart != 0) {
    TW_LOG(2, 2) << "[VST3] restart applied flags=" << restart
                 << " latency=" << latencySamples.load(std::memory_order_relaxed) << " path=" << path_
                 << '\n';
  }
}

// UI thread (init or a changed assignment): asks the controller's MIDI mapping for the
// parameter of every controller on every channel of the event input bus. A change announced
// while it reads leaves the mapping stale for the next read.
void Vst3Plugin::readMidiMapping_() {
  midiMappingStale.store(false, std::memory_order_release);
  if (closing.load(std::memory_order_acquire)) return;
  const IPtr<IMidiMapping> mapping =
      controller ? QueryAs<IMidiMapping>(controller.get(), kIMidiMappingIid) : IPtr<IMidiMapping>();
  for (int16_t channel = 0; channel < 16; ++channel) {
    for (int16_t number = 0; number < 128; ++number) {
      ParamID id = kNoParameter;
      if (!mapping || mapping->getMidiControllerAssignment(0, channel, number, id) != kResultOk) {
        id = kNoParameter;
      }
      midiControllerParameters[static_cast<size_t>(channel * 128 + number)].store(id, std::memory_order_relaxed);
    }
  }
}

void Vst3Plugin::readStaleMidiMapping_() {
  if (midiMappingStale.load(std::memory_order_acquire)) readMidiMapping_();
}

float** Vst3Plugin::processChunk(float** in, int inCount, int, int frames) {
  ProcessCallScope scope(inProcessCall);
  PluginScope block(tBlockPlugin, this);
  if (closing.load(std::memory_order_seq_cst)) return nullptr;
  if (!processor) return nullptr;
  const bool mainCall = mainThreadCallActive.load(std::memory_order_seq_cst);
  if (!mainCall) {
    switch (takeRunStep_()) {
      case RunStep::kProcess:
        break;
      case RunStep::kHalt:
        haltAfterReleasing_();
        return in;
      case RunStep::kPass:
        // Out of the render: the audio passes and the events of the block are dropped.
        if (eventList) eventList->clear();
        return in;
      case RunStep::kSkip:
        return nullptr;
    }
  }
  reportedLatency.store(-1, std::memory_order_relaxed);
  const int64_t latencyBefore =
      latencyChanged.load(std::memory_order_acquire) ? -1 : getLatencySamples();
  if (!processing) {
    // A stopped slot: the audio passes unprocessed and nothing reaches the plug-in.
    if (eventList) eventList->clear();
    return in;
  }
  const int64_t position = samplePosition_.load(std::memory_order_acquire);
  if (!mainCall) flushDeferredNoteOffs_();
  const bool hasEvents = eventList && eventList->getEventCount() > 0;
  if (mainCall) {
    if (eventList) recordOwedReleases_();
    return in;
  }
  if (frames < 0) return in;
  // The transport record is written only past the main-call check: a state load's warm-up on
  // the UI thread uses the same record.
  fillProcessContext_(position, false);

  processData.processContext = &processContext;
  processData.inputEvents = hasEvents ? eventList.get() : nullptr;
  takeParameterChanges_();

  if (outputBuses.empty()) {
    if (hasEvents) eventList->clear();
    return in;
  }
  if (!busBuffersFitBlock_(frames)) return in;
  // The length goes into the shared record only once it fits the buffers: the all-notes-off
  // call reuses whatever the last block left there.
  processData.numSamples = frames;
  const bool direct = bindDirectBuses_(in, inCount);
  if (!direct && !copyIntoBusBuffers_(in, inCount, frames)) return nullptr;

  heldNotes.erase(std::remove_if(heldNotes.begin(), heldNotes.end(),
                                 [](const HeldNoteRecord& r) { return r.released; }),
                  heldNotes.end());

  if (hasEvents) noteDeliveredEvents_();
  const tresult result = processor->process(processData);
  if (result != kResultOk) {
    TW_LOG(3, 1) << "Error al procesar audio: 0x" << std::hex << result << std::dec << '\n';
    TW_LOG(1, 1) << "[DIAG] PluginError name=" << path_ << " code=process_failed result=0x"
                 << std::hex << result << std::dec << '\n';
    return nullptr;
  }
  if (!direct) copyFromBusBuffers_(frames);
  forwardOutputParameterChanges_();
  int64_t expected = position;
  samplePosition_.compare_exchange_strong(expected, position + frames, std::memory_order_acq_rel);
  if (hasEvents) eventList->clear();
  if (latencyBefore >= 0 && !latencyChanged.load(std::memory_order_acquire) &&
      getLatencySamples() == latencyBefore) {
    reportedLatency.store(latencyBefore, std::memory_order_relaxed);
  }
  return outputChannels.data();
}

// Core thread: the parameter changes other threads queued, at most 256 a block, as the block's
// input changes. Both lists are always given, empty when nothing changes: plug-ins read and
// write them without checking for null.
void Vst3Plugin::takeParameterChanges_() {
  parameterChanges->clear();
  ParameterChange change;
  for (int i = 0; i < 256 && parameterRing->tryPop(change); ++i) {
    int32_t index = -1;
    IParamValueQueue* queue = parameterChanges->addParameterData(change.id, index);
    if (!queue) {
      droppedParameterChanges.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    int32_t pointIndex = 0;
    queue->addPoint(0, change.value, pointIndex);
  }
  processData.inputParameterChanges = parameterChanges.get();
  outputParameterChanges->clear();
  processData.outputParameterChanges = outputParameterChanges.get();
  processData.outputEvents = nullptr;
}

// Whether the buffers and bus records built for the bus layout hold a block of `frames`.
bool Vst3Plugin::busBuffersFitBlock_(int frames) const {
  size_t totalOut = 0;
  for (const auto& bus : outputBuses) totalOut += static_cast<size_t>(bus.numChannels);
  return totalOut != 0 && outputScratch.size() == totalOut && outputChannels.size() == totalOut &&
         outputScratch.front().size() >= static_cast<size_t>(frames) &&
         directInputBuses.size() == inputBuses.size() && directOutputBuses.size() == outputBuses.size() &&
         directInputChannels.size() == inputBuses.size() && directOutputChannels.size() == outputBuses.size();
}

// The caller's channels feed the main input buses in order. A side-chain bus takes none of
// them: nothing routes a source to it, so it plays silence from its own buffers (copy mode).
bool Vst3Plugin::inputBusIsAuxiliary_(size_t bus) const {
  return inputBufferStore.size() == inputBuses.size() && inputBufferStore[bus].auxiliary;
}

// Direct mode: the plug-in reads the caller's buffers and writes the output scratch. True (and
// the process record set for it) when every input bus is a main bus the caller's channels fill.
bool Vst3Plugin::bindDirectBuses_(float** in, int inCount) {
  bool direct = true;
  size_t k = 0;
  for (size_t b = 0; b < inputBuses.size() && direct; ++b) {
    auto& list = directInputChannels[b];
    if (list.size() != static_cast<size_t>(inputBuses[b].numChannels) || inputBusIsAuxiliary_(b)) {
      direct = false;
      break;
    }
    for (auto& slot : list) {
      if (k >= static_cast<size_t>(std::max(inCount, 0)) || !in || !in[k]) {
        direct = false;
        break;
      }
      slot = in[k++];
    }
  }
  k = 0;
  for (size_t b = 0; b < outputBuses.size() && direct; ++b) {
    auto& list = directOutputChannels[b];
    if (list.size() != static_cast<size_t>(outputBuses[b].numChannels)) {
      direct = false;
      break;
    }
    for (auto& slot : list) slot = outputChannels[k++];
  }
  if (direct) {
    processData.numInputs = static_cast<int32_t>(directInputBuses.size());
    processData.inputs = directInputBuses.empty() ? nullptr : directInputBuses.data();
    processData.numOutputs = static_cast<int32_t>(directOutputBuses.size());
    processData.outputs = directOutputBuses.data();
  }
  return direct;
}

// Copy mode: the caller's channels are copied into the buses' own buffers (a mono source feeds
// both channels of a stereo first bus; a missing channel and a side-chain bus play silence).
// False when a bus lacks a buffer.
bool Vst3Plugin::copyIntoBusBuffers_(float** in, int inCount, int frames) {
  processData.numInputs = static_cast<int32_t>(inputBuses.size());
  processData.inputs = inputBuses.empty() ? nullptr : inputBuses.data();
  processData.numOutputs = static_cast<int32_t>(outputBuses.size());
  processData.outputs = outputBuses.data();
  size_t k = 0;
  for (size_t b = 0; b < inputBuses.size(); ++b) {
    const auto& bus = inputBuses[b];
    const bool auxiliary = inputBusIsAuxiliary_(b);
    for (int32_t c = 0; c < bus.numChannels; ++c) {
      float* own = bus.channelBuffers32 ? bus.channelBuffers32[c] : nullptr;
      if (!own) return false;
      if (auxiliary) {
        if (frames > 0) std::memset(own, 0, sizeof(float) * static_cast<size_t>(frames));
      } else if (in && k < static_cast<size_t>(std::max(inCount, 0)) && in[k]) {
        std::memcpy(own, in[k], sizeof(float) * static_cast<size_t>(frames));
        ++k;
      } else if (inCount == 1 && in && in[0] && b == 0 && c == 1 && bus.numChannels >= 2) {
        std::memcpy(own, in[0], sizeof(float) * static_cast<size_t>(frames));
      } else if (frames > 0) {
        std::memset(own, 0, sizeof(float) * static_cast<size_t>(frames));
      }
    }
  }
  return true;
}

// Copy mode's output: the buses' own buffers into the output scratch (silence for a missing one).
void Vst3Plugin::copyFromBusBuffers_(int frames) {
  size_t k = 0;
  for (const auto& bus : outputBuses) {
    for (int32_t c = 0; c < bus.numChannels; ++c, ++k) {
      float* src = bus.channelBuffers32 ? bus.channelBuffers32[c] : nullptr;
      if (src) {
        std::memcpy(outputChannels[k], src, sizeof(float) * static_cast<size_t>(frames));
      } else {
        std::memset(outputChannels[k], 0, sizeof(float) * static_cast<size_t>(frames));
      }
    }
  }
}

// Core thread, after a processed block: the last value of each output queue goes to the ring
// that the UI thread drains into the controller.
void Vst3Plugin::forwardOutputParameterChanges_() {
  const int32_t queues = outputParameterChanges->getParameterCount();
  for (int32_t q = 0; q < queues; ++q) {
    IParamValueQueue* queue = outputParameterChanges->getParameterData(q);
    const int32_t points = queue ? queue->getPointCount() : 0;
    int32_t offset = 0;
    double value = 0.0;
    if (points <= 0 || queue->getPoint(points - 1, offset, value) != kResultOk) continue;
    ParameterChange change{queue->getParameterId(), std::clamp(value, 0.0, 1.0)};
    if (!outputParameterRing->tryPush(change)) {
      droppedOutputParameterChanges.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

void Vst3Plugin::applyOutputParameterChanges() {
  if (!IsUiThread() || !controller || !outputParameterRing ||
      closing.load(std::memory_order_acquire)) {
    return;
  }
  ParameterChange change;
  // Values already in the ring when the drain starts; a busy processor cannot keep it going.
  for (int i = 0; i < 256 && outputParameterRing->tryPop(change); ++i) {
    applyingHostParameter = true;
    controller->setParamNormalized(change.id, change.value);
    applyingHostParameter = false;
  }
}

void Vst3Plugin::pushParameterChange_(uint32_t id, double value) {
  ParameterChange change{id, std::clamp(value, 0.0, 1.0)};
  if (!parameterRing || !parameterRing->tryPush(change)) {
    droppedParameterChanges.fetch_add(1, std::memory_order_relaxed);
  }
}

bool Vst3Plugin::setParameter(uint32_t id, double value) {
  if (!IsUiThread() || !controller || closing.load(std::memory_order_acquire) ||
      !std::isfinite(value)) {
    return false;
  }
  const double clamped = std::clamp(value, 0.0, 1.0);
  applyingHostParameter = true;
  const tresult r = controller->setParamNormalized(id, clamped);
  applyingHostParameter = false;
  if (r != kResultOk) return false;
  pushParameterChange_(id, clamped);
  return true;
}

void Vst3Plugin::sendNoteEvent(int channel, int key, bool noteOn, float velocity, int offset) {
  if (!eventList) return;
  flushDeferredNoteOffs_();
  float v = velocity > 1.0f ? velocity * (1.0f / 127.0f) : velocity;
  v = std::clamp(v, 0.0f, 1.0f);
  Event e;
  if (noteOn) {
    e = MakeEvent(Event::kNoteOnEvent, offset);
    e.noteOn.channel = static_cast<int16_t>(channel);
    e.noteOn.pitch = static_cast<int16_t>(key);
    e.noteOn.tuning = 0.0f;
    e.noteOn.velocity = v;
    e.noteOn.length = 0;
    e.noteOn.noteId = -1;
  } else {
    e = NoteOff(channel, key, v, offset);
  }
  eventList->addEvent(e);
}

void Vst3Plugin::sendControlChange(int channel, int controllerNumber, int value, int) {
  if (!eventList) return;
  const int number = controllerNumber & 0x7F;
  const int ch = channel & 0x0F;
  // All-notes-off and all-sound-off have no input event in VST3: they release the channel's
  // sounding notes with note-offs in the next block. Safe from any thread.
  if (number == 123 || number == 120) {
    pendingReleases.fetch_or(1u << ch, std::memory_order_acq_rel);
    return;
  }
  // VST3 has no controller input event: a controller reaches the plug-in as the parameter its
  // MIDI mapping names, and the controller is told the value on the UI thread.
  const uint32_t id = midiControllerParameters[static_cast<size_t>(ch * 128 + number)].load(std::memory_order_relaxed);
  if (id == kNoParameter) return;
  const double normalized = std::clamp(value, 0, 127) / 127.0;
  pushParameterChange_(id, normalized);
  ParameterChange told{id, normalized};
  if (outputParameterRing && !outputParameterRing->tryPush(told)) {
    droppedOutputParameterChanges.fetch_add(1, std::memory_order_relaxed);
  }
}

void Vst3Plugin::queueMidiEvent(int channel, int key, int a, int b, int c) {
  heldNotes.push_back({key, channel, a, b, c, false});
}

void Vst3Plugin::sendAllNotesOff() {
  pendingReleases.fetch_or(kAllChannels | kReleaseHeldNotes, std::memory_order_acq_rel);
}

bool Vst3Plugin::setTempo(double bpm) {
  tempo.store(bpm, std::memory_order_relaxed);
  return true;
}

bool Vst3Plugin::transportPlay() {
  transportPlaying_.store(true, std::memory_order_release);
  samplePosition_.store(0, std::memory_order_release);
  // The held notes are dropped without note-offs, then everything sounding is released.
  pendingReleases.fetch_or(kDropHeldNotes | kAllChannels, std::memory_order_acq_rel);
  return true;
}

bool Vst3Plugin::transportStop() {
  transportPlaying_.store(false, std::memory_order_release);
  samplePosition_.store(0, std::memory_order_release);
  // The held notes are dropped without note-offs, then everything sounding is released.
  pendingReleases.fetch_or(kDropHeldNotes | kAllChannels, std::memory_order_acq_rel);
  return true;
}

bool Vst3Plugin::transportPlayAtTempo(double bpm) {
  tempo.store(bpm, std::memory_order_relaxed);
  transportPlaying_.store(true, std::memory_order_release);
  samplePosition_.store(0, std::memory_order_release);
  return true;
}

bool Vst3Plugin::startProcessing() {
  if (closing.load(std::memory_order_acquire)) return false;
  runWanted.store(true, std::memory_order_release);
  return true;
}

bool Vst3Plugin::stopProcessing() {
  if (closing.load(std::memory_order_acquire)) return false;
  runWanted.store(false, std::memory_order_release);
  return true;
}

int64_t Vst3Plugin::getLatencySamples() {
  return latencyRefreshPending.load(std::memory_order_acquire)
             ? -1
             : latencySamples.load(std::memory_order_acquire);
}

bool Vst3Plugin::isLatencyRefreshPending() { return latencyChanged.load(std::memory_order_acquire); }

int64_t Vst3Plugin::getReportedLatency() { return reportedLatency.load(std::memory_order_relaxed); }

void Vst3Plugin::refreshLatency() {
  if (!IsUiThread() || !activated || closing.load(std::memory_order_acquire) ||
      mainThreadCallActive.load(std::memory_order_acquire) || !processor) {
    return;
  }
  settleRestartFromUi_();
  readStaleMidiMapping_();
  // A restart the plug-in asked for reads the latency once the plug-in is active again.
  if (latencyChanged.load(std::memory_order_acquire)) return;
  if (!latencyRefreshPending.exchange(false, std::memory_order_acq_rel)) return;
  IPtr<IAudioProcessor> held = processor;
  try {
    const int64_t value = static_cast<int64_t>(held->getLatencySamples());
    if (!closing.load(std::memory_order_acquire)) {
      latencySamples.store(value, std::memory_order_release);
    }
  } catch (...) {
    TW_LOG(1, 1) << "[DIAG] PluginLatencyQueryError scope=vst3 message=" << CurrentExceptionMessage() << '\n';
    latencySamples.store(-1, std::memory_order_release);
  }
}

// One process call on the plug-in's own zeroed buffers, with the given events and no parameter
// changes, and the transport the members give. Never run where a block can run at the same
// time: during construction, inside the block itself, or with `mainThreadCallActive` (or
// `closing`) set and no block inside process().
tresult Vst3Plugin::processOwnSilence_(bool forcePlaying, IEventList* events) {
  for (auto& bus : inputBufferStore) {
    for (auto& ch : bus.channels) std::fill(ch.begin(), ch.end(), 0.0f);
  }
  for (auto& bus : outputBufferStore) {
    for (auto& ch : bus.channels) std::fill(ch.begin(), ch.end(), 0.0f);
  }
  parameterChanges->clear();
  fillProcessContext_(samplePosition_.load(std::memory_order_acquire), forcePlaying);
  processData.numSamples = blockSize_;
  processData.numInputs = static_cast<int32_t>(inputBuses.size());
  processData.inputs = inputBuses.empty() ? nullptr : inputBuses.data();
  processData.numOutputs = static_cast<int32_t>(outputBuses.size());
  processData.outputs = outputBuses.data();
  processData.processMode = kRealtime;
  processData.symbolicSampleSize = kSample32;
  processData.processContext = &processContext;
  processData.inputEvents = events;
  processData.inputParameterChanges = parameterChanges.get();
  outputParameterChanges->clear();
  processData.outputParameterChanges = outputParameterChanges.get();
  processData.outputEvents = nullptr;
  ProcessCallScope scope(inProcessCall);
  return processor->process(processData);
}

bool Vst3Plugin::runSilentWarmupProcess_(const char* reason, bool forcePlaying) {
  const char* why = reason ? reason : "unknown";
  try {
    // A slot out of the render has released its notes and may not process.
    if (!processor || runPhase.load(std::memory_order_acquire) != kProcessingPhase ||
        outputBuses.empty() || blockSize_ <= 0) {
      return false;
    }
    if (!processing) {
      const tresult r = processor->setProcessing(true);
      if (r != kResultOk) {
        TW_LOG(2, 2) << "[VST3][WARMUP] setProcessing(true) failed reason=" << why << " result=0x"
                     << std::hex << r << std::dec << " path=" << path_ << '\n';
        return false;
      }
      processing = true;
    }
    const tresult r = processOwnSilence_(forcePlaying, warmupEventList.get());
    if (r != kResultOk) {
      TW_LOG(2, 2) << "[VST3][WARMUP] process failed reason=" << why << " result=0x" << std::hex
                   << r << std::dec << " path=" << path_ << '\n';
      return false;
    }
    TW_LOG(2, 2) << "[VST3][WARMUP] silent process ok reason=" << why
                 << " forcePlaying=" << (forcePlaying ? 1 : 0) << " path=" << path_ << '\n';
    return true;
  } catch (...) {
    TW_LOG(1, 1) << "[VST3][WARMUP] exception reason=" << why << " path=" << path_ << '\n';
    return false;
  }
}

}  // namespace tw
