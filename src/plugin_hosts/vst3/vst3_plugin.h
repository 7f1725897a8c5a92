#pragma once
// `Vst3Plugin`: the `IPlugin` that hosts one VST3 plug-in in an insert slot. Construction (UI
// thread) loads the module, picks the first audio class of its factory and the controller class
// that the component names, creates, initialises, connects and synchronises component and
// controller, arranges and activates the audio and event buses and prepares processing; a
// plug-in that cannot be brought up makes the constructor throw after everything created so far
// was torn down.
//
// Threads: the block path (processChunk, the note operations) runs on the core thread; the
// transport operations, all-notes-off, the slot's start and stop and the plug-in's own restart
// requests only leave requests, so they may come from any thread; state loads, editor calls,
// restarts and the teardown run on the UI thread. A block raises `inProcessCall` before it reads
// `closing` and `mainThreadCallActive` and backs out when either is set; the teardown and the
// state-load warm-up set their flag first and then wait for `inProcessCall` to fall, so the
// plug-in never sees two overlapping process calls or one after its teardown began.
//
// Processing state: only setProcessing and process come from the core thread, as the VST3
// interfaces ask. A slot stop (or a restart the plug-in asked for) takes the slot out of the
// render at a block boundary: that block drops the note-ons sent for it, releases the notes
// sounding in the plug-in, sends setProcessing(false) and passes its audio, as every block does
// until the slot rejoins. A restart then runs on the UI thread with the slot out of the render:
// setActive(false), the bus layout read again, setActive(true) and the latency. The next block
// that finds the slot wanted sends setProcessing(true) and processes again. `runPhase` hands the
// plug-in between the two threads, so no process call runs between setProcessing(false) and
// setProcessing(true) and no UI-thread call overlaps a process call. The transport only sets the
// flags the plug-in reads in its process context.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "queue/bounded_mpmc_queue.h"
#include "plugin_api/iplugin.h"
#include "plugin_hosts/hosted_plugin.h"
#include "plugin_hosts/plugin_quirks.h"
#include "plugin_hosts/vst3/vst3_abi.h"
#include "plugin_hosts/vst3/vst3_host_objects.h"
#include "plugin_hosts/vst3/vst3_module.h"

namespace tw {

class HostComponentHandler;
class HostPlugFrame;
class Vst3Plugin;

// The plug-in as the UI-thread tasks posted for it reach it: `plugin` is null once the teardown
// began. `mutex` is held while a task works on the plug-in.
struct Vst3UiGate {
  std::mutex mutex;
  Vst3Plugin* plugin = nullptr;
};

// One parameter change travelling from another thread to the block path.
struct ParameterChange {
  uint32_t id = 0;
  double value = 0.0;
};
static_assert(std::is_trivially_copyable_v<ParameterChange>);

struct HeldNoteRecord {
  int32_t key = 0;
  int32_t channel = 0;
  int32_t a = 0;
  int32_t b = 0;
  int32_t c = 0;
  bool released = false;
};

class Vst3Plugin final : public HostedPlugin {
 public:
  // UI thread. Throws std::runtime_error("VST3 init failed") when the plug-in cannot be
  // brought up (logged, everything torn down).
  Vst3Plugin(PluginFactory* owner, const std::string& modulePath, const EditorHostRecord& host,
             int sampleRate, int blockSize);
  ~Vst3Plugin() override;

  // The process-wide host context, created on first use; a new reference for the caller.
  static vst3::FUnknown* hostContext();

  bool load(const std::string& path) override;
  void cleanup() override;
  void OnEditorIdle() override;
  int64_t getLatencySamples() override;
  bool isLatencyRefreshPending() override;
  // UI thread: first carries out a restart that waits for the UI thread with the slot out of the
  // render and reads a MIDI controller mapping the plug-in announced as changed, then reads a
  // latency that changed without a restart.
  void refreshLatency() override;
  int64_t getReportedLatency() override;
  bool setTempo(double bpm) override;
  // Any thread: ask the next block to take the slot back into the render (setProcessing(true))
  // or out of it (its sounding notes released, setProcessing(false)); the plug-in stays active
  // either way. False once closing.
  bool startProcessing() override;
  bool transportPlay() override;
  bool stopProcessing() override;
  bool transportStop() override;
  bool transportPlayAtTempo(double bpm) override;
  void close() override;
  bool SaveChunk(const char* path) override;
  bool CaptureProjectSnapshotBytes(std::string& bytes) override;
  bool setParameter(uint32_t parameterId, double normalizedValue) override;
  void LoadChunk(const char* path) override;
  float** processChunk(float** inputs, int inputChannels, int outputChannels,
                       int frames) override;
  void sendNoteEvent(int channel, int key, bool noteOn, float velocity,
                     int sampleOffset) override;
  // Core thread. Controllers 120 and 123 release the channel's notes; any other controller goes
  // to the parameter the plug-in's MIDI mapping names for it, as a change in the next processed
  // block, and is dropped when the plug-in maps none.
  void sendControlChange(int channel, int controller, int value, int sampleOffset) override;
  // Any thread: the channel counts of the bus layout in use.
  int64_t getMainOutputChannelCount() override;
  int64_t getNumInputs() override;
  int64_t getNumOutputs() override;
  void UpdateWindowSize(int width, int height) override;
  void Show() override;
  void Hide() override;
  bool isEditorOpen() override;
  void queueMidiEvent(int channel, int key, int velocity, int value4, int value5) override;
  PluginType getPluginType() override { return PluginType::VST3; }
  bool isLegacyVst2() override { return false; }

