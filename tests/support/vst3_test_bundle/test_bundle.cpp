// A small VST3 plug-in built from the host's own interface declarations: a stereo gain (or, when
// switched so, an instrument that sounds its notes) with a controller, state, latency, MIDI input
// and an X11 editor, whose behaviours the tests switch through `TwTestBundleControlBlock`. A
// module file whose name contains "CrashOnInit" crashes in initialize, one whose name contains
// "HangOnInit" never returns from it, one whose name contains "NoClassVendor" gives its classes
// no vendor, and one whose name contains "UnicodeOnly" describes its classes only through the
// Unicode class facts, with names beyond ASCII.
#include <X11/Xlib.h>
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <thread>

#include "plugin_hosts/vst3/vst3_abi.h"
#include "vst3_test_bundle/test_bundle_control.h"

using namespace tw::vst3;
using tw::test::TwTestBundleControl;

namespace {

// The one switchboard of this module file, shared by its components, controllers and views. Facts
// about a single instance, such as whether it is active, live in the instance instead.
TwTestBundleControl g_control{};

// Starting values used both when the module loads and by TwTestBundleReset, so that a host which
// never opens the switchboard meets the same plug-in as a test that has just reset it.
void ApplyDefaults(TwTestBundleControl& c) {
  c.eventInputs = 1;
  c.inputChannels = 2;
  c.outputChannels = 2;
  c.viewWidth = 400;
  c.viewHeight = 300;
  c.gain = 0.5;
  c.controllerParam0 = 0.5;
  // -1 means that no controller has been initialized yet; the indexes given out are 0, 1 and 9.
  c.createdControllerIndex = -1;
  c.mappedController = 7;
  // A negative value tells setActive to leave `latency` alone. 0 would not do, as it is a latency
  // to take on.
  c.latencyOnActivate = -1;
}

// Its constructor runs while the module is being loaded. It is defined after g_control in the same
// source, so the switchboard is already constructed when the defaults are written into it.
struct Defaults {
  Defaults() { ApplyDefaults(g_control); }
} g_defaults;

// The A and B ids of a kind differ in their last word; component and controller differ in the
// second.
constexpr Uid kComponentCid{0x54574741, 0x494E0001, 0x00000000, 0x00000001};
constexpr Uid kComponentCidB{0x54574741, 0x494E0001, 0x00000000, 0x00000002};
constexpr Uid kControllerCid{0x54574741, 0x494E0002, 0x00000000, 0x00000001};
constexpr Uid kControllerCidB{0x54574741, 0x494E0002, 0x00000000, 0x00000002};

// Finds the module's path through the address of one of its own functions. The folder is cut off
// so that a marker such as "HangOnInit" in a folder name switches nothing on. When the lookup
// fails the name is empty and no marker matches.
std::string OwnFileName() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&ApplyDefaults), &info) && info.dli_fname) {
    std::string path = info.dli_fname;
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
  }
  return {};
}

bool IsIid(const TUID iid, const Uid& u) { return u.matches(iid); }

// The bundle's own bookkeeping of the host's lifecycle calls uses relaxed atomics only: it must
// order nothing between the host's threads, so that a race test under ThreadSanitizer sees only
// the ordering the host made itself.
void NoteRunCall(char which) {
  auto& c = g_control;
  const int32_t n = c.runCallCount.load(std::memory_order_relaxed);
  // Consecutive process calls collapse into one 'X': activate, start, three blocks, stop,
  // deactivate reads "APXpa". Without this a long run would fill the log before the closing calls
  // came.
  if (which == 'X' && n > 0 && c.runCallOrder[n - 1] == 'X') return;
  // The last byte is kept free as the terminating zero; calls that no longer fit are dropped.
  if (n < static_cast<int32_t>(sizeof c.runCallOrder) - 1) {
    c.runCallOrder[n] = which;
    c.runCallCount.store(n + 1, std::memory_order_relaxed);
  }
}

void NoteUiCallViolation(const char* name) {
  auto& c = g_control;
  // fetch_add returns 0 to a single caller after a reset, so one thread alone writes the name and
  // later violations just raise the count.
  if (c.uiCallViolations.fetch_add(1, std::memory_order_relaxed) == 0) {
    std::strncpy(c.firstUiCallViolation, name, sizeof c.firstUiCallViolation - 1);
  }
}

// A call the interfaces mark "UI-thread": it must come from the thread that initialized the
// component, and never while a process call of that component runs (`processInside` is its own
// count: another instance of the bundle may process meanwhile on the core thread).
void NoteUiThreadCall(std::thread::id uiThread, int32_t processInside, const char* name) {
  if (std::this_thread::get_id() == uiThread && processInside == 0) return;
  NoteUiCallViolation(name);
}

// A state call: from the thread that initialized the component, while it processes or not.
void NoteStateThreadCall(std::thread::id uiThread, const char* name) {
  if (std::this_thread::get_id() != uiThread) NoteUiCallViolation(name);
}

void NoteStateCall(char which) {
  auto& c = g_control;
  // The log holds 'S' for the component's setState, 'C' for setComponentState and 'T' for the
  // controller's setState. A test can thus read the host's restore order, "SCT" for example; the
  // last byte stays zero.
  if (c.stateCallCount < static_cast<int32_t>(sizeof c.stateCallOrder) - 1) {
    c.stateCallOrder[c.stateCallCount++] = which;
  }
}

// Reads the gain that the component's state begins with.
bool ReadStateGain(IBStream* state, double& gain) {
  // A missing stream, a short read, or a NaN or infinite value gives false. `gain` may have been
  // overwritten by then, so callers use it on true alone.
  int32_t got = 0;
  return state && state->read(&gain, sizeof gain, &got) == kResultOk && got == sizeof gain &&
         std::isfinite(gain);
}

// Hands an interface to a caller of queryInterface together with a reference that the caller must
// release. The template keeps the type the caller cast to: with several base classes each
// interface has its own address, and `*obj` must hold exactly that one.
template <class T>
T* Answer(T* self, void** obj) {
  self->addRef();
  *obj = self;
  return self;
}

// Shared counting for the objects the bundle hands out. The count starts at 1 for whoever called
// `new`, and the release that brings it to 0 deletes the object through the virtual destructor.
class RefCounted {
 public:
  virtual ~RefCounted() = default;
  uint32_t ref() { return ++count_; }
  uint32_t unref() {
    // Kept in a local because `count_` is gone once the object has deleted itself.
    const uint32_t left = --count_;
    if (left == 0) delete this;
    return left;
  }

