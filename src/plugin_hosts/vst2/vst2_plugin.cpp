/*
 * Loads one VST 2.4 shared object, binds its effect record, carries calls in both directions and
 * tears it down again. Host calls go through dispatcher, which reads aEffect_; the plug-in's calls
 * enter at VstHostCallbackEntry and reach hostCallback through the record's user pointer.
 * Parameter values are mirrored in snapshot_, which setParameter, the plug-in's own automation and
 * refreshParameterSnapshot_ write. Transport methods only store atomics, which refreshTimeInfo_
 * turns into a time record when the plug-in asks. The teardown has to raise busy_ and see
 * processing_ fall before it closes the plug-in and unloads the module.
 */
#include "plugin_hosts/vst2/vst2_plugin.h"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "runtime/log.h"
#include "runtime/runtime_context.h"
#include "runtime/ui_dispatch.h"
#include "platform/fault_guard.h"
#include "plugin_hosts/plugin_module_file.h"
#include "plugin_hosts/plugin_slot_calls.h"
#include "plugin_hosts/vst3/vst3_edit_hooks.h"

namespace tw {

using namespace vst2;

namespace {

// Longest plug-in path whose folder the plug-in may ask for (the platform's path limit).
constexpr size_t kMaxDirectoryPath = 4096;
// Steps of 1 ms, so the first wait lasts at least 200 ms before raiseBusyAndWait_ gives up.
constexpr int kBusyWaitSteps = 200;

// The destination must have room for 64 bytes: up to 63 characters and the terminator. A text of
// 70 characters is cut to 63, with the zero at index 63; a null destination is left alone.
void CopyHostString(void* ptr, const char* text) {
  if (!ptr) return;
  const size_t n = std::min<size_t>(std::strlen(text), 63);
  std::memcpy(ptr, text, n);
  static_cast<char*>(ptr)[n] = '\0';
}

// The narrower answer for a plug-in that is not bound yet; once it is bound, HostCanDo answers
// with the longer list.
bool CanDoEntry(const void* ptr) {
  return ptr && std::strcmp(static_cast<const char*>(ptr), "supplyIdle") == 0;
}

// The match is exact and case-sensitive; a null or unlisted name counts as not supported.
bool HostCanDo(const void* ptr) {
  if (!ptr) return false;
  static const char* const kCanDo[] = {"sendVstEvents",       "sendVstMidiEvent", "receiveVstEvents",
                                       "receiveVstMidiEvent", "supplyIdle",       "sizeWindow"};
  const char* text = static_cast<const char*>(ptr);
  for (const char* c : kCanDo) {
    if (std::strcmp(text, c) == 0) return true;
  }
  return false;
}

}  // namespace

VstIntPtr Vst2Plugin::VstHostCallbackEntry(AEffect* effect, VstInt32 opcode, VstInt32 index,
                                           VstIntPtr value, void* ptr, float opt) {
  // The user field is set by init after the entry point has returned, so calls made from inside
  // the entry point fall through to the fixed answers below. The cast relies on that field holding
  // nothing but the Vst2Plugin pointer stored there.
  if (effect && effect->user) {
    return static_cast<Vst2Plugin*>(effect->user)->hostCallback(opcode, index, value, ptr, opt);
  }
  switch (opcode) {
    case audioMasterVersion: return 2400;
    case audioMasterGetVendorString: CopyHostString(ptr, "DefaultVendor"); return 1;
    case audioMasterGetProductString: CopyHostString(ptr, "DefaultProduct"); return 1;
    case audioMasterCanDo: return CanDoEntry(ptr) ? 1 : 0;
    default: return 0;
  }
}

Vst2Plugin::Vst2Plugin(PluginFactory* owner, const std::string& path, const EditorHostRecord& host,
                       int sampleRate, int blockSize, int slotIndex)
    : HostedPlugin(owner, path, sampleRate, blockSize) {
  (void)slotIndex;
  init(owner, path, host, sampleRate, blockSize);
}

Vst2Plugin::~Vst2Plugin() { cleanup(); }

bool Vst2Plugin::init(PluginFactory* owner, const std::string& path, const EditorHostRecord& host,
                      int sampleRate, int blockSize) {
  setOwner(owner);
  pluginType = PluginType::VST2;
  cleanupStarted_.store(false);
  editorShown_.store(false);
  setEditorHostRecord(host);

  {
    // The folder keeps its trailing slash: "/opt/fx/a.so" gives "/opt/fx/". If the path cannot be
    // made absolute, or is longer than the limit, pluginDirectory_ stays as it was and loading
    // goes on.
    std::error_code ec;
    const std::string full = std::filesystem::absolute(path, ec).string();
    if (!ec && full.size() <= kMaxDirectoryPath) {
      const size_t cut = full.find_last_of('/');
      pluginDirectory_ = cut == std::string::npos ? std::string() : full.substr(0, cut + 1);
    }
  }

  // Only a shared object is handed to the loader, whatever the file is called; anything else is
  // a module that does not load.
  moduleHandle_ = IsElfSharedObject(path) ? ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL) : nullptr;
  if (!moduleHandle_) {
    TW_LOG(3, 1) << "Error: Failed to load VST module from path: " << path << '\n';
    TW_LOG(1, 1) << "[DIAG] PluginError name=" << path << " code=load_module_failed\n";
    return false;
  }
  void* entry = nullptr;
  // The names are tried in this order and the first one found wins, so a module that exports
  // several is entered through "VSTPluginMain".
  for (const char* name : {"VSTPluginMain", "main", "main_macho"}) {
    entry = ::dlsym(moduleHandle_, name);
    if (entry) break;
  }
  if (!entry) {
    TW_LOG(1, 1) << "[DIAG] PluginError name=" << path << " code=entry_point_missing\n";
    ::dlclose(moduleHandle_);
    moduleHandle_ = nullptr;
    return false;
  }
  AEffect* effect = reinterpret_cast<EntryProc>(entry)(&Vst2Plugin::VstHostCallbackEntry);
  if (!effect || effect->magic != kEffectMagic) {
    ::dlclose(moduleHandle_);
    moduleHandle_ = nullptr;
    // Nothing of the plug-in is left to tear down.
    cleanupStarted_.store(true);
    // The throw leaves the constructor, so ~Vst2Plugin does not run; that is why the module is
    // closed by hand above.
    throw std::runtime_error("Not a VST plugin");
  }
  // From here on the plug-in's callbacks reach this object's hostCallback instead of the fixed
  // answers.
  effect->user = this;
  // The store comes before effOpen because dispatcher finds the plug-in through aEffect_. The
  // release pairs with the acquire loads elsewhere, so a thread that sees the pointer also sees
  // the user field set.
  aEffect_.store(effect, std::memory_order_release);