  // Any thread: asks for the release of every note this host has sounding in the plug-in (and
  // of the held notes). The next processed block carries one note-off per sounding note as
  // input events; nothing is sent where nothing sounds. It never calls the plug-in itself, so it
  // cannot run beside a block.
  void sendAllNotesOff();
  // Any thread: hands one parameter change to the next processed block (clamped to 0..1);
  // a full ring counts the drop.
  void pushParameterChange_(uint32_t id, double value);
  // UI thread: hands the values the processor reported as output parameter changes (meters,
  // automation it made itself) to the controller, so the editor shows what the processor does.
  // The editor's idle call runs it; it does nothing off the UI thread or once closing.
  void applyOutputParameterChanges();
  // Case-insensitive test of the path, a space and the class name.
  bool pathOrNameContains_(const std::string& word) const;
  // Whether the plug-in quirks table marks this plug-in with the quirk, its words tested with
  // pathOrNameContains_.
  bool pathOrNameHasQuirk_(PluginQuirk quirk) const;

  // Read by the host-side callback objects and by tests.
  vst3::IEditController* controllerForCallbacks() const { return controller.get(); }
  bool isApplyingHostParameter() const { return applyingHostParameter; }
  // Any thread (restartComponent): a latency or bus layout change takes the slot out of the
  // render at the next block and asks the UI thread to deactivate and reactivate the plug-in and
  // read its latency again (or its bus layout); a new MIDI controller assignment is read again on
  // the UI thread. Inside the plug-in's own block it only raises flags: it never allocates or
  // waits there.
  void noteRestartRequest(int32_t flags);
  int64_t droppedParameterChangeCount() const {
    return droppedParameterChanges.load(std::memory_order_relaxed);
  }
  std::atomic<int> resizeEchoesPending{0};

 private:
  friend class Vst3PluginTestAccess;
  struct BusBuffers {
    std::vector<std::vector<float>> channels;   // owned buffers of blockSize floats
    std::vector<float*> pointers;               // the owned buffers' addresses
    // An auxiliary (side-chain) bus: it takes none of the caller's channels and plays silence,
    // since nothing routes a source to it.
    bool auxiliary = false;
  };

