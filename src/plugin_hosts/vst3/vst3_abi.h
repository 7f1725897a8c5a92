/*
 * Lets the host call a plug-in module, and be called by it, through plain vtables and records
 * shared in memory. A GetFactoryProc yields the factory, whose class records give the ids to pass
 * to createInstance; queryInterface then leads from one interface of an object to another.
 * IComponent and IAudioProcessor carry the audio side, with a ProcessData per block pointing at
 * buffers, parameter queues, events and the transport. IEditController carries parameters and
 * creates the IPlugView. In the other direction the plug-in calls host objects such as
 * IComponentHandler, IPlugFrame and IRunLoop.
 */
#pragma once
// The part of the VST3 binary interface this host uses, declared from the published interface
// facts for 64-bit Linux: no calling-convention attribute, natural alignment, result codes of
// the non-COM platforms, and interface ids whose 16 bytes are their four 32-bit words in
// big-endian order. Every interface is an abstract class whose virtual functions sit in the
// published slot order; the static_asserts at the end pin sizes and offsets, and the id table
// is checked byte for byte by a test.
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tw::vst3 {

using tresult = int32_t;
using TBool = uint8_t;
using char16 = char16_t;
using TChar = char16;
using String128 = TChar[128];
using FIDString = const char*;
using TUID = char[16];
using ParamID = uint32_t;
using ParamValue = double;
using SpeakerArrangement = uint64_t;
using MediaType = int32_t;
using BusDirection = int32_t;
using TSamples = int64_t;
using TQuarterNotes = double;
using FileDescriptor = int;
using TimerInterval = uint64_t;

// A tresult is not a bool: success is 0 and kResultFalse is 1, so results are compared with a
// constant. Testing for negative values would catch kNoInterface but miss kInvalidArgument, which
// is 2.
constexpr tresult kResultOk = 0;
constexpr tresult kResultTrue = 0;
constexpr tresult kResultFalse = 1;
constexpr tresult kInvalidArgument = 2;
constexpr tresult kNotImplemented = 3;
constexpr tresult kInternalError = 4;
constexpr tresult kNotInitialized = 5;
constexpr tresult kOutOfMemory = 6;
constexpr tresult kNoInterface = -1;

// MediaType and BusDirection are both aliases of int32_t, so the compiler accepts them in swapped
// order. kAudio and kInput are both 0, which hides such a swap until an event or output bus is
// asked for.
constexpr MediaType kAudio = 0;
constexpr MediaType kEvent = 1;
constexpr BusDirection kInput = 0;
constexpr BusDirection kOutput = 1;
constexpr int32_t kMain = 0;
constexpr int32_t kAux = 1;

constexpr int32_t kRealtime = 0;
constexpr int32_t kSample32 = 0;

// An arrangement is a mask with one bit per speaker, so the number of set bits is the channel
// count: 0x3 gives 2, 0x3F gives 6, 0xF00000 gives 4. Mono has a bit of its own, 0x80000, and is
// not the left speaker's bit 0.
constexpr SpeakerArrangement kSpeakerArrEmpty = 0;
constexpr SpeakerArrangement kMono = 0x80000;
constexpr SpeakerArrangement kStereo = 0x3;
constexpr SpeakerArrangement kAmbi1stOrderACN = 0xF00000;
constexpr SpeakerArrangement k51 = 0x3F;

// restartComponent flags.
constexpr int32_t kIoChanged = 1 << 1;
// The flags can arrive combined and are tested with &: 0x28 means both a latency change (0x8) and
// a changed controller assignment (0x20).
constexpr int32_t kLatencyChanged = 1 << 3;
constexpr int32_t kMidiCCAssignmentChanged = 1 << 5;

constexpr int32_t kIBSeekSet = 0;
constexpr int32_t kIBSeekCur = 1;
constexpr int32_t kIBSeekEnd = 2;

// Compared by text with the category field of the class records. The longer of the two class names
// has 26 characters, so it fits the 32-byte field with its terminator.
constexpr const char* kVstAudioEffectClass = "Audio Module Class";
constexpr const char* kVstComponentControllerClass = "Component Controller Class";
constexpr const char* kPlatformTypeX11EmbedWindowID = "X11EmbedWindowID";

// An interface id: the four words as written in the interface's declaration.
struct Uid {
  uint32_t w0, w1, w2, w3;
  // The 16 bytes as they travel through queryInterface and createInstance.
  void toBytes(char out[16]) const {
    // Shifting fixes the byte order whatever the machine's own is. The first word of
    // kIComponentIid, 0xE831FF31, becomes E8 31 FF 31; copying the struct's memory on
    // little-endian x86-64 would give 31 FF 31 E8.
    const uint32_t words[4] = {w0, w1, w2, w3};
    for (int i = 0; i < 4; ++i) {
      out[i * 4 + 0] = static_cast<char>((words[i] >> 24) & 0xFF);
      out[i * 4 + 1] = static_cast<char>((words[i] >> 16) & 0xFF);
      out[i * 4 + 2] = static_cast<char>((words[i] >> 8) & 0xFF);
      out[i * 4 + 3] = static_cast<char>(words[i] & 0xFF);
    }
  }
  // Reads exactly 16 bytes, and a null pointer matches nothing. memcmp is needed because an id may
  // contain zero bytes: kFUnknownIid starts with eight of them, where a string compare would stop.
  bool matches(const char* bytes) const {
    char mine[16];
    toBytes(mine);
    return bytes != nullptr && std::memcmp(mine, bytes, 16) == 0;
  }
};

// Holds an id's bytes for passing where the interface wants a TUID or FIDString.
struct UidBytes {
  // The pointer from data() lives as long as this object; a temporary lasts to the end of the full
  // call expression. The 16 bytes have no terminator, even where the parameter type is FIDString.
  explicit UidBytes(const Uid& uid) { uid.toBytes(bytes); }
  char bytes[16];
  const char* data() const { return bytes; }
};

// These words are the identity both sides compare, so one changed digit makes a query fail. A
// derived interface has its own id: the slots IPluginFactory2 adds may be called only on a pointer
// obtained with kIPluginFactory2Iid or that of an interface derived from it.
inline constexpr Uid kFUnknownIid{0x00000000, 0x00000000, 0xC0000000, 0x00000046};
inline constexpr Uid kIPluginBaseIid{0x22888DDB, 0x156E45AE, 0x8358B348, 0x08190625};
inline constexpr Uid kIPluginFactoryIid{0x7A4D811C, 0x52114A1F, 0xAED9D2EE, 0x0B43BF9F};
inline constexpr Uid kIPluginFactory2Iid{0x0007B650, 0xF24B4C0B, 0xA464EDB9, 0xF00B2ABB};
inline constexpr Uid kIPluginFactory3Iid{0x4555A2AB, 0xC1234E57, 0x9B122910, 0x36878931};
inline constexpr Uid kIComponentIid{0xE831FF31, 0xF2D54301, 0x928EBBEE, 0x25697802};
inline constexpr Uid kIAudioProcessorIid{0x42043F99, 0xB7DA453C, 0xA569E79D, 0x9AAEC33D};
inline constexpr Uid kIEditControllerIid{0xDCD7BBE3, 0x7742448D, 0xA874AACC, 0x979C759E};
inline constexpr Uid kIConnectionPointIid{0x70A4156F, 0x6E6E4026, 0x989148BF, 0xAA60D8D1};
inline constexpr Uid kIComponentHandlerIid{0x93A0BEA3, 0x0BD045DB, 0x8E890B0C, 0xC1E46AC6};
inline constexpr Uid kIParameterChangesIid{0xA4779663, 0x0BB64A56, 0xB44384A8, 0x466FEB9D};
inline constexpr Uid kIParamValueQueueIid{0x01263A18, 0xED074F6F, 0x98C9D356, 0x4686F9BA};
inline constexpr Uid kIEventListIid{0x3A2C4214, 0x346349FE, 0xB2C4F397, 0xB9695A44};
inline constexpr Uid kIBStreamIid{0xC3BF6EA2, 0x30994752, 0x9B6BF990, 0x1EE33E9B};
inline constexpr Uid kIHostApplicationIid{0x58E595CC, 0xDB2D4969, 0x8B6AAF8C, 0x36A664E5};
inline constexpr Uid kIPlugInterfaceSupportIid{0x4FB58B9E, 0x9EAA4E0F, 0xAB361C1C, 0xCCB56FEA};
inline constexpr Uid kIMessageIid{0x936F033B, 0xC6C047DB, 0xBB0882F8, 0x13C1E613};
inline constexpr Uid kIAttributeListIid{0x1E5F0AEB, 0xCC7F4533, 0xA2544011, 0x38AD5EE4};
inline constexpr Uid kIPlugViewIid{0x5BC32507, 0xD06049EA, 0xA6151B52, 0x2B755B29};
inline constexpr Uid kIPlugFrameIid{0x367FAF01, 0xAFA94693, 0x8D4DA2A0, 0xED0882A3};
inline constexpr Uid kIPlugViewContentScaleSupportIid{0x65ED9690, 0x8AC44525, 0x8AADEF7A,
                                                       0x72EA703F};
inline constexpr Uid kIRunLoopIid{0x18C35366, 0x97764F1A, 0x9C5B8385, 0x7A871389};
inline constexpr Uid kIEventHandlerIid{0x561E65C9, 0x13A0496F, 0x813A2C35, 0x654D7983};
inline constexpr Uid kITimerHandlerIid{0x10BDD94F, 0x41424774, 0x821FAD8F, 0xECA72CA9};
inline constexpr Uid kIMidiMappingIid{0xDF0FF9F7, 0x49B74669, 0xB63AB732, 0x7ADBF5E5};

// ---- records ----

struct PFactoryInfo {
  char vendor[64];
  char url[256];
  char email[128];
  int32_t flags;
};

// cid already holds the 16 raw bytes that createInstance takes, so it needs no trip through Uid.
struct PClassInfo {
  TUID cid;
  int32_t cardinality;
  char category[32];
  char name[64];
};

// Starts with the same fields at the same offsets as PClassInfo, 116 bytes in all, and appends the
// rest.
struct PClassInfo2 {
  TUID cid;
  int32_t cardinality;
  char category[32];
  char name[64];
  uint32_t classFlags;
  char subCategories[128];
  char vendor[64];
  char version[64];
  char sdkVersion[64];
};

// The third version of the class facts: the names and the vendor and version texts in UTF-16.
struct PClassInfoW {
  TUID cid;
  int32_t cardinality;
  char category[32];
  // 64 UTF-16 units take 128 bytes, not 64, which moves classFlags from offset 116 to 180. The
  // record therefore cannot be read as a PClassInfo2, although the field names agree.
  char16 name[64];
  uint32_t classFlags;
  char subCategories[128];
  char16 vendor[64];
  char16 version[64];
  char16 sdkVersion[64];
};

struct BusInfo {
  MediaType mediaType;
  BusDirection direction;
  int32_t channelCount;
  String128 name;
  int32_t busType;
  uint32_t flags;
};

struct RoutingInfo {
  MediaType mediaType;
  int32_t busIndex;
  int32_t channel;
};

// maxSamplesPerBlock is the upper limit for ProcessData::numSamples in later process calls, so a
// larger block needs a new setup first.
struct ProcessSetup {
  int32_t processMode;
  int32_t symbolicSampleSize;
  int32_t maxSamplesPerBlock;
  double sampleRate;
};

// The record does not say which union member is in use; symbolicSampleSize does, and kSample32
// selects channelBuffers32. Bit n of silenceFlags stands for channel n.
struct AudioBusBuffers {
  int32_t numChannels;
  uint64_t silenceFlags;
  union {
    float** channelBuffers32;
    double** channelBuffers64;
  };
};

struct Chord {
  uint8_t keyNote;
  uint8_t rootNote;
  int16_t chordMask;
};

struct FrameRate {
  uint32_t framesPerSecond;
  uint32_t flags;
};

// The bits in state tell the reader which optional fields hold a value: tempo counts only with
// kTempoValid, the time signature only with kTimeSigValid. Playing with both known is 0x2 + 0x400
// + 0x2000 = 0x2402.
struct ProcessContext {
  static constexpr uint32_t kPlaying = 1 << 1;
  static constexpr uint32_t kTempoValid = 1 << 10;
  static constexpr uint32_t kTimeSigValid = 1 << 13;

  uint32_t state;
  double sampleRate;
  TSamples projectTimeSamples;
  int64_t systemTime;
  TSamples continousTimeSamples;
  TQuarterNotes projectTimeMusic;
  TQuarterNotes barPositionMusic;
  TQuarterNotes cycleStartMusic;
  TQuarterNotes cycleEndMusic;
  double tempo;
  int32_t timeSigNumerator;
  int32_t timeSigDenominator;
  Chord chord;
  int32_t smpteOffsetSubframes;
  FrameRate frameRate;
  int32_t samplesToNextClock;
};

class IParameterChanges;
class IEventList;

// numInputs and numOutputs count buses, the entries of the two arrays, not channels; channels are
// counted in each AudioBusBuffers. One stereo input is numInputs 1 with numChannels 2.
struct ProcessData {
  int32_t processMode;
  int32_t symbolicSampleSize;
  int32_t numSamples;
  int32_t numInputs;
  int32_t numOutputs;
  AudioBusBuffers* inputs;
  AudioBusBuffers* outputs;
  IParameterChanges* inputParameterChanges;
  IParameterChanges* outputParameterChanges;
  IEventList* inputEvents;
  IEventList* outputEvents;
  ProcessContext* processContext;
};

// Velocity is a float from 0 to 1, so a MIDI velocity has to be divided by 127 first.
struct NoteOnEvent {
  int16_t channel;
  int16_t pitch;
  float tuning;
  float velocity;
  int32_t length;
  int32_t noteId;
};

// The order of fields differs from NoteOnEvent: velocity is at offset 4 here, where a note-on has
// its tuning. An event must be read through the union member its type names.
struct NoteOffEvent {
  int16_t channel;
  int16_t pitch;
  float velocity;
  int32_t noteId;
  float tuning;
};

// The payload stays outside the event. Copying an Event copies only this pointer, so the bytes
// have to outlive its use.
struct DataEvent {
  uint32_t size;
  uint32_t type;
  const uint8_t* bytes;
};

struct NoteExpressionTextEvent {
  uint32_t typeId;
  int32_t noteId;
  uint32_t textLen;
  const TChar* text;
};

struct LegacyMIDICCOutEvent {
  uint8_t controlNumber;
  int8_t channel;
  int8_t value;
  int8_t value2;
};

// A tagged union: type is set together with the matching member and checked before one is read.
// noteExpressionText has no type constant among those declared here.
struct Event {
  static constexpr uint16_t kNoteOnEvent = 0;
  static constexpr uint16_t kNoteOffEvent = 1;
  static constexpr uint16_t kDataEvent = 2;
  static constexpr uint16_t kLegacyMIDICCOutEvent = 65535;

  int32_t busIndex;
  int32_t sampleOffset;
  TQuarterNotes ppqPosition;
  uint16_t flags;
  uint16_t type;
  union {
    NoteOnEvent noteOn;
    NoteOffEvent noteOff;
    DataEvent data;
    NoteExpressionTextEvent noteExpressionText;
    LegacyMIDICCOutEvent midiCCOut;
  };
};

// right and bottom lie just outside the area, so left 10 and right 410 make a width of 400.
// Nothing is clamped: swapped edges give a negative size.
struct ViewRect {
  int32_t left;
  int32_t top;
  int32_t right;
  int32_t bottom;
  int32_t getWidth() const { return right - left; }
  int32_t getHeight() const { return bottom - top; }
};

// stepCount 0 means a continuous parameter, 1 a switch, and n a list of n + 1 values. The default
// is normalized to the range 0 to 1, not in plain units.
struct ParameterInfo {
  static constexpr int32_t kCanAutomate = 1 << 0;
  static constexpr int32_t kIsReadOnly = 1 << 1;
  static constexpr int32_t kIsHidden = 1 << 4;
  ParamID id;
  String128 title;
  String128 shortTitle;
  String128 units;
  int32_t stepCount;
  ParamValue defaultNormalizedValue;
  int32_t unitId;
  int32_t flags;
};

// ---- interfaces ----

class FUnknown {
 public:
  // A successful query hands out a reference that the caller must release. Since obj is untyped,
  // the pointer must be cast to exactly the interface whose id was passed.
  virtual tresult queryInterface(const TUID iid, void** obj) = 0;
  virtual uint32_t addRef() = 0;
  // Objects end through release(), not delete. A virtual destructor must not be added here: it
  // would take vtable slots and shift the methods of every derived interface.
  virtual uint32_t release() = 0;
};

class IPluginBase : public FUnknown {
 public:
  // Comes before other use of the object and is paired with terminate() before the last release.
  // The context is the host's object, which the plug-in can query for IHostApplication.
  virtual tresult initialize(FUnknown* context) = 0;
  virtual tresult terminate() = 0;
};

class IPluginFactory : public FUnknown {
 public:
  virtual tresult getFactoryInfo(PFactoryInfo* info) = 0;
  virtual int32_t countClasses() = 0;
  virtual tresult getClassInfo(int32_t index, PClassInfo* info) = 0;
  // Both ids are 16 raw bytes despite the string type, as in UidBytes::data() or a record's cid.
  virtual tresult createInstance(FIDString cid, FIDString iid, void** obj) = 0;
};

class IPluginFactory2 : public IPluginFactory {
 public:
  virtual tresult getClassInfo2(int32_t index, PClassInfo2* info) = 0;
};

class IPluginFactory3 : public IPluginFactory2 {
 public:
  virtual tresult getClassInfoUnicode(int32_t index, PClassInfoW* info) = 0;
  virtual tresult setHostContext(FUnknown* context) = 0;
};

class IBStream : public FUnknown {
 public:
  // The count read can be smaller than the count asked for, so numBytesRead decides how much of
  // the buffer is valid.
  virtual tresult read(void* buffer, int32_t numBytes, int32_t* numBytesRead) = 0;
  virtual tresult write(void* buffer, int32_t numBytes, int32_t* numBytesWritten) = 0;
  virtual tresult seek(int64_t pos, int32_t mode, int64_t* result) = 0;
  virtual tresult tell(int64_t* pos) = 0;
};

// Bus arrangements and setupProcessing belong to the inactive state. Then follow setActive(1),
// setProcessing(1) and the process calls; shutting down goes through setProcessing(0) and then
// setActive(0).
class IComponent : public IPluginBase {
 public:
  // classId decays to a pointer, so the plug-in writes 16 bytes into the caller's array. The
  // controller may be a separate class made by the factory, or the component itself may answer for
  // IEditController.
  virtual tresult getControllerClassId(TUID classId) = 0;
  virtual tresult setIoMode(int32_t mode) = 0;
  virtual int32_t getBusCount(MediaType type, BusDirection dir) = 0;
  virtual tresult getBusInfo(MediaType type, BusDirection dir, int32_t index, BusInfo& bus) = 0;
  virtual tresult getRoutingInfo(RoutingInfo& inInfo, RoutingInfo& outInfo) = 0;
  virtual tresult activateBus(MediaType type, BusDirection dir, int32_t index, TBool state) = 0;
  virtual tresult setActive(TBool state) = 0;
  virtual tresult setState(IBStream* state) = 0;
  virtual tresult getState(IBStream* state) = 0;
};

// Not derived from IComponent although the same object implements both: it is reached with
// queryInterface, not with a cast.
class IAudioProcessor : public FUnknown {
 public:
  // A plug-in may refuse the proposed layout; getBusArrangement then tells which one it uses.
  virtual tresult setBusArrangements(SpeakerArrangement* inputs, int32_t numIns,
                                     SpeakerArrangement* outputs, int32_t numOuts) = 0;
  virtual tresult getBusArrangement(BusDirection dir, int32_t index,
                                    SpeakerArrangement& arr) = 0;
  virtual tresult canProcessSampleSize(int32_t symbolicSampleSize) = 0;
  virtual uint32_t getLatencySamples() = 0;
  virtual tresult setupProcessing(ProcessSetup& setup) = 0;
  virtual tresult setProcessing(TBool state) = 0;
  // A block with numSamples 0 is allowed and serves to pass parameter changes without audio.
  virtual tresult process(ProcessData& data) = 0;
  virtual uint32_t getTailSamples() = 0;
};

// Implemented by the host and called by the controller. beginEdit and endEdit bracket the
// performEdit calls of one gesture, such as a knob drag.
class IComponentHandler : public FUnknown {
 public:
  virtual tresult beginEdit(ParamID id) = 0;
  virtual tresult performEdit(ParamID id, ParamValue valueNormalized) = 0;
  virtual tresult endEdit(ParamID id) = 0;
  virtual tresult restartComponent(int32_t flags) = 0;
};

// The controller's answer to which parameter a MIDI controller of an event bus drives.
class IMidiMapping : public FUnknown {
 public:
  virtual tresult getMidiControllerAssignment(int32_t busIndex, int16_t channel,
                                              int16_t midiControllerNumber, ParamID& id) = 0;
};

class IPlugView;

// getParameterInfo takes an index from 0 to getParameterCount() - 1, while the other parameter
// calls take the ParamID found in its record. The two numbers need not agree.
class IEditController : public IPluginBase {
 public:
  // Takes the component's state, whereas setState takes the controller's own. A stream just
  // written by IComponent::getState stands at its end and must be rewound first.
  virtual tresult setComponentState(IBStream* state) = 0;
  virtual tresult setState(IBStream* state) = 0;
  virtual tresult getState(IBStream* state) = 0;
  virtual int32_t getParameterCount() = 0;
  virtual tresult getParameterInfo(int32_t paramIndex, ParameterInfo& info) = 0;
  // An array parameter is only a pointer, so the compiler does not check its length: the caller
  // must supply room for 128 UTF-16 units, and sizeof inside an implementation gives 8.
  virtual tresult getParamStringByValue(ParamID id, ParamValue valueNormalized,
                                        String128 string) = 0;
  virtual tresult getParamValueByString(ParamID id, TChar* string,
                                        ParamValue& valueNormalized) = 0;
  virtual ParamValue normalizedParamToPlain(ParamID id, ParamValue valueNormalized) = 0;
  virtual ParamValue plainParamToNormalized(ParamID id, ParamValue plainValue) = 0;
  virtual ParamValue getParamNormalized(ParamID id) = 0;
  virtual tresult setParamNormalized(ParamID id, ParamValue value) = 0;
  virtual tresult setComponentHandler(IComponentHandler* handler) = 0;
  // Returns the view itself instead of a tresult, null if there is none. The caller owns one
  // reference to it.
  virtual IPlugView* createView(FIDString name) = 0;
};

class IAttributeList : public FUnknown {
 public:
  using AttrID = const char*;
  virtual tresult setInt(AttrID id, int64_t value) = 0;
  virtual tresult getInt(AttrID id, int64_t& value) = 0;
  virtual tresult setFloat(AttrID id, double value) = 0;
  virtual tresult getFloat(AttrID id, double& value) = 0;
  virtual tresult setString(AttrID id, const TChar* string) = 0;
  // The size is in bytes: a buffer of 128 TChar is passed as 256.
  virtual tresult getString(AttrID id, TChar* string, uint32_t sizeInBytes) = 0;
  virtual tresult setBinary(AttrID id, const void* data, uint32_t sizeInBytes) = 0;
  virtual tresult getBinary(AttrID id, const void*& data, uint32_t& sizeInBytes) = 0;
};

class IMessage : public FUnknown {
 public:
  virtual FIDString getMessageID() = 0;
  virtual void setMessageID(FIDString id) = 0;
  virtual IAttributeList* getAttributes() = 0;
};

// Links component and controller when they are separate objects. Each side is given the other, so
// connect is called twice, and disconnect likewise before they are terminated.
class IConnectionPoint : public FUnknown {
 public:
  virtual tresult connect(IConnectionPoint* other) = 0;
  virtual tresult disconnect(IConnectionPoint* other) = 0;
  virtual tresult notify(IMessage* message) = 0;
};

class IParamValueQueue : public FUnknown {
 public:
  virtual ParamID getParameterId() = 0;
  virtual int32_t getPointCount() = 0;
  virtual tresult getPoint(int32_t index, int32_t& sampleOffset, ParamValue& value) = 0;
  virtual tresult addPoint(int32_t sampleOffset, ParamValue value, int32_t& index) = 0;
};

// Holds one queue per changed parameter. The returned queues stay owned by the list, so the caller
// does not release them.
class IParameterChanges : public FUnknown {
 public:
  virtual int32_t getParameterCount() = 0;
  virtual IParamValueQueue* getParameterData(int32_t index) = 0;
  virtual IParamValueQueue* addParameterData(const ParamID& id, int32_t& index) = 0;
};

class IEventList : public FUnknown {
 public:
  virtual int32_t getEventCount() = 0;
  virtual tresult getEvent(int32_t index, Event& e) = 0;
  virtual tresult addEvent(Event& e) = 0;
};

// Besides naming the host, it creates the IMessage and IAttributeList objects a plug-in sends
// through its connection point.
class IHostApplication : public FUnknown {
 public:
  virtual tresult getName(String128 name) = 0;
  virtual tresult createInstance(TUID cid, TUID iid, void** obj) = 0;
};

class IPlugInterfaceSupport : public FUnknown {
 public:
  virtual tresult isPlugInterfaceSupported(const TUID iid) = 0;
};

class IPlugFrame;

class IPlugView : public FUnknown {
 public:
  virtual tresult isPlatformTypeSupported(FIDString type) = 0;
  // With kPlatformTypeX11EmbedWindowID, parent carries the X11 window id as a value and must not
  // be dereferenced. setFrame comes before this call, and removed() before the view is released.
  virtual tresult attached(void* parent, FIDString type) = 0;
  virtual tresult removed() = 0;
  virtual tresult onWheel(float distance) = 0;
  virtual tresult onKeyDown(char16 key, int16_t keyCode, int16_t modifiers) = 0;
  virtual tresult onKeyUp(char16 key, int16_t keyCode, int16_t modifiers) = 0;
  virtual tresult getSize(ViewRect* size) = 0;
  virtual tresult onSize(ViewRect* newSize) = 0;
  virtual tresult onFocus(TBool state) = 0;
  virtual tresult setFrame(IPlugFrame* frame) = 0;
  // Yes is kResultTrue, which is 0, so using the answer as a condition would reverse it.
  virtual tresult canResize() = 0;
  virtual tresult checkSizeConstraint(ViewRect* rect) = 0;
};

class IPlugFrame : public FUnknown {
 public:
  // The plug-in asks for a new size here; the host resizes its window and then confirms with the
  // view's onSize.
  virtual tresult resizeView(IPlugView* view, ViewRect* newSize) = 0;
};

class IPlugViewContentScaleSupport : public FUnknown {
 public:
  virtual tresult setContentScaleFactor(float factor) = 0;
};

class IEventHandler : public FUnknown {
 public:
  virtual void onFDIsSet(FileDescriptor fd) = 0;
};

class ITimerHandler : public FUnknown {
 public:
  virtual void onTimer() = 0;
};

// On Linux the host's event loop serves the plug-in's descriptors and timers. A view finds this
// interface by querying the IPlugFrame it was given.
class IRunLoop : public FUnknown {
 public:
  virtual tresult registerEventHandler(IEventHandler* handler, FileDescriptor fd) = 0;
  virtual tresult unregisterEventHandler(IEventHandler* handler) = 0;
  virtual tresult registerTimer(ITimerHandler* handler, TimerInterval milliseconds) = 0;
  virtual tresult unregisterTimer(ITimerHandler* handler) = 0;
};

// The module's exported entry points.
using ModuleEntryFunc = bool (*)(void* sharedLibraryHandle);
using ModuleExitFunc = bool (*)();
using GetFactoryProc = IPluginFactory* (*)();

// ---- layout pins (64-bit Linux, natural alignment) ----
static_assert(sizeof(void*) == 8);
static_assert(sizeof(PFactoryInfo) == 452);
static_assert(sizeof(PClassInfo) == 116);
static_assert(sizeof(PClassInfo2) == 440);
static_assert(offsetof(PClassInfo2, classFlags) == 116);
static_assert(offsetof(PClassInfo2, subCategories) == 120);
static_assert(offsetof(PClassInfo2, vendor) == 248);
static_assert(offsetof(PClassInfo2, version) == 312);
// From name at 52: 128 bytes lead to 180, flags and subCategories to 312, and three texts of 128
// bytes each to 696.
static_assert(sizeof(PClassInfoW) == 696);
static_assert(offsetof(PClassInfoW, name) == 52);
static_assert(offsetof(PClassInfoW, classFlags) == 180);
static_assert(offsetof(PClassInfoW, subCategories) == 184);
static_assert(offsetof(PClassInfoW, vendor) == 312);
static_assert(offsetof(PClassInfoW, version) == 440);
static_assert(sizeof(BusInfo) == 276);
static_assert(offsetof(BusInfo, busType) == 268);
// Three 32-bit fields end at 12; the double needs a multiple of 8, so four bytes of padding put it
// at 16.
static_assert(sizeof(ProcessSetup) == 24);
static_assert(offsetof(ProcessSetup, sampleRate) == 16);
static_assert(sizeof(AudioBusBuffers) == 24);
static_assert(offsetof(AudioBusBuffers, silenceFlags) == 8);
static_assert(offsetof(AudioBusBuffers, channelBuffers32) == 16);
static_assert(sizeof(ProcessContext) == 112);
static_assert(offsetof(ProcessContext, sampleRate) == 8);
static_assert(offsetof(ProcessContext, projectTimeSamples) == 16);
static_assert(offsetof(ProcessContext, tempo) == 72);
static_assert(offsetof(ProcessContext, timeSigNumerator) == 80);
static_assert(offsetof(ProcessContext, chord) == 88);
static_assert(offsetof(ProcessContext, frameRate) == 96);
static_assert(offsetof(ProcessContext, samplesToNextClock) == 104);
// Five 32-bit fields take 20 bytes, padded to 24, and seven pointers add 56.
static_assert(sizeof(ProcessData) == 80);
static_assert(offsetof(ProcessData, inputs) == 24);
static_assert(offsetof(ProcessData, processContext) == 72);
static_assert(sizeof(NoteOnEvent) == 20);
static_assert(sizeof(NoteOffEvent) == 16);
// The largest members need 24 bytes at 8-byte alignment. type ends at 20, so the union starts at
// 24 and the event ends at 48.
static_assert(sizeof(Event) == 48);
static_assert(offsetof(Event, flags) == 16);
static_assert(offsetof(Event, type) == 18);
static_assert(offsetof(Event, noteOn) == 24);
static_assert(sizeof(ViewRect) == 16);
// 4 bytes of id and three 256-byte strings end at 772. stepCount fills the gap to 776, so the
// double needs no padding.
static_assert(sizeof(ParameterInfo) == 792);
static_assert(offsetof(ParameterInfo, stepCount) == 772);
static_assert(offsetof(ParameterInfo, defaultNormalizedValue) == 776);

}  // namespace tw::vst3
