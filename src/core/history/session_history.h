#pragma once
// The undo and redo stacks of the core loop: how a record enters the undo stack (merging of
// continuous edits and gestures, the 128-record cap), how the redo stack is cleared, and the
// SessionHistoryState published to the UI after a change (once per core loop pass while a pass
// runs). Core thread only.
#include <cstdint>

#include "core/history/session_history_action.h"

namespace tw {

// What the history needs from the song and the core thread around it.
class SessionHistoryHost {
 public:
  virtual ~SessionHistoryHost() = default;
  virtual bool hasSong() const = 0;
  // The song's project session generation; 0 without a song.
  virtual uint64_t projectSessionGeneration() const = 0;
  // Marks the song modified (edit revision and dirty flag) by the edit `record` notes, which may
  // have changed what a cell holds: the cells it names, else any cell (MarkRecordCellsEdited).
  virtual void bumpEditRevision(const SessionHistoryAction& record) = 0;
  // The same for an edit that leaves what the cells hold alone
  // (Song::bump_edit_revision_outside_cells).
  virtual void bumpEditRevisionOutsideCells() = 0;
  virtual int64_t steadyNowNs() const = 0;
  // The core's flag that either stack keeps session objects alive.
  virtual void setHistoryRetainsObjects(bool retains) = 0;
  // The song's master clip id; -1 without one or without a song.
  virtual int32_t masterClipId() const { return -1; }
  // The song's tempo and base tempo; 0 without a song.
  virtual double songBpm() const { return 0.0; }
  virtual double songBaseTempo() const { return 0.0; }
};

class SessionHistory {
 public:
  static constexpr size_t kMaxRecords = 128;
  static constexpr int64_t kContinuousMergeWindowNs = 350'000'000;
  static constexpr double kNoOpTolerance = 1e-6;

  enum class Stack { Undo, Redo };

  explicit SessionHistory(SessionHistoryHost& host) : host_(host) {}
  // Discards both stacks, each bottom to top.
  ~SessionHistory();
  SessionHistory(const SessionHistory&) = delete;
  SessionHistory& operator=(const SessionHistory&) = delete;

  // Adds a record to a stack; onto the undo stack with the gesture and time-window merging, and
  // a structural record nobody noted the master clip for notes the one the command in progress
  // found (else the song's current one). The record is consumed either way (merged and
  // destroyed, or stored).
  void pushSessionHistoryAction(Stack stack, SessionHistoryAction&& action);

  // Notes the master clip, tempo and base tempo as a command finds them, for the structural
  // records it makes: a handler that adds the first material elects a master and takes its tempo
  // before it records, and undo must give back what was there before the command.
  void noteSessionBeforeCommand();
  void forgetSessionBeforeCommand() { commandNoted_ = false; }

  // Discards every redo record (bottom to top) and publishes; nothing on an empty stack.
  void clearRedoStack();

  // Records one edit: clears the redo stack, pushes the record onto the undo stack and marks
  // the song modified.
  void recordEdit(SessionHistoryAction&& action);

  // Opens (or replaces) the gesture `gestureId` when a song exists and the id is non-zero.
  void beginGesture(uint64_t gestureId);
  // Closes the open gesture when `gestureId` names it: drops its no-op records and publishes
  // when that changed the stack. Any other id changes nothing.
  void endGesture(uint64_t gestureId);

  // Publishes the history state (SessionHistoryState) unless a batch runs or the event bus is
  // absent; always refreshes the retains-objects flag. Within a pass the state only becomes due
  // (its revision moves on at once, so a jump made against the state before is still refused)
  // and is published when the pass ends.
  void publishUndoRedoState();

  // A core loop pass: between the two, a change publishes nothing; endPass publishes the state
  // once when anything changed since beginPass.
  void beginPass() { inPass_ = true; }
  void endPass();

  // The gesture id shared by the records of one batch layer deletion: 2^62 + 1 on first use,
  // then one more each time. Core thread.
  uint64_t nextLayerBatchGestureId() { return ++layerBatchGestureId_; }

  // Suppresses publication while a multi-step jump runs.
  void setBatch(bool batch) { batch_ = batch; }
  bool isBatch() const { return batch_; }

  // True for a single-value kind whose value pair differs by at most 1e-6.
  static bool isNoOpSessionHistoryAction(const SessionHistoryAction& action);
  // True when `later` may be folded into `earlier` (same target, kind and sub-kind).
  static bool canMergeSessionHistoryActions(const SessionHistoryAction& earlier, const SessionHistoryAction& later);
  // The single-value kinds whose steps may merge.
  static bool isContinuousKind(uint32_t kind);
  // The kinds that add, remove or replace tracks, scenes, cells, layers or MIDI content (0 to 9
  // and 11): after them the master clip may have lost or gained its material.
  static bool isStructuralKind(uint32_t kind);
  // False for the edits that leave every cell's layers and their values as they were: those
  // outside the cells, and those that only add, remove or move whole rows or tracks (the cells
  // keep their identity or leave). Every other edit may change what a cell holds.
  static bool changesCellsInPlace(const SessionHistoryAction& action);

  SessionHistoryStack& undoStack() { return undo_; }
  SessionHistoryStack& redoStack() { return redo_; }
  uint64_t currentGestureId() const { return gestureId_; }
  uint64_t revision() const { return revision_; }

 private:
  static void copyNewValue(SessionHistoryAction& into, const SessionHistoryAction& from);
  void appendCapped(SessionHistoryStack& stack, SessionHistoryAction&& action);
  // Publishes with the retains-objects flag as retains_ holds it.
  void publishKnownRetains_();
  uint64_t stackChanges_() const { return undo_.changes() + redo_.changes(); }
  void pushState_();

  SessionHistoryHost& host_;
  SessionHistoryStack undo_;
  SessionHistoryStack redo_;
  uint64_t gestureId_ = 0;
  uint64_t gestureGeneration_ = 0;
  int64_t lastContinuousNs_ = 0;
  uint64_t lastContinuousGeneration_ = 0;
  uint64_t revision_ = 0;
  uint64_t layerBatchGestureId_ = uint64_t{1} << 62;
  bool batch_ = false;
  bool inPass_ = false;
  bool stateDue_ = false;
  // Whether a record of either stack keeps session objects, as found when both stacks had seen
  // retainsSeenAt_ changes (stackChanges_()): a push that follows with no other change in between
  // updates it from the records it drops and adds instead of looking at every record again.
  bool retains_ = false;
  uint64_t retainsSeenAt_ = UINT64_MAX;
  bool commandNoted_ = false;
  int32_t commandMasterClip_ = -1;
  double commandTempo_ = 0.0;
  double commandBaseTempo_ = 0.0;
};

// The gesture id shared by the records of one command that edits several tracks at once
// (continuous overdub on a list of tracks): 2^62 on first use, then one more each time. Any
// thread.
uint64_t NextMultiTrackGestureId() noexcept;

}  // namespace tw
