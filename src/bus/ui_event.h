#pragma once
// UiEvent: the one message that travels from the engine side to the user interface. A tagged
// record with an 8-bit alternative index (0..59, given by TW_UI_EVENT_CATALOGUE; 255 marks an
// event that holds nothing, which consumers skip) in front of a payload area.
//
// Ownership: the event is trivially copyable so the event bus can copy it through its cells.
// Alternatives whose record is plain data ride inline; records with strings or vectors ride
// in a HeapBox that the event owns: the producer until a successful push (its event is then
// reset), the bus while queued, and the consumer after popping, who calls ReleaseUiEvent when
// done. The peak vector of LayerWaveform is shared and never modified after publishing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "bus/clips_pool_state.h"
#include "queue/heap_box.h"
#include "bus/plugin_slots_changed.h"
#include "bus/scene_layers_changed.h"
#include "bus/track_list.h"
#include "engine/audio_device_list.h"
#include "engine/audio_device_selection.h"
#include "engine/audio_engine_config.h"
#include "engine/midi_routing_changed.h"
#include "records/track_state.h"

namespace tw {

struct TransportChanged {
  bool playing = false;  // transport, any track or a recording is running
  bool paused = false;
  bool recording = false;
  uint64_t positionFrames = 0;
  bool loopEnabled = false;  // always false
  double loopStart = 0.0;    // always 0
  double loopEnd = 0.0;      // always 0
  int32_t bar = 0;
  int32_t beat = 0;
  int32_t eighth = 0;
  double phase = 0.0;  // position within the bar, 0..1
  double bpm = 0.0;
  uint64_t transportEpoch = 0;
  double positionSeconds = 0.0;  // positionFrames / stream sample rate
};

struct TempoChanged {
  double bpm = 0.0;
};

struct GlobalTimeStretchChanged {
  bool enabled = false;
};

struct GlobalMidiSwingChanged {
  float ratio = 0.0f;
  int32_t resolution = 0;
};

struct ReservedEvent4 {
  uint64_t value = 0;
};

struct ReservedEvent5 {
  int32_t value = 0;
};

struct MetronomeStateChanged {
  bool enabled = false;
  float volume = 0.0f;
  bool toPfl = false;
};

struct ReservedEvent7 {
  bool value = false;
};

struct ReservedEvent8 {};

struct ReservedEvent9 {
  uint64_t value = 0;
};

struct BpmNoteBaseCaptured {
  double baseBpm = 0.0;
};

struct MidiPanicDone {};

struct ReservedEvent15 {
  bool flagA = false;
  bool flagB = false;
  int32_t valueA = 0;
  int32_t valueB = 0;
  std::string text;
};

struct ReservedEvent16 {
  bool value = false;
};

struct ReservedEvent17Entry {
  std::string text;
};

struct ReservedEvent17 {
  uint64_t value = 0;
  bool flag = false;
  int32_t number = 0;
  std::vector<ReservedEvent17Entry> entries;
};

// Plain, so that the core thread posts it without a box: the reason is a literal, which lives as
// long as the program.
struct SessionStructureChanged {
  const char* reason = nullptr;  // "track-create", "scene-rename", "session-undo", ...
};

// One undo step as the history menu lists it: a single record or one gesture's run. The label
// is a name that lives as long as the program (a record's names are literals), so that the core
// posts a list of any length with one allocation.
struct SessionHistoryEntry {
  std::string_view label;
  int32_t count = 0;
};

struct SessionHistoryState {
  bool canUndo = false;
  bool canRedo = false;
  std::string undoText;
  std::string redoText;
  uint64_t revision = 0;
  uint64_t sessionGeneration = 0;
  std::vector<SessionHistoryEntry> undoEntries;  // from the top of the stack down
  std::vector<SessionHistoryEntry> redoEntries;
};

// History states made with room for a whole history, so that the core thread fills and posts one
// without allocating: it takes one here, and releasing the event that carried it (once the page
// was told) empties it, keeping its room, and keeps it for the next.
// A ready state, or null when none is (none made yet, or every one is on its way): the next one
// given back then wakes the core thread. Any thread; never allocates.
SessionHistoryState* TakeReadySessionHistoryState() noexcept;
// Empties `state`, keeping its room, and keeps it ready; frees it when enough are. Any thread.
void GiveBackSessionHistoryState(SessionHistoryState* state) noexcept;
// Makes the ready states, once. Off the core thread (the buses' creation calls it).
void PrepareSessionHistoryStates();

struct MasterStateChanged {
  double volume = 1.0;
  std::vector<int32_t> outChannels{0, 1};
  bool isRecording = false;
  bool isPaused = false;
  bool masterLoCutEnabled = false;
  bool masterHiCutEnabled = false;
  float masterLoCutAmount = 0.0f;
  float masterHiCutAmount = 0.0f;
  float masterLoCutFreq = 80.0f;
  float masterHiCutFreq = 12000.0f;
};

struct PflStateChanged {
  double volume = 0.0;
  std::vector<int32_t> outChannels;
};

struct ReservedEvent23 {
  float peakL = 0.0f;
  float peakR = 0.0f;
  float rmsL = 0.0f;
  float rmsR = 0.0f;
};

struct ReservedEvent24 {
  int32_t valueA = 0;
  int32_t valueB = 0;
  float levels[4] = {};
  uint8_t flags[2] = {};
};

struct ReservedEvent27 {
  int32_t value = 0;
};

struct SceneChanged {
  int32_t sceneIndex = 0;
  int32_t sceneChainCursor = 0;
  int32_t pendingSceneIndex = -1;  // meaningful only with hasPendingSceneLaunch
  bool hasPendingSceneLaunch = false;
  bool hasPendingSceneChange = false;
  bool pendingSceneChainAuto = false;
  uint64_t sceneRuntimeSerial = 0;
};

struct SceneStateChanged {
  int32_t currentSceneIndex = 0;
  int32_t pendingSceneIndex = -1;
  bool hasPendingSceneLaunch = false;
  bool hasPendingSceneChange = false;
  bool pendingSceneChainAuto = false;
  uint64_t sceneRuntimeSerial = 0;
  int32_t sceneChainActiveStep = -1;
  bool sceneChainPaused = false;
  int32_t sceneChainCursor = 0;
};

struct WarpMarkerPoint {
  int64_t sourceFrame = 0;
  double targetBeat = 0.0;
};

struct LayerWarpStateChanged {
  int32_t trackId = -1;
  int32_t sceneId = -1;
  int32_t layerId = -1;
  bool enabled = false;
  std::vector<WarpMarkerPoint> markers;
};

struct CellStopButtonChanged {
  int32_t trackId = -1;
  int32_t sceneId = -1;
  bool enabled = false;
};

// The late answer to a layer request from the page.
struct LayerRequestResult {
  std::string requestId;
  std::string op;     // the request type, such as "layer:setWarpState"
  std::string param;  // such as "warp"
  int32_t trackId = -1;
  int32_t sceneId = -1;
  int32_t layerId = -1;
  uint64_t phaseRevision = 0;
  uint64_t transportEpoch = 0;
  bool phaseSnapshotReady = false;
  bool corrected = false;
  bool ok = false;
  std::string error;  // empty when ok
};

struct LayerWaveform {
  int32_t trackId = -1;
  int32_t sceneId = -1;
  int32_t layerId = -1;
  int32_t requestTag = 0;
  std::shared_ptr<const std::vector<float>> peaks;  // one value per point; empty without a clip
  int32_t samplesPerPoint = 1;
  int32_t sampleRate = 44100;
};

struct ReservedEvent35 {
  int32_t valueA = 0;
  int32_t valueB = 0;
  int32_t valueC = 0;
};

struct ReservedEvent36 {
  int32_t valueA = 0;
  int32_t valueB = 0;
  int32_t valueC = 0;
  std::vector<uint32_t> values;
  uint64_t tail = 0;
};

struct ReservedEvent37 {
  uint8_t bytes[32] = {};
};

struct ReservedEvent38Entry {
  std::string text;
  std::vector<uint32_t> values;
};

struct ReservedEvent38 {
  int32_t values[4] = {};
  std::vector<ReservedEvent38Entry> entries;
};

struct PluginWindowStateChanged {
  int32_t trackId = -1;
  int32_t slot = -1;
  bool open = false;
};

struct ReservedEvent41 {
  uint8_t bytes[16] = {};
};

struct RmTakeDeleteResult {
  bool ok = false;
  int32_t trackId = -1;
  int32_t clipId = -1;
  bool deletedFromPool = false;
  bool deletedFromDisk = false;
  bool suppressReply = false;  // replayed by undo or redo: refresh without answering
  std::string error;
};

struct RmTakePromoteResult {
  bool ok = false;
  int32_t trackId = -1;
  int32_t clipId = -1;
  int32_t targetTrackId = -1;
  int32_t targetSceneId = -1;
  int32_t layerId = -1;  // -1 when no layer was created
  std::string error;
};

struct TrackUndoDone {
  int32_t trackId = -1;
};

struct TrackRedoDone {
  int32_t trackId = -1;
};

struct TrackCleared {
  int32_t trackId = -1;
};

struct ReservedEvent48Entry {
  int32_t value = 0;
  std::string text;
};

struct ReservedEvent48 {
  std::vector<ReservedEvent48Entry> entries;
};

struct ReservedEvent49 {
  std::vector<uint32_t> values;
};

struct MasterClipChanged {
  int32_t masterClipId = -1;  // -1: none
};

struct InfoMessage {
  int32_t trackId = -1;  // -2 master, -1 none
  int32_t code = 0;      // 0 project-save warning, 1001 refused plug-in chain, 1002 refused stale
                         // edit, 1003 accepted edits dropped by a session reset, 1004 input lost
                         // while recording (posted by the pump itself)
  std::string text;
};

// Information messages made with room for a text of kReadyInfoTextRoom bytes, so that the core
// thread fills and posts one without allocating (an edit it refuses): it takes one here, and
// releasing the event that carried it empties it, keeping its room, and keeps it for the next.
inline constexpr std::size_t kReadyInfoTextRoom = 192;
// A ready message, or null when none is (none made yet, or every one is on its way). Any thread;
// never allocates.
InfoMessage* TakeReadyInfoMessage() noexcept;
// Empties `message`, keeping its room, and keeps it ready; frees it when it has less room or
// enough are. Any thread.
void GiveBackInfoMessage(InfoMessage* message) noexcept;
// Makes the ready messages, once. Off the core thread (the buses' creation calls it).
void PrepareInfoMessages();

struct MidiMapCreated {
  std::string controlName;
  std::string msgType;
  std::string messageKind;
  int32_t note = 0;
  int32_t channel = 0;
  int32_t parentTrackIndex = -1;  // negative: the selected track rather than a fixed one
  int32_t trackId = -1;
  uint64_t projectSessionGeneration = 0;
  uint64_t captureId = 0;
};

struct MidiLearnRejected {
  std::string text;
  uint64_t projectSessionGeneration = 0;
  uint64_t captureId = 0;
};

struct MidiMapDeleted {
  std::string controlName;
  int32_t parentTrackIndex = -1;
  int32_t trackId = -1;
  uint64_t projectSessionGeneration = 0;
};

struct MidiMapGlobalCleared {
  int32_t deletedCount = 0;
  uint64_t projectSessionGeneration = 0;
};

struct MidiMapListChanged {
  uint64_t projectSessionGeneration = 0;
};

struct ReservedEvent57 {
  int32_t value = 0;
  std::string textA;
  std::string textB;
};

// The word that a track's state changed, in place of its TrackState: the event pump builds the
// record from the song when it renders the event, so that whoever posts it (the core thread
// included) neither builds nor allocates anything. Renders as the TrackState would.
struct TrackStateNotice {
  int32_t trackId = -1;
};

// The word that a cell's layer list changed, in place of its SceneLayersChanged, built by the
// event pump when it renders the event. With `waitForPlayback` the list is built only once the
// cell's playback snapshots are current (CellLayersReadyToPublish); the core posts it so only
// when they are, and a pump that finds them gone stale again asks the core for the cell anew.
struct SceneLayersNotice {
  int32_t trackId = -1;
  int32_t sceneId = -1;
  bool waitForPlayback = false;
};

// The word that a controller asked for a track's clear, in place of the clear itself: the event
// pump makes the track's empty cells and posts the clear with them, so that the thread that read
// the controller (the core thread) builds nothing. Renders as nothing.
struct TrackClearNotice {
  int32_t trackId = -1;
};

// The word that a controller pressed a track's auto-spread switch, in place of the switch's flip:
// the event pump makes ready the layers that turning it on makes the core fill (a copy of the
// cell's material in every other cell) and posts the flip. Renders as nothing.
struct TrackAutoSpreadNotice {
  int32_t trackId = -1;
};

// The word that the clip pool or its clips' uses changed, in place of its ClipsPoolState, built
// by the event pump when it renders the event (a walk of the pool and of every layer, which the
// core thread leaves to it). Renders as the ClipsPoolState would.
struct ClipsPoolNotice {
  int32_t unused = 0;
};

// The catalogue: every alternative in index order, the one place an index is given. The index
// lookup, the payload size and the release table are made from it. Indices never move: a new
// record takes the next index at the end. EVENT(n, Type) gives Type the index n.
#define TW_UI_EVENT_CATALOGUE(EVENT)  \
  EVENT(0, TransportChanged)          \
  EVENT(1, TempoChanged)              \
  EVENT(2, GlobalTimeStretchChanged)  \
  EVENT(3, GlobalMidiSwingChanged)    \
  EVENT(4, ReservedEvent4)            \
  EVENT(5, ReservedEvent5)            \
  EVENT(6, MetronomeStateChanged)     \
  EVENT(7, ReservedEvent7)            \
  EVENT(8, ReservedEvent8)            \
  EVENT(9, ReservedEvent9)            \
  EVENT(10, BpmNoteBaseCaptured)      \
  EVENT(11, MidiPanicDone)            \
  EVENT(12, AudioDeviceList)          \
  EVENT(13, MidiRoutingChanged)       \
  EVENT(14, AudioEngineConfig)        \
  EVENT(15, ReservedEvent15)          \
  EVENT(16, ReservedEvent16)          \
  EVENT(17, ReservedEvent17)          \
  EVENT(18, SessionStructureChanged)  \
  EVENT(19, SessionHistoryState)      \
  EVENT(20, AudioDeviceSelection)     \
  EVENT(21, MasterStateChanged)       \
  EVENT(22, PflStateChanged)          \
  EVENT(23, ReservedEvent23)          \
  EVENT(24, ReservedEvent24)          \
  EVENT(25, TrackList)                \
  EVENT(26, TrackState)               \
  EVENT(27, ReservedEvent27)          \
  EVENT(28, SceneChanged)             \
  EVENT(29, SceneStateChanged)        \
  EVENT(30, SceneLayersChanged)       \
  EVENT(31, LayerWarpStateChanged)    \
  EVENT(32, CellStopButtonChanged)    \
  EVENT(33, LayerRequestResult)       \
  EVENT(34, LayerWaveform)            \
  EVENT(35, ReservedEvent35)          \
  EVENT(36, ReservedEvent36)          \
  EVENT(37, ReservedEvent37)          \
  EVENT(38, ReservedEvent38)          \
  EVENT(39, PluginSlotsChanged)       \
  EVENT(40, PluginWindowStateChanged) \
  EVENT(41, ReservedEvent41)          \
  EVENT(42, RmTakeDeleteResult)       \
  EVENT(43, RmTakePromoteResult)      \
  EVENT(44, TrackUndoDone)            \
  EVENT(45, TrackRedoDone)            \
  EVENT(46, TrackCleared)             \
  EVENT(47, ClipsPoolState)           \
  EVENT(48, ReservedEvent48)          \
  EVENT(49, ReservedEvent49)          \
  EVENT(50, MasterClipChanged)        \
  EVENT(51, InfoMessage)              \
  EVENT(52, MidiMapCreated)           \
  EVENT(53, MidiLearnRejected)        \
  EVENT(54, MidiMapDeleted)           \
  EVENT(55, MidiMapGlobalCleared)     \
  EVENT(56, MidiMapListChanged)       \
  EVENT(57, ReservedEvent57)          \
  EVENT(58, TrackStateNotice)         \
  EVENT(59, SceneLayersNotice)        \
  EVENT(60, TrackClearNotice)         \
  EVENT(61, ClipsPoolNotice)          \
  EVENT(62, TrackAutoSpreadNotice)

namespace ui_event_detail {

// The index of a catalogue record; not defined for any other type.
template <class T>
struct Index;

#define TW_UI_EVENT_INDEX(n, Type)      \
  template <>                           \
  struct Index<Type> {                  \
    static constexpr uint8_t value = n; \
  };
TW_UI_EVENT_CATALOGUE(TW_UI_EVENT_INDEX)
#undef TW_UI_EVENT_INDEX

#define TW_UI_EVENT_LISTED(n, Type) n,
inline constexpr uint8_t kListedIndices[] = {TW_UI_EVENT_CATALOGUE(TW_UI_EVENT_LISTED)};
#undef TW_UI_EVENT_LISTED

constexpr bool ListedInIndexOrder() {
  for (std::size_t i = 0; i < std::size(kListedIndices); ++i) {
    if (kListedIndices[i] != i) {
      return false;
    }
  }
  return true;
}

template <class T>
using Carrier = std::conditional_t<std::is_trivially_copyable_v<T>, T, HeapBox<T>>;

#define TW_UI_EVENT_CARRIER_SIZE(n, Type) sizeof(Carrier<Type>),
inline constexpr std::size_t kLargestCarrierSize =
    std::max({TW_UI_EVENT_CATALOGUE(TW_UI_EVENT_CARRIER_SIZE)});
#undef TW_UI_EVENT_CARRIER_SIZE

}  // namespace ui_event_detail

inline constexpr std::size_t kUiEventAlternativeCount = std::size(ui_event_detail::kListedIndices);

// Every index from 0 up is listed once and in order, so a line can be neither dropped nor moved
// without renumbering the ones after it by hand; the count pins the last index.
static_assert(ui_event_detail::ListedInIndexOrder(), "catalogue indices must run 0, 1, 2, ...");
static_assert(kUiEventAlternativeCount == 63);

template <class T>
concept UiEventAlternative = requires { ui_event_detail::Index<T>::value; };

template <UiEventAlternative T>
inline constexpr uint8_t kUiEventIndex = ui_event_detail::Index<T>::value;

class UiEvent {
 public:
  static constexpr uint8_t kNoAlternative = 255;
  static constexpr std::size_t kPayloadSize = ui_event_detail::kLargestCarrierSize;