  // The order matters: the plug-in is opened first, told its sample rate and block size while
  // still suspended, and only then switched on and started.
  dispatcher(effOpen, 0, 0, nullptr, 0.0f);
  dispatcher(effSetSampleRate, 0, 0, nullptr, static_cast<float>(sampleRate));
  dispatcher(effSetBlockSize, 0, blockSize, nullptr, 0.0f);
  dispatcher(effSetProcessPrecision, 0, 0, nullptr, 0.0f);
  dispatcher(effMainsChanged, 0, 1, nullptr, 0.0f);
  dispatcher(effStartProcess, 0, 0, nullptr, 0.0f);
  started_ = true;
  // Must come before the channel counts are read below: getNumInputs and getNumOutputs return 0
  // while the object is not loaded, and the buffers would be sized for no channels.
  setLoaded(true);

  instrument_ = (effect->flags & effFlagsIsSynth) != 0;
  effect_ = !instrument_;
  TW_LOG(3, 1) << "[VST2] classify: flags=0x" << std::hex << effect->flags << std::dec
               << " => isVSTi=" << (instrument_ ? 1 : 0) << " isFx=" << (effect_ ? 1 : 0) << '\n';

  // With no getter, or a count outside 1 to 8192, parameterCount_ stays 0 and snapshot_ null;
  // setParameter then refuses each call and automation values are not recorded. A non-finite
  // starting value is stored as 0.
  if (effect->getParameter && effect->numParams >= 1 && effect->numParams <= 8192) {
    parameterCount_ = effect->numParams;
    snapshot_ = std::make_unique<std::atomic<float>[]>(static_cast<size_t>(parameterCount_));
    for (int32_t i = 0; i < parameterCount_; ++i) {
      const float v = effect->getParameter(effect, i);
      snapshot_[static_cast<size_t>(i)].store(std::isfinite(v) ? v : 0.0f);
    }
  }

