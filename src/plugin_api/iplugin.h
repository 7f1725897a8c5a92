#pragma once
// The interface of everything that can sit in an insert slot: hosted VST3 and VST2 plug-ins and
// the built-in effects. The slot holder (`PluginFactory`) creates every instance and owns it by
// shared pointer; the engine, the core thread and the editor manager talk to it only through
// these operations. The order of the virtual operations is fixed; implementing classes list
// their overrides in the same order.
#include <atomic>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <utility>

#include "runtime/pi_mutex.h"
#include "runtime/snapshot_cell.h"
#include "plugin_api/plugin_owner_link.h"

namespace tw {

class PluginFactory;

// Plug-in kinds; the names are the ones written into log lines.
enum class PluginType : int32_t {
  VST2 = 0,     // hosted VST2 plug-in
  VST3 = 1,     // hosted VST3 plug-in
  NATIVE = 2,   // built-in effect ("native:<name>")
  UNKNOWN = 3,  // a base record whose subclass never set its type
};

// "VST2", "VST3", "NATIVE" or "UNKNOWN".
const char* PluginTypeName(PluginType type);

// The window into which a plug-in's editor view is embedded; copied by value. `window` is the
// native handle of the host's inner panel, null while `valid` is 0.
struct EditorHostRecord {
  int32_t valid = 0;
  void* window = nullptr;
};

class IPlugin {
 public:
  // The sample rate is truncated toward zero; the block size is kept as given (even negative).
  IPlugin(PluginFactory* owner, double sampleRate, int blockSize);
  virtual ~IPlugin();

  IPlugin(const IPlugin&) = delete;
  IPlugin& operator=(const IPlugin&) = delete;

  // UI thread. True when the plug-in accepts the path (built-in effects: their own id only).
  virtual bool load(const std::string& path) = 0;
  // Releases what the plug-in holds; called once by the holder after taking it out of its slot.
  virtual void cleanup() = 0;
  // UI thread, periodic editor idle. Base: nothing.
  virtual void OnEditorIdle();
  // Latency in samples: base 0 for built-in effects, -1 (unknown) for every other kind.
  virtual int64_t getLatencySamples();
  // Base: false.
  virtual bool isLatencyRefreshPending();
  // UI thread; settles a pending latency change. Base: nothing.
  virtual void refreshLatency();
  // -1 while a latency refresh is pending, else getLatencySamples().
  virtual int64_t getReportedLatency();
  // Holds its place in the order; does nothing.
  virtual void reservedNoOp8();
  // Core thread. Gives the song tempo (beats per minute); false when refused.
  virtual bool setTempo(double bpm) = 0;
  // Core thread; the slot starts (stops) running. A stopped hosted plug-in passes its audio
  // through unprocessed; the VST3 host carries both out at the plug-in's next block.
  virtual bool startProcessing() = 0;
  // Core thread; the transport started. Built-in effects set `playing`. Only the transport
  // state the plug-in is told changes: it does not start or stop processing.
  virtual bool transportPlay() = 0;
  virtual bool stopProcessing() = 0;
  // Core thread; the transport stopped. Built-in effects clear `playing`. The plug-in keeps
  // processing.
  virtual bool transportStop() = 0;
  // Base: returns true and changes nothing (not even `tempo`).
  virtual bool transportPlayAtTempo(double bpm);
  virtual void close() = 0;
  // Writes the plug-in's state file at a UTF-8 path; false on failure or a null path.
  virtual bool SaveChunk(const char* path) = 0;
  // Fills `bytes` with the state-file content in memory. Base: false.
  virtual bool CaptureProjectSnapshotBytes(std::string& bytes);
  // UI thread; sets a hosted parameter (normalised value). Base: false.
  virtual bool setParameter(uint32_t parameterId, double normalizedValue);
  // Base: false.
  virtual bool supportsParameterUndo();
  // UI thread. Restores the state from a file; reports nothing, a bad file changes nothing.
  virtual void LoadChunk(const char* path) = 0;
  // Core thread, block render. Processes one block and returns the plug-in's output channel
  // pointers, or null, in which case the caller keeps the block's audio unchanged.
  virtual float** processChunk(float** inputs, int inputChannels, int outputChannels,
                               int frames) = 0;
  // The same text as getPath().
  virtual const std::string& getPluginPath() = 0;
  // The plug-in's file path, or the built-in effect's id "native:<name>".
  virtual const std::string& getPath() = 0;
  virtual void sendNoteEvent(int channel, int key, bool noteOn, float velocity,
                             int sampleOffset) = 0;
  virtual void sendControlChange(int channel, int controller, int value, int sampleOffset) = 0;
  // Display name.
  virtual std::string getName() = 0;
  virtual int64_t getMainOutputChannelCount() = 0;
  virtual int64_t getNumInputs() = 0;
  virtual int64_t getNumOutputs() = 0;
  virtual double getTempo() = 0;
  virtual int64_t getSampleRate() = 0;
  virtual int64_t getBlockSize() = 0;
  // Transport position in samples as the plug-in sees it.
  virtual int64_t getSamplePosition() = 0;
  // True while the editor view is created and shown.
  virtual bool isEditorShown() = 0;
  // UI thread; the host window's client area changed to this size.
  virtual void UpdateWindowSize(int width, int height) = 0;
  // UI thread; creates and shows the editor view inside editorHost.window.
  virtual void Show() = 0;
  // UI thread; detaches and closes the editor view.
  virtual void Hide() = 0;
  // UI thread. Stores / returns the editor host record ({0, null} before any).
  virtual void setEditorHostRecord(const EditorHostRecord& record);
  virtual EditorHostRecord getEditorHostRecord();
  virtual bool isEditorOpen() = 0;
  // Hold their places in the order; every class returns false.
  virtual bool reservedQuery41() = 0;
  virtual bool reservedQuery42() = 0;
  virtual bool reservedQuery43() = 0;
  virtual bool reservedQuery44() = 0;
  // Appends a held note whose note-off the transport operations send.
  virtual void queueMidiEvent(int channel, int key, int velocity, int value4, int value5) = 0;
  // Base: false.
  virtual bool isInstrument();
  // Base: false; true for a plug-in that processes the audio passing through a slot.
  virtual bool isEffect();
  // Any thread. Base: the `loaded` flag.
  virtual bool isLoaded();
  virtual void setLoaded(bool value);
  // Any thread. Base: `pluginType`.
  virtual PluginType getPluginType();
  // Any thread. Base: the `playing` flag.
  virtual bool isTransportPlaying();
  virtual bool isLegacyVst2() = 0;
  // Built-in effects: the instance serial (never 0). Base: 0.
  virtual uint64_t getInstanceSerial();
  // Built-in effects: sets a parameter in natural units. Base: false.
  virtual bool setNativeParameter(int index, double value);
  // Built-in effects: a parameter's stored value. Base: 0.0.
  virtual double getNativeParameter(int index);
  // Built-in effects: writes the state text. Base: false.
  virtual bool getNativeStateText(std::ostream& out);