  // Alternative 0 with a zeroed payload.
  UiEvent() noexcept = default;

  // An event holding `record`. Plain records are copied; records with owned parts are moved
  // into a heap box, leaving the caller's record moved-from. When that allocation fails the
  // result holds no alternative (index 255) and `record` is untouched. Any thread.
  template <UiEventAlternative T>
  static UiEvent From(T& record) noexcept {
    UiEvent event;
    using C = ui_event_detail::Carrier<T>;
    if constexpr (std::is_same_v<C, T>) {
      ::new (static_cast<void*>(event.payload_)) T(record);
    } else {
      static_assert(std::is_nothrow_move_constructible_v<T>);
      C box = C::tryMake(std::move(record));
      if (!box) {
        event.index_ = kNoAlternative;
        return event;
      }
      ::new (static_cast<void*>(event.payload_)) C(box);
    }
    event.index_ = kUiEventIndex<T>;
    return event;
  }

  // An event holding `record`, a record with owned parts made on the heap, which the event owns
  // from then on; nothing is allocated. Any thread.
  template <UiEventAlternative T>
  static UiEvent Holding(T* record) noexcept {
    using C = ui_event_detail::Carrier<T>;
    static_assert(!std::is_same_v<C, T>, "plain records are copied, not held");
    UiEvent event;
    ::new (static_cast<void*>(event.payload_)) C{record};
    event.index_ = kUiEventIndex<T>;
    return event;
  }