  const int inputs = static_cast<int>(getNumInputs());
  const int outputs = static_cast<int>(getNumOutputs());
  const size_t block = blockSize > 0 ? static_cast<size_t>(blockSize) : 0;
  outputBuffers_.assign(static_cast<size_t>(std::max(outputs, 0)), std::vector<float>(block, 0.0f));
  outputPointers_.clear();
  // The pointers are taken once outputBuffers_ has its final size. Resizing it or an inner vector
  // later would leave them dangling unless they are rebuilt.
  for (auto& b : outputBuffers_) outputPointers_.push_back(b.data());
  inputPointers_.assign(static_cast<size_t>(std::max(inputs, 0)), nullptr);
  silentInput_.assign(block, 0.0f);
  // The block path never allocates: a block's events are bounded by these. The list is filled
  // once so that its pages are backed here: a first write to one on the core thread would be a
  // page fault there, a wait in the kernel.
  processingEvents_.assign(kMaxBlockEvents, vst2::VstMidiEvent{});
  processingEvents_.clear();
  // Raw storage for a VstEvents record of variable length: the bytes before its events array, then
  // one pointer for each of the 16 * 128 + 2 * 16 = 2080 events a block can carry.
  eventBlock_.resize(offsetof(VstEvents, events) + sizeof(VstEvent*) * kMaxBlockEvents);

  char nameBuffer[32] = {};
  dispatcher(effGetEffectName, 0, 0, nameBuffer, 0.0f);
  // A name that fills all 32 bytes has no terminator of its own; this one ends it after 31
  // characters.
  nameBuffer[31] = '\0';
  name_ = nameBuffer;

  transportPlay();
  return true;
}

int64_t Vst2Plugin::getLatencySamples() {
  const vst2::AEffect* effect = aEffect_.load(std::memory_order_acquire);
  if (!isLoaded() || !effect) return -1;
  // A negative delay in the record is raised to 0, so -1 keeps its one meaning, not loaded.
  return std::max<int64_t>(0, effect->initialDelay);
}

bool Vst2Plugin::load(const std::string&) {
  setLoaded(true);
  return true;
}

VstIntPtr Vst2Plugin::dispatcher(VstInt32 opcode, VstInt32 index, VstIntPtr value, void* ptr,
                                 float opt) {
  // The pointer is loaded once and used for both the test and the call, so the two cannot see
  // different values. Calls that come after the teardown has cleared it return 0.
  AEffect* effect = aEffect_.load(std::memory_order_acquire);
  if (effect && effect->dispatcher) return effect->dispatcher(effect, opcode, index, value, ptr, opt);
  if (!missingDispatcherLogged_.exchange(true)) {
    TW_LOG(3, 1) << "Vst2Plugin::dispatcher skipped (aEffect/dispatcher null) opcode=" << opcode << '\n';
  }
  return 0;
}

