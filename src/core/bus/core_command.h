/*
 * Defines the plain-data records a poster fills in to ask the core for work, and the tagged
 * container that carries one of them. A record is copied into CoreCommand's buffer along with its
 * kAlternative number, the command crosses the bus as plain bytes, and the receiver checks the
 * number through holds or getIf before reading the payload as that type. No destructor frees a
 * command's heap data, so records that own some have release(), and just one copy of a command may
 * be released. Session generations and identity pointers let a handler recognise a request queued
 * in an earlier session.
 */
#pragma once
// CoreCommand: the one message that reaches the core thread. A fixed 128-byte record: a
// payload area for the largest alternative and a 16-bit alternative index. Each alternative's
// number is fixed (other subsystems name alternatives by number); reserved numbers are
// declared so the others keep theirs, and the core ignores them.
//
// Ownership: the record is trivially copyable so the command bus can copy it through its
// cells. Strings, vectors and shared pointers ride in HeapBox fields that the command owns:
// the poster owns them until a successful post (the poster's command is then reset to a
// default one), the bus owns them while queued, and the core owns them after popping and
// releases them with ReleaseCoreCommand once the handler ran. A failed post leaves the
// command and everything it owns with the poster, who releases it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "core/queue/heap_box.h"
#include "dsp/warp_marker.h"
#include "engine/midi_routing_entry.h"
#include "midimap/model/midi_mapping_snapshot.h"
#include "session/records/midi_event.h"

