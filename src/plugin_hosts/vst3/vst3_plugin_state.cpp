// The state container of `Vst3Plugin`: "VTSC", version 1, the processor state and the
// controller state behind a 24-byte little-endian header; files that are not such a container
// are whole processor states.
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "runtime/log.h"
#include "platform/replace_file.h"
#include "runtime/paths.h"
#include "plugin_hosts/vst3/vst3_plugin.h"

namespace tw {

using namespace vst3;

namespace {

// Stored low byte first, the value puts 0x56 0x54 0x53 0x43 at the start of the file, which reads
// "VTSC".
constexpr uint32_t kContainerMagic = 0x43535456;  // "VTSC"
constexpr uint32_t kContainerVersion = 1;
// The largest int32_t. `ReadExactly` narrows its length to int32_t, so a part above this limit has
// to be rejected before it is read.
constexpr uint64_t kMaxPartBytes = 0x7FFFFFFF;

// Writes the low byte first whatever the machine's byte order: 300 in 8 bytes becomes 0x2C 0x01
// and six zeros. `out` must already reach `at + bytes`, because nothing is appended here.
void PutLe(std::string& out, size_t at, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

uint64_t GetLe(const std::string& in, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) {
    // Going through unsigned char stops a byte such as 0x80 from being sign-extended over the
    // higher bytes, and widening to 64 bits comes first because the shift can reach 56.
    v |= static_cast<uint64_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
  }
  return v;
}

// Length of a stream the plug-in wrote: seek to the end, then back to the start.
int64_t StreamLength(MemoryStream* s) {
  int64_t end = -1;
  // A failed seek gives -1, which callers have to tell apart from an empty stream's 0.
  if (s->seek(0, kIBSeekEnd, &end) != kResultOk) return -1;
  // Without this rewind the later `ReadExactly` would start at the end of the stream and get
  // nothing.
  s->seek(0, kIBSeekSet, nullptr);
  return end;
}

// A short read counts as failure even when the stream reports success. `n` must fit in int32_t.
bool ReadExactly(MemoryStream* s, char* to, int64_t n) {
  int32_t got = 0;
  return s->read(to, static_cast<int32_t>(n), &got) == kResultOk && got == n;
}

// Drops the stream's reference on every way out of the scope; null is allowed. It must not be
// copied, as each copy would release the same reference.
struct StreamRef {
  MemoryStream* s;
  ~StreamRef() {
    if (s) s->release();
  }
};

}  // namespace

// Asks both halves of the plug-in for their state first, then sizes `out` once and fills it in
// place. `out` is empty whenever this returns false.
bool Vst3Plugin::CaptureProjectSnapshotBytes(std::string& out) {
  out.clear();
  if (!stateComponent) {
    TW_LOG(1, 1) << "[DIAG] PluginSnapshotSaveError scope=vst3 code=no_component\n";
    return false;
  }
  StreamRef processorStream{MemoryStream::create()};
  const tresult processorResult = stateComponent->getState(processorStream.s);
  int64_t processorBytes = 0;
  if (processorResult == kResultOk) {
    processorBytes = StreamLength(processorStream.s);
  } else {
    // A processor that gives no state (or refuses) must not keep the project from being
    // saved: the container keeps what the controller gives, or nothing, and says so.
    TW_LOG(1, 1) << "[DIAG] PluginSnapshotSaveWarning scope=vst3 code=processor_state_not_provided"
                 << " result=0x" << std::hex << processorResult << std::dec << " name=" << name_
                 << " path=" << path_ << '\n';
  }
  // Also catches the -1 of a failed `StreamLength`. Both parts are checked this way before their
  // lengths are cast and added up.
  if (processorBytes < 0 || static_cast<uint64_t>(processorBytes) > kMaxPartBytes) return false;
  StreamRef controllerStream{nullptr};
  int64_t controllerBytes = 0;
  if (controller) {
    controllerStream.s = MemoryStream::create();
    const tresult r = controller->getState(controllerStream.s);
    const int64_t length = StreamLength(controllerStream.s);
    if (r == kResultOk) {
      controllerBytes = length;
    } else if ((r == kResultFalse || r == kNotImplemented) && length == 0) {
      // Having no controller state is acceptable only if nothing was written. A refusal that still
      // left bytes in the stream goes to the error branch and fails the whole save.
      TW_LOG(2, 2) << "[DIAG] PluginSnapshotSaveWarning scope=vst3 code=controller_state_not_provided"
                   << " result=0x" << std::hex << r << std::dec
                   << " processorBytes=" << processorBytes << '\n';
      controllerBytes = 0;
    } else {
      TW_LOG(1, 1) << "[DIAG] PluginSnapshotSaveError scope=vst3 code=controller_state_failed"
                   << " result=0x" << std::hex << r << std::dec << " controllerBytes=" << length
                   << '\n';
      return false;
    }
    if (controllerBytes < 0 || static_cast<uint64_t>(controllerBytes) > kMaxPartBytes) return false;
  }
  // The save still succeeds here: the result is a bare 24-byte header with both lengths zero.
  if (processorResult != kResultOk && controllerBytes == 0) {
    TW_LOG(1, 1) << "[DIAG] PluginSnapshotSaveWarning scope=vst3 code=no_state_saved name=" << name_
                 << " path=" << path_ << '\n';
  }
  // With 1000 processor bytes and 200 controller bytes this makes 1224 bytes: header at 0,
  // processor part at 24, controller part at 1024.
  out.assign(24 + static_cast<size_t>(processorBytes) + static_cast<size_t>(controllerBytes), '\0');
  PutLe(out, 0, kContainerMagic, 4);
  PutLe(out, 4, kContainerVersion, 4);
  PutLe(out, 8, static_cast<uint64_t>(processorBytes), 8);
  PutLe(out, 16, static_cast<uint64_t>(controllerBytes), 8);
  // An empty part is skipped, so a processor stream whose `getState` failed is never read,
  // whatever it holds.
  if (processorBytes >= 1 && !ReadExactly(processorStream.s, out.data() + 24, processorBytes)) {
    TW_LOG(1, 1) << "[DIAG] PluginSnapshotSaveError scope=vst3 code=processor_read_failed\n";
    out.clear();
    return false;
  }
  if (controllerBytes >= 1 &&
      !ReadExactly(controllerStream.s, out.data() + 24 + processorBytes, controllerBytes)) {
    TW_LOG(1, 1) << "[DIAG] PluginSnapshotSaveError scope=vst3 code=controller_read_failed\n";
    out.clear();
    return false;
  }
  return true;
}

// Returns true only after the file has been replaced.
bool Vst3Plugin::SaveChunk(const char* path) {
  if (!path || !*path) {
    TW_LOG(1, 1) << "[DIAG] PluginSnapshotSaveError scope=vst3 code=invalid_filename\n";
    return false;
  }
  std::string bytes;
  // The container is finished in memory before the path is touched, so a plug-in that fails to
  // give its state leaves the earlier file alone.
  if (!CaptureProjectSnapshotBytes(bytes)) return false;
  // The earlier file is replaced only once the new one is complete.
  switch (platform::ReplaceFileContents(path, bytes, NewFileModeFor(path))) {
    case platform::ReplaceFileResult::kOpenFailed:
      TW_LOG(1, 1) << "[DIAG] PluginSnapshotSaveError scope=vst3 code=open_failed path=\"" << path
                   << "\"\n";
      return false;
    case platform::ReplaceFileResult::kWriteFailed:
      TW_LOG(1, 1) << "[DIAG] PluginSnapshotSaveError scope=vst3 code=write_failed path=\"" << path
                   << "\"\n";
      return false;
    case platform::ReplaceFileResult::kOk:
      break;
  }
  // The two lengths are read back from the header just built, at offsets 8 and 16.
  TW_LOG(3, 1) << "SaveChunk: saved processor(" << GetLe(bytes, 8, 8) << " bytes) + controller("
               << GetLe(bytes, 16, 8) << " bytes) -> " << path << "\n\n";
  return true;
}

void Vst3Plugin::LoadChunk(const char* path) { loadChunkWithWarmupPolicy_(path, true); }

// After a restore that had only the controller's state: the processor gets every value the
// controller now holds (read-only ones aside) at the start of its next block.
void Vst3Plugin::sendControllerValuesToProcessor_() {
  if (!controller) return;
  const int32_t count = controller->getParameterCount();
  for (int32_t i = 0; i < count; ++i) {
    ParameterInfo info{};
    // A parameter whose info can't be read is skipped like a read-only one, since `info.id` would
    // mean nothing.
    if (controller->getParameterInfo(i, info) != kResultOk ||
        (info.flags & ParameterInfo::kIsReadOnly)) {
      continue;
    }
    // The loop runs over indexes, but values are read and sent by parameter id; the two need not
    // be equal.
    pushParameterChange_(info.id, controller->getParamNormalized(info.id));
  }
}

// The caller must have checked `stateComponent`. Returns true only when the processor accepted the
// bytes, which decides whether the controller is synced afterwards.
bool Vst3Plugin::applyProcessorState_(const char* data, size_t length, const std::string& path) {
  if (!data || length == 0) {
    TW_LOG(1, 1) << "[DIAG] PluginSnapshotLoadError scope=vst3 code=processor_state_empty\n";
    return false;
  }
  StreamRef stream{MemoryStream::createOver(data, length)};
  const tresult r = stateComponent->setState(stream.s);
  // Set before the result is looked at, so latency is read again even after a refused state, which
  // may have been partly applied.
  latencyRefreshPending.store(true, std::memory_order_release);
  if (r != kResultOk) {
    TW_LOG(1, 1) << "[DIAG] PluginSnapshotLoadError scope=vst3 code=processor_setstate_failed"
                 << " snapshot=\"" << path << "\"\n";
    return false;
  }
  return true;
}

// Hands the controller the same bytes the processor took. A refusal is only a warning, because the
// processor already has its state by then.
bool Vst3Plugin::controllerTakesComponentState_(const char* data, size_t length,
                                                const std::string& path) {
  if (!controller || !data || length == 0) return false;
  StreamRef stream{MemoryStream::createOver(data, length)};
  if (controller->setComponentState(stream.s) != kResultOk) {
    TW_LOG(2, 2) << "[DIAG] PluginSnapshotLoadWarning scope=vst3"
                 << " code=controller_setcomponentstate_failed snapshot=\"" << path << "\"\n";
    return false;
  }
  return true;
}

// Reads the whole file, tries it as a container, and otherwise treats it as one processor state.
// Problems are only logged, as there is no return value. With `warmupAllowed` a silent warm-up may
// follow.
void Vst3Plugin::loadChunkWithWarmupPolicy_(const char* pathText, bool warmupAllowed) {
  if (!pathText || !*pathText) {
    TW_LOG(1, 1) << "[DIAG] PluginSnapshotLoadError scope=vst3 code=invalid_filename\n";
    return;
  }
  const std::string path(pathText);
  if (!stateComponent) {
    TW_LOG(1, 1) << "[DIAG] PluginSnapshotLoadError scope=vst3 code=no_component\n";
    return;
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    TW_LOG(1, 1) << "[DIAG] PluginError name=" << path_
                 << " code=restore_snapshot_open_failed snapshot=" << path << '\n';
    return;
  }
  file.seekg(0, std::ios::end);
  const std::streamoff size = file.tellg();
  // `tellg` gives -1 when it fails, so this covers an unreadable size as well as an empty file.
  if (size <= 0) {
    TW_LOG(1, 1) << "[DIAG] PluginSnapshotLoadError scope=vst3 code=empty_file snapshot=\"" << path
                 << "\"\n";
    return;
  }
  file.seekg(0, std::ios::beg);
  std::string bytes(static_cast<size_t>(size), '\0');
  if (!file.read(bytes.data(), size)) {
    TW_LOG(1, 1) << "[DIAG] PluginSnapshotLoadError scope=vst3 code=read_failed snapshot=\"" << path
                 << "\"\n";
    return;
  }

  // Lowers the flag on every way out, exceptions included; a flag left up would keep later blocks
  // backing out.
  struct MainCallScope {
    std::atomic<bool>& flag;
    ~MainCallScope() { flag.store(false, std::memory_order_seq_cst); }
  } mainCall{mainThreadCallActive};
  // Raised only once the file is in memory, so disk reading doesn't hold off audio blocks. It
  // stays up through the warm-up at the end.
  mainThreadCallActive.store(true, std::memory_order_seq_cst);

  const uint64_t total = bytes.size();
  bool structured = false;
  bool controllerOnly = false;
  bool processorApplied = false;
  // The size test comes first because the header reads below it have no bounds check of their own.
  if (total >= 24 && GetLe(bytes, 0, 4) == kContainerMagic &&
      GetLe(bytes, 4, 4) == kContainerVersion) {
    const uint64_t processorBytes = GetLe(bytes, 8, 8);
    const uint64_t controllerBytes = GetLe(bytes, 16, 8);
    // Subtracting instead of adding keeps huge lengths in a damaged header from wrapping round.
    // With a total of 1224 and 1000 processor bytes, at most 200 controller bytes pass. Spare
    // bytes at the end are tolerated; lengths that don't fit send the file to the whole-file path.
    if (processorBytes <= total - 24 && controllerBytes <= total - 24 - processorBytes) {
      structured = true;
      const char* processorData = bytes.data() + 24;
      // No processor state was saved: the controller's state carries the values.
      controllerOnly = processorBytes == 0;
      processorApplied = !controllerOnly && applyProcessorState_(processorData, processorBytes, path);
      // The controller derives its values from the component state first; its own state, which
      // may refine them, comes last.
      const bool synced = processorApplied &&
                          controllerTakesComponentState_(processorData, processorBytes, path);
      int controllerApplied = 0;
      // Doesn't depend on the processor's result: the controller gets its own part even if the
      // processor refused its state.
      if (controller && controllerBytes > 0) {
        StreamRef stream{MemoryStream::createOver(processorData + processorBytes, controllerBytes)};
        if (controller->setState(stream.s) != kResultOk) {
          TW_LOG(2, 2) << "[DIAG] PluginSnapshotLoadWarning scope=vst3"
                       << " code=controller_setstate_failed snapshot=\"" << path << "\"\n";
        } else {
          controllerApplied = 1;
        }
      }
      TW_LOG(3, 3) << "[DIAG] PluginChunkLoad mode=structured processorBytes=" << processorBytes
                   << " controllerBytes=" << controllerBytes
                   << " controllerApplied=" << controllerApplied
                   << " componentStateSynced=" << (synced ? 1 : 0) << " path=" << path_
                   << '\n';
    }
  }
  // Also taken when both lengths are zero; the processor is then sent the values the controller
  // already holds.
  if (controllerOnly) {
    sendControllerValuesToProcessor_();
  } else if (!structured || !processorApplied) {
    // Reached by files that are not a container, and by a container whose processor part was
    // refused. In both cases the processor is offered every byte of the file, header included.
    processorApplied = applyProcessorState_(bytes.data(), bytes.size(), path);
    const bool synced =
        processorApplied && controllerTakesComponentState_(bytes.data(), bytes.size(), path);
    TW_LOG(3, 3) << "[DIAG] PluginChunkLoad mode=legacy success=" << (processorApplied ? 1 : 0)
                 << " componentStateSynced=" << (synced ? 1 : 0) << " processorBytes=" << total
                 << " path=" << path_ << '\n';
  }
  // Depends on the kind of plug-in, not on whether the state was accepted.
  if (warmupAllowed && (instrument_ || pathOrNameHasQuirk_(PluginQuirk::kWarmUpAfterStateLoad))) {
    // The warm-up uses the block's own process record: it waits for a block already inside
    // process() to come back (blocks starting later see the main call and back out).
    if (waitForProcessCallToEnd_(200)) {
      runSilentWarmupProcess_("snapshot-load", true);
    } else {
      TW_LOG(1, 1) << "[VST3][WARMUP] skipped, process call still running reason=snapshot-load"
                   << " path=" << path_ << '\n';
    }
  }
}

}  // namespace tw