  // An event that holds nothing; consumers skip it.
  static UiEvent Empty() noexcept {
    UiEvent event;
    event.index_ = kNoAlternative;
    return event;
  }

  uint8_t index() const noexcept { return index_; }
  bool empty() const noexcept { return index_ == kNoAlternative; }

  template <UiEventAlternative T>
  bool holds() const noexcept {
    return index_ == kUiEventIndex<T>;
  }

  // The record when the event holds alternative T, else null.
  template <UiEventAlternative T>
  T* getIf() noexcept {
    if (!holds<T>()) {
      return nullptr;
    }
    using C = ui_event_detail::Carrier<T>;
    C* carrier = std::launder(reinterpret_cast<C*>(payload_));
    if constexpr (std::is_same_v<C, T>) {
      return carrier;
    } else {
      return carrier->get();
    }
  }
  template <UiEventAlternative T>
  const T* getIf() const noexcept {
    return const_cast<UiEvent*>(this)->getIf<T>();
  }

  // Frees what a boxed alternative owns and leaves the event as a default one.
  void release() noexcept;

 private:
  alignas(8) unsigned char payload_[kPayloadSize] = {};
  uint8_t index_ = 0;
};

static_assert(std::is_trivially_copyable_v<UiEvent>);

// Frees whatever the event still owns and resets it. Call it once the event was consumed, or
// after a push that failed. Any thread.
inline void ReleaseUiEvent(UiEvent& event) noexcept { event.release(); }

}  // namespace tw