namespace tw {

// The records hold only pointers to these two types, so a declaration is enough and their
// definitions are not needed here.
class Track;
class IPlugin;
namespace ui_cmd {
// This type appears here only inside std::shared_ptr, which fixes its deleter where the pointer is
// first created. That lets release() drop the last reference even though the type is incomplete at
// that point.
struct PreparedTrackPayload;
}

// Payload records, one per alternative, named after it. kAlternative is its number.
namespace cmd {

// Number 0 is also the number of a default command, so holds<TransportPlay>() is true for one that
// has been reset. Such a command must not be passed on as if it were empty: it reads as a play
// request with fromLaunch 0.
struct TransportPlay {
  // The number is the only link between the stored bytes and their type. If two records shared
  // one, getIf would read one layout as the other, so it must be unique among the records.
  static constexpr uint16_t kAlternative = 0;
  uint8_t fromLaunch = 0;
};

// A record without fields makes the number the whole message; the payload bytes carry no
// information.
struct TransportStop {
  static constexpr uint16_t kAlternative = 1;
};

struct TransportFullStop {
  static constexpr uint16_t kAlternative = 2;
};

struct TransportPause {
  static constexpr uint16_t kAlternative = 3;
};

struct TransportToggle {
  static constexpr uint16_t kAlternative = 4;
};

struct MidiPanic {
  static constexpr uint16_t kAlternative = 5;
};

struct BpmNoteCaptureBase {
  static constexpr uint16_t kAlternative = 6;
};

struct TransportResetPosition {
  static constexpr uint16_t kAlternative = 7;
  double value = 0;
};

// A reserved record holds a place in the numbering and has neither fields nor release(). Because 8
// and 9 stay taken, TempoSet keeps number 10.
struct Reserved8 {
  static constexpr uint16_t kAlternative = 8;
};

struct Reserved9 {
  static constexpr uint16_t kAlternative = 9;
};

// The double takes bytes 0 to 7 and the flag byte 8, and alignment rounds the record up to 16. The
// seven padding bytes have no dependable content, so compare two commands field by field and not
// with memcmp.
struct TempoSet {
  static constexpr uint16_t kAlternative = 10;
  double bpm = 0;
  uint8_t continuous = 0;
};

struct GlobalTimeStretchSet {
  static constexpr uint16_t kAlternative = 11;
  uint8_t enabled = 0;
};

struct GlobalMidiSwingSet {
  static constexpr uint16_t kAlternative = 12;
  float ratio = 0;
  int32_t resolution = 0;
};

struct TempoReset {
  static constexpr uint16_t kAlternative = 13;
};

struct TempoTap {
  static constexpr uint16_t kAlternative = 14;
};

struct MetronomeSetVolume {
  static constexpr uint16_t kAlternative = 15;
  float volume = 0;
};

struct MetronomeSetRoute {
  static constexpr uint16_t kAlternative = 16;
  uint8_t toPfl = 0;
};

// These settings travel as one snapshot. Apart from the routing lists, no field has a flag that
// marks it as left out, so one the poster forgets arrives as 0 and not as "unchanged". Fill in all
// of them before posting.
struct PreferencesRuntimeApply {
  static constexpr uint16_t kAlternative = 17;
  uint8_t metronomeRouteToPfl = 0;
  uint8_t pflMutesTrack = 0;
  int32_t bpmNoteMode = 0;
  int32_t bpmNoteRoot = 0;
  int32_t bpmNoteChannel = 0;
  uint8_t masterSoftLimiterEnabled = 0;
  float threshold = 0;
  float ceiling = 0;
  int32_t qRandomLayerSavePolicy = 0;
  int32_t qRandomLayerSaveFeedbackThresholdPercent = 0;
  // One flag covers both lists, which lets the record tell "no routing given" from "routing given,
  // with no entries".
  uint8_t hasMidiRouting = 0;
  HeapBox<std::vector<MidiRoutingEntry>> midiInputRouting;
  HeapBox<std::vector<MidiRoutingEntry>> midiOutputRouting;
  // A trivially copyable record cannot have a destructor that frees its boxes, so each box needs a
  // line here. A HeapBox field added to a record but not to its release() would leak. The resets
  // also run on boxes the poster did not fill.
  void release() noexcept {
    midiInputRouting.reset();
    midiOutputRouting.reset();
  }
};

// Muting has three forms. This one carries the wanted state as data, while MetronomeUnmute and
// MetronomeMute express it through their numbers, 19 and 20, and need no payload.
struct MetronomeSetMuted {
  static constexpr uint16_t kAlternative = 18;
  uint8_t muted = 0;
};

struct MetronomeUnmute {
  static constexpr uint16_t kAlternative = 19;
};

struct MetronomeMute {
  static constexpr uint16_t kAlternative = 20;
};

struct TempoHalve {
  static constexpr uint16_t kAlternative = 21;
};

struct TempoDouble {
  static constexpr uint16_t kAlternative = 22;
};

// The payload is a single bpm value, much like TempoSet, but the number keeps the two requests
// apart: getIf<TempoSet>() on this command compares 23 with 10 and returns null.
struct TempoSetBase {
  static constexpr uint16_t kAlternative = 23;
  double bpm = 0;
};

struct Reserved24 {
  static constexpr uint16_t kAlternative = 24;
};

// std::string is not trivially copyable, so the text lives on the heap and the record holds its
// box. The device name records that follow use the same arrangement.
struct SelectHostApi {
  static constexpr uint16_t kAlternative = 25;
  HeapBox<std::string> hostApiName;
  void release() noexcept {
    hostApiName.reset();
  }
};

struct SelectInputDevice {
  static constexpr uint16_t kAlternative = 26;
  HeapBox<std::string> deviceName;
  void release() noexcept {
    deviceName.reset();
  }
};

struct SelectOutputDevice {
  static constexpr uint16_t kAlternative = 27;
  HeapBox<std::string> deviceName;
  void release() noexcept {
    deviceName.reset();
  }
};

struct SelectMidiInputDevice {
  static constexpr uint16_t kAlternative = 28;
  HeapBox<std::string> deviceName;
  void release() noexcept {
    deviceName.reset();
  }
};

struct SelectMidiOutputDevice {
  static constexpr uint16_t kAlternative = 29;
  HeapBox<std::string> deviceName;
  void release() noexcept {
    deviceName.reset();
  }
};

// The four flags match the four lists in order. They let the record distinguish a list that was
// not given from one that is given but empty, which a vector alone cannot show.
struct ApplyAudioConfig {
  static constexpr uint16_t kAlternative = 30;
  double sampleRate = 0;
  int32_t framesPerBuffer = 0;
  bool hasInputMono = false;
  bool hasInputStereo = false;
  bool hasOutputMono = false;
  bool hasOutputStereo = false;
  HeapBox<std::vector<int32_t>> enabledInputMonoPairs;
  HeapBox<std::vector<int32_t>> enabledInputStereoPairs;
  HeapBox<std::vector<int32_t>> enabledOutputMonoPairs;
  HeapBox<std::vector<int32_t>> enabledOutputStereoPairs;
  void release() noexcept {
    enabledInputMonoPairs.reset();
    enabledInputStereoPairs.reset();
    enabledOutputMonoPairs.reset();
    enabledOutputStereoPairs.reset();
  }
};

struct Reserved31 {
  static constexpr uint16_t kAlternative = 31;
};

struct Reserved32 {
  static constexpr uint16_t kAlternative = 32;
};

struct Reserved33 {
  static constexpr uint16_t kAlternative = 33;
};

struct Reserved34 {
  static constexpr uint16_t kAlternative = 34;
};

struct Reserved35 {
  static constexpr uint16_t kAlternative = 35;
};

struct Reserved36 {
  static constexpr uint16_t kAlternative = 36;
};

struct RequestMasterOutChannels {
  static constexpr uint16_t kAlternative = 37;
};

struct ClipsPoolRequestState {
  static constexpr uint16_t kAlternative = 38;
};

struct Reserved39 {
  static constexpr uint16_t kAlternative = 39;
};

struct Reserved40 {
  static constexpr uint16_t kAlternative = 40;
};

struct Reserved41 {
  static constexpr uint16_t kAlternative = 41;
};

struct Reserved42 {
  static constexpr uint16_t kAlternative = 42;
};

struct Reserved43 {
  static constexpr uint16_t kAlternative = 43;
};

struct Reserved44 {
  static constexpr uint16_t kAlternative = 44;
};

struct MasterSetVolume {
  static constexpr uint16_t kAlternative = 45;
  float volume = 0;
};

// Neither the record nor CoreCommand checks a range, so index and level arrive exactly as posted.
// The code that uses index has to test it against its own bounds; the same holds for the other
// index, slot and band fields in these records.
struct MasterSetReturnLevel {
  static constexpr uint16_t kAlternative = 46;
  int32_t index = 0;
  float level = 0;
};

// A list of channels has no fixed length, so it is boxed. The command stays at 128 bytes whether
// the list names 2 channels or 64.
struct MasterSetOutputChannels {
  static constexpr uint16_t kAlternative = 47;
  HeapBox<std::vector<int32_t>> channels;
  void release() noexcept {
    channels.reset();
  }
};

struct MasterRecordStart {
  static constexpr uint16_t kAlternative = 48;
  HeapBox<std::string> path;
  int32_t format = 0;
  void release() noexcept {
    path.reset();
  }
};

struct MasterRecordStop {
  static constexpr uint16_t kAlternative = 49;
};

struct MasterRecordSetPaused {
  static constexpr uint16_t kAlternative = 50;
  uint8_t paused = 0;
};

struct MasterSetCutParam {
  static constexpr uint16_t kAlternative = 51;
  int32_t index = 0;
  float value = 0;
};

struct Reserved52 {
  static constexpr uint16_t kAlternative = 52;
};

struct PflSetVolume {
  static constexpr uint16_t kAlternative = 53;
  float volume = 0;
};

struct PflSetOutputChannels {
  static constexpr uint16_t kAlternative = 54;
  HeapBox<std::vector<int32_t>> channels;
  void release() noexcept {
    channels.reset();
  }
};

struct RequestPflOutChannels {
  static constexpr uint16_t kAlternative = 55;
};

struct RequestMetronomeState {
  static constexpr uint16_t kAlternative = 56;
};

// Nothing here is owned, so a command built from this record needs no release.
// PostTrackStateRefreshById relies on that when its post is refused.
struct RequestTrackState {
  static constexpr uint16_t kAlternative = 57;
  int32_t trackId = 0;
};

struct TrackCreate {
  static constexpr uint16_t kAlternative = 58;
  int32_t trackId = 0;
  int32_t quantizeMode = 0;
};

// The default trackId is 0, not a negative number, so a poster that wants the id chosen for it has
// to say so, for example with -1.
struct TrackAdd {
  static constexpr uint16_t kAlternative = 59;
  int32_t trackId = 0;  // negative = choose
  int32_t quantizeMode = 0;
  uint8_t isRecordMonitor = 0;
  int32_t trackType = 0;
  int32_t insertIndex = 0;
  int32_t monitorStyle = 0;
  // The shared_ptr is itself boxed because it is not trivially copyable. Moving the command
  // through the bus copies the box alone, so the reference count does not change on the way;
  // release() destroys the shared_ptr and gives up its reference.
  HeapBox<std::shared_ptr<ui_cmd::PreparedTrackPayload>> prepared;
  void release() noexcept {
    prepared.reset();
  }
};

// The 64-bit fields need 8-byte alignment: trackId sits at offset 0, reqId at 8 and enqueueUs at
// 16, which makes 24 bytes.
struct TrackFire {
  static constexpr uint16_t kAlternative = 60;
  int32_t trackId = 0;
  int64_t reqId = 0;
  int64_t enqueueUs = 0;
};

// The three flag bytes are independent, and nothing in the record stops a poster from setting
// several at once. With its 64-bit fields aligned the record takes 48 bytes, still far below the
// 120 available.
struct CellFire {
  static constexpr uint16_t kAlternative = 61;
  int32_t trackId = 0;
  int32_t sceneId = 0;
  int64_t reqId = 0;
  int64_t enqueueUs = 0;
  uint8_t finishRecording = 0;
  uint64_t sessionGeneration = 0;
  uint8_t cancelPending = 0;
  uint8_t cancelRecording = 0;
};

// A track id and scene id could match a cell of another project loaded while the command waited.
// sessionGeneration gives the handler something to compare with the current session. It defaults
// to 0, so the poster has to copy the current value in.
struct CellRecord {
  static constexpr uint16_t kAlternative = 62;
  int32_t trackId = 0;
  int32_t sceneId = 0;
  int32_t recordMode = 0;
  int32_t expectedLayerId = 0;
  uint64_t sessionGeneration = 0;
};

struct CellSetStopButton {
  static constexpr uint16_t kAlternative = 63;
  int32_t trackId = 0;
  int32_t sceneId = 0;
  uint8_t enabled = 0;
};

struct TrackCancelRecordTrigger {
  static constexpr uint16_t kAlternative = 64;
  int32_t trackId = 0;
};

struct TrackStop {
  static constexpr uint16_t kAlternative = 65;
  int32_t trackId = 0;
};

struct TrackSetRecordMonitor {
  static constexpr uint16_t kAlternative = 66;
  int32_t trackId = 0;
  uint8_t on = 0;
};

struct RmSetStartWithMaster {
  static constexpr uint16_t kAlternative = 67;
  int32_t trackId = 0;
  uint8_t on = 0;
};

struct RmSetStartWithTransport {
  static constexpr uint16_t kAlternative = 68;
  int32_t trackId = 0;
  uint8_t on = 0;
};

struct RmSetLinkStart {
  static constexpr uint16_t kAlternative = 69;
  int32_t trackId = 0;
  uint8_t on = 0;
};

struct RmSetMaxRecordSeconds {
  static constexpr uint16_t kAlternative = 70;
  int32_t trackId = 0;
  int32_t seconds = 0;
};

struct RmClearCaptureIssue {
  static constexpr uint16_t kAlternative = 71;
  int32_t trackId = 0;
};

struct TrackSelect {
  static constexpr uint16_t kAlternative = 72;
  int32_t trackId = 0;
};

// No track id is sent, so the starting point of the step has to come from the core's state when
// the command is handled, not from what the poster saw.
struct TrackSelectStep {
  static constexpr uint16_t kAlternative = 73;
  uint8_t next = 0;
};

struct TrackSetArmed {
  static constexpr uint16_t kAlternative = 74;
  int32_t trackId = 0;
  uint8_t armed = 0;
};

// Code that watches for mute requests has to test three numbers: 75 with the state as data, and 76
// and 77, which imply it. Solo is split the same way over 78, 79 and 80.
struct TrackSetMuted {
  static constexpr uint16_t kAlternative = 75;
  int32_t trackId = 0;
  uint8_t muted = 0;
};

struct TrackMute {
  static constexpr uint16_t kAlternative = 76;
  int32_t trackId = 0;
};

struct TrackUnmute {
  static constexpr uint16_t kAlternative = 77;
  int32_t trackId = 0;
};

struct TrackSetSolo {
  static constexpr uint16_t kAlternative = 78;
  int32_t trackId = 0;
  uint8_t solo = 0;
};

struct TrackSolo {
  static constexpr uint16_t kAlternative = 79;
  int32_t trackId = 0;
};

struct TrackUnsolo {
  static constexpr uint16_t kAlternative = 80;
  int32_t trackId = 0;
};

struct TrackSetReverse {
  static constexpr uint16_t kAlternative = 81;
  int32_t trackId = 0;
  uint8_t reversed = 0;
  uint8_t uniform = 0;
};

struct TrackSetReverseSyncMode {
  static constexpr uint16_t kAlternative = 82;
  int32_t trackId = 0;
  int32_t mode = 0;
};

struct TrackReverseOn {
  static constexpr uint16_t kAlternative = 83;
  int32_t trackId = 0;
};

struct TrackReverseOff {
  static constexpr uint16_t kAlternative = 84;
  int32_t trackId = 0;
};

struct TrackSetName {
  static constexpr uint16_t kAlternative = 85;
  int32_t trackId = 0;
  HeapBox<std::string> name;
  void release() noexcept {
    name.reset();
  }
};

struct TrackSetMidiInputDevice {
  static constexpr uint16_t kAlternative = 86;
  int32_t trackId = 0;
  HeapBox<std::string> deviceName;
  int32_t deviceId = 0;
  void release() noexcept {
    deviceName.reset();
  }
};

struct TrackSetMidiOutputMode {
  static constexpr uint16_t kAlternative = 87;
  int32_t trackId = 0;
  int32_t mode = 0;
};

// TrackSetGain, TrackSetPan and TrackSetFxSend also have the continuous flag, but
// TrackSetMonitorLevel and TrackSetFeedback do not, so code shared by the level setters cannot
// expect it in each payload.
struct TrackSetVolume {
  static constexpr uint16_t kAlternative = 88;
  int32_t trackId = 0;
  float volume = 0;
  uint8_t continuous = 0;
};

struct TrackSetMonitorLevel {
  static constexpr uint16_t kAlternative = 89;
  int32_t trackId = 0;
  float level = 0;
};

struct TrackSetGain {
  static constexpr uint16_t kAlternative = 90;
  int32_t trackId = 0;
  float gain = 0;
  uint8_t continuous = 0;
};

struct TrackSetPan {
  static constexpr uint16_t kAlternative = 91;
  int32_t trackId = 0;
  float pan = 0;
  uint8_t continuous = 0;
};

struct TrackSetAutoSpread {
  static constexpr uint16_t kAlternative = 92;
  int32_t trackId = 0;
  uint8_t on = 0;
};

struct TrackAutoSpreadOn {
  static constexpr uint16_t kAlternative = 93;
  int32_t trackId = 0;
};

struct TrackAutoSpreadOff {
  static constexpr uint16_t kAlternative = 94;
  int32_t trackId = 0;
};

struct TrackSpreadLastLayer {
  static constexpr uint16_t kAlternative = 95;
  int32_t trackId = 0;
};

struct TrackSetLayersRandomPanning {
  static constexpr uint16_t kAlternative = 96;
  int32_t trackId = 0;
  uint8_t on = 0;
};

struct TrackLayersRandomPanningOn {
  static constexpr uint16_t kAlternative = 97;
  int32_t trackId = 0;
};

struct TrackLayersRandomPanningOff {
  static constexpr uint16_t kAlternative = 98;
  int32_t trackId = 0;
};

struct TrackSetPlayLock {
  static constexpr uint16_t kAlternative = 99;
  int32_t trackId = 0;
  uint8_t on = 0;
};

struct TrackPlayLockOn {
  static constexpr uint16_t kAlternative = 100;
  int32_t trackId = 0;
};

struct TrackPlayLockOff {
  static constexpr uint16_t kAlternative = 101;
  int32_t trackId = 0;
};

struct TrackSetContinuousOverdub {
  static constexpr uint16_t kAlternative = 102;
  int32_t trackId = 0;
  uint8_t on = 0;
};

// One command covers the whole list, so the post succeeds or fails as a unit. With three separate
// TrackSetContinuousOverdub posts, a bus that fills up after two would leave the third track
// unchanged.
struct TracksSetContinuousOverdub {
  static constexpr uint16_t kAlternative = 103;
  HeapBox<std::vector<int32_t>> trackIds;
  bool enabled = false;
  void release() noexcept {
    trackIds.reset();
  }
};

struct TrackContinuousOverdubOn {
  static constexpr uint16_t kAlternative = 104;
  int32_t trackId = 0;
};

struct TrackContinuousOverdubOff {
  static constexpr uint16_t kAlternative = 105;
  int32_t trackId = 0;
};

// trackId and sourceTrackId have the same type, so the compiler will not notice if they are
// swapped. Assign them by name and not by position.
struct TrackSetInternalInputRouting {
  static constexpr uint16_t kAlternative = 106;
  int32_t trackId = 0;
  int32_t sourceTrackId = 0;
  int32_t tapPoint = 0;
};

struct TrackSetPfl {
  static constexpr uint16_t kAlternative = 107;
  int32_t trackId = 0;
  uint8_t pfl = 0;
};

// As in TrackAdd, the prepared object is shared. release() drops just this command's reference, so
// another holder of the shared_ptr keeps the object alive.
struct TrackSetQuantizeMode {
  static constexpr uint16_t kAlternative = 108;
  int32_t trackId = 0;
  int32_t mode = 0;
  HeapBox<std::shared_ptr<ui_cmd::PreparedTrackPayload>> prepared;
  void release() noexcept {
    prepared.reset();
  }
};

struct TrackSetInputChannels {
  static constexpr uint16_t kAlternative = 109;
  int32_t trackId = 0;
  HeapBox<std::vector<int32_t>> channels;
  void release() noexcept {
    channels.reset();
  }
};

struct TrackSetOutputChannels {
  static constexpr uint16_t kAlternative = 110;
  int32_t trackId = 0;
  HeapBox<std::vector<int32_t>> channels;
  void release() noexcept {
    channels.reset();
  }
};

struct TrackSetMonitoring {
  static constexpr uint16_t kAlternative = 111;
  int32_t trackId = 0;
  int32_t style = 0;
  int32_t autoBehavior = 0;
};

struct TrackSetFeedback {
  static constexpr uint16_t kAlternative = 112;
  int32_t trackId = 0;
  float feedback = 0;
};

struct TrackSetFadeIn {
  static constexpr uint16_t kAlternative = 113;
  int32_t trackId = 0;
  int32_t value = 0;
};

struct TrackSetFadeOut {
  static constexpr uint16_t kAlternative = 114;
  int32_t trackId = 0;
  int32_t value = 0;
};

struct TrackSetEqBand {
  static constexpr uint16_t kAlternative = 115;
  int32_t trackId = 0;
  int32_t band = 0;
  float value = 0;
};

struct TrackSetFxSend {
  static constexpr uint16_t kAlternative = 116;
  int32_t trackId = 0;
  int32_t send = 0;
  float level = 0;
  uint8_t continuous = 0;
};

struct TrackSetFxSendEnabled {
  static constexpr uint16_t kAlternative = 117;
  int32_t trackId = 0;
  int32_t send = 0;
  uint8_t enabled = 0;
};

struct TrackUndo {
  static constexpr uint16_t kAlternative = 118;
  int32_t trackId = 0;
};

struct TrackRedo {
  static constexpr uint16_t kAlternative = 119;
  int32_t trackId = 0;
};

struct SessionUndo {
  static constexpr uint16_t kAlternative = 120;
};

struct SessionRedo {
  static constexpr uint16_t kAlternative = 121;
};

// The default of 0 steps lies outside the stated range, so steps has to be set. A step count only
// makes sense against the history it was chosen from: three back from entry 10 is entry 7, but
// after one more edit it is entry 8. revision and sessionGeneration let a handler detect such a
// change.
struct SessionHistoryJump {
  static constexpr uint16_t kAlternative = 122;
  bool redo = false;
  int32_t steps = 0;  // 1..128
  uint64_t revision = 0;
  uint64_t sessionGeneration = 0;
};

// UndoGestureBegin and UndoGestureEnd are separate posts linked by gestureId, so both need the
// same value. If the bus refuses the end, the core has seen only the beginning, and the poster
// still holds the command that would close it.
struct UndoGestureBegin {
  static constexpr uint16_t kAlternative = 123;
  uint64_t gestureId = 0;
};

struct UndoGestureEnd {
  static constexpr uint16_t kAlternative = 124;
  uint64_t gestureId = 0;
};

// Both mapping lists travel in full, so the edit can be applied in either direction without
// working out a difference. The three boxes are separate allocations and need separate resets.
struct MidiMappingHistoryEdit {
  static constexpr uint16_t kAlternative = 125;
  uint64_t sessionGeneration = 0;
  HeapBox<std::vector<MidiMappingSnapshot>> before;
  HeapBox<std::vector<MidiMappingSnapshot>> after;
  HeapBox<std::string> label;
  void release() noexcept {
    before.reset();
    after.reset();
    label.reset();
  }
};

struct TrackClear {
  static constexpr uint16_t kAlternative = 126;
  int32_t trackId = 0;
};

// The scene field is called sceneIndex here and sceneId in CellFire and CellRecord. Both are
// int32_t, so a mix-up compiles; check what each handler expects before passing a value from one
// record to the other.
struct CellClear {
  static constexpr uint16_t kAlternative = 127;
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
};

struct CellAddEmptyMidiLayer {
  static constexpr uint16_t kAlternative = 128;
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  double bars = 0;
};

struct TrackDelete {
  static constexpr uint16_t kAlternative = 129;
  int32_t trackId = 0;
  HeapBox<std::vector<Track*>> batch;  // the tracks to delete, identities only
  uint64_t sessionGeneration = 0;
  void release() noexcept {
    batch.reset();
  }
  // True when `track` is in the batch and the session is still the one the batch was taken
  // from: after a project change an address may belong to a new track.
  bool batchHolds(const Track* track, uint64_t currentGeneration) const noexcept {
    // The null test stops a null argument from matching a null entry, and the box has to be tested
    // before *batch. For a batch of A and B taken in generation 7, asking for B at 7 goes on to
    // the scan and returns true, while B at 8 returns false without reading the list.
    if (track == nullptr || !batch || sessionGeneration != currentGeneration) {
      return false;
    }
    // A linear scan that compares addresses without following them, so an entry is not read
    // through even if its track has since been deleted. An empty list falls through to false.
    for (const Track* t : *batch) {
      if (t == track) {
        return true;
      }
    }
    return false;
  }
};

// The default insertPosition is 0, which is a position and not the "after source" request; that
// one needs an explicit negative number.
struct TrackDuplicate {
  static constexpr uint16_t kAlternative = 130;
  int32_t srcTrackId = 0;
  int32_t insertPosition = 0;  // negative = after source
};

// These are positions, not track ids, and they shift as earlier commands take effect. Once the
// first of A, B, C has moved to the end, index 0 means B, so a command already queued with index 0
// addresses a different track than its poster saw.
struct TrackReorder {
  static constexpr uint16_t kAlternative = 131;
  int32_t fromIndex = 0;
  int32_t toIndex = 0;
};

// Negative ids have no common meaning across the records: here -2 selects the master, while in
// TrackAdd a negative id asks for one to be chosen. Handle -2 before looking up an ordinary track.
struct TrackEjectPlugin {
  static constexpr uint16_t kAlternative = 132;
  int32_t trackId = 0;  // -2 master
  int32_t slot = 0;
};

struct TrackSetPluginBypass {
  static constexpr uint16_t kAlternative = 133;
  int32_t trackId = 0;  // -2 master
  int32_t slot = 0;
  uint8_t bypassed = 0;
};

// The native effect records from here to TrackSetNativeCompressorParameter have identical fields
// but separate numbers, so the number tells which effect is meant and getIf needs the matching
// type. instanceId accompanies slot because a load, move or eject handled earlier in the queue can
// put a different plug-in there.
struct TrackSetNativeFilterParameter {
  static constexpr uint16_t kAlternative = 134;
  int32_t trackId = 0;
  int32_t slot = 0;
  uint64_t instanceId = 0;
  uint32_t parameter = 0;
  double value = 0;
};

struct TrackSetNativeReverbParameter {
  static constexpr uint16_t kAlternative = 135;
  int32_t trackId = 0;
  int32_t slot = 0;
  uint64_t instanceId = 0;
  uint32_t parameter = 0;
  double value = 0;
};

struct TrackSetNativeDelayParameter {
  static constexpr uint16_t kAlternative = 136;
  int32_t trackId = 0;
  int32_t slot = 0;
  uint64_t instanceId = 0;
  uint32_t parameter = 0;
  double value = 0;
};

struct TrackSetNativeEqParameter {
  static constexpr uint16_t kAlternative = 137;
  int32_t trackId = 0;
  int32_t slot = 0;
  uint64_t instanceId = 0;
  uint32_t parameter = 0;
  double value = 0;
};

struct TrackSetNativePhaserParameter {
  static constexpr uint16_t kAlternative = 138;
  int32_t trackId = 0;
  int32_t slot = 0;
  uint64_t instanceId = 0;
  uint32_t parameter = 0;
  double value = 0;
};

struct TrackSetNativeChorusParameter {
  static constexpr uint16_t kAlternative = 139;
  int32_t trackId = 0;
  int32_t slot = 0;
  uint64_t instanceId = 0;
  uint32_t parameter = 0;
  double value = 0;
};

struct TrackSetNativeFlangerParameter {
  static constexpr uint16_t kAlternative = 140;
  int32_t trackId = 0;
  int32_t slot = 0;
  uint64_t instanceId = 0;
  uint32_t parameter = 0;
  double value = 0;
};

struct TrackSetNativeGainParameter {
  static constexpr uint16_t kAlternative = 141;
  int32_t trackId = 0;
  int32_t slot = 0;
  uint64_t instanceId = 0;
  uint32_t parameter = 0;
  double value = 0;
};

struct TrackSetNativeCompressorParameter {
  static constexpr uint16_t kAlternative = 142;
  int32_t trackId = 0;
  int32_t slot = 0;
  uint64_t instanceId = 0;
  uint32_t parameter = 0;
  double value = 0;
};

// Adds sessionGeneration and resetLoudness to the fields of the other native effect records, so
// code written for those does not cover this one completely. value ends at byte 32, the generation
// ends at 40, and the flag with its padding brings the record to 48 bytes.
struct TrackSetNativeMasteringParameter {
  static constexpr uint16_t kAlternative = 143;
  int32_t trackId = 0;
  int32_t slot = 0;
  uint64_t instanceId = 0;
  uint32_t parameter = 0;
  double value = 0;
  uint64_t sessionGeneration = 0;
  bool resetLoudness = false;
};

// Both values of the edit are sent, so it can be described in either direction without asking the
// plug-in for its earlier value.
struct PluginParameterEdit {
  static constexpr uint16_t kAlternative = 144;
  const IPlugin* plugin = nullptr;  // identity only, never dereferenced
  uint64_t sessionGeneration = 0;
  int32_t parameterId = 0;
  double beginValue = 0;
  double endValue = 0;
  uint8_t continuous = 0;
  // True when `candidate` is the editing instance and the session is still the posting one:
  // an address alone may have been reused by a plug-in of a newer session.
  bool targets(const IPlugin* candidate, uint64_t currentGeneration) const noexcept {
    // Without the first test, a default record would match a null candidate at generation 0. For a
    // plug-in posted in generation 3, the same address gives true at 3 and false at 4.
    return plugin != nullptr && candidate == plugin && sessionGeneration == currentGeneration;
  }
};

struct Reserved145 {
  static constexpr uint16_t kAlternative = 145;
};

struct Reserved146 {
  static constexpr uint16_t kAlternative = 146;
};

struct ConvertMidiTrackToAudio {
  static constexpr uint16_t kAlternative = 147;
  int32_t trackId = 0;
};

struct SceneCreate {
  static constexpr uint16_t kAlternative = 148;
};

// Removing a scene moves the later ones down by one position. To delete the scenes seen at 1 and
// 2, post 2 before 1; in the other order the second command would name the scene that used to be
// at 3.
struct SceneDelete {
  static constexpr uint16_t kAlternative = 149;
  int32_t sceneIndex = 0;
};

struct SceneReorder {
  static constexpr uint16_t kAlternative = 150;
  int32_t fromIndex = 0;
  int32_t toIndex = 0;
};

struct SceneCopy {
  static constexpr uint16_t kAlternative = 151;
  int32_t fromIndex = 0;
  int32_t toIndex = 0;
  uint8_t overwrite = 0;
};

struct SceneRename {
  static constexpr uint16_t kAlternative = 152;
  int32_t sceneIndex = 0;
  HeapBox<std::string> name;
  void release() noexcept {
    name.reset();
  }
};

struct SceneSetCurrentLegacy {
  static constexpr uint16_t kAlternative = 153;
  int32_t scene = 0;
};

struct Reserved154 {
  static constexpr uint16_t kAlternative = 154;
};

struct Reserved155 {
  static constexpr uint16_t kAlternative = 155;
};

struct SceneFire {
  static constexpr uint16_t kAlternative = 156;
  int32_t sceneIndex = 0;
  uint8_t stopSceneChain = 0;
  uint8_t fromSceneChain = 0;
  uint8_t recordOnLaunch = 0;
};

struct SceneStop {
  static constexpr uint16_t kAlternative = 157;
  int32_t sceneIndex = 0;
};

struct SceneRecord {
  static constexpr uint16_t kAlternative = 158;
  int32_t sceneIndex = 0;
};

// One box owns the vector and the vector owns its strings, so a single reset frees the whole list.
struct SceneChainSetIds {
  static constexpr uint16_t kAlternative = 159;
  HeapBox<std::vector<std::string>> ids;
  void release() noexcept {
    ids.reset();
  }
};

// The flags, mode and cursor travel together, and none of them can be marked as unchanged. Leaving
// cursor alone sends 0, so a poster that wants to change one flag still has to supply the current
// values of the rest.
struct SceneChainSetState {
  static constexpr uint16_t kAlternative = 160;
  uint8_t enabled = 0;
  uint8_t autoEnabled = 0;
  uint8_t loopEnabled = 0;
  uint8_t recordLoopEnabled = 0;
  HeapBox<std::string> autoMode;
  int32_t cursor = 0;
  void release() noexcept {
    autoMode.reset();
  }
};

struct SceneChainSetPaused {
  static constexpr uint16_t kAlternative = 161;
  uint8_t paused = 0;
};

struct SceneChainRewind {
  static constexpr uint16_t kAlternative = 162;
};

struct SceneChainFire {
  static constexpr uint16_t kAlternative = 163;
};

struct SceneChainFireStep {
  static constexpr uint16_t kAlternative = 164;
  int32_t stepIndex = 0;
};

// Numbers 165 to 177 are all reserved. A loop over the alternatives runs through gaps like this
// one and can skip them with IsReservedCoreCommandAlternative.
struct Reserved165 {
  static constexpr uint16_t kAlternative = 165;
};

struct Reserved166 {
  static constexpr uint16_t kAlternative = 166;
};

struct Reserved167 {
  static constexpr uint16_t kAlternative = 167;
};

struct Reserved168 {
  static constexpr uint16_t kAlternative = 168;
};

struct Reserved169 {
  static constexpr uint16_t kAlternative = 169;
};

struct Reserved170 {
  static constexpr uint16_t kAlternative = 170;
};

struct Reserved171 {
  static constexpr uint16_t kAlternative = 171;
};

struct Reserved172 {
  static constexpr uint16_t kAlternative = 172;
};

struct Reserved173 {
  static constexpr uint16_t kAlternative = 173;
};

struct Reserved174 {
  static constexpr uint16_t kAlternative = 174;
};

struct Reserved175 {
  static constexpr uint16_t kAlternative = 175;
};

struct Reserved176 {
  static constexpr uint16_t kAlternative = 176;
};

struct Reserved177 {
  static constexpr uint16_t kAlternative = 177;
};

// Carries just the path of a file, whereas CellCommitDecodedAudio carries the samples themselves.
struct CellImportAudioFile {
  static constexpr uint16_t kAlternative = 178;
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  HeapBox<std::string> path;
  void release() noexcept {
    path.reset();
  }
};

// frames and channels are needed beside the samples because the vector's size does not tell how it
// divides: 96000 floats can be 96000 mono frames or 48000 stereo ones. The sample data stays in
// its box, so a long clip costs no more to queue than a short one.
struct CellCommitDecodedAudio {
  static constexpr uint16_t kAlternative = 179;
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  HeapBox<std::string> name;
  HeapBox<std::vector<float>> samples;
  int32_t frames = 0;
  int32_t channels = 0;
  int32_t sampleRate = 0;
  HeapBox<std::string> sourcePath;
  int32_t formatA = 0;  // first source-format value
  int32_t formatB = 0;  // second source-format value
  void release() noexcept {
    name.reset();
    samples.reset();
    sourcePath.reset();
  }
};

struct CellImportMidiFile {
  static constexpr uint16_t kAlternative = 180;
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  HeapBox<std::string> path;
  void release() noexcept {
    path.reset();
  }
};

// The length is given in samples and in beats. Converting between them takes bpm and a sample
// rate: at 120 BPM, 8 beats last 4 seconds, which is 192000 samples at 48 kHz. The record holds
// bpm but no sample rate.
struct CellCommitDecodedMidi {
  static constexpr uint16_t kAlternative = 181;
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  HeapBox<std::string> path;
  HeapBox<std::vector<MidiEvent>> events;
  uint32_t lengthSamples = 0;
  double lengthBeats = 0;
  double bpm = 0;
  void release() noexcept {
    path.reset();
    events.reset();
  }
};

// A single trackId serves both ends, so the target has to be a cell of the same track. LayerDnD
// has separate source and target tracks for the other case.
struct LayerDuplicate {
  static constexpr uint16_t kAlternative = 182;
  int32_t trackId = 0;
  int32_t srcSceneIndex = 0;
  int32_t layerId = 0;
  int32_t dstSceneIndex = 0;
};

struct LayerSpread {
  static constexpr uint16_t kAlternative = 183;
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  int32_t layerId = 0;
  bool overFollowingCells = false;
  double barsPerSlice = 0;
};

// layerId belongs to the source cell, and there is no field for a layer in the target. copy
// defaults to false, so a poster that wants the original kept must set it.
struct LayerDnD {
  static constexpr uint16_t kAlternative = 184;
  int32_t srcTrackId = 0;
  int32_t srcSceneIndex = 0;
  int32_t layerId = 0;
  int32_t dstTrackId = 0;
  int32_t dstSceneIndex = 0;
  bool copy = false;
};

struct CellDnD {
  static constexpr uint16_t kAlternative = 185;
  int32_t srcTrackId = 0;
  int32_t srcSceneIndex = 0;
  int32_t dstTrackId = 0;
  int32_t dstSceneIndex = 0;
  bool copy = false;
};

struct RequestCellLayers {
  static constexpr uint16_t kAlternative = 186;
  int32_t trackId = 0;
  int32_t sceneId = 0;
};

struct Reserved187 {
  static constexpr uint16_t kAlternative = 187;
};

struct Reserved188 {
  static constexpr uint16_t kAlternative = 188;
};

// The list starts at two entries, which leaves layerId to name a single layer: deleting layer 5
// alone needs no allocation, while deleting 5, 6 and 9 needs the list. The record does not enforce
// these limits.
struct LayerDeleteBatch {
  static constexpr uint16_t kAlternative = 189;
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  int32_t layerId = 0;
  HeapBox<std::vector<int32_t>> layerIds;  // 2..128 or empty
  uint64_t sessionGeneration = 0;
  void release() noexcept {
    layerIds.reset();
  }
};

struct LayerSetVolume {
  static constexpr uint16_t kAlternative = 190;
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  int32_t layerId = 0;
  float volume = 0;
};

// The field is pan01 here but pan in TrackSetPan, and neither record states a range. Confirm both
// scales before handing a value from one to the other.
struct LayerSetPan {
  static constexpr uint16_t kAlternative = 191;
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  int32_t layerId = 0;
  float pan01 = 0;
};

struct LayerSetGain {
  static constexpr uint16_t kAlternative = 192;
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  int32_t layerId = 0;
  float gain = 0;
};

// requestId is the only part on the heap. Layer records without a boxed field, such as
// LayerSetTune, have no release() because they leave nothing to free.
struct LayerSetTimeStretch {
  static constexpr uint16_t kAlternative = 193;
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  int32_t layerId = 0;
  bool enabled = false;
  HeapBox<std::string> requestId;
  void release() noexcept {
    requestId.reset();
  }
};

struct LayerSetTune {
  static constexpr uint16_t kAlternative = 194;
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  int32_t layerId = 0;
  double semitones = 0;
};

struct LayerSetRegionEnabled {
  static constexpr uint16_t kAlternative = 195;
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  int32_t layerId = 0;
  bool enabled = false;
  HeapBox<std::string> requestId;
  void release() noexcept {
    requestId.reset();
  }
};

struct LayerSetMidiNoteTails {
  static constexpr uint16_t kAlternative = 196;
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  int32_t layerId = 0;
  bool allow = false;
};

struct LayerSetMidiTailOverlapMode {
  static constexpr uint16_t kAlternative = 197;
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  int32_t layerId = 0;
  int32_t mode = 0;
};

struct LayerSetPlayMode {
  static constexpr uint16_t kAlternative = 198;
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  int32_t layerId = 0;
  int32_t mode = 0;
  HeapBox<std::string> requestId;
  void release() noexcept {
    requestId.reset();
  }
};

// Both limits go in one command, so the core cannot receive one without the other, as could happen
// if two posts were made and the bus refused the second. The record does not require start to be
// below end.
struct LayerSetRange {
  static constexpr uint16_t kAlternative = 199;
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  int32_t layerId = 0;
  float start = 0;
  float end = 0;
  HeapBox<std::string> requestId;
  void release() noexcept {
    requestId.reset();
  }
};

struct LayerSetWaveformView {
  static constexpr uint16_t kAlternative = 200;
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  int32_t layerId = 0;
  double zoomX = 0;
  double viewCenter = 0;
};

// The marker list and the request id are separate allocations, and release() has to free both. The
// bus copies their boxes and not the markers.
struct LayerSetWarpState {
  static constexpr uint16_t kAlternative = 201;
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  int32_t layerId = 0;
  bool enabled = false;
  HeapBox<std::vector<WarpMarker>> markers;
  bool preserveMusicalSelection = false;
  HeapBox<std::string> requestId;
  void release() noexcept {
    markers.reset();
    requestId.reset();
  }
};

struct RequestLayerWarpState {
  static constexpr uint16_t kAlternative = 202;
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  int32_t layerId = 0;
};

// lengthSamples is an unsigned 32-bit count, so its limit is 4294967295 samples, a little under 25
// hours at 48 kHz.
struct MidiClipSetNotes {
  static constexpr uint16_t kAlternative = 203;
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  int32_t layerId = 0;
  HeapBox<std::vector<MidiEvent>> events;
  uint32_t lengthSamples = 0;
  bool resetPlayback = false;
  void release() noexcept {
    events.reset();
  }
};

// Although the name says toggle, the target state is in wanted. Two posts with wanted true both
// ask for true; they do not describe a change and its reversal.
struct LayerToggleMute {
  static constexpr uint16_t kAlternative = 204;
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  int32_t layerId = 0;
  bool wanted = false;
};

struct LayerToggleSolo {
  static constexpr uint16_t kAlternative = 205;
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  int32_t layerId = 0;
  bool wanted = false;
};

struct LayerSetReverse {
  static constexpr uint16_t kAlternative = 206;
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  int32_t layerId = 0;
  bool reverse = false;
  HeapBox<std::string> requestId;
  void release() noexcept {
    requestId.reset();
  }
};

struct LayerSetReverseSyncMode {
  static constexpr uint16_t kAlternative = 207;
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  int32_t layerId = 0;
  int32_t mode = 0;
};

struct LayerSetPlaybackBpm {
  static constexpr uint16_t kAlternative = 208;
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  int32_t layerId = 0;
  double bpm = 0;
  HeapBox<std::string> requestId;
  void release() noexcept {
    requestId.reset();
  }
};

struct LayerSetPlaybackBars {
  static constexpr uint16_t kAlternative = 209;
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  int32_t layerId = 0;
  double bars = 0;
  HeapBox<std::string> requestId;
  void release() noexcept {
    requestId.reset();
  }
};

// The layout equals that of LayerSetPlaybackBars, so building the wrong one of the two compiles
// and posts normally. Only the numbers, 210 and 209, tell the core which length is meant.
struct LayerSetOriginalBars {
  static constexpr uint16_t kAlternative = 210;
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  int32_t layerId = 0;
  double bars = 0;
  HeapBox<std::string> requestId;
  void release() noexcept {
    requestId.reset();
  }
};

// The value is a float here but an integer in TrackSetFadeIn. Truncation drops the fraction and
// does not round, so 441.9 counts as 441.
struct LayerSetFadeIn {
  static constexpr uint16_t kAlternative = 211;
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  int32_t layerId = 0;
  float fadeIn = 0;  // truncated
};

struct LayerSetFadeOut {
  static constexpr uint16_t kAlternative = 212;
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  int32_t layerId = 0;
  float fadeOut = 0;  // truncated
};

// A float represents whole numbers exactly up to 16777216, which is about 349 seconds of frames at
// 48 kHz. Above that, a frame number is stored as the nearest value a float can hold.
struct LayerSetStartPoint {
  static constexpr uint16_t kAlternative = 213;
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  int32_t layerId = 0;
  float frame = 0;
  HeapBox<std::string> requestId;
  void release() noexcept {
    requestId.reset();
  }
};

struct LayerSetEndPoint {
  static constexpr uint16_t kAlternative = 214;
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  int32_t layerId = 0;
  float frame = 0;
  HeapBox<std::string> requestId;
  void release() noexcept {
    requestId.reset();
  }
};

struct LayerSetPlayStartPoint {
  static constexpr uint16_t kAlternative = 215;
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  int32_t layerId = 0;
  float frame = 0;
  HeapBox<std::string> requestId;
  void release() noexcept {
    requestId.reset();
  }
};

struct LayerSetStartMode {
  static constexpr uint16_t kAlternative = 216;
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  int32_t layerId = 0;
  int32_t mode = 0;
  HeapBox<std::string> requestId;
  void release() noexcept {
    requestId.reset();
  }
};

// No target tempo is sent, so the result depends on the layer's tempo when the command is handled.
// Posting it a second time is a new request and not a confirmation of the first.
struct LayerHalveOriginalBpm {
  static constexpr uint16_t kAlternative = 217;
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  int32_t layerId = 0;
};

struct LayerDoubleOriginalBpm {
  static constexpr uint16_t kAlternative = 218;
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  int32_t layerId = 0;
};

struct Reserved219 {
  static constexpr uint16_t kAlternative = 219;
};

struct Reserved220 {
  static constexpr uint16_t kAlternative = 220;
};

// This record identifies its session by an address, where other records such as CellRecord use a
// generation number. The pointer can only be compared for equality; its default, null, names no
// session.
struct FinalizeRecordedLayer {
  static constexpr uint16_t kAlternative = 221;
  int32_t trackId = 0;
  int32_t sceneId = 0;
  int32_t layerId = 0;
  bool recordHistory = false;
  const void* sessionToken = nullptr;  // identity only, never dereferenced
};

// pointCount defaults to 0 and has no limit here, so the receiver has to check it before sizing a
// buffer from it.
struct RequestLayerWaveform {
  static constexpr uint16_t kAlternative = 222;
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  int32_t layerId = 0;
  int32_t requestTag = 0;
  int32_t pointCount = 0;
};

struct TrackRequestPluginSlots {
  static constexpr uint16_t kAlternative = 223;
  int32_t trackId = 0;  // -2 master
};

struct TrackTogglePluginWindow {
  static constexpr uint16_t kAlternative = 224;
  int32_t trackId = 0;  // -2 master
  int32_t slot = 0;
};

// noteOn is separate from velocity, so a release is stated outright and does not depend on the
// MIDI convention that a note-on with velocity 0 ends the note. The int32_t fields can hold values
// beyond the MIDI ranges.
struct MidiPreviewNote {
  static constexpr uint16_t kAlternative = 225;
  int32_t trackId = 0;
  int32_t channel = 0;
  int32_t pitch = 0;
  int32_t velocity = 0;
  uint8_t noteOn = 0;
};

struct TrackLoadPlugin {
  static constexpr uint16_t kAlternative = 226;
  int32_t trackId = 0;  // -2 master
  int32_t slot = 0;
  HeapBox<std::string> path;
  HeapBox<std::string> snapshotPath;
  uint8_t openWindowWhenReady = 0;
  uint8_t projectRestore = 0;
  uint8_t bypassed = 0;
  void release() noexcept {
    path.reset();
    snapshotPath.reset();
  }
};

// A slot number has meaning only within its own track, so each end needs both a track and a slot.
struct TrackMovePlugin {
  static constexpr uint16_t kAlternative = 227;
  int32_t fromTrackId = 0;
  int32_t fromSlot = 0;
  int32_t toTrackId = 0;
  int32_t toSlot = 0;
  uint8_t copy = 0;
};

struct SetMasterClip {
  static constexpr uint16_t kAlternative = 228;
  int32_t clipId = 0;
};

struct ClipsPoolAdd {
  static constexpr uint16_t kAlternative = 229;
  HeapBox<std::string> path;
  void release() noexcept {
    path.reset();
  }
};

// Has the same audio fields as CellCommitDecodedAudio but no track or scene. A change to how
// samples or format values are carried probably concerns both records.
struct ClipsPoolCommitDecodedAudio {
  static constexpr uint16_t kAlternative = 230;
  HeapBox<std::string> name;
  HeapBox<std::vector<float>> samples;
  int32_t frames = 0;
  int32_t channels = 0;
  int32_t sampleRate = 0;
  HeapBox<std::string> sourcePath;
  int32_t formatA = 0;  // first source-format value
  int32_t formatB = 0;  // second source-format value
  void release() noexcept {
    name.reset();
    samples.reset();
    sourcePath.reset();
  }
};

struct ClipsPoolRemove {
  static constexpr uint16_t kAlternative = 231;
  int32_t clipId = 0;
};

// The ids alone do not show which session they came from. sessionGeneration lets the handler spot
// a request queued before a project change.
struct ClipsPoolAddToCell {
  static constexpr uint16_t kAlternative = 232;
  int32_t clipId = 0;
  int32_t trackId = 0;
  int32_t sceneIndex = 0;
  uint64_t sessionGeneration = 0;
};

struct RmTakeDelete {
  static constexpr uint16_t kAlternative = 233;
  int32_t trackId = 0;
  int32_t clipId = 0;
};

// The first two ids locate the take and the last two the destination cell. All four are plain
// int32_t, so assign them by name.
struct RmTakePromoteToCell {
  static constexpr uint16_t kAlternative = 234;
  int32_t sourceTrackId = 0;
  int32_t clipId = 0;
  int32_t targetTrackId = 0;
  int32_t targetSceneId = 0;
};

// This is the highest number in use, and it sets the alternative count even though it is reserved.
struct Reserved235 {
  static constexpr uint16_t kAlternative = 235;
};

}  // namespace cmd

// One more than the highest number, because numbering starts at 0: the range is 0 to 235, reserved
// numbers included. A table indexed by alternative needs this many entries, and adding a record
// numbered 236 means raising the count to 237.
inline constexpr uint16_t kCoreCommandAlternativeCount = 236;

// A tagged union whose tag comes from the record's own number and not from its position in a type
// list, as it would in std::variant. Copying a command duplicates its box pointers without
// duplicating what they own, and destroying one frees nothing, so dropping a command without
// ReleaseCoreCommand leaks its boxes.
class CoreCommand {
 public:
  // The payload gets the 128 bytes less 8: two for the alternative number and six of padding that
  // 8-byte alignment adds at the end.
  static constexpr std::size_t kPayloadSize = 120;

