// A VST2 plug-in built from the host's own interface declarations: a stereo gain whose factor
// is parameter 0 times 2, with behaviours the tests switch (no 'VstP' magic, many parameters,
// no inputs, a chunk, a fault in effClose, slow processing, an instrument that sounds its notes)
// and a record of what it was sent.
#include <dlfcn.h>

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "plugin_hosts/vst2/vst2_abi.h"
#include "vst2_fake_plugin/fake_vst2_control.h"

using namespace tw::vst2;

namespace {

// The one switchboard of the loaded module. Its address stays the same through TwFakeVst2Reset, so
// a pointer a test took earlier remains good.
TwFakeVst2Control control;

// What one instance owns. The host gets a pointer to the embedded `effect`, whose `object` field
// leads back here, so the struct must keep its address until effClose deletes it.
struct FakeInstance {
  AEffect effect{};
  AudioMasterCallback host = nullptr;
  std::vector<float> params;
  // Backs the pointer that effGetChunk hands out; the next effGetChunk may move it and effClose
  // frees it.
  std::vector<char> chunk;
  // The notes sounding per channel and key, as the events left them.
  int32_t voices[16][128] = {};
};

// Adds up counts, not keys: the same key started twice and not yet ended counts as 2.
int32_t Sounding(const FakeInstance& self) {
  int32_t n = 0;
  for (const auto& channel : self.voices) {
    for (int32_t count : channel) n += count;
  }
  return n;
}

// What one MIDI event does to the notes sounding.
void Play(FakeInstance& self, const VstMidiEvent& m) {
  // Splits the first byte: 0x93 gives status 0x90 and channel 3.
  const int status = static_cast<unsigned char>(m.midiData[0]) & 0xF0;
  const int channel = static_cast<unsigned char>(m.midiData[0]) & 0x0F;
  // The mask keeps the key index inside the 128 entries of `voices`, whatever the byte holds.
  const int data1 = static_cast<unsigned char>(m.midiData[1]) & 0x7F;
  const int data2 = static_cast<unsigned char>(m.midiData[2]) & 0x7F;
  int32_t& voice = self.voices[channel][data1];
  // A note-on with velocity 0 fails this test and falls to the next branch, which ends a note. The
  // `voice > 0` there keeps a stray note-off from driving the count below zero.
  if (status == 0x90 && data2 > 0) {
    ++voice;
  } else if ((status == 0x80 || status == 0x90) && voice > 0) {
    --voice;
  } else if (status == 0xB0 && (data1 == 123 || data1 == 120)) {
    for (int32_t& v : self.voices[channel]) v = 0;
  }
}

// The newest instance, which TwFakeVst2CallHost speaks for. Set at the end of VSTPluginMain and
// cleared when that same instance closes.
FakeInstance* current = nullptr;

FakeInstance* Of(AEffect* e) { return reinterpret_cast<FakeInstance*>(e->object); }

// `closed` stays set until TwFakeVst2Reset, so a test that creates a new instance after an
// effClose has to reset first or its calls count as violations.
void NoteViolationIfClosed() {
  if (control.closed.load()) control.violations.fetch_add(1);
}

// A real fault, made out of sight of the sanitizers so that the host's guard sees the signal.
__attribute__((no_sanitize("address", "undefined"), noinline)) void Fault() {
  // Volatile hides the constant from the optimizer, so the store is really made. Address 16 lies
  // in the first page, which Linux normally leaves unmapped.
  volatile uintptr_t address = 16;
  *reinterpret_cast<volatile int*>(address) = 1;
}

VstIntPtr Dispatcher(AEffect* e, VstInt32 opcode, VstInt32 index, VstIntPtr value, void* ptr,
                     float opt) {
  FakeInstance* self = Of(e);
  // The counter goes on past 64 while the log keeps the first 64 opcodes, so a reader must cap the
  // count before indexing the log.
  const int32_t n = control.opcodeCount.fetch_add(1);
  if (n < 64) control.opcodeLog[n].store(opcode);
  if (opcode != effClose) NoteViolationIfClosed();
  switch (opcode) {
    case effClose:
      if (control.inProcess.load()) control.violations.fetch_add(1);
      if (control.faultInEffClose.load()) {
        // The instance outlives the fault, as a real plug-in's would; kept reachable.
        static std::atomic<FakeInstance*> abandoned[64];
        static std::atomic<int> abandonedCount{0};
        const int slot = abandonedCount.fetch_add(1);
        if (slot < 64) abandoned[slot].store(self);
        // Comes before `closed` is set and before the delete, so after a fault the block shows no
        // finished close and `current` still names this instance.
        Fault();
      }
      control.closed.store(true);
      if (current == self) current = nullptr;
      // Frees `effect` as well, since it is a member; the return value below therefore comes from
      // the switchboard and not from the instance.
      delete self;
      return control.effCloseResult.load();
    case effSetSampleRate: control.lastSampleRate.store(opt); return 0;
    case effSetBlockSize: control.lastBlockSize.store(value); return 0;
    case effGetParamName:
      // Eight bytes include the terminating zero: index 8191 gives "P8191", which takes six.
      if (ptr) std::snprintf(static_cast<char*>(ptr), 8, "P%d", index);
      return 0;
    case effEditOpen: control.editOpenWindow.store(reinterpret_cast<intptr_t>(ptr)); return 1;
    case effEditClose: control.editOpenWindow.store(0); return 1;
    case effEditIdle: control.editIdleCalls.fetch_add(1); return 0;
    case effGetChunk: {
      const int32_t bytes = control.chunkBytes.load();
      if (bytes <= 0) return 0;
      self->chunk.resize(static_cast<size_t>(bytes));
      // The pattern wraps after 255, so byte 256 is 0 again and byte 300 is 44.
      for (int32_t i = 0; i < bytes; ++i) self->chunk[static_cast<size_t>(i)] = static_cast<char>(i);
      *static_cast<void**>(ptr) = self->chunk.data();
      return bytes;
    }
    case effSetChunk:
      control.lastSetChunkBytes.store(static_cast<int32_t>(value));
      control.lastSetChunkFirst.store(value > 0 ? static_cast<unsigned char>(static_cast<char*>(ptr)[0]) : -1);
      if (control.chunkReadAsText.load()) {
        // strlen ignores `value`, so in this mode the host's chunk must contain a zero byte or be
        // followed by one.
        control.lastSetChunkTextLength.store(static_cast<int32_t>(std::strlen(static_cast<char*>(ptr))));
      }
      // A fourth byte of 51 gives 51 / 255 = 0.2 and so a gain of 0.4. Shorter chunks leave the
      // parameters as they were.
      if (value >= 4 && !self->params.empty()) {
        // A chunk's fourth byte sets parameter 0, so tests see the snapshot refreshed.
        self->params[0] = static_cast<unsigned char>(static_cast<char*>(ptr)[3]) / 255.0f;
      }
      return 1;
    case effProcessEvents: {
      const int32_t sleep = control.processSleepMicros.load();
      if (sleep > 0) std::this_thread::sleep_for(std::chrono::microseconds(sleep));
      const auto* events = static_cast<const VstEvents*>(ptr);
      // The slots are reached by their offset from the start of the block, because numEvents and
      // not the declared array length says how many follow.
      auto* const* slots = reinterpret_cast<VstEvent* const*>(
          reinterpret_cast<const char*>(events) + offsetof(VstEvents, events));
      for (VstInt32 i = 0; i < events->numEvents; ++i) {
        const auto* m = reinterpret_cast<const VstMidiEvent*>(slots[i]);
        // Events of another type or size are passed over without touching the counters or the
        // notes.
        if (m->type != kVstMidiType || m->byteSize != 32) continue;
        control.midiEventsReceived.fetch_add(1);
        control.lastMidiStatus.store(static_cast<unsigned char>(m->midiData[0]));
        control.lastMidiData1.store(static_cast<unsigned char>(m->midiData[1]));
        control.lastMidiData2.store(static_cast<unsigned char>(m->midiData[2]));
        control.lastMidiDelta.store(m->deltaFrames);
        Play(*self, *m);
      }
      // Published once per batch, so a reader sees the count after the last event and not a step
      // in between.
      control.soundingNotes.store(Sounding(*self));
      return 1;
    }
    case effGetEffectName:
      std::strcpy(static_cast<char*>(ptr), "TwFakeGain");
      return 1;
    default: return 0;
  }
}

void SetParameter(AEffect* e, VstInt32 index, float value) {
  FakeInstance* self = Of(e);
  control.parameterSets.fetch_add(1);
  // An index out of range stores nothing, yet it is still counted above and echoed below. The echo
  // comes after the store, so a host that reads the parameter back inside its callback gets the
  // new value.
  if (index >= 0 && static_cast<size_t>(index) < self->params.size()) self->params[static_cast<size_t>(index)] = value;
  // A plug-in echoes a host change as automation, as real ones do.
  if (self->host) self->host(e, audioMasterAutomate, index, 0, nullptr, value);
}

float GetParameter(AEffect* e, VstInt32 index) {
  FakeInstance* self = Of(e);
  if (index < 0 || static_cast<size_t>(index) >= self->params.size()) return 0.0f;
  return self->params[static_cast<size_t>(index)];
}

void ProcessReplacing(AEffect* e, float** inputs, float** outputs, VstInt32 frames) {
  FakeInstance* self = Of(e);
  NoteViolationIfClosed();
  // The exchange returns the previous flag: true means another process call has not finished yet.
  if (control.inProcess.exchange(true)) control.violations.fetch_add(1);
  control.processCalls.fetch_add(1);
  if (control.askTimeInProcess.load() && self->host) {
    const auto* t = reinterpret_cast<const VstTimeInfo*>(self->host(e, audioMasterGetTime, 0, 0, nullptr, 0.0f));
    if (t) {
      control.lastTimeSamplePos.store(t->samplePos);
      control.lastTimeFlags.store(t->flags);
      control.lastTimePpq.store(t->ppqPos);
    }
  }
  const int32_t sleep = control.processSleepMicros.load();
  if (sleep > 0) std::this_thread::sleep_for(std::chrono::microseconds(sleep));
  while (control.holdProcess.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The starting value 0.5 gives a factor of 1.0, so a fresh instance passes its input unchanged;
  // 1.0 doubles it. Without parameters the factor is 1.0 too.
  const float gain = self->params.empty() ? 1.0f : self->params[0] * 2.0f;
  // Taken once per block: three sounding notes add 0.75 to every sample of it.
  const float voices = control.synth.load() ? 0.25f * static_cast<float>(Sounding(*self)) : 0.0f;
  for (VstInt32 c = 0; c < e->numOutputs; ++c) {
    // An output channel without a matching input carries just the notes, or silence.
    const float* in = c < e->numInputs ? inputs[c] : nullptr;
    for (VstInt32 i = 0; i < frames; ++i) outputs[c][i] = (in ? in[i] * gain : 0.0f) + voices;
  }
  // Cleared last, so that effClose sees the flag during the sleep and while holdProcess keeps the
  // call inside.
  control.inProcess.store(false);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) TwFakeVst2Control* TwFakeVst2ControlBlock() { return &control; }

__attribute__((visibility("default"))) void TwFakeVst2Reset() {
  // Atomics cannot be copied over, so the block is destroyed and built again in place. No other
  // thread may be using it meanwhile.
  control.~TwFakeVst2Control();
  new (&control) TwFakeVst2Control();
}

__attribute__((visibility("default"))) intptr_t TwFakeVst2CallHost(int32_t opcode, int32_t index,
                                                                   intptr_t value, void* ptr, float opt) {
  if (!current || !current->host) return 0;
  return current->host(&current->effect, opcode, index, value, ptr, opt);
}

__attribute__((visibility("default"))) AEffect* VSTPluginMain(AudioMasterCallback host) {
  // A copy named "NoMagic..." or "NoEffect..." misbehaves on its own, so that a test can load
  // it without holding it open (and then see it unloaded).
  Dl_info info{};
  // dladdr on this function's own address yields the path this module was loaded from, which
  // differs between renamed copies.
  const char* file = dladdr(reinterpret_cast<void*>(&VSTPluginMain), &info) && info.dli_fname ? info.dli_fname : "";
  if (control.returnNoEffect.load() || std::strstr(file, "NoEffect")) return nullptr;
  if (std::strstr(file, "NoMagic")) {
    // A static record, so nothing has to free it; no instance is created and `current` stays as it
    // was.
    static AEffect stranger{};
    stranger.magic = 0x12345678;
    return &stranger;
  }
  // The host answers before the plug-in is bound.
  if (host(nullptr, audioMasterVersion, 0, 0, nullptr, 0.0f) == 0) return nullptr;
  auto* self = new FakeInstance();
  self->host = host;
  AEffect& e = self->effect;
  e.magic = control.magic.load();
  e.dispatcher = Dispatcher;
  e.setParameter = SetParameter;
  e.getParameter = GetParameter;
  e.numPrograms = 1;
  e.numParams = control.numParams.load();
  e.numInputs = control.numInputs.load();
  e.numOutputs = control.numOutputs.load();
  e.flags = control.flags.load() | (control.synth.load() ? effFlagsIsSynth : 0);
  e.initialDelay = control.initialDelay.load();
  e.object = self;
  e.uniqueID = 0x54774661;  // 'TwFa'
  e.version = 7;
  e.processReplacing = ProcessReplacing;
  // A count outside 1..8192 is still advertised in numParams, but gets no storage: GetParameter
  // then answers 0 and the gain factor is 1.0.
  self->params.assign(static_cast<size_t>(e.numParams > 0 && e.numParams <= 8192 ? e.numParams : 0), 0.5f);
  // Starts the log afresh, so entry 0 is the host's first dispatcher call to this instance. Older
  // entries beyond the count are left in place.
  control.opcodeCount.store(0);
  current = self;
  return &e;
}

}  // extern "C"