VstIntPtr Vst2Plugin::hostCallback(VstInt32 opcode, VstInt32 index, VstIntPtr value, void* ptr,
                                   float opt) {
  switch (opcode) {
    case audioMasterAutomate: onAutomate_(index, opt); return 0;
    case audioMasterVersion: return 2400;
    case audioMasterCurrentId: {
      AEffect* effect = aEffect_.load(std::memory_order_acquire);
      return effect ? effect->uniqueID : 0;
    }
    case audioMasterIdle: return 0;
    // The plug-in gets the address of a record that stays in place but is overwritten the next
    // time the same thread asks.
    case audioMasterGetTime: return reinterpret_cast<VstIntPtr>(refreshTimeInfo_());
    case audioMasterSizeWindow: return requestWindowResize_(index, static_cast<int>(value));
    case audioMasterGetSampleRate: return static_cast<VstIntPtr>(sampleRate_);
    case audioMasterGetBlockSize: return static_cast<VstIntPtr>(blockSize_);
    case audioMasterGetCurrentProcessLevel: return 0;
    case audioMasterGetAutomationState: return 1;
    case audioMasterGetVendorString: CopyHostString(ptr, "TEST_VENDOR"); return 1;
    case audioMasterGetProductString: CopyHostString(ptr, "TEST_PRODUCT"); return 1;
    case audioMasterGetVendorVersion: return 1;
    case audioMasterCanDo: return HostCanDo(ptr) ? 1 : 0;
    case audioMasterGetLanguage: return 1;
    // Points into a member that init fills before the module is loaded, so the text outlives the
    // call.
    case audioMasterGetDirectory: return reinterpret_cast<VstIntPtr>(pluginDirectory_.c_str());
    default: return 0;
  }
}

// Runs on whatever thread the plug-in calls from. A value is recorded and posted only if the host
// is not itself setting a parameter, no plug-in load is pending, and the index and value are
// valid. With 0.25 in the snapshot, a report of 1.5 is clamped to 1.0 and posted as an edit from
// 0.25 to 1.0.
void Vst2Plugin::onAutomate_(int32_t index, float value) {
  const Vst3EditHooks& hooks = GetVst3EditHooks();
  const bool restoring = hooks.pendingPluginLoadCount && hooks.pendingPluginLoadCount() > 0;
  if (!applyingParameter_.load(std::memory_order_acquire) && !restoring && snapshot_ &&
      index >= 0 && index < parameterCount_ && std::isfinite(value)) {
    const float v = std::clamp(value, 0.0f, 1.0f);
    // The exchange stores the new value and fetches the old one in one step, so two threads
    // reporting the same parameter each get the value they replaced as their begin value.
    const float old = snapshot_[static_cast<size_t>(index)].exchange(v);
    // A report that repeats the stored value, to within 1e-7, posts no edit.
    if (std::fabs(v - old) > 1e-7f && hooks.postParameterEdit) {
      Vst3ParameterEditPost post;
      post.plugin = this;
      post.sessionGeneration = sessionGenerationStamp.load(std::memory_order_acquire);
      post.parameterId = static_cast<uint32_t>(index);
      post.beginValue = old;
      post.endValue = v;
      post.continuous = true;
      hooks.postParameterEdit(post);
    }
  }
  // Independent of the test above: the song is marked as edited even when no value was posted,
  // except while a plug-in load is pending.
  if (!restoring && hooks.markSongEdited) hooks.markSongEdited();
}