  // Alternative 0 with a zeroed payload.
  CoreCommand() noexcept = default;

  // A command holding `payload`; ownership of the payload's boxes passes to the command.
  template <class P>
  explicit CoreCommand(const P& payload) noexcept {
    // Rejects a record with a direct std::string, std::vector or std::shared_ptr member. Copied as
    // bytes, such a member would end up with two owners of one allocation.
    static_assert(std::is_trivially_copyable_v<P>);
    // The size limit keeps the placement new below from writing past payload_.
    static_assert(sizeof(P) <= kPayloadSize && alignof(P) <= alignof(std::max_align_t));
    ::new (static_cast<void*>(payload_)) P(payload);
    // The caller's record and the command now hold the same boxes. After building a command from a
    // SceneRename, free the name through the command and do not also call release() on the
    // original record.
    alternative_ = P::kAlternative;
  }

  uint16_t alternative() const noexcept { return alternative_; }

  template <class P>
  bool holds() const noexcept {
    // Compares numbers and does not look at the payload, so the answer is only as good as the
    // uniqueness of kAlternative.
    return alternative_ == P::kAlternative;
  }

  // The payload when the command holds alternative P, else null.
  template <class P>
  P* getIf() noexcept {
    // The record lives inside a byte array, and std::launder makes the cast pointer usable as a
    // pointer to it. The result points into this command, so it becomes invalid when the command
    // is destroyed and must not be kept after the command is overwritten or released.
    return holds<P>() ? std::launder(reinterpret_cast<P*>(payload_)) : nullptr;
  }
  template <class P>
  const P* getIf() const noexcept {
    return holds<P>() ? std::launder(reinterpret_cast<const P*>(payload_)) : nullptr;
  }

