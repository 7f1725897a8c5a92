#pragma once
// The switchboard of the fake VST2 plug-in: tests set its behaviours before creating an
// instance and read back what the host sent. One instance at a time; reached through the
// exported "TwFakeVst2ControlBlock". Plain atomics, read and written from every thread.
#include <atomic>
#include <cstdint>

struct TwFakeVst2Control {
  // Behaviours, read when the entry point or the host calls in.
  std::atomic<int32_t> magic{0x56737450};
  std::atomic<bool> returnNoEffect{false};
  std::atomic<int32_t> numParams{4};
  std::atomic<int32_t> numInputs{2};
  std::atomic<int32_t> numOutputs{2};
  std::atomic<int32_t> flags{1 | 16 | 32};  // editor, replacing, chunks
  std::atomic<bool> faultInEffClose{false};
  std::atomic<int32_t> effCloseResult{1};
  // Bytes of the chunk effGetChunk returns (filled with 0, 1, 2, ...); 0 returns none.
  std::atomic<int32_t> chunkBytes{0};
  // Each processReplacing and effProcessEvents sleeps this long (race tests).
  std::atomic<int32_t> processSleepMicros{0};
  // While set, a processReplacing call that has begun does not return (race tests).
  std::atomic<bool> holdProcess{false};
  // The latency the plug-in reports in its record.
  std::atomic<int32_t> initialDelay{0};
  // effSetChunk reads the chunk as text, up to its terminating zero byte.
  std::atomic<bool> chunkReadAsText{false};
  // Each processReplacing asks the host for the time record.
  std::atomic<bool> askTimeInProcess{false};
  // Plays as an instrument (effFlagsIsSynth): every sounding note adds 0.25 to each output
  // sample; a note-on starts one, a note-off or an all-notes-off (or all-sound-off) on its
  // channel ends it.
  std::atomic<bool> synth{false};

  // Observations.
  std::atomic<int32_t> opcodeLog[64]{};  // the first 64 dispatcher opcodes after the entry point
  std::atomic<int32_t> opcodeCount{0};
  std::atomic<intptr_t> lastBlockSize{0};
  std::atomic<float> lastSampleRate{0.0f};
  std::atomic<int32_t> processCalls{0};
  std::atomic<bool> inProcess{false};
  // A call (process, dispatcher) reached the plug-in after effClose, or two process calls
  // overlapped, or effClose ran during a process call.
  std::atomic<int32_t> violations{0};
  std::atomic<bool> closed{false};
  std::atomic<int32_t> midiEventsReceived{0};
  std::atomic<int32_t> lastMidiStatus{0};
  std::atomic<int32_t> lastMidiData1{0};
  std::atomic<int32_t> lastMidiData2{0};
  std::atomic<int32_t> lastMidiDelta{0};
  // The synth's notes sounding after the last events it took.
  std::atomic<int32_t> soundingNotes{0};
  std::atomic<int32_t> lastSetChunkBytes{-1};
  std::atomic<int32_t> lastSetChunkFirst{-1};
  std::atomic<int32_t> lastSetChunkTextLength{-1};
  std::atomic<intptr_t> editOpenWindow{0};
  std::atomic<int32_t> editIdleCalls{0};
  std::atomic<int32_t> parameterSets{0};
  std::atomic<double> lastTimeSamplePos{-1.0};
  std::atomic<int32_t> lastTimeFlags{0};
  std::atomic<double> lastTimePpq{-1.0};
};

extern "C" {
// The fake's switchboard.
TwFakeVst2Control* TwFakeVst2ControlBlock();
// Puts every behaviour back to its default and clears the observations.
void TwFakeVst2Reset();
// Calls the host callback of the current instance as the plug-in would; 0 without one.
intptr_t TwFakeVst2CallHost(int32_t opcode, int32_t index, intptr_t value, void* ptr, float opt);
}