VstTimeInfo* Vst2Plugin::refreshTimeInfo_() {
  // The block path fills the plug-in's own record; any other thread (an editor asking for the
  // position) gets a record of its own, so that no two threads write one record.
  thread_local VstTimeInfo otherThreadRecord;
  VstTimeInfo& record = blockThread_.load(std::memory_order_relaxed) == std::this_thread::get_id()
                            ? timeInfo_
                            : otherThreadRecord;
  record = {};
  const bool playing = transportPlaying_.load(std::memory_order_acquire);
  VstInt32 flags = kVstPpqPosValid | kVstTempoValid | kVstTimeSigValid;
  if (playing) flags |= kVstTransportPlaying;
  // The exchange remembers what was last reported, so a transport change is flagged in one answer
  // and not in the next. A stop and restart between two requests leaves the state equal and is not
  // flagged.
  if (lastReportedPlaying_.exchange(playing) != playing) flags |= kVstTransportChanged;
  const double position = static_cast<double>(samplePosition_.load(std::memory_order_acquire));
  const double bpm = tempo.load(std::memory_order_relaxed);
  const double rate = static_cast<double>(sampleRate_);
  record.flags = flags;
  record.samplePos = position;
  record.sampleRate = rate;
  record.tempo = bpm;
  // A quarter note lasts rate * 60 / bpm samples. At 48000 Hz and 120 bpm that is 24000, so sample
  // 36000 is position 1.5. A rate or tempo of zero gives 0 instead of a division by zero.
  record.ppqPos = rate > 0.0 && bpm > 0.0 ? position / (rate * 60.0 / bpm) : 0.0;
  record.timeSigNumerator = timeSigNumerator_;
  record.timeSigDenominator = timeSigDenominator_;
  return &record;
}

// Fails when the slot does not hold this very object, since there is then no reference that could
// keep it alive until the UI thread runs the call. The callback is a plain function pointer, so it
// cannot capture anything whose lifetime would matter.
bool Vst2Plugin::postSelfToUi_(void (*call)(Vst2Plugin&, int, int), int a, int b) {
  std::shared_ptr<IPlugin> held = SlotHeldPlugin(*this);
  if (held.get() != this) return false;
  // The captured shared pointer keeps the plug-in alive while the call waits; the comparison above
  // makes the downcast valid.
  PostToUi([held, call, a, b] { call(static_cast<Vst2Plugin&>(*held), a, b); });
  return true;
}

VstIntPtr Vst2Plugin::requestWindowResize_(int width, int height) {
  const bool posted = postSelfToUi_(
      [](Vst2Plugin& p, int w, int h) {
        // Asked again when the call runs: the slot may have been given another plug-in since the
        // post, and its window must not be resized for this one.
        if (SlotHeldPlugin(p).get() == &p) SlotResizeEditorWindow(p, w, h);
      },
      width, height);
  // 1 means the resize was posted, not that the window has changed yet.
  return posted ? 1 : 0;
}

bool Vst2Plugin::setParameter(uint32_t parameterId, double normalizedValue) {
  if (!IsUiThread()) return false;
  AEffect* effect = aEffect_.load(std::memory_order_acquire);
  // The finite test has to come before the clamp, because std::clamp passes a NaN through
  // unchanged.
  if (!effect || !effect->setParameter || parameterId >= static_cast<uint32_t>(parameterCount_) ||
      !std::isfinite(normalizedValue) || !snapshot_) {
    return false;
  }
  const float v = static_cast<float>(std::clamp(normalizedValue, 0.0, 1.0));
  // Many plug-ins answer setParameter with audioMasterAutomate from inside the call. While the
  // flag is up, onAutomate_ does not post that echo as a new edit.
  applyingParameter_.store(true, std::memory_order_release);
  snapshot_[parameterId].store(v);
  effect->setParameter(effect, static_cast<VstInt32>(parameterId), v);
  applyingParameter_.store(false, std::memory_order_release);
  return true;
}

float Vst2Plugin::snapshotValue(int32_t index) const {
  if (!snapshot_ || index < 0 || index >= parameterCount_) return 0.0f;
  return snapshot_[static_cast<size_t>(index)].load();
}