 private:
  // Eight-byte alignment suits the doubles, pointers and 64-bit integers in the records. The zero
  // fill also happens before a payload is constructed, so bytes beyond a small record stay 0:
  // TrackStop covers 4 bytes and leaves the other 116 zeroed.
  alignas(8) unsigned char payload_[kPayloadSize] = {};
  uint16_t alternative_ = 0;
};

// 120 payload bytes plus 2 for the number make 122, which alignment rounds up to 128. A larger
// payload area would break this check.
static_assert(sizeof(CoreCommand) == 128);
// The bus copies commands through its cells as plain bytes, which is valid only while this holds.
// Giving the class a destructor that frees the payload would break it.
static_assert(std::is_trivially_copyable_v<CoreCommand>);

// Frees whatever the command still owns and leaves it as a default command. Call it once the
// command is no longer needed (after its handler ran, or after a failed post). Any thread.
void ReleaseCoreCommand(CoreCommand& command) noexcept;

// The alternative's name ("TrackSetVolume", "Reserved8", ...), or "" beyond the last number.
const char* CoreCommandAlternativeName(uint16_t alternative) noexcept;

// True for the numbers kept free so the others keep their numbering.
bool IsReservedCoreCommandAlternative(uint16_t alternative) noexcept;

}  // namespace tw
