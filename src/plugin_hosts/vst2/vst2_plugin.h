#pragma once
// `Vst2Plugin`: the `IPlugin` that hosts one VST 2.4 plug-in (a shared object exporting
// "VSTPluginMain" or "main") in an insert slot. Construction (UI thread) loads the module, binds
// the plug-in through its entry point, opens, resumes and starts it; a module that is no
// plug-in makes the constructor throw "Not a VST plugin", one that cannot be loaded leaves the
// object unloaded.
//
// Threads: processChunk and processEvents run on the core thread; Show, Hide, editor idle,
// host-driven parameters and posted resizes on the UI thread (calls from other threads are
// re-posted there holding a reference); note and controller events, and the slot's start and
// stop requests, from any thread. A block raises `processing` before it reads `busy` and backs
// out when busy is set; the editor and the teardown set busy first and then wait for
// `processing` to fall, so the teardown never closes or unloads the plug-in under a running call.
//
// A stopped slot means what it means for a VST3 plug-in: the block that takes the stop releases
// the notes sounding in the plug-in (one call on the plug-in's own silent buffers) and sends
// effStopProcess; from then on the audio passes and the events are dropped, until a block that
// finds the slot started again sends effStartProcess and processes. The events sent for the next
// block wait in a lock-free ring that holds the most a block can carry, so a sender never makes
// the block wait; what does not fit is dropped and counted.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "queue/bounded_mpmc_queue.h"
#include "plugin_api/iplugin.h"
#include "plugin_hosts/hosted_plugin.h"
#include "plugin_hosts/vst2/vst2_abi.h"

namespace tw {

class Vst2Plugin final : public HostedPlugin {
 public:
  // One held note whose note-off the all-notes-off path sends.
  struct HeldNote {
    int32_t key = 0;
    int32_t channel = 0;
    int32_t velocity = 0;
    int32_t value4 = 0;
    int32_t value5 = 0;
    bool released = false;
  };

  // UI thread. Calls init; a false result leaves the plug-in unloaded. Throws
  // std::runtime_error("Not a VST plugin") when the entry point gives no 'VstP' record (the
  // module is released first). The slot index is not used.
  Vst2Plugin(PluginFactory* owner, const std::string& path, const EditorHostRecord& host,
             int sampleRate, int blockSize, int slotIndex);
  ~Vst2Plugin() override;

  bool load(const std::string& path) override;
  void cleanup() override;
  void OnEditorIdle() override;
  // The latency the plug-in states in its record (initialDelay); -1 when not loaded.
  int64_t getLatencySamples() override;
  bool setTempo(double bpm) override;
  // Any thread: the next block takes the slot back into the render (effStartProcess) or out of
  // it (its sounding notes released, effStopProcess). True.
  bool startProcessing() override;
  bool transportPlay() override;
  bool stopProcessing() override;
  bool transportStop() override;
  bool transportPlayAtTempo(double bpm) override;
  void close() override;
  // Writes the state file: the bank chunk; without chunks the parameter values; a plug-in with
  // neither is saved as an empty parameter bank with a warning. False only when the plug-in is
  // gone or the file cannot be written.
  bool SaveChunk(const char* path) override;
  // The bytes SaveChunk would write, taken in memory, so that the caller can write them later
  // on a thread of its choice. False when the plug-in is gone.
  bool CaptureProjectSnapshotBytes(std::string& bytes) override;
  bool setParameter(uint32_t parameterId, double normalizedValue) override;
  void LoadChunk(const char* path) override;
  float** processChunk(float** inputs, int inputChannels, int outputChannels,
                       int frames) override;
  // Any thread: queue one MIDI event for the next block; an event beyond what a block carries
  // is dropped and counted.
  void sendNoteEvent(int channel, int key, bool noteOn, float velocity,
                     int sampleOffset) override;
  void sendControlChange(int channel, int controller, int value, int sampleOffset) override;
  int64_t getMainOutputChannelCount() override;
  int64_t getNumInputs() override;
  int64_t getNumOutputs() override;
  void UpdateWindowSize(int width, int height) override;
  void Show() override;
  void Hide() override;
  bool isEditorOpen() override;
  void queueMidiEvent(int channel, int key, int velocity, int value4, int value5) override;
  bool isLegacyVst2() override { return true; }

  // Core thread (the track's MIDI panic and stop paths): note-off for every held note not yet
  // released, controllers 123 and 120 on all 16 channels, delivered at once.
  void sendAllNotesOff();
  // Core thread: hands the pending events to the plug-in (effProcessEvents), and logs the events
  // dropped since the last block.
  void processEvents();
  // The most events one block carries: a note-off for every key of every channel, and both
  // all-off controllers on every channel.
  static constexpr size_t kMaxBlockEvents = 16 * 128 + 2 * 16;
  // Events dropped because the block's list was full, since load. Any thread.
  int64_t droppedEventCount() const { return droppedEvents_.load(std::memory_order_relaxed); }
  // The plug-in's host callback. Any thread (the plug-in's).
  vst2::VstIntPtr hostCallback(vst2::VstInt32 opcode, vst2::VstInt32 index, vst2::VstIntPtr value,
                               void* ptr, float opt);
  // Sends an opcode to the plug-in; 0 when it has no dispatcher (logged once). Unguarded.
  vst2::VstIntPtr dispatcher(vst2::VstInt32 opcode, vst2::VstInt32 index, vst2::VstIntPtr value,
                             void* ptr, float opt);