  bool init(int rate, int block);
  // The steps of init, in order; a false result has been logged by initFail_ or the step.
  void createHostObjects_();
  bool createComponent_();
  void connectController_();
  void arrangeAudioBuses_(std::vector<vst3::SpeakerArrangement>& inArr,
                          std::vector<vst3::SpeakerArrangement>& outArr);
  bool activateForProcessing_();
  bool buildProcessBuffers_(std::vector<vst3::SpeakerArrangement>& inArr,
                            std::vector<vst3::SpeakerArrangement>& outArr, int32_t& ins, int32_t& outs);
  void startProcessingAfterInit_(int32_t ins, int32_t outs);
  bool initFail_(const char* code);
  // The steps of cleanup after the process calls have ended, in order.
  bool hideEditorForTeardown_();
  void stopProcessingForTeardown_(bool massive, bool appShutdown);
  void disconnectForTeardown_(bool editorClosedHere);
  void deactivateAndTerminate_(bool massive, bool appShutdown);
  void releaseForTeardown_(bool editorClosedHere, bool massive, bool appShutdown);
  void releaseUiGate_();
  void buildBuses_(vst3::BusDirection dir, const std::vector<vst3::SpeakerArrangement>& arr,
                   std::vector<BusBuffers>& own, std::vector<vst3::AudioBusBuffers>& records);
  void classify_();
  void fillProcessContext_(int64_t position, bool forcePlaying);
  void recordOwedReleases_();
  void takeReleaseRequests_();
  void flushDeferredNoteOffs_();
  void noteDeliveredEvents_();
  void forwardOutputParameterChanges_();
  // The steps of processChunk's block (core thread).
  void takeParameterChanges_();
  bool busBuffersFitBlock_(int frames) const;
  bool inputBusIsAuxiliary_(size_t bus) const;
  bool bindDirectBuses_(float** in, int inCount);
  bool copyIntoBusBuffers_(float** in, int inCount, int frames);
  void copyFromBusBuffers_(int frames);
  vst3::tresult processOwnSilence_(bool forcePlaying, vst3::IEventList* events);
  bool runSilentWarmupProcess_(const char* reason, bool forcePlaying);
  bool waitForProcessCallToEnd_(int milliseconds);
  bool stopProcessingNow_();
  // The slot's place in the render, decided by the block (core thread) before anything else.
  enum class RunStep { kProcess, kPass, kHalt, kSkip };
  RunStep takeRunStep_();
  bool haltWanted_() const;
  bool restartWaiting_() const;
  void haltAfterReleasing_();
  // The UI thread's half of a restart. Any thread but this plug-in's own block asks for it.
  enum class Settle { kNothing, kNotHalted, kDone };
  void askUiToSettleRestart_();
  static void settleRestartTask_(const std::shared_ptr<Vst3UiGate>& gate, int attempt);
  void settleRestartFromUi_();
  Settle settleRestartOnUi_();
  void restartOnUi_(int32_t flags);
  bool rereadBusLayout_();
  void allocateBusBuffers_();
  void readMidiMapping_();
  // UI thread: reads the mapping again when the plug-in announced a change since the last read.
  void readStaleMidiMapping_();
  void loadChunkWithWarmupPolicy_(const char* path, bool warmupAllowed);
  bool applyProcessorState_(const char* data, size_t length, const std::string& path);
  bool controllerTakesComponentState_(const char* data, size_t length, const std::string& path);
  void sendControllerValuesToProcessor_();
  void detachAndReleaseEditorViewOnUiThread_();
  bool postSelfToUi_(void (*call)(Vst3Plugin&, int, int), int a, int b);
  void addEvent_(vst3::Event& e);

