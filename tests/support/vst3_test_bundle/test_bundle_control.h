#pragma once
// The switchboard of the VST3 test bundle: behaviours the tests switch on before loading it,
// and what the bundle saw, for the tests to read back. The bundle exports one instance through
// `TwTestBundleControlBlock`; a test reaches it by opening the same module file.
#include <atomic>
#include <cstdint>

namespace tw::test {

enum class TestBundleStateMode : int32_t {
  kOk = 0,
  kFail = 1,                    // getState returns kResultFalse without writing
};

enum class TestControllerStateMode : int32_t {
  kOk = 0,
  kNotImplementedEmpty = 1,     // kNotImplemented, nothing written
  kNotImplementedAfterWrite = 2,// kNotImplemented after writing bytes
  kParameters = 3,              // parameter 0 as a double; setState reads it back
};

struct TestBundleEvent {
  uint16_t type;
  int16_t channel;
  int16_t pitch;
  float velocity;
  uint8_t controlNumber;
  int8_t value;
  int32_t sampleOffset;
};

struct TwTestBundleControl {
  // ---- switches (set before loading) ----
  int32_t twoAudioClasses;          // factory lists two audio and two controller classes
  int32_t controllerFirst;          // controller class listed before the audio class
  int32_t failInitialize;           // component initialize returns kResultFalse
  int32_t failControllerInitialize; // separate controller's initialize fails
  int32_t componentIsController;    // the component also answers IEditController
  int32_t failSetupProcessing;
  int32_t failSetActive;
  int32_t failSetProcessing;
  int32_t failProcess;              // process returns kInternalError
  int32_t noOutputs;                // no audio output bus
  int32_t sideChainInput;           // a second (aux) stereo input bus
  int32_t eventInputs;              // event input buses (default 1)
  int32_t inputChannels;            // channels of the main input (0: no input bus)
  int32_t outputChannels;           // channels of the main output
  int32_t refuseBusArrangements;
  int32_t refuseProcessorState;     // setState returns kResultFalse
  int32_t refuseControllerState;    // controller setState returns kResultFalse
  int32_t processorStateMode;       // TestBundleStateMode
  int32_t stateExtraBytes;          // getState writes this many bytes more after the gain (a large
                                    // state); setState skips them
  int32_t controllerStateMode;      // TestControllerStateMode
  int32_t latency;                  // getLatencySamples
  int32_t noView;                   // createView gives null
  int32_t failSetFrame;
  int32_t failAttached;
  int32_t viewWidth, viewHeight;    // getSize
  int32_t processSleepMicros;       // process() sleeps this long
  int32_t namedController;          // the controller class the component names: 0 A (default),
                                    // 1 B, -1 none (getControllerClassId fails)
  int32_t noMidiMapping;            // the controller has no IMidiMapping
  int32_t mappedController;         // the MIDI controller mapped to parameter 0 (default 7)
  std::atomic<int32_t> latencyOnActivate;  // -1 none; else the latency setActive(true) takes on, as the
                                    // latency parameter (id 2) asks before its restart
  int32_t restartOnActivate;        // setActive(true) announces a latency change itself
  int32_t synth;                    // plays as an instrument: every sounding note adds 0.25 to each
                                    // output sample (a note-on starts one, a note-off or an
                                    // all-notes-off on its channel ends it)
  std::atomic<int32_t> restartInProcess;  // the next process call announces these restart flags
                                    // through the component handler (then 0)

  // ---- observations ----
  std::atomic<int32_t> processCalls;
  std::atomic<int32_t> processInside;       // process() calls running now
  std::atomic<int32_t> overlappingProcess;  // calls that found another one running
  std::atomic<int32_t> callsAfterTerminate; // process/setProcessing/setActive after terminate
  std::atomic<int32_t> terminated;
  std::atomic<int32_t> initializeCalls;
  std::atomic<int32_t> setProcessingCalls;
  int32_t lastSetProcessing;
  std::atomic<int32_t> setActiveCalls;
  int32_t lastSetActive;
  // Calls the interfaces mark "UI-thread" (setActive, setupProcessing, getLatencySamples, the
  // bus counts, infos, arrangements and activations) made on another thread than the one that
  // initialized the component, or while a process call ran, and the component's getState and
  // setState made on another thread; the first one's name.
  std::atomic<int32_t> uiCallViolations;
  char firstUiCallViolation[32];
  // The component's state machine: calls out of order (process while not processing,
  // setProcessing(true) while not active, setActive while processing, ...), and the call order
  // as letters: 'A'/'a' setActive(true/false), 'P'/'p' setProcessing(true/false), 'X' a run of
  // process calls.
  std::atomic<int32_t> stateViolations;
  char runCallOrder[128];
  std::atomic<int32_t> runCallCount;
  int32_t restartResult;              // what the last restartComponent call returned
  int32_t setStateCalls;
  int32_t controllerSetStateCalls;
  int32_t setComponentStateCalls;
  char stateCallOrder[32];            // 'S' component setState, 'C' controller setComponentState,
                                      // 'T' controller setState, in call order
  int32_t stateCallCount;
  int32_t eventBusActivations;        // activateBus(kEvent, kInput, 0, true) calls
  int32_t lastSetStateBytes;
  int32_t createdControllerIndex;     // which controller class was created (0 or 1)
  int32_t setBusArrangementsCalls;
  int32_t lastNumIns, lastNumOuts;
  uint64_t lastInArrangements[4];
  uint64_t lastOutArrangements[4];
  int32_t maxSamplesPerBlock;
  int32_t lastNumSamples;
  int32_t lastProcessNumInputs;
  float* lastInputPointers[4];        // bus 0 channel pointers of the last process call
  float lastSideChainFirstSample;     // first sample of the aux bus, channel 0
  float lastSideChainPeak;            // largest magnitude on the aux bus, every channel
  float lastInputSecondChannelFirst;  // first sample of bus 0 channel 1
  uint32_t lastContextState;
  int64_t lastProjectTimeSamples;
  double lastTempo;
  double lastContextSampleRate;
  int32_t lastEventCount;
  TestBundleEvent lastEvents[64];
  int32_t totalNoteOffs;
  int32_t totalNoteOns;
  int32_t totalAllNotesOff;
  std::atomic<int32_t> soundingNotes;  // the synth's notes sounding after the last process call
  int32_t lastParamQueueCount;
  int32_t lastParamPointCount;        // of the queue of parameter 0
  double lastParamValue;              // last point of parameter 0
  std::atomic<double> gain;           // the processor's gain (parameter 0 in 0..1, gain = 2x)
  double controllerParam0;
  double controllerParam1;            // the input meter, as the controller was told it
  int32_t inputParameterListsGiven;   // process calls with a non-null input parameter list
  int32_t outputParameterListsGiven;  // process calls with a non-null output parameter list
  int32_t viewAttachedCalls;
  int32_t viewRemovedCalls;
  int32_t onSizeCalls;
  int32_t lastOnSizeWidth, lastOnSizeHeight;
  unsigned long viewWindow;           // the X11 child window the view made
  std::atomic<int32_t> timerTicks;
  std::atomic<int32_t> fdEvents;
  float contentScale;
  void* componentHandler;             // what the controller was given
  void* frame;                        // what the view was given
};

}  // namespace tw::test

extern "C" tw::test::TwTestBundleControl* TwTestBundleControlBlock();