 private:
  std::atomic<uint32_t> count_{1};
};

// Each interface base declares addRef and release of its own; one pair of overrides serves them
// all, so a reference taken through one interface may be given back through another.
#define TW_REFCOUNT                                     \
  uint32_t addRef() override { return ref(); }          \
  uint32_t release() override { return unref(); }

// The notes an instrument has sounding: a count per channel and key, as its events left them.
class Voices {
 public:
  void start(int channel, int key) {
    if (Fits(channel, key)) ++count_[channel][key];
  }
  void end(int channel, int key) {
    // An end without a matching start is ignored, so the counts stay at zero or above.
    if (Fits(channel, key) && count_[channel][key] > 0) --count_[channel][key];
  }
  void endChannel(int channel) {
    if (channel >= 0 && channel < 16) std::fill(std::begin(count_[channel]), std::end(count_[channel]), 0);
  }
  int32_t sounding() const {
    int32_t n = 0;
    for (const auto& channel : count_) {
      for (int32_t k : channel) n += k;
    }
    return n;
  }

 private:
  // Channel and key come straight from the host's events; values outside the table are dropped
  // here instead of indexing past it.
  static bool Fits(int channel, int key) { return channel >= 0 && channel < 16 && key >= 0 && key < 128; }
  int32_t count_[16][128] = {};
};

// ---- connection shared by component and controller ----

class Component;
class Controller;

// ---- component ----