  // Fixed after construction.
  int lastViewWidth = 0, lastViewHeight = 0;  // UI thread
  std::shared_ptr<vst3::Module> module;
  // Set by init, released by the teardown after the last process call ended.
  vst3::IPtr<vst3::IComponent> stateComponent;
  vst3::IPtr<vst3::IPlugView> view;  // UI thread
  vst3::IPtr<vst3::IEditController> controller;
  vst3::IPtr<vst3::IComponent> component;
  vst3::IPtr<vst3::IAudioProcessor> processor;
  HostComponentHandler* componentHandler = nullptr;  // one reference held
  HostPlugFrame* plugFrame = nullptr;                 // one reference held; UI thread
  bool viewAttached = false;                          // UI thread
  std::unique_ptr<vst3::EventList> eventList;         // core thread
  std::unique_ptr<vst3::EventList> warmupEventList;   // stays empty; the warm-up's input
  std::array<std::array<uint8_t, 128>, 16> noteOffDebt{};  // core thread
  bool noteReleaseOwed = false;                            // core thread
  // Notes the plug-in was given and not yet released, per channel and key (core thread).
  std::array<std::array<uint8_t, 128>, 16> soundingNotes{};
  // Release requests from any thread, taken by the block path: bits 0..15 the channels,
  // kReleaseHeldNotes and kDropHeldNotes below.
  static constexpr uint32_t kAllChannels = 0xFFFF;
  static constexpr uint32_t kReleaseHeldNotes = 1u << 16;
  static constexpr uint32_t kDropHeldNotes = 1u << 17;
  std::atomic<uint32_t> pendingReleases{0};
  std::unique_ptr<vst3::Vst3RtParameterChanges> parameterChanges;
  std::unique_ptr<BoundedMpmcQueue<ParameterChange>> parameterRing;
  std::atomic<int64_t> droppedParameterChanges{0};
  // What the processor writes as output parameter changes (core thread), and the last value of
  // each, on its way to the controller on the UI thread.
  std::unique_ptr<vst3::Vst3RtParameterChanges> outputParameterChanges;
  std::unique_ptr<BoundedMpmcQueue<ParameterChange>> outputParameterRing;
  std::atomic<int64_t> droppedOutputParameterChanges{0};
  bool applyingHostParameter = false;  // UI thread
  vst3::ProcessData processData{};
  vst3::ProcessContext processContext{};
  int timeSigNumerator = 4, timeSigDenominator = 4;
  // The bus buffers and records below: built by init and rebuilt by the UI thread's restart
  // while the slot is out of the render; used by the block.
  std::vector<BusBuffers> inputBufferStore, outputBufferStore;
  std::vector<vst3::AudioBusBuffers> inputBuses, outputBuses;
  std::vector<vst3::AudioBusBuffers> directInputBuses, directOutputBuses;
  std::vector<std::vector<float*>> directInputChannels, directOutputChannels;
  std::vector<HeldNoteRecord> heldNotes;  // core thread
  // Set once by the teardown (any thread); read by every entry of the block path.
  std::atomic<bool> closing{false};
  std::atomic<int64_t> reportedLatency{-1};
  std::atomic<int64_t> latencySamples{-1};
  std::atomic<bool> latencyRefreshPending{true};
  // A latency change the plug-in announced that no restart has applied yet: set by
  // restartComponent on any thread, cleared by the UI thread's restart that applies it.
  std::atomic<bool> latencyChanged{false};
  bool activated = false;
  // setProcessing(true) was sent and setProcessing(false) not yet; written by init, the block
  // that takes the slot out of the render or back into it, the warm-up and the teardown.
  std::atomic<bool> processing{false};
  // setActive(true) was sent and setActive(false) not yet; written by init, the UI thread's
  // restart and the teardown; the block reads it before it takes the slot back into the render.
  std::atomic<bool> active{false};
  // The slot's last start (true) or stop (false) request; any thread writes, the block reads.
  std::atomic<bool> runWanted{true};
  // kLatencyChanged and kIoChanged restarts asked for and not yet applied (any thread writes,
  // the UI thread takes them).
  std::atomic<int32_t> pendingRestart{0};
  // Who may call into the plug-in's processing now. kProcessingPhase: the block
  // (setProcessing(true) in force). kHaltedPhase: nobody; the slot is out of the render
  // (setProcessing(false) sent), and the block takes it back or the UI thread takes it for a
  // restart, either by compare-and-exchange. kRestartingPhase: the UI thread, which hands it
  // back as halted.
  static constexpr int kProcessingPhase = 0;
  static constexpr int kHaltedPhase = 1;
  static constexpr int kRestartingPhase = 2;
  std::atomic<int> runPhase{kProcessingPhase};
  // A task that settles the restart is queued on the UI thread (one at a time).
  std::atomic<bool> restartTaskPosted{false};
  // Counts the bus layouts the UI thread's restarts built; the block that takes the slot back
  // compares it with the one it last processed with (core thread) and leaves that block out
  // when it changed, since its caller counted on the old outputs.
  std::atomic<uint32_t> layoutSerial{0};
  uint32_t renderLayoutSerial = 0;
  // The channel counts of the bus layout in use (written with it, read by any thread).
  std::atomic<int64_t> inputChannelCount{0};
  std::atomic<int64_t> outputChannelCount{0};
  std::atomic<int64_t> mainOutputChannelCount{0};
  // What UI-thread tasks reach the plug-in through: the teardown clears it under its mutex, so a
  // task that runs after the plug-in was released does nothing, and one that runs meanwhile
  // finishes first.
  std::shared_ptr<Vst3UiGate> uiGate;
  // The parameter each MIDI controller drives, per channel (channel * 128 + controller);
  // kNoParameter where the plug-in maps none. Written on the UI thread, read by the block path.
  static constexpr uint32_t kNoParameter = 0xFFFFFFFFu;
  std::array<std::atomic<uint32_t>, 16 * 128> midiControllerParameters;
  // The plug-in announced a new controller assignment that the UI thread has not read yet: any
  // thread sets it (inside the block only this flag is raised), the UI thread clears it as it
  // reads the mapping, at once or in its next latency refresh.
  std::atomic<bool> midiMappingStale{false};
  // Number of block-path entries inside their guarded section (core thread, the warm-up).
  std::atomic<int> inProcessCall{0};
  // A state load or an editor call runs on the UI thread.
  std::atomic<bool> mainThreadCallActive{false};
  std::vector<std::vector<float>> outputScratch;
  std::vector<float*> outputChannels;
  vst3::IPtr<vst3::IConnectionPoint> componentConnection, controllerConnection;
  // The teardown gave up waiting for a running process call: the plug-in's objects and module
  // are kept (leaked) rather than released under that call.
  bool abandonedUnderRunningCall = false;
};

}  // namespace tw