// Rereads the plug-in after its state was replaced by a chunk or a parameter bank. The values are
// stored directly, so no edits are posted; a non-finite value leaves the earlier entry in place.
void Vst2Plugin::refreshParameterSnapshot_() {
  AEffect* effect = aEffect_.load(std::memory_order_acquire);
  if (!effect || !effect->getParameter || !snapshot_) return;
  for (int32_t i = 0; i < parameterCount_; ++i) {
    const float v = effect->getParameter(effect, i);
    if (std::isfinite(v)) snapshot_[static_cast<size_t>(i)].store(v);
  }
}

// Makes no call to the plug-in, which sees the new tempo the next time it asks for the time
// record.
bool Vst2Plugin::setTempo(double bpm) {
  tempo.store(bpm, std::memory_order_relaxed);
  return true;
}

bool Vst2Plugin::startProcessing() {
  runWanted_.store(true, std::memory_order_release);
  return true;
}

bool Vst2Plugin::stopProcessing() {
  runWanted_.store(false, std::memory_order_release);
  return true;
}

// Playing starts again from sample 0; transportStop leaves the position where it is.
bool Vst2Plugin::transportPlay() {
  transportPlaying_.store(true, std::memory_order_release);
  samplePosition_.store(0, std::memory_order_release);
  return true;
}

bool Vst2Plugin::transportStop() {
  transportPlaying_.store(false, std::memory_order_release);
  return true;
}

bool Vst2Plugin::transportPlayAtTempo(double bpm) {
  tempo.store(bpm, std::memory_order_relaxed);
  samplePosition_.store(0, std::memory_order_release);
  // Stored last with release: a thread that reads this store with acquire also sees the new tempo
  // and the rewound position.
  transportPlaying_.store(true, std::memory_order_release);
  return true;
}

int64_t Vst2Plugin::getMainOutputChannelCount() {
  AEffect* effect = aEffect_.load(std::memory_order_acquire);
  if (!isLoaded() || !effect) return 0;
  // The larger of the two counts: 2 inputs and 6 outputs give 6, and 4 inputs and 2 outputs give
  // 4.
  return std::max(effect->numInputs, effect->numOutputs);
}

int64_t Vst2Plugin::getNumInputs() {
  AEffect* effect = aEffect_.load(std::memory_order_acquire);
  return isLoaded() && effect ? effect->numInputs : 0;
}

int64_t Vst2Plugin::getNumOutputs() {
  AEffect* effect = aEffect_.load(std::memory_order_acquire);
  return isLoaded() && effect ? effect->numOutputs : 0;
}

// Sends nothing to the plug-in: it adds an unreleased record to heldNotes_, from which the
// all-notes-off path makes its note-offs. HeldNote starts with the key, so the first two arguments
// change places.
void Vst2Plugin::queueMidiEvent(int channel, int key, int velocity, int value4, int value5) {
  heldNotes_.push_back(HeldNote{key, channel, velocity, value4, value5, false});
}