class Component final : public RefCounted,
                        public IComponent,
                        public IAudioProcessor,
                        public IConnectionPoint {
 public:
  TW_REFCOUNT
  tresult queryInterface(const TUID iid, void** obj) override;

  // Counts the call and remembers the thread first, then acts on the markers in the file name, so
  // a copy made to crash or hang does so whatever context it gets. The remembered thread is the
  // one the later UI-thread and state checks compare against.
  tresult initialize(FUnknown* context) override {
    g_control.initializeCalls.fetch_add(1);
    uiThread_ = std::this_thread::get_id();
    const std::string name = OwnFileName();
    if (name.find("CrashOnInit") != std::string::npos) std::raise(SIGSEGV);
    if (name.find("HangOnInit") != std::string::npos) {
      // Sleeps in steps, so the hung thread takes next to no processor time while a test waits for
      // the host to give up on it.
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if (!context) return kInvalidArgument;
    return g_control.failInitialize ? kResultFalse : kResultOk;
  }
  tresult terminate() override {
    // From here on setActive, setProcessing and process count as calls after terminate. The flag
    // belongs to the module and not to this instance, so it stays up for later instances until a
    // reset.
    g_control.terminated.store(1);
    return kResultOk;
  }
  tresult getControllerClassId(TUID classId) override {
    // Three cases: negative gives no answer, so the host has to find a controller by itself; 1
    // names controller B; other values name controller A.
    if (g_control.namedController < 0) return kNotImplemented;
    (g_control.namedController == 1 ? kControllerCidB : kControllerCid).toBytes(classId);
    return kResultOk;
  }
  tresult setIoMode(int32_t) override { return kResultOk; }
  int32_t getBusCount(MediaType type, BusDirection dir) override {
    NoteUiThreadCall(uiThread_, processInside_.load(std::memory_order_relaxed), "getBusCount");
    if (type == kEvent) return dir == kInput ? g_control.eventInputs : 0;
    // Two input channels with the side chain on make two buses; no channels and no side chain make
    // none. An instrument without audio input is set up by inputChannels = 0.
    if (dir == kInput) return (g_control.inputChannels > 0 ? 1 : 0) + (g_control.sideChainInput ? 1 : 0);
    return g_control.noOutputs ? 0 : 1;
  }
  tresult getBusInfo(MediaType type, BusDirection dir, int32_t index, BusInfo& bus) override {
    NoteUiThreadCall(uiThread_, processInside_.load(std::memory_order_relaxed), "getBusInfo");
    // The bound comes from getBusCount, so it follows the switches. That call checks the thread
    // again: one getBusInfo from a wrong thread adds two violations, with "getBusInfo" as the
    // first name if none came before.
    if (index < 0 || index >= getBusCount(type, dir)) return kInvalidArgument;
    bus = {};
    bus.mediaType = type;
    bus.direction = dir;
    if (type == kEvent) {
      bus.channelCount = 16;
      bus.busType = kMain;
      return kResultOk;
    }
    // Without a main input the side chain moves up to index 0, and is then described as an
    // auxiliary bus with two channels.
    const bool mainIn = dir == kInput && index == 0 && g_control.inputChannels > 0;
    if (dir == kOutput) {
      bus.channelCount = g_control.outputChannels;
      bus.busType = kMain;
    } else if (mainIn) {
      bus.channelCount = g_control.inputChannels;
      bus.busType = kMain;
    } else {
      bus.channelCount = 2;
      bus.busType = kAux;
    }
    return kResultOk;
  }
  tresult getRoutingInfo(RoutingInfo&, RoutingInfo&) override { return kNotImplemented; }
  tresult activateBus(MediaType type, BusDirection dir, int32_t index, TBool state) override {
    NoteUiThreadCall(uiThread_, processInside_.load(std::memory_order_relaxed), "activateBus");
    // Counts switching the event input on; switching it off leaves the count as it is.
    if (type == kEvent && dir == kInput && index == 0 && state) ++g_control.eventBusActivations;
    return kResultOk;
  }
  tresult setActive(TBool state) override {
    NoteUiThreadCall(uiThread_, processInside_.load(std::memory_order_relaxed), "setActive");
    if (g_control.terminated.load()) g_control.callsAfterTerminate.fetch_add(1);
    g_control.setActiveCalls.fetch_add(1, std::memory_order_relaxed);
    g_control.lastSetActive = state;
    NoteRunCall(state ? 'A' : 'a');
    // The host must stop processing before it changes activation, must not activate twice, and
    // must not call while process runs. Deactivating twice is not counted.
    if (processing_ || (state && active_) || processInside_.load(std::memory_order_relaxed) > 0) {
      g_control.stateViolations.fetch_add(1, std::memory_order_relaxed);
    }
    // The failure switch applies to activation alone, and `active_` stays as it was. Deactivating
    // still works, so a host can clean up after the refusal.
    if (state && g_control.failSetActive) return kResultFalse;
    active_ = state != 0;
    // A latency requested through parameter 2 becomes visible here and not when it is set, so a
    // host that skips the reactivation keeps reading the old figure.
    if (active_ && g_control.latencyOnActivate >= 0) g_control.latency = g_control.latencyOnActivate;
    // Calls the host back from inside its own setActive call, after `active_` and the latency are
    // updated, so that a host which queries them at once gets the new values. The handler is the
    // one last given to a controller.
    if (active_ && g_control.restartOnActivate && g_control.componentHandler) {
      static_cast<IComponentHandler*>(g_control.componentHandler)->restartComponent(kLatencyChanged);
    }
    return kResultOk;
  }
  tresult setState(IBStream* state) override {
    NoteStateThreadCall(uiThread_, "setState");
    ++g_control.setStateCalls;
    NoteStateCall('S');
    if (!state) return kInvalidArgument;
    int64_t end = 0;
    // Seeking to the end yields the size of the state; the second seek goes back to the start,
    // without which the read below would find nothing.
    state->seek(0, kIBSeekEnd, &end);
    state->seek(0, kIBSeekSet, nullptr);
    g_control.lastSetStateBytes = static_cast<int32_t>(end);
    // Comes after the size is recorded: a test can see what a refused state held, while the gain
    // keeps its old value.
    if (g_control.refuseProcessorState) return kResultFalse;
    double gain = 0;
    int32_t got = 0;
    // The gain changes only when the whole double arrived and is finite; a shorter or damaged
    // state is still answered with kResultOk.
    if (state->read(&gain, sizeof gain, &got) == kResultOk && got == sizeof gain &&
        std::isfinite(gain)) {
      g_control.gain = gain;
    }
    return kResultOk;
  }
  tresult getState(IBStream* state) override {
    NoteStateThreadCall(uiThread_, "getState");
    if (g_control.processorStateMode == static_cast<int32_t>(tw::test::TestBundleStateMode::kFail)) {
      return kResultFalse;
    }
    // The state is the gain as a raw double, then four marker bytes, then optional zero filler.
    // ReadStateGain relies on the gain coming first.
    double gain = g_control.gain;
    int32_t written = 0;
    state->write(&gain, sizeof gain, &written);
    char tail[4] = {'T', 'W', 'G', 'N'};
    state->write(tail, 4, &written);
    char filler[4096] = {};
    // Writes the filler in pieces of at most 4096 bytes: stateExtraBytes = 5000 gives 4096 and
    // then 904, for a state of 8 + 4 + 5000 = 5012 bytes.
    for (int32_t left = g_control.stateExtraBytes; left > 0; left -= static_cast<int32_t>(sizeof filler)) {
      state->write(filler, std::min(left, static_cast<int32_t>(sizeof filler)), &written);
    }
    return kResultOk;
  }

  tresult setBusArrangements(SpeakerArrangement* inputs, int32_t numIns, SpeakerArrangement* outputs,
                             int32_t numOuts) override {
    NoteUiThreadCall(uiThread_, processInside_.load(std::memory_order_relaxed), "setBusArrangements");
    ++g_control.setBusArrangementsCalls;
    g_control.lastNumIns = numIns;
    g_control.lastNumOuts = numOuts;
    // Fills all four slots on every call, so an arrangement from an earlier call with more buses
    // does not linger.
    for (int32_t i = 0; i < 4; ++i) {
      g_control.lastInArrangements[i] = (inputs && i < numIns) ? inputs[i] : 0;
      g_control.lastOutArrangements[i] = (outputs && i < numOuts) ? outputs[i] : 0;
    }
    // All bits set marks a null `inputs` pointer, which would otherwise look the same as a count
    // of zero buses.
    g_control.lastInArrangements[0] = inputs ? g_control.lastInArrangements[0] : ~0ull;
    return g_control.refuseBusArrangements ? kResultFalse : kResultOk;
  }
  tresult getBusArrangement(BusDirection, int32_t, SpeakerArrangement& arr) override {
    NoteUiThreadCall(uiThread_, processInside_.load(std::memory_order_relaxed), "getBusArrangement");
    // The answer is stereo whatever the channel switches say, so a host must take the channel
    // count from getBusInfo.
    arr = kStereo;
    return kResultOk;
  }
  // Accepting 32-bit samples alone is what lets process read channelBuffers32 without checking the
  // sample size.
  tresult canProcessSampleSize(int32_t size) override { return size == kSample32 ? kResultOk : kResultFalse; }
  uint32_t getLatencySamples() override {
    NoteUiThreadCall(uiThread_, processInside_.load(std::memory_order_relaxed), "getLatencySamples");
    return static_cast<uint32_t>(g_control.latency);
  }
  tresult setupProcessing(ProcessSetup& setup) override {
    NoteUiThreadCall(uiThread_, processInside_.load(std::memory_order_relaxed), "setupProcessing");
    g_control.maxSamplesPerBlock = setup.maxSamplesPerBlock;
    return g_control.failSetupProcessing ? kResultFalse : kResultOk;
  }
  tresult setProcessing(TBool state) override {
    if (g_control.terminated.load()) g_control.callsAfterTerminate.fetch_add(1);
    g_control.setProcessingCalls.fetch_add(1, std::memory_order_relaxed);
    g_control.lastSetProcessing = state;
    NoteRunCall(state ? 'P' : 'p');
    // Processing may change only while active, must really change, and must not be switched during
    // a process call: a second start without a stop counts as a violation.
    if (!active_ || (state != 0) == processing_ || processInside_.load(std::memory_order_relaxed) > 0) {
      g_control.stateViolations.fetch_add(1, std::memory_order_relaxed);
    }
    // Taken over even when failSetProcessing makes the call report failure, so a process call
    // after that refusal is not counted as a state violation.
    processing_ = state != 0;
    return g_control.failSetProcessing ? kResultFalse : kResultOk;
  }
  tresult process(ProcessData& data) override;
  uint32_t getTailSamples() override { return 0; }

  tresult connect(IConnectionPoint* other) override {
    peer_ = other;
    return kResultOk;
  }
  tresult disconnect(IConnectionPoint* other) override {
    if (peer_ == other) peer_ = nullptr;
    return kResultOk;
  }
  tresult notify(IMessage*) override { return kResultOk; }
  ~Component() override;

 private:
  IConnectionPoint* peer_ = nullptr;
  Controller* controller_ = nullptr;  // the component's own controller side, when asked for
  // The thread the host initialized the component on: its UI thread.
  std::thread::id uiThread_;
  // The host's calls, as the component's own state (plain fields, as a plug-in keeps them).
  bool active_ = false;
  // Deliberately not atomic: setProcessing writes it and process reads it, so ThreadSanitizer
  // reports a host that does not order the two calls itself.
  bool processing_ = false;
  // Per instance, for the UI-thread checks. The switchboard has a count of the same name across
  // instances, which serves to detect overlapping calls.
  std::atomic<int32_t> processInside_{0};  // this component's process() calls running now
  // The notes sounding, from the events of the process calls (the processing thread's).
  Voices voices_;
};

// The extra controller interface of a single-component plug-in.
class ComponentController;

// Works through a block in a fixed order: bookkeeping, what the host passed in, the meter,
// parameter changes, a pending restart, events, and the audio last. A gain point or a note
// therefore acts on the whole block it arrives in, whatever its sample offset.
tresult Component::process(ProcessData& data) {
  auto& c = g_control;
  if (c.terminated.load(std::memory_order_relaxed)) c.callsAfterTerminate.fetch_add(1, std::memory_order_relaxed);
  processInside_.fetch_add(1, std::memory_order_relaxed);
  // The returned value is the count before this call, so anything above 0 means another process
  // call in this module had not finished.
  if (c.processInside.fetch_add(1, std::memory_order_relaxed) > 0) {
    c.overlappingProcess.fetch_add(1, std::memory_order_relaxed);
  }
  c.processCalls.fetch_add(1, std::memory_order_relaxed);
  NoteRunCall('X');
  if (!active_ || !processing_) c.stateViolations.fetch_add(1, std::memory_order_relaxed);
  // Lengthens the call while both inside counts are up, which gives a UI-thread call made at the
  // wrong moment time to be caught.
  if (c.processSleepMicros > 0) std::this_thread::sleep_for(std::chrono::microseconds(c.processSleepMicros));
  c.lastNumSamples = data.numSamples;
  c.lastProcessNumInputs = data.numInputs;
  // Cleared first, so a block with fewer channels does not show the pointers of the block before.
  for (int i = 0; i < 4; ++i) c.lastInputPointers[i] = nullptr;
  // Without inputs the sample figures below keep their previous values; lastProcessNumInputs tells
  // a test whether they belong to this block.
  if (data.numInputs > 0 && data.inputs) {
    for (int i = 0; i < std::min(4, data.inputs[0].numChannels); ++i) {
      c.lastInputPointers[i] = data.inputs[0].channelBuffers32[i];
    }
    c.lastInputSecondChannelFirst = (data.inputs[0].numChannels > 1 && data.numSamples > 0)
                                        ? data.inputs[0].channelBuffers32[1][0]
                                        : 0.0f;
    c.lastSideChainFirstSample = (data.numInputs > 1 && data.numSamples > 0)
                                     ? data.inputs[1].channelBuffers32[0][0]
                                     : 0.0f;
    c.lastSideChainPeak = 0.0f;
    // The peak covers all side-chain channels, so a signal on the second one alone is noticed. The
    // bus count is part of the loop condition because input 1 exists only from two buses up.
    for (int32_t ch = 0; data.numInputs > 1 && ch < data.inputs[1].numChannels; ++ch) {
      for (int32_t i = 0; i < data.numSamples; ++i) {
        c.lastSideChainPeak = std::max(c.lastSideChainPeak, std::fabs(data.inputs[1].channelBuffers32[ch][i]));
      }
    }
  }
  if (data.processContext) {
    c.lastContextState = data.processContext->state;
    c.lastProjectTimeSamples = data.processContext->projectTimeSamples;
    c.lastTempo = data.processContext->tempo;
    c.lastContextSampleRate = data.processContext->sampleRate;
  }
  if (data.inputParameterChanges) ++c.inputParameterListsGiven;
  if (data.outputParameterChanges) {
    ++c.outputParameterListsGiven;
    // Parameter 1 is a read-only meter: the peak of the main input's first channel.
    float peak = 0.0f;
    if (data.numInputs > 0 && data.inputs && data.inputs[0].numChannels > 0) {
      for (int32_t i = 0; i < data.numSamples; ++i) {
        peak = std::max(peak, std::fabs(data.inputs[0].channelBuffers32[0][i]));
      }
    }
    int32_t index = 0;
    // The host may decline to give a queue, and then the meter is skipped. The point is clamped
    // because parameter values run from 0 to 1: a peak of 1.3 is reported as 1.0.
    if (IParamValueQueue* meter = data.outputParameterChanges->addParameterData(1, index)) {
      meter->addPoint(0, std::min(1.0f, peak), index);
    }
  }
  if (data.inputParameterChanges) {
    c.lastParamQueueCount = data.inputParameterChanges->getParameterCount();
    for (int32_t q = 0; q < c.lastParamQueueCount; ++q) {
      IParamValueQueue* queue = data.inputParameterChanges->getParameterData(q);
      // Parameter 0 alone drives the sound; queues for other ids are counted above but not read.
      if (!queue || queue->getParameterId() != 0) continue;
      c.lastParamPointCount = queue->getPointCount();
      int32_t offset = 0;
      double value = 0;
      // The last point wins for the entire block: 0.2 at offset 0 and 0.8 at offset 64 play as 0.8
      // from the first sample.
      if (queue->getPoint(c.lastParamPointCount - 1, offset, value) == kResultOk) {
        c.lastParamValue = value;
        c.gain = value;
      }
    }
  } else {
    c.lastParamQueueCount = 0;
  }
  // The exchange takes the request and clears it in one step, so one request leads to at most one
  // restart call, made on the processing thread. It is used up even when no handler is set.
  if (const int32_t flags = c.restartInProcess.exchange(0, std::memory_order_relaxed); flags != 0 && c.componentHandler) {
    c.restartResult = static_cast<IComponentHandler*>(c.componentHandler)->restartComponent(flags);
  }
  c.lastEventCount = 0;
  if (data.inputEvents) {
    const int32_t n = data.inputEvents->getEventCount();
    // Holds the host's full count, while lastEvents keeps the first 64; events beyond that still
    // reach the totals and the notes.
    c.lastEventCount = n;
    for (int32_t i = 0; i < n; ++i) {
      Event e{};
      if (data.inputEvents->getEvent(i, e) != kResultOk) continue;
      tw::test::TestBundleEvent rec{};
      rec.type = e.type;
      rec.sampleOffset = e.sampleOffset;
      if (e.type == Event::kNoteOnEvent) {
        rec.channel = e.noteOn.channel;
        rec.pitch = e.noteOn.pitch;
        rec.velocity = e.noteOn.velocity;
        ++c.totalNoteOns;
        // Velocity is not looked at: a note-on with velocity 0 starts a note here, since this
        // interface has an event type of its own for ending one.
        voices_.start(e.noteOn.channel, e.noteOn.pitch);
      } else if (e.type == Event::kNoteOffEvent) {
        rec.channel = e.noteOff.channel;
        rec.pitch = e.noteOff.pitch;
        rec.velocity = e.noteOff.velocity;
        ++c.totalNoteOffs;
        voices_.end(e.noteOff.channel, e.noteOff.pitch);
      } else if (e.type == Event::kLegacyMIDICCOutEvent) {
        rec.channel = e.midiCCOut.channel;
        rec.controlNumber = e.midiCCOut.controlNumber;
        rec.value = e.midiCCOut.value;
        // Controller 123 ends the channel's notes. Other controllers are recorded and leave the
        // notes alone.
        if (e.midiCCOut.controlNumber == 123) {
          ++c.totalAllNotesOff;
          voices_.endChannel(e.midiCCOut.channel);
        }
      }
      if (i < 64) c.lastEvents[i] = rec;
    }
  }
  tresult result = kResultOk;
  // A failing call leaves the output buffers as the host passed them, so a test can see what the
  // host does with them. Everything above has been recorded by then.
  if (c.failProcess) {
    result = kInternalError;
  } else if (data.numOutputs > 0 && data.outputs) {
    // Gain 0.5 gives a factor of 1.0, which passes the input unchanged; 1.0 doubles it.
    const float gain = static_cast<float>(c.gain * 2.0);
    const float voices = c.synth ? 0.25f * static_cast<float>(voices_.sounding()) : 0.0f;
    for (int32_t ch = 0; ch < data.outputs[0].numChannels; ++ch) {
      float* out = data.outputs[0].channelBuffers32[ch];
      // An output channel without a matching input carries just the notes, or silence.
      const float* in = (data.numInputs > 0 && data.inputs && ch < data.inputs[0].numChannels)
                            ? data.inputs[0].channelBuffers32[ch]
                            : nullptr;
      for (int32_t i = 0; i < data.numSamples; ++i) out[i] = (in ? in[i] * gain : 0.0f) + voices;
    }
  }
  // Published before the inside counts drop, and on the failure path too.
  c.soundingNotes.store(voices_.sounding(), std::memory_order_relaxed);
  c.processInside.fetch_sub(1, std::memory_order_relaxed);
  processInside_.fetch_sub(1, std::memory_order_relaxed);
  return result;
}

// ---- editor view ----

class View final : public RefCounted, public IPlugView, public IPlugViewContentScaleSupport {
 public:
  // Counts the ticks of the host's run loop, which shows a test that the timer registered in
  // View::attached is being served.
  class Timer final : public RefCounted, public ITimerHandler {
   public:
    TW_REFCOUNT
    tresult queryInterface(const TUID iid, void** obj) override {
      if (IsIid(iid, kITimerHandlerIid) || IsIid(iid, kFUnknownIid)) {
        Answer(static_cast<ITimerHandler*>(this), obj);
        return kResultOk;
      }
      *obj = nullptr;
      return kNoInterface;
    }
    void onTimer() override { g_control.timerTicks.fetch_add(1); }
  };
  // Listens on the view's own X connection through the host's run loop. The display is borrowed
  // from the view, which unregisters this handler before closing it.
  class Fd final : public RefCounted, public IEventHandler {
   public:
    explicit Fd(Display* d) : display_(d) {}
    TW_REFCOUNT
    tresult queryInterface(const TUID iid, void** obj) override {
      if (IsIid(iid, kIEventHandlerIid) || IsIid(iid, kFUnknownIid)) {
        Answer(static_cast<IEventHandler*>(this), obj);
        return kResultOk;
      }
      *obj = nullptr;
      return kNoInterface;
    }
    void onFDIsSet(FileDescriptor) override {
      g_control.fdEvents.fetch_add(1);
      // Empties the queue completely: one read from the socket can bring in several events, and
      // those left in Xlib's queue would not make the descriptor readable again.
      while (XPending(display_) > 0) {
        XEvent ev;
        XNextEvent(display_, &ev);
      }
    }

   private:
    Display* display_;
  };

  TW_REFCOUNT
  ~View() override;
  tresult queryInterface(const TUID iid, void** obj) override {
    if (IsIid(iid, kIPlugViewIid) || IsIid(iid, kFUnknownIid)) {
      Answer(static_cast<IPlugView*>(this), obj);
      return kResultOk;
    }
    if (IsIid(iid, kIPlugViewContentScaleSupportIid)) {
      Answer(static_cast<IPlugViewContentScaleSupport*>(this), obj);
      return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
  }
  tresult isPlatformTypeSupported(FIDString type) override {
    return type && std::strcmp(type, kPlatformTypeX11EmbedWindowID) == 0 ? kResultTrue : kResultFalse;
  }
  // Opens a display connection of its own, creates a child window in the host's window, and hooks
  // a timer and that connection into the host's run loop. The hooks need a frame, so setFrame has
  // to come before this call; without one the window appears but gets no ticks.
  tresult attached(void* parent, FIDString type) override {
    ++g_control.viewAttachedCalls;
    if (g_control.failAttached || isPlatformTypeSupported(type) != kResultTrue) return kResultFalse;
    display_ = XOpenDisplay(nullptr);
    if (!display_) return kResultFalse;
    // The pointer argument is not an address: X11 embedding passes the parent's window id in it.
    const auto parentId = static_cast<Window>(reinterpret_cast<uintptr_t>(parent));
    window_ = XCreateSimpleWindow(display_, parentId, 0, 0, static_cast<unsigned>(g_control.viewWidth),
                                  static_cast<unsigned>(g_control.viewHeight), 0, 0, 0);
    XSelectInput(display_, window_, ExposureMask | StructureNotifyMask);
    XMapWindow(display_, window_);
    // Waits until the server has handled the requests, so the window exists before its id is
    // published to tests that look at it over another connection.
    XSync(display_, False);
    g_control.viewWindow = window_;
    if (frame_) {
      void* obj = nullptr;
      UidBytes iid(kIRunLoopIid);
      if (frame_->queryInterface(iid.bytes, &obj) == kResultOk && obj) {
        // queryInterface handed over a reference, which closeWindow releases. The timer and the
        // handler start with a reference of their own that closeWindow gives back as well.
        runLoop_ = static_cast<IRunLoop*>(obj);
        timer_ = new Timer();
        fd_ = new Fd(display_);
        runLoop_->registerTimer(timer_, 10);
        runLoop_->registerEventHandler(fd_, ConnectionNumber(display_));
      }
    }
    return kResultOk;
  }
  tresult removed() override {
    ++g_control.viewRemovedCalls;
    // The view may live on after this and be attached again, since closeWindow leaves the fields
    // as they were before attaching.
    closeWindow();
    return kResultOk;
  }
  tresult onWheel(float) override { return kResultOk; }
  tresult onKeyDown(char16, int16_t, int16_t) override { return kResultOk; }
  tresult onKeyUp(char16, int16_t, int16_t) override { return kResultOk; }
  tresult getSize(ViewRect* size) override {
    if (!size) return kInvalidArgument;
    *size = {0, 0, g_control.viewWidth, g_control.viewHeight};
    return kResultOk;
  }
  tresult onSize(ViewRect* newSize) override {
    ++g_control.onSizeCalls;
    // Recorded as width and height, so a rectangle that does not start at 0,0 compares equal to
    // one that does. The X window itself keeps its size.
    g_control.lastOnSizeWidth = newSize->right - newSize->left;
    g_control.lastOnSizeHeight = newSize->bottom - newSize->top;
    return kResultOk;
  }
  tresult onFocus(TBool) override { return kResultOk; }
  tresult setFrame(IPlugFrame* frame) override {
    // Null is accepted even while failSetFrame is on, so a host can still detach its frame. No
    // reference is taken: the frame has to outlive its use here.
    if (frame && g_control.failSetFrame) return kResultFalse;
    frame_ = frame;
    g_control.frame = frame;
    return kResultOk;
  }
  tresult canResize() override { return kResultTrue; }
  tresult checkSizeConstraint(ViewRect*) override { return kResultOk; }
  tresult setContentScaleFactor(float factor) override {
    g_control.contentScale = factor;
    return kResultOk;
  }
  // The editor asks its frame for a new size, as a plug-in's own resize handle would.
  tresult requestResize(int w, int h) {
    if (!frame_) return kResultFalse;
    ViewRect r{0, 0, w, h};
    return frame_->resizeView(this, &r);
  }

 private:
  // Undoes `attached` in reverse: the run loop lets go of the handlers first, then they are
  // released, and the display closes last because the handler reads from it. Every field is
  // cleared, so the destructor can call this again after `removed` without effect.
  void closeWindow() {
    if (runLoop_) {
      runLoop_->unregisterTimer(timer_);
      runLoop_->unregisterEventHandler(fd_);
      runLoop_->release();
      runLoop_ = nullptr;
    }
    if (timer_) timer_->release();
    if (fd_) fd_->release();
    timer_ = nullptr;
    fd_ = nullptr;
    if (display_) {
      if (window_) XDestroyWindow(display_, window_);
      XCloseDisplay(display_);
    }
    display_ = nullptr;
    window_ = 0;
  }
  IPlugFrame* frame_ = nullptr;
  IRunLoop* runLoop_ = nullptr;
  Timer* timer_ = nullptr;
  Fd* fd_ = nullptr;
  Display* display_ = nullptr;
  Window window_ = 0;
};

// A borrowed pointer to the view createView made last, for TwTestBundleRequestResize. The view's
// destructor clears it, unless a newer view has taken its place.
View* g_lastView = nullptr;

View::~View() {
  closeWindow();
  if (g_lastView == this) g_lastView = nullptr;
}

// ---- controller ----

class Controller final : public RefCounted,
                         public IEditController,
                         public IConnectionPoint,
                         public IMidiMapping {
 public:
  // 0 and 1 stand for controllers A and B from the factory, 9 for the one a component creates as
  // its own side.
  explicit Controller(int index) : index_(index) {}
  TW_REFCOUNT
  tresult queryInterface(const TUID iid, void** obj) override {
    if (IsIid(iid, kIEditControllerIid) || IsIid(iid, kIPluginBaseIid) || IsIid(iid, kFUnknownIid)) {
      Answer(static_cast<IEditController*>(this), obj);
      return kResultOk;
    }
    if (IsIid(iid, kIConnectionPointIid)) {
      Answer(static_cast<IConnectionPoint*>(this), obj);
      return kResultOk;
    }
    // With noMidiMapping on, the interface looks absent altogether, which is a different case for
    // the host than a mapping that has no answer.
    if (IsIid(iid, kIMidiMappingIid) && !g_control.noMidiMapping) {
      Answer(static_cast<IMidiMapping*>(this), obj);
      return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
  }
  // One controller on every channel drives the gain (parameter 0).
  tresult getMidiControllerAssignment(int32_t busIndex, int16_t, int16_t number, ParamID& id) override {
    // The channel argument is ignored, and buses other than 0 have no mapping.
    if (busIndex != 0 || number != g_control.mappedController) return kResultFalse;
    id = 0;
    return kResultOk;
  }
  tresult initialize(FUnknown*) override {
    if (g_control.failControllerInitialize) return kResultFalse;
    // Set on initialize rather than on construction, so it names the controller the host really
    // went on to use, and stays at -1 if that step was refused.
    g_control.createdControllerIndex = index_;
    return kResultOk;
  }
  tresult terminate() override { return kResultOk; }
  // The controller's parameter 0 follows the gain in the component's state.
  tresult setComponentState(IBStream* state) override {
    ++g_control.setComponentStateCalls;
    NoteStateCall('C');
    double gain = 0;
    if (ReadStateGain(state, gain)) g_control.controllerParam0 = gain;
    return kResultOk;
  }
  tresult setState(IBStream* state) override {
    ++g_control.controllerSetStateCalls;
    NoteStateCall('T');
    double value = 0;
    // The stored value is read back in kParameters mode alone; in the other modes, or when the
    // state is refused, the call is just counted and noted.
    if (g_control.controllerStateMode ==
            static_cast<int32_t>(tw::test::TestControllerStateMode::kParameters) &&
        !g_control.refuseControllerState && ReadStateGain(state, value)) {
      g_control.controllerParam0 = value;
    }
    return g_control.refuseControllerState ? kResultFalse : kResultOk;
  }
  tresult getState(IBStream* state) override {
    using Mode = tw::test::TestControllerStateMode;
    char bytes[4] = {'C', 'T', 'R', 'L'};
    int32_t written = 0;
    // Covers the ways a plug-in may answer: no support and nothing written, no support although
    // four bytes were written, parameter 0 as a raw double, and four marker bytes with kResultOk.
    // The second one lets a test check that the host goes by the result and not by the bytes.
    switch (static_cast<Mode>(g_control.controllerStateMode)) {
      case Mode::kNotImplementedEmpty: return kNotImplemented;
      case Mode::kNotImplementedAfterWrite:
        state->write(bytes, 4, &written);
        return kNotImplemented;
      case Mode::kParameters: {
        double value = g_control.controllerParam0;
        state->write(&value, sizeof value, &written);
        return kResultOk;
      }
      case Mode::kOk: break;
    }
    state->write(bytes, 4, &written);
    return kResultOk;
  }
  // 0 the gain, 1 the input meter, 2 the latency (0..1 of 8192 samples, taken on at the next
  // activation, after a restart the controller asks for).
  int32_t getParameterCount() override { return 3; }
  tresult getParameterInfo(int32_t index, ParameterInfo& info) override {
    if (index < 0 || index > 2) return kInvalidArgument;
    // Everything but the id stays zero or empty, titles included; the index doubles as the id.
    info = {};
    info.id = static_cast<ParamID>(index);
    return kResultOk;
  }
  tresult getParamStringByValue(ParamID, ParamValue, String128) override { return kNotImplemented; }
  tresult getParamValueByString(ParamID, TChar*, ParamValue&) override { return kNotImplemented; }
  ParamValue normalizedParamToPlain(ParamID, ParamValue v) override { return v; }
  ParamValue plainParamToNormalized(ParamID, ParamValue v) override { return v; }
  ParamValue getParamNormalized(ParamID id) override {
    // Parameter 2 reads back as 0.0 even after it was set, since its value is turned into a
    // latency and not kept.
    return id == 0 ? g_control.controllerParam0 : id == 1 ? g_control.controllerParam1 : 0.0;
  }
  tresult setParamNormalized(ParamID id, ParamValue value) override {
    if (id == 0) g_control.controllerParam0 = value;
    if (id == 1) g_control.controllerParam1 = value;
    if (id == 2) {
      // 0.125 becomes 1024 samples. It is stored before the restart is asked for, because the host
      // may deactivate and activate the component inside that call and must then find the new
      // latency.
      g_control.latencyOnActivate = static_cast<int32_t>(std::lround(value * 8192.0));
      if (handler_) g_control.restartResult = handler_->restartComponent(kLatencyChanged);
    }
    return kResultOk;
  }
  tresult setComponentHandler(IComponentHandler* handler) override {
    // Kept twice: here for setParamNormalized, and in the switchboard so that a component can ask
    // for a restart from setActive or process. No reference is taken, and a null handler clears
    // both.
    g_control.componentHandler = handler;
    handler_ = handler;
    return kResultOk;
  }
  IPlugView* createView(FIDString name) override {
    if (g_control.noView || !name || std::strcmp(name, "editor") != 0) return nullptr;
    // The new view's first reference goes to the caller; g_lastView holds none of its own.
    g_lastView = new View();
    return g_lastView;
  }
  tresult connect(IConnectionPoint*) override { return kResultOk; }
  tresult disconnect(IConnectionPoint*) override { return kResultOk; }
  tresult notify(IMessage*) override { return kResultOk; }

 private:
  int index_;
  IComponentHandler* handler_ = nullptr;
};

tresult Component::queryInterface(const TUID iid, void** obj) {
  // Several bases lead to FUnknown, so the cast to IComponent fixes which of them is handed out. A
  // host that compares FUnknown pointers gets the same one for the same object.
  if (IsIid(iid, kIComponentIid) || IsIid(iid, kIPluginBaseIid) || IsIid(iid, kFUnknownIid)) {
    Answer(static_cast<IComponent*>(this), obj);
    return kResultOk;
  }
  if (IsIid(iid, kIAudioProcessorIid)) {
    Answer(static_cast<IAudioProcessor*>(this), obj);
    return kResultOk;
  }
  if (IsIid(iid, kIConnectionPointIid)) {
    Answer(static_cast<IConnectionPoint*>(this), obj);
    return kResultOk;
  }
  if (IsIid(iid, kIEditControllerIid) && g_control.componentIsController) {
    // Created on the first request and kept, so repeated queries give the same controller. The
    // component holds the first reference until its destructor, and the caller gets one more.
    if (!controller_) controller_ = new Controller(9);
    controller_->addRef();
    *obj = static_cast<IEditController*>(controller_);
    return kResultOk;
  }
  *obj = nullptr;
  return kNoInterface;
}

Component::~Component() {
  if (controller_) controller_->release();
}

// ---- factory ----

struct ClassEntry {
  Uid cid;
  const char* category;
  const char* name;
};

// Writes the classes the switches ask for and returns how many entries are valid, 2 or 4, so
// callers must pass room for four. twoAudioClasses takes precedence over controllerFirst, which
// checks that a host does not simply take the first class.
int ClassList(ClassEntry out[4]) {
  const ClassEntry audioA{kComponentCid, kVstAudioEffectClass, "TwTestGain"};
  const ClassEntry audioB{kComponentCidB, kVstAudioEffectClass, "TwTestGain B"};
  const ClassEntry ctrlA{kControllerCid, kVstComponentControllerClass, "TwTestGain Controller"};
  const ClassEntry ctrlB{kControllerCidB, kVstComponentControllerClass, "TwTestGain Controller B"};
  if (g_control.twoAudioClasses) {
    out[0] = audioA;
    out[1] = ctrlA;
    out[2] = audioB;
    out[3] = ctrlB;
    return 4;
  }
  if (g_control.controllerFirst) {
    out[0] = ctrlA;
    out[1] = audioA;
    return 2;
  }
  out[0] = audioA;
  out[1] = ctrlA;
  return 2;
}

bool UnicodeOnly() { return OwnFileName().find("UnicodeOnly") != std::string::npos; }

// Copies `text` (UTF-8 with at most the characters used here) into a UTF-16 field.
void PutUtf16(char16 (&field)[64], const std::u16string& text) {
  // One of the 64 units is reserved for the terminating zero, so longer text is cut at 63.
  const size_t n = std::min(text.size(), std::size(field) - 1);
  std::copy_n(text.begin(), n, field);
  field[n] = 0;
}

// Describes the classes and creates their instances. Its one object is a static of the module, so
// the reference count is a constant 1 and releasing it frees nothing.
class Factory final : public IPluginFactory3 {
 public:
  tresult queryInterface(const TUID iid, void** obj) override {
    // The third factory interface shows up just in copies named "UnicodeOnly". The older class
    // calls refuse there, so a host has to use getClassInfoUnicode to learn about the classes.
    const bool third = IsIid(iid, kIPluginFactory3Iid) && UnicodeOnly();
    if (IsIid(iid, kIPluginFactoryIid) || IsIid(iid, kIPluginFactory2Iid) || IsIid(iid, kFUnknownIid) || third) {
      addRef();
      *obj = static_cast<IPluginFactory3*>(this);
      return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
  }
  uint32_t addRef() override { return 1; }
  uint32_t release() override { return 1; }
  tresult getFactoryInfo(PFactoryInfo* info) override {
    *info = {};
    std::strcpy(info->vendor, "Tarnwick Tests");
    return kResultOk;
  }
  int32_t countClasses() override {
    ClassEntry list[4];
    return ClassList(list);
  }
  tresult getClassInfo(int32_t index, PClassInfo* info) override {
    ClassEntry list[4];
    // Checked before the name marker, so an index out of range gives kInvalidArgument in every
    // copy, while kResultFalse means that the entry exists but is not described here.
    if (index < 0 || index >= ClassList(list)) return kInvalidArgument;
    if (UnicodeOnly()) return kResultFalse;
    *info = {};
    list[index].cid.toBytes(info->cid);
    std::strncpy(info->category, list[index].category, sizeof info->category - 1);
    std::strncpy(info->name, list[index].name, sizeof info->name - 1);
    return kResultOk;
  }
  tresult getClassInfo2(int32_t index, PClassInfo2* info) override {
    ClassEntry list[4];
    if (index < 0 || index >= ClassList(list)) return kInvalidArgument;
    if (UnicodeOnly()) return kResultFalse;
    *info = {};
    // The record was zeroed just before, so the bounded copies below, which stop one short of the
    // field, leave it terminated.
    list[index].cid.toBytes(info->cid);
    std::strncpy(info->category, list[index].category, sizeof info->category - 1);
    std::strncpy(info->name, list[index].name, sizeof info->name - 1);
    // A module file whose name contains "NoClassVendor" names its vendor only in the factory.
    if (OwnFileName().find("NoClassVendor") == std::string::npos) {
      std::strcpy(info->vendor, "Tarnwick Tests");
    }
    std::strcpy(info->version, "1.0.0");
    std::strcpy(info->subCategories, "Fx|Dynamics");
    info->classFlags = 17;
    return kResultOk;
  }
  // Names beyond ASCII, one of them outside the basic plane: "Ü" and the G clef.
  tresult getClassInfoUnicode(int32_t index, PClassInfoW* info) override {
    ClassEntry list[4];
    if (index < 0 || index >= ClassList(list)) return kInvalidArgument;
    *info = {};
    list[index].cid.toBytes(info->cid);
    std::strncpy(info->category, list[index].category, sizeof info->category - 1);
    const bool audio = std::strcmp(list[index].category, kVstAudioEffectClass) == 0;
    // The audio name takes 14 units for 13 characters, because the clef needs a surrogate pair.
    // Both audio classes get this same name, so they are told apart by their ids.
    PutUtf16(info->name, audio ? u"TwTestGain \u00DC\U0001D11E" : u"TwTestGain Controller \u00DC");
    PutUtf16(info->vendor, u"Tarnwick T\u00E9sts");
    PutUtf16(info->version, u"1.0.0");
    std::strcpy(info->subCategories, "Fx|Dynamics");
    info->classFlags = 17;
    return kResultOk;
  }
  tresult setHostContext(FUnknown*) override { return kResultOk; }
  tresult createInstance(FIDString cid, FIDString iid, void** obj) override {
    *obj = nullptr;
    if (kComponentCid.matches(cid) || kComponentCidB.matches(cid)) {
      auto* c = new Component();
      // The query adds the caller's reference and the release below drops the one from `new`. If
      // the interface is unknown, that release deletes the object and `*obj` stays null.
      const tresult r = c->queryInterface(iid, obj);
      c->release();
      return r;
    }
    if (kControllerCid.matches(cid) || kControllerCidB.matches(cid)) {
      // The id decides the index that createdControllerIndex later reports: 1 for controller B, 0
      // for A.
      auto* c = new Controller(kControllerCidB.matches(cid) ? 1 : 0);
      const tresult r = c->queryInterface(iid, obj);
      c->release();
      return r;
    }
    return kNoInterface;
  }
};

Factory g_factory;

}  // namespace

extern "C" {

__attribute__((visibility("default"))) bool ModuleEntry(void*) { return true; }
__attribute__((visibility("default"))) bool ModuleExit() { return true; }
// Hands out the static factory without counting a reference, so the pointer is good for as long as
// the module stays loaded.
__attribute__((visibility("default"))) IPluginFactory* GetPluginFactory() { return &g_factory; }

__attribute__((visibility("default"))) TwTestBundleControl* TwTestBundleControlBlock() {
  return &g_control;
}

// Puts every switch and observation back to its default.
__attribute__((visibility("default"))) void TwTestBundleReset() {
  // The atomics in the block cannot be assigned as a whole, so it is destroyed and rebuilt at the
  // same address, and pointers taken from TwTestBundleControlBlock stay good. Nothing else may be
  // using the block at that moment.
  g_control.~TwTestBundleControl();
  new (&g_control) TwTestBundleControl();
  ApplyDefaults(g_control);
  // The view itself is untouched; resize requests just have no target until the next createView.
  g_lastView = nullptr;
}

// Makes the last created view ask its frame for a new size.
__attribute__((visibility("default"))) int32_t TwTestBundleRequestResize(int32_t w, int32_t h) {
  // Answers kResultFalse when no view exists, or when the view has no frame to ask.
  return g_lastView ? g_lastView->requestResize(w, h) : kResultFalse;
}

}  // extern "C"
