#include "plugin_hosts/vst3/vst3_plugin.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "runtime/current_exception.h"
#include "runtime/log.h"
#include "runtime/log_as.h"
#include "runtime/runtime_context.h"
#include "runtime/ui_dispatch.h"
#include "plugin_hosts/plugin_slot_calls.h"
#include "plugin_hosts/vst3/vst3_host_callbacks.h"

namespace tw {

using namespace vst3;

namespace {

SpeakerArrangement ArrangementForChannels(int32_t channels) {
  switch (channels) {
    case 1: return kMono;
    case 4: return kAmbi1stOrderACN;
    case 6: return k51;
    default: return kStereo;
  }
}

int32_t ChannelsOfArrangement(SpeakerArrangement arr) {
  if (arr == kMono) return 1;
  if (arr == kStereo) return 2;
  if (arr == kAmbi1stOrderACN) return 4;
  if (arr == k51) return 6;
  return 0;
}

// COM identity: two interface pointers belong to one object when both answer the same FUnknown.
bool SameObject(FUnknown* a, FUnknown* b) {
  auto ua = QueryAs<FUnknown>(a, kFUnknownIid);
  auto ub = QueryAs<FUnknown>(b, kFUnknownIid);
  return ua && ua.get() == ub.get();
}

// Lines written by a step of construction or teardown carry the name of init or cleanup.
constexpr const char* kInitLog = "init";
constexpr const char* kCleanupLog = "cleanup";

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

FUnknown* Vst3Plugin::hostContext() {
  static HostApplication* context = HostApplication::create();  // held until the process ends
  context->addRef();
  return static_cast<IHostApplication*>(context);
}

Vst3Plugin::Vst3Plugin(PluginFactory* owner, const std::string& path, const EditorHostRecord& host,
                       int rate, int block)
    : HostedPlugin(owner, path, rate, block) {
  pluginType = PluginType::VST3;
  editorHost = host;
  uiGate = std::make_shared<Vst3UiGate>();
  uiGate->plugin = this;
  for (auto& parameter : midiControllerParameters) parameter.store(kNoParameter, std::memory_order_relaxed);
  const bool ok = init(rate, block);
  setLoaded(ok);
  if (ok) {
    transportPlaying_.store(true, std::memory_order_release);
    samplePosition_.store(0, std::memory_order_release);
    heldNotes.clear();
    // One silent block on the plug-in's own buffers before the first real one; nothing sounds
    // yet, so it carries no events. No block can run now: the slot has not published it.
    processOwnSilence_(false, warmupEventList.get());
    return;
  }
  TW_LOG(1, 1) << "[DIAG] PluginInitError scope=vst3 code=constructor_init_failed path="
               << path_ << '\n';
  try {
    cleanup();
  } catch (...) {
    TW_LOG(1, 1) << "[DIAG] PluginCleanupError scope=vst3 stage=init_failed message="
                 << CurrentExceptionMessage() << '\n';
  }
  throw std::runtime_error("VST3 init failed");
}

Vst3Plugin::~Vst3Plugin() {
  releaseUiGate_();
  if (isLoaded()) {
    try {
      close();
    } catch (...) {
      TW_LOG(1, 1) << "[DIAG] PluginCleanupError scope=vst3 stage=destructor message="
                   << CurrentExceptionMessage() << '\n';
    }
  }
  if (abandonedUnderRunningCall) {
    // A process call never came back: nothing it may still be using is freed.
    processor.leak();
    component.leak();
    stateComponent.leak();
    controller.leak();
    componentConnection.leak();
    controllerConnection.leak();
    view.leak();
    new std::shared_ptr<Module>(std::move(module));
    (void)eventList.release();
    (void)parameterChanges.release();
    (void)parameterRing.release();
    (void)outputParameterChanges.release();
    new std::vector<BusBuffers>(std::move(inputBufferStore));
    new std::vector<BusBuffers>(std::move(outputBufferStore));
    new std::vector<std::vector<float>>(std::move(outputScratch));
    return;
  }
  if (plugFrame) {
    plugFrame->detachOwner();
    plugFrame->release();
    plugFrame = nullptr;
  }
  view.reset();
  componentConnection.reset();
  controllerConnection.reset();
  processor.reset();
  controller.reset();
  component.reset();
  stateComponent.reset();
  if (componentHandler) {
    componentHandler->detachOwner();
    componentHandler->release();
    componentHandler = nullptr;
  }
}

bool Vst3Plugin::initFail_(const char* code) {
  TW_LOG(1, 1) << "[DIAG] PluginInitError scope=vst3 code=" << code << " path=" << path_
               << " sampleRate=" << sampleRate_ << " blockSize=" << blockSize_ << '\n';
  return false;
}

bool Vst3Plugin::init(int rate, int block) {
  if (rate < 1 || block < 1) return initFail_("invalid_init_args");
  createHostObjects_();
  if (!createComponent_()) return false;
  connectController_();
  readMidiMapping_();

  processor = QueryAs<IAudioProcessor>(component.get(), kIAudioProcessorIid);
  if (!processor) return initFail_("query_audio_processor_failed");
  std::vector<SpeakerArrangement> inArr, outArr;
  arrangeAudioBuses_(inArr, outArr);
  if (!activateForProcessing_()) return false;
  int32_t ins = 0;
  int32_t outs = 0;
  if (!buildProcessBuffers_(inArr, outArr, ins, outs)) return false;
  classify_();
  startProcessingAfterInit_(ins, outs);
  return true;
}

// The host side of the process call: the component handler, the event and parameter lists with
// their rings, and the process record pointing at them.
void Vst3Plugin::createHostObjects_() {
  componentHandler = new HostComponentHandler(this);
  eventList = std::make_unique<EventList>(50);
  warmupEventList = std::make_unique<EventList>(1);
  parameterChanges = std::make_unique<Vst3RtParameterChanges>();
  parameterRing = std::make_unique<BoundedMpmcQueue<ParameterChange>>(256);
  outputParameterChanges = std::make_unique<Vst3RtParameterChanges>();
  outputParameterRing = std::make_unique<BoundedMpmcQueue<ParameterChange>>(256);
  processData = {};
  processData.inputParameterChanges = parameterChanges.get();
  processData.outputParameterChanges = outputParameterChanges.get();
  processData.inputEvents = eventList.get();
}

// The module, its first audio class and that class's component, initialised.
bool Vst3Plugin::createComponent_() {
  std::string error;
  module = Module::Load(path_, error);
  if (!module) {
    TW_LOG_AS(kInitLog, 3, 1) << "Failed to load module: " << error << '\n';
    TW_LOG_AS(kInitLog, 1, 1) << "[DIAG] PluginError name=" << path_
                              << " code=load_module_failed detail=" << error << '\n';
    return false;
  }
  const std::vector<ClassInfo> classes = module->classInfos();
  if (classes.empty()) return initFail_("no_class_infos");
  // The first audio class, as the library scan describes it: the plug-in the user picked.
  const ClassInfo* audioClass = nullptr;
  for (const ClassInfo& c : classes) {
    if (c.category == kVstAudioEffectClass) {
      audioClass = &c;
      break;
    }
  }
  if (!audioClass) return initFail_("no_audio_effect_component_class");
  name_ = audioClass->name;

  if (FUnknown* created = module->createInstance(audioClass->cid, kIComponentIid)) {
    component = QueryAs<IComponent>(created, kIComponentIid);
    created->release();
  }
  if (!component) return initFail_("create_component_failed");
  {
    FUnknown* context = hostContext();
    const tresult r = component->initialize(context);
    context->release();
    if (r != kResultOk) return initFail_("component_initialize_failed");
  }
  stateComponent = component;
  return true;
}

// The edit controller (the class the component names, else the component itself), connected to
// the component and started from the processor's state. A plug-in without one goes on without.
void Vst3Plugin::connectController_() {
  // The controller is the class the component names; one that names none is its own
  // controller or has none.
  std::array<char, 16> controllerCid{};
  bool controllerNamed = false;
  {
    TUID named{};
    if (component->getControllerClassId(named) == kResultOk) {
      std::memcpy(controllerCid.data(), named, controllerCid.size());
      controllerNamed = std::any_of(controllerCid.begin(), controllerCid.end(),
                                    [](char b) { return b != 0; });
    }
  }
  if (controllerNamed) {
    if (FUnknown* created = module->createInstance(controllerCid, kIEditControllerIid)) {
      controller = QueryAs<IEditController>(created, kIEditControllerIid);
      created->release();
    }
    if (controller) {
      FUnknown* context = hostContext();
      const tresult r = controller->initialize(context);
      context->release();
      if (r != kResultOk) controller.reset();
    }
  }
  if (!controller) controller = QueryAs<IEditController>(component.get(), kIEditControllerIid);
  if (controller) controller->setComponentHandler(componentHandler);
  if (controller && !SameObject(controller.get(), component.get())) {
    auto a = QueryAs<IConnectionPoint>(component.get(), kIConnectionPointIid);
    auto b = QueryAs<IConnectionPoint>(controller.get(), kIConnectionPointIid);
    if (a && b) {
      a->connect(b.get());
      b->connect(a.get());
      componentConnection = a;
      controllerConnection = b;
    }
  }
  // The controller starts from the values the processor uses, not from its own defaults. A
  // component without state (nothing written) leaves the controller as it is.
  if (controller) {
    MemoryStream* state = MemoryStream::create();
    int64_t length = 0;
    if (component->getState(state) == kResultOk &&
        state->seek(0, kIBSeekEnd, &length) == kResultOk && length > 0) {
      state->seek(0, kIBSeekSet, nullptr);
      controller->setComponentState(state);
    }
    state->release();
  }
}

// Asks for each audio bus's own channel layout and activates the buses and the event input;
// `inArr` and `outArr` receive the layouts asked for.
void Vst3Plugin::arrangeAudioBuses_(std::vector<SpeakerArrangement>& inArr, std::vector<SpeakerArrangement>& outArr) {
  const int32_t ins = std::max(0, component->getBusCount(kAudio, kInput));
  const int32_t outs = std::max(0, component->getBusCount(kAudio, kOutput));
  auto arrangementOf = [&](BusDirection dir, int32_t i) {
    BusInfo info{};
    if (component->getBusInfo(kAudio, dir, i, info) == kResultOk && info.channelCount > 0) {
      return ArrangementForChannels(info.channelCount);
    }
    return kStereo;
  };
  for (int32_t i = 0; i < ins; ++i) inArr.push_back(arrangementOf(kInput, i));
  for (int32_t i = 0; i < outs; ++i) outArr.push_back(arrangementOf(kOutput, i));
  if (ins + outs > 0) {
    const tresult r = processor->setBusArrangements(ins ? inArr.data() : nullptr, ins,
                                                    outs ? outArr.data() : nullptr, outs);
    if (r != kResultOk) {
      TW_LOG_AS(kInitLog, 3, 3) << "[VST3] setBusArrangements rejected, using plugin default arrangements path="
                                << path_ << '\n';
    }
  }
  for (int32_t i = 0; i < ins; ++i) {
    const TBool on = inArr[i] != 0;
    if (component->activateBus(kAudio, kInput, i, on) != kResultOk && on) {
      TW_LOG_AS(kInitLog, 3, 3) << "[VST3] input activateBus rejected bus=" << i << " path=" << path_ << '\n';
    }
  }
  for (int32_t i = 0; i < outs; ++i) {
    const TBool on = outArr[i] != 0;
    if (component->activateBus(kAudio, kOutput, i, on) != kResultOk && on) {
      TW_LOG_AS(kInitLog, 3, 3) << "[VST3] output activateBus rejected bus=" << i << " path=" << path_ << '\n';
    }
  }

  // The event input bus carries the track's notes; plug-ins may leave it inactive until asked.
  if (component->getBusCount(kEvent, kInput) > 0 &&
      component->activateBus(kEvent, kInput, 0, true) != kResultOk) {
    TW_LOG_AS(kInitLog, 3, 3) << "[VST3] event input activateBus rejected bus=0 path=" << path_ << '\n';
  }
}

// Real-time 32-bit processing at the slot's rate and block size, then activation.
bool Vst3Plugin::activateForProcessing_() {
  ProcessSetup setup{};
  setup.processMode = kRealtime;
  setup.symbolicSampleSize = kSample32;
  setup.maxSamplesPerBlock = ((blockSize_ + 63) / 64) * 64;
  setup.sampleRate = static_cast<double>(sampleRate_);
  if (processor->setupProcessing(setup) != kResultOk) return initFail_("setup_processing_failed");
  latencyChanged.store(false, std::memory_order_release);
  // From here the teardown owes setActive(false), even to a plug-in that refuses activation.
  active = true;
  if (component->setActive(true) != kResultOk) return initFail_("set_active_true_failed");
  return true;
}

// The buses as activation left them (counted again into `ins` and `outs`; a bus that appeared
// takes stereo), their buffers, and the process record for a block of the slot's size.
bool Vst3Plugin::buildProcessBuffers_(std::vector<SpeakerArrangement>& inArr, std::vector<SpeakerArrangement>& outArr,
                                      int32_t& ins, int32_t& outs) {
  ins = std::max(0, component->getBusCount(kAudio, kInput));
  outs = std::max(0, component->getBusCount(kAudio, kOutput));
  while (static_cast<int32_t>(inArr.size()) < ins) inArr.push_back(kStereo);
  while (static_cast<int32_t>(outArr.size()) < outs) outArr.push_back(kStereo);
  buildBuses_(kInput, inArr, inputBufferStore, inputBuses);
  buildBuses_(kOutput, outArr, outputBufferStore, outputBuses);
  if (outputBuses.empty()) return initFail_("no_audio_outputs_after_activation");
  allocateBusBuffers_();

  processData.numSamples = blockSize_;
  processData.processMode = kRealtime;
  processData.symbolicSampleSize = kSample32;
  // The transport record is valid before any process call: rate, tempo and metre of the set-up.
  fillProcessContext_(0, false);
  processData.processContext = &processContext;
  return true;
}

void Vst3Plugin::startProcessingAfterInit_(int32_t ins, int32_t outs) {
  // Many plug-ins answer setProcessing with kNotImplemented; the host is in the processing
  // state once it has sent it, whatever the answer.
  const tresult r = processor->setProcessing(true);
  processing = true;
  if (r != kResultOk) {
    TW_LOG_AS(kInitLog, 1, 1) << "[DIAG] PluginInitWarning scope=vst3 code=set_processing_true_failed_continuing"
                              << " path=" << path_ << " sampleRate=" << sampleRate_
                              << " blockSize=" << blockSize_ << " result=0x" << std::hex << r << std::dec << '\n';
  }
  int64_t outChannels = 0;
  for (const auto& bus : outputBuses) outChannels += bus.numChannels;
  TW_LOG_AS(kInitLog, 3, 3) << "Init OK  |  IN buses: " << ins << "  OUT buses: " << outs
                            << "  OUT channels: " << outChannels << '\n';
  activated = true;
  // A restart the plug-in asked for during its first activation is settled here: the buses
  // were read after it and the latency is read now.
  pendingRestart.store(0, std::memory_order_release);
  latencyChanged.store(false, std::memory_order_release);
  latencyRefreshPending.store(true, std::memory_order_release);
  refreshLatency();
}

// The output scratch, the direct-mode bus records and the process record's bus lists for the
// bus lists just built.
void Vst3Plugin::allocateBusBuffers_() {
  outputScratch.clear();
  outputChannels.clear();
  for (const auto& bus : outputBuses) {
    for (int32_t c = 0; c < bus.numChannels; ++c) {
      outputScratch.emplace_back(static_cast<size_t>(blockSize_), 0.0f);
    }
  }
  for (auto& buffer : outputScratch) outputChannels.push_back(buffer.data());

  directInputBuses = inputBuses;
  directOutputBuses = outputBuses;
  directInputChannels.assign(inputBuses.size(), {});
  directOutputChannels.assign(outputBuses.size(), {});
  for (size_t i = 0; i < inputBuses.size(); ++i) {
    directInputChannels[i].assign(static_cast<size_t>(inputBuses[i].numChannels), nullptr);
    directInputBuses[i].channelBuffers32 =
        directInputChannels[i].empty() ? nullptr : directInputChannels[i].data();
  }
  for (size_t i = 0; i < outputBuses.size(); ++i) {
    directOutputChannels[i].assign(static_cast<size_t>(outputBuses[i].numChannels), nullptr);
    directOutputBuses[i].channelBuffers32 =
        directOutputChannels[i].empty() ? nullptr : directOutputChannels[i].data();
  }

  processData.numInputs = static_cast<int32_t>(inputBuses.size());
  processData.inputs = inputBuses.empty() ? nullptr : inputBuses.data();
  processData.numOutputs = static_cast<int32_t>(outputBuses.size());
  processData.outputs = outputBuses.empty() ? nullptr : outputBuses.data();

  int64_t ins = 0;
  int64_t outs = 0;
  for (const auto& bus : inputBuses) ins += bus.numChannels;
  for (const auto& bus : outputBuses) outs += bus.numChannels;
  inputChannelCount.store(ins, std::memory_order_release);
  outputChannelCount.store(outs, std::memory_order_release);
  mainOutputChannelCount.store(outputBuses.empty() ? 0 : outputBuses.front().numChannels, std::memory_order_release);
}

// UI thread, with the plug-in deactivated and the slot out of the render (a kIoChanged
// restart): reads the audio buses again and, when their number or channel counts changed,
// activates them and builds new buffers for them. True when the layout changed.
bool Vst3Plugin::rereadBusLayout_() {
  auto layoutOf = [&](BusDirection dir) {
    std::vector<SpeakerArrangement> arrangements;
    const int32_t count = std::max(0, component->getBusCount(kAudio, dir));
    for (int32_t i = 0; i < count; ++i) {
      BusInfo info{};
      const bool known = component->getBusInfo(kAudio, dir, i, info) == kResultOk && info.channelCount > 0;
      arrangements.push_back(known ? ArrangementForChannels(info.channelCount) : kStereo);
    }
    return arrangements;
  };
  auto channelsOf = [&](BusDirection dir, const std::vector<SpeakerArrangement>& arrangements) {
    std::vector<int32_t> channels;
    for (int32_t i = 0; i < static_cast<int32_t>(arrangements.size()); ++i) {
      BusInfo info{};
      const bool known = component->getBusInfo(kAudio, dir, i, info) == kResultOk && info.channelCount > 0;
      channels.push_back(known ? info.channelCount : ChannelsOfArrangement(arrangements[static_cast<size_t>(i)]));
    }
    return channels;
  };
  auto channelsNow = [](const std::vector<AudioBusBuffers>& buses) {
    std::vector<int32_t> channels;
    for (const auto& bus : buses) channels.push_back(bus.numChannels);
    return channels;
  };
  const std::vector<SpeakerArrangement> inArr = layoutOf(kInput);
  const std::vector<SpeakerArrangement> outArr = layoutOf(kOutput);
  if (channelsOf(kInput, inArr) == channelsNow(inputBuses) &&
      channelsOf(kOutput, outArr) == channelsNow(outputBuses)) {
    return false;
  }
  for (int32_t i = 0; i < static_cast<int32_t>(inArr.size()); ++i) component->activateBus(kAudio, kInput, i, true);
  for (int32_t i = 0; i < static_cast<int32_t>(outArr.size()); ++i) component->activateBus(kAudio, kOutput, i, true);
  inputBufferStore.clear();
  outputBufferStore.clear();
  inputBuses.clear();
  outputBuses.clear();
  buildBuses_(kInput, inArr, inputBufferStore, inputBuses);
  buildBuses_(kOutput, outArr, outputBufferStore, outputBuses);
  allocateBusBuffers_();
  TW_LOG(2, 2) << "[VST3] bus layout changed IN buses: " << inputBuses.size()
               << " OUT buses: " << outputBuses.size() << " OUT channels: " << outputChannels.size()
               << " path=" << path_ << '\n';
  return true;
}

void Vst3Plugin::buildBuses_(BusDirection dir, const std::vector<SpeakerArrangement>& arr,
                             std::vector<BusBuffers>& own, std::vector<AudioBusBuffers>& records) {
  for (int32_t i = 0; i < static_cast<int32_t>(arr.size()); ++i) {
    if (arr[i] == 0) continue;
    BusInfo info{};
    int32_t channels = ChannelsOfArrangement(arr[i]);
    bool auxiliary = false;
    if (component->getBusInfo(kAudio, dir, i, info) == kResultOk) {
      if (info.channelCount > 0) channels = info.channelCount;
      auxiliary = info.busType == kAux;
    }
    if (channels == 0) continue;
    BusBuffers buffers;
    buffers.auxiliary = auxiliary;
    for (int32_t c = 0; c < channels; ++c) {
      buffers.channels.emplace_back(static_cast<size_t>(blockSize_), 0.0f);
    }
    for (auto& ch : buffers.channels) buffers.pointers.push_back(ch.data());
    own.push_back(std::move(buffers));
    AudioBusBuffers record{};
    record.numChannels = channels;
    record.silenceFlags = 0;
    record.channelBuffers32 = own.back().pointers.data();
    records.push_back(record);
  }
}

void Vst3Plugin::classify_() {
  const int32_t eventInputs = component->getBusCount(kEvent, kInput);
  auto hasMain = [&](BusDirection dir) {
    const int32_t n = component->getBusCount(kAudio, dir);
    for (int32_t i = 0; i < n; ++i) {
      BusInfo info{};
      if (component->getBusInfo(kAudio, dir, i, info) == kResultOk && info.busType == kMain &&
          info.channelCount > 0) {
        return true;
      }
    }
    return false;
  };
  const bool hasMainIn = hasMain(kInput);
  const bool hasMainOut = hasMain(kOutput);
  const bool hasAnyAudioOut = !outputBuses.empty();
  const bool known = pathOrNameHasQuirk_(PluginQuirk::kHybridInstrument);
  const bool instrument =
      eventInputs >= 1 && (hasMainOut || (known && hasAnyAudioOut)) && (!hasMainIn || known);
  instrument_ = instrument;
  effect_ = !instrument && (!inputBuses.empty() || !outputBuses.empty());
  TW_LOG(3, 3) << "[VST3] classify: actEventIn=" << eventInputs
               << " actAudioIn=" << inputBuses.size() << " actAudioOut=" << outputBuses.size()
               << " hasMainIn=" << hasMainIn << " hasMainOut=" << hasMainOut
               << " hasAnyAudioOut=" << hasAnyAudioOut << " => isVSTi=" << instrument_
               << " isFx=" << effect_ << " path=" << path_ << '\n';
  if (known && instrument) {
    TW_LOG(2, 2) << "[VST3] classify: known hybrid/instrument accepted as VSTi name=" << name_
                 << " path=" << path_ << '\n';
  }
}

bool Vst3Plugin::pathOrNameContains_(const std::string& word) const {
  if (word.empty()) return false;
  return Lower(path_ + " " + name_).find(Lower(word)) != std::string::npos;
}

bool Vst3Plugin::pathOrNameHasQuirk_(PluginQuirk quirk) const {
  const PluginQuirkRow& row = PluginQuirkRowOf(quirk);
  if (row.alsoNeeded && !pathOrNameContains_(row.alsoNeeded)) return false;
  return std::any_of(std::begin(row.words), std::end(row.words),
                     [this](const char* word) { return word && pathOrNameContains_(word); });
}

bool Vst3Plugin::load(const std::string&) {
  setLoaded(true);
  return true;
}

int64_t Vst3Plugin::getMainOutputChannelCount() {
  return mainOutputChannelCount.load(std::memory_order_acquire);
}

int64_t Vst3Plugin::getNumInputs() { return inputChannelCount.load(std::memory_order_acquire); }

int64_t Vst3Plugin::getNumOutputs() { return outputChannelCount.load(std::memory_order_acquire); }

bool Vst3Plugin::isEditorOpen() {
  return isEditorShown() && SlotEditorOpen(*this);
}

// ---- teardown ----

bool Vst3Plugin::waitForProcessCallToEnd_(int milliseconds) {
  for (int i = 0; i < milliseconds; ++i) {
    if (inProcessCall.load(std::memory_order_seq_cst) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return inProcessCall.load(std::memory_order_seq_cst) == 0;
}

bool Vst3Plugin::stopProcessingNow_() {
  if (!processor) return false;
  if (!processing) return true;
  if (processor->setProcessing(false) != kResultOk) return false;
  processing = false;
  return true;
}

void Vst3Plugin::close() {
  if (isEditorOpen() && IsUiThread() && IsRuntimePublished()) Hide();
  cleanup();
}

// Any thread: UI-thread tasks posted for the plug-in find it gone from here on; one that is
// running now finishes first.
void Vst3Plugin::releaseUiGate_() {
  if (!uiGate) return;
  std::lock_guard<std::mutex> lock(uiGate->mutex);
  uiGate->plugin = nullptr;
}

void Vst3Plugin::cleanup() {
  if (closing.exchange(true, std::memory_order_seq_cst)) return;
  releaseUiGate_();
  const bool massive = pathOrNameHasQuirk_(PluginQuirk::kFragileTeardown);
  const bool appShutdown = IsAppShuttingDown() || !IsRuntimePublished();
  latencySamples.store(-1, std::memory_order_release);
  latencyRefreshPending.store(true, std::memory_order_release);
  if (massive) {
    TW_LOG(1, 1) << "[VST3][TEARDOWN] begin path=" << path_ << " appShutdown=" << appShutdown
                 << " skipBlockingCalls=1\n";
  }
  const bool editorClosedHere = hideEditorForTeardown_();
  // A block that started before `closing` was set may still be inside process(); blocks that
  // start later back out at once. Stopping or releasing under a running call is never done: a
  // call that does not come back within 2.2 s leaves the plug-in's objects alive (leaked).
  if (!waitForProcessCallToEnd_(200) && !waitForProcessCallToEnd_(2000)) {
    TW_LOG(1, 1) << "[VST3][TEARDOWN] process call still running, plug-in left alive path="
                 << path_ << '\n';
    abandonedUnderRunningCall = true;
    setLoaded(false);
    return;
  }
  stopProcessingForTeardown_(massive, appShutdown);
  disconnectForTeardown_(editorClosedHere);
  deactivateAndTerminate_(massive, appShutdown);
  releaseForTeardown_(editorClosedHere, massive, appShutdown);
  setLoaded(false);
  if (massive) TW_LOG(1, 1) << "[VST3][TEARDOWN] end path=" << path_ << '\n';
}

// Hides the editor when the teardown runs on the UI thread with the runtime up; true then.
bool Vst3Plugin::hideEditorForTeardown_() {
  editorShown_.exchange(false);
  if (!IsUiThread() || !IsRuntimePublished()) return false;
  Hide();
  return true;
}

// An instrument gets one silent block to let its voices go; then the transport and processing
// stop (the heavy plug-in that stalls in these calls is spared them).
void Vst3Plugin::stopProcessingForTeardown_(bool massive, bool appShutdown) {
  if (massive) {
    TW_LOG_AS(kCleanupLog, 1, 1) << "[VST3][TEARDOWN][MASSIVE] skip cleanup warmup path=" << path_
                                 << " appShutdown=" << appShutdown << '\n';
  } else if (instrument_) {
    runSilentWarmupProcess_("cleanup-before-stop", true);
  }
  transportPlaying_.store(false, std::memory_order_release);
  samplePosition_.store(0, std::memory_order_release);
  if (massive) {
    processing = false;
    TW_LOG_AS(kCleanupLog, 1, 1) << "[VST3][TEARDOWN][MASSIVE] skipped stopProcess/setProcessing(false) path="
                                 << path_ << '\n';
    TW_LOG_AS(kCleanupLog, 1, 1) << "[VST3][TEARDOWN] after stopProcess path=" << path_ << '\n';
  } else {
    stopProcessingNow_();
  }
}

// The editor view, the component handler and the connection between component and controller.
void Vst3Plugin::disconnectForTeardown_(bool editorClosedHere) {
  if (editorClosedHere && (view || plugFrame || viewAttached)) {
    detachAndReleaseEditorViewOnUiThread_();
  }
  lastViewWidth = lastViewHeight = 0;
  setEditorHostRecord(EditorHostRecord{0, nullptr});
  if (controller) {
    try {
      controller->setComponentHandler(nullptr);
    } catch (...) {
      TW_LOG(1, 1) << "[DIAG] PluginCleanupError scope=vst3 stage=component_handler message="
                   << CurrentExceptionMessage() << '\n';
    }
  }
  if (componentConnection && controllerConnection) {
    componentConnection->disconnect(controllerConnection.get());
    controllerConnection->disconnect(componentConnection.get());
  }
  componentConnection.reset();
  controllerConnection.reset();
}

void Vst3Plugin::deactivateAndTerminate_(bool massive, bool appShutdown) {
  if (massive) {
    if (component) {
      TW_LOG_AS(kCleanupLog, 1, 1) << "[VST3][TEARDOWN][MASSIVE] skipped setActive(false) path=" << path_
                                   << " appShutdown=" << appShutdown << '\n';
    }
    TW_LOG_AS(kCleanupLog, 1, 1) << "[VST3][TEARDOWN] after setActive(false) path=" << path_ << '\n';
    TW_LOG_AS(kCleanupLog, 1, 1) << "[VST3][TEARDOWN][MASSIVE] skipped terminate path=" << path_
                                 << " appShutdown=" << appShutdown << '\n';
    TW_LOG_AS(kCleanupLog, 1, 1) << "[VST3][TEARDOWN] after terminate path=" << path_ << '\n';
    return;
  }
  if (component && active) {
    active = false;
    try {
      component->setActive(false);
    } catch (...) {
      TW_LOG_AS(kCleanupLog, 3, 1) << "Exception durante setActive(false)\n";
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  try {
    // A single-component plug-in is terminated once.
    if (controller && !SameObject(controller.get(), component.get())) controller->terminate();
    if (component) component->terminate();
  } catch (...) {
    TW_LOG_AS(kCleanupLog, 3, 1) << "terminate() lanzó excepción, continuando...\n";
  }
}

// Drops every reference the host holds, the module last (kept for the heavy plug-in).
void Vst3Plugin::releaseForTeardown_(bool editorClosedHere, bool massive, bool appShutdown) {
  if (componentHandler) {
    componentHandler->detachOwner();
    componentHandler->release();
    componentHandler = nullptr;
  }
  if (!editorClosedHere) {
    view.reset();
    viewAttached = false;
    if (plugFrame) {
      plugFrame->detachOwner();
      plugFrame->release();
      plugFrame = nullptr;
    }
  }
  processor.reset();
  controller.reset();
  component.reset();
  stateComponent.reset();
  processData.inputEvents = nullptr;
  processData.inputParameterChanges = nullptr;
  processData.outputParameterChanges = nullptr;
  processData.inputs = nullptr;
  processData.outputs = nullptr;
  processData.numInputs = processData.numOutputs = 0;
  if (!massive) {
    module.reset();
  } else if (module) {
    TW_LOG_AS(kCleanupLog, 1, 1) << "[VST3][TEARDOWN][MASSIVE] skipped module reset path=" << path_
                                 << " appShutdown=" << appShutdown << '\n';
  }
  if (massive) TW_LOG_AS(kCleanupLog, 1, 1) << "[VST3][TEARDOWN] after module reset path=" << path_ << '\n';
}

}  // namespace tw