// This side stores busy_ and then reads processing_, while a block stores processing_ and then
// reads busy_. Sequential consistency ensures that at least one of them sees the other; with
// weaker ordering both could go ahead. busy_ stays raised when the result is false, and the caller
// has to deal with the block still running.
bool Vst2Plugin::raiseBusyAndWait_() {
  busy_.store(true, std::memory_order_seq_cst);
  for (int i = 0; i < kBusyWaitSteps; ++i) {
    if (!processing_.load(std::memory_order_seq_cst)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One more look, for a block that ended during the last sleep.
  return !processing_.load(std::memory_order_seq_cst);
}

void Vst2Plugin::close() { cleanup(); }

// Sends one teardown opcode under the fault guard, so that a plug-in that crashes in it does not
// stop the steps that follow. After a fault the result is 0, and faulted tells that apart from a
// plug-in that answered 0. Both out pointers may be null.
void Vst2Plugin::cleanupStep_(const char* what, VstInt32 opcode, VstIntPtr value, bool* faulted,
                              VstIntPtr* result) {
  VstIntPtr answer = 0;
  const bool completed =
      platform::RunFaultGuardedCall([&] { answer = dispatcher(opcode, 0, value, nullptr, 0.0f); });
  if (!completed) {
    TW_LOG(3, 1) << "[VST2][CLEANUP] SEH fault in " << what << " path='" << path_ << "'\n";
  }
  if (faulted) *faulted = !completed;
  if (result) *result = answer;
}

void Vst2Plugin::cleanup() {
  // close and the destructor both end up here; the exchange lets the first call do the work and
  // makes later ones return at once.
  if (cleanupStarted_.exchange(true)) return;
  editorShown_.store(false, std::memory_order_release);
  if (!raiseBusyAndWait_()) {
    // Closing or unloading under a running call would pull the code out from under it.
    TW_LOG(3, 1) << "[VST2][CLEANUP] processing still running after 200 ms; waiting path='"
                 << path_ << "'\n";
    while (processing_.load(std::memory_order_seq_cst)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  transportStop();

  cleanupStep_("effStopProcess", effStopProcess, 0, nullptr, nullptr);

  if (editorOpened_) {
    AEffect* effect = aEffect_.load(std::memory_order_acquire);
    // The plug-in is asked to close its editor only on the UI thread and while the runtime is
    // published. Otherwise the opcode is skipped, but the flags and the host record are still
    // reset below.
    if (effect && effect->dispatcher && (effect->flags & effFlagsHasEditor) && IsUiThread() &&
        IsRuntimePublished()) {
      cleanupStep_("effEditClose", effEditClose, 0, nullptr, nullptr);
    }
    clearEditorFlags_();
    setEditorHostRecord(EditorHostRecord{});
  }
  // From here the latency and channel queries report an unloaded plug-in, while dispatcher still
  // reaches it for the two opcodes left.
  setLoaded(false);

  cleanupStep_("effMainsChanged", effMainsChanged, 0, nullptr, nullptr);

  bool closeFaulted = false;
  AEffect* effect = aEffect_.load(std::memory_order_acquire);
  if (!effCloseDone_ && effect && effect->dispatcher) {
    VstIntPtr result = 0;
    cleanupStep_("effClose", effClose, 0, &closeFaulted, &result);
    if (!closeFaulted && result == 0) {
      TW_LOG(3, 1) << "Warning: effClose returned 0. Plugin may not have cleaned up properly. path='"
                   << path_ << "'\n";
    }
    // The record belongs to the plug-in and must not be used after effClose, even one that
    // faulted. Clearing the pointer turns later dispatcher calls into a plain 0.
    aEffect_.store(nullptr, std::memory_order_release);
    effCloseDone_ = true;
  } else {
    TW_LOG(3, 1) << "Error: aEffect or dispatcher is null or effClose was already called. path='"
                 << path_ << "'\n";
  }

  processingEvents_.clear();
  dropPendingEvents_();

  if (moduleHandle_) {
    // After a fault in effClose the module stays mapped, because anything the plug-in left running
    // would otherwise lose its code.
    if (closeFaulted) {
      TW_LOG(3, 1) << "[VST2][CLEANUP] Skipping FreeLibrary after effClose fault path='" << path_
                   << "'\n";
    } else if (::dlclose(moduleHandle_) != 0) {
      // The loader is never run under the fault guard: a jump out of it would leave its lock
      // held and hang every later load.
      TW_LOG(3, 1) << "[VST2][CLEANUP] FreeLibrary returned false path='" << path_ << "'\n";
    }
    moduleHandle_ = nullptr;
  } else {
    TW_LOG(3, 1) << "Warning: moduleHandle_ is already null. path='" << path_ << "'\n";
  }
  // Lowered last, so that no block gets past its busy check while the plug-in is being closed and
  // its module unloaded.
  busy_.store(false, std::memory_order_seq_cst);
}

void Vst2Plugin::clearEditorFlags_() {
  editorOpened_ = false;
  editorShown_.store(false, std::memory_order_release);
}

}  // namespace tw