  // The callback given to the entry point: forwards to the bound plug-in's hostCallback, and
  // answers a plug-in still inside its entry point on its own.
  static vst2::VstIntPtr VstHostCallbackEntry(vst2::AEffect* effect, vst2::VstInt32 opcode,
                                              vst2::VstInt32 index, vst2::VstIntPtr value,
                                              void* ptr, float opt);

  // Parameter snapshot entry (0 outside the snapshot). Any thread.
  float snapshotValue(int32_t index) const;
  int32_t parameterCount() const { return parameterCount_; }
  // The plug-in directory handed to audioMasterGetDirectory ("" when the path is too long).
  const std::string& pluginDirectory() const { return pluginDirectory_; }

 private:
  friend class Vst2PluginTestAccess;

  bool init(PluginFactory* owner, const std::string& path, const EditorHostRecord& host,
            int sampleRate, int blockSize);
  void onAutomate_(int32_t index, float value);
  vst2::VstTimeInfo* refreshTimeInfo_();
  vst2::VstIntPtr requestWindowResize_(int width, int height);
  bool postSelfToUi_(void (*call)(Vst2Plugin&, int, int), int a, int b);
  // Sets busy and waits (1 ms steps, at most 200) for a running processing call; true when
  // none runs any more.
  bool raiseBusyAndWait_();
  void refreshParameterSnapshot_();
  // The state file's bytes; `path` only names the file in the log line.
  bool takeBank_(std::string& bytes, const std::string& path);
  void parameterBank_(std::string& bytes, int32_t count);
  bool writeBankFile_(const std::string& path, const std::string& bytes);
  bool applyParameterBank_(const std::string& bytes);
  void appendEvent_(const vst2::VstMidiEvent& event);
  // Moves the events sent so far into the processing list (at most a block's worth).
  void takePendingEvents_();
  // The block's place in the render (core thread): false when the block passes its audio.
  bool takeRunState_(vst2::AEffect* effect);
  void releaseSoundingNotes_(vst2::AEffect* effect);
  void dropPendingEvents_();
  void noteSoundingNotes_();
  void dispatchEvents_(size_t count);
  void logDroppedEvents_();
  void clearEditorFlags_();
  void cleanupStep_(const char* what, vst2::VstInt32 opcode, vst2::VstIntPtr value,
                    bool* faulted, vst2::VstIntPtr* result);

  // UI thread.
  bool editorOpened_ = false;
  std::vector<HeldNote> heldNotes_;  // core thread
  // One entry per plug-in parameter, exchanged atomically (automation from any thread).
  std::unique_ptr<std::atomic<float>[]> snapshot_;
  int32_t parameterCount_ = 0;
  // Set on the UI thread while the host itself calls the plug-in's setParameter; read by the
  // automation callback.
  std::atomic<bool> applyingParameter_{false};
  // An editor opening or closing or the teardown is in progress; written by the UI thread,
  // read by the block path.
  std::atomic<bool> busy_{false};
  // A block path entry is past its busy check (core thread writes, UI thread waits on it).
  std::atomic<bool> processing_{false};
  std::atomic<bool> cleanupStarted_{false};
  std::atomic<bool> missingDispatcherLogged_{false};
  void* moduleHandle_ = nullptr;
  // Cleared by the teardown after effClose (UI thread), read by the block path only while
  // busy is clear.
  std::atomic<vst2::AEffect*> aEffect_{nullptr};
  // Written by the block path's thread only (see refreshTimeInfo_).
  vst2::VstTimeInfo timeInfo_{};
  // The thread inside processChunk right now (none outside it).
  std::atomic<std::thread::id> blockThread_{};
  std::string pluginDirectory_;
  // The processing list holds kMaxBlockEvents from load on (its pages backed) and never grows;
  // the event block holds the VstEvents record for that many.
  std::vector<vst2::VstMidiEvent> processingEvents_;  // core thread
  std::vector<unsigned char> eventBlock_;             // core thread
  // Events sent for the next block: any thread pushes, the block path pops.
  BoundedMpmcQueue<vst2::VstMidiEvent> pendingEvents_{kMaxBlockEvents};
  // Places taken in pendingEvents_: a sender takes one before it pushes and the block gives it
  // back after the pop, so the ring never holds more than a block carries (any thread).
  std::atomic<size_t> pendingCount_{0};
  std::atomic<int64_t> droppedEvents_{0};
  // The drop count the log has told of (the block path's thread).
  std::atomic<int64_t> loggedDrops_{0};
  // The slot's last start (true) or stop (false) request; any thread writes, the block reads.
  std::atomic<bool> runWanted_{true};
  // effStartProcess is in force (core thread, after load).
  bool started_ = false;
  // Notes the plug-in was given and not yet released, per channel and key (core thread).
  uint8_t soundingNotes_[16][128] = {};
  int32_t timeSigNumerator_ = 4;
  int32_t timeSigDenominator_ = 4;
  std::atomic<bool> lastReportedPlaying_{false};
  bool effCloseDone_ = false;
  std::vector<std::vector<float>> outputBuffers_;
  std::vector<float*> outputPointers_;
  std::vector<float*> inputPointers_;
  std::vector<float> silentInput_;
};

}  // namespace tw