  // The holder that holds the plug-in, null when none; for comparing only, never to call through
  // (the holder may be destroyed on another thread at any moment: use withOwner). Any thread, the
  // core thread included: takes no lock and never waits.
  PluginFactory* getOwner() const;
  // Names `holder` (null: none) as the plug-in's holder. Written by the holders as the plug-in
  // moves between slots (core or UI thread); any thread. Never waits for a reader; a writer on
  // another thread holds it up for no more than its own write.
  void setOwner(PluginFactory* holder);
  // Any thread. Runs fn(holder) while the holder cannot be destroyed; false (fn not run) when the
  // plug-in has no holder or its holder is being destroyed.
  template <class Fn>
  bool withOwner(Fn&& fn) const {
    const std::shared_ptr<const PluginOwnerLink> link = ownerLink_.load();
    return link && link->visit(std::forward<Fn>(fn));
  }

  // The project session generation the load queue stamps the plug-in with once it is loaded
  // (0 until stamped); parameter edits made in the plug-in's own editor carry it. Not one of the
  // interface's operations. Written by the core thread, read by any thread.
  std::atomic<uint64_t> sessionGenerationStamp{0};

 protected:
  // The holder's link. Published by setOwner under ownerWriters_; read by any thread without a
  // lock. A link a reader let go is dropped by the next setOwner, never by the reader.
  SnapshotCell<PluginOwnerLink> ownerLink_;
  PiMutex ownerWriters_;  // serialises setOwner
  // Written by setTempo (core or UI thread); read by any thread.
  std::atomic<double> tempo{120.0};
  // Fixed at construction.
  uint64_t sampleRate;
  // Written by the transport operations (core thread); read by the block render and the page.
  std::atomic<bool> playing{false};
  // Fixed at construction.
  int64_t blockSize;
  // UI thread only.
  EditorHostRecord editorHost{};
  // Written by construction and cleanup (UI thread); read by the block render (core thread).
  std::atomic<bool> loaded{false};
  // Set by the subclass's constructor, before the plug-in is published.
  PluginType pluginType = PluginType::UNKNOWN;
};

}  // namespace tw
