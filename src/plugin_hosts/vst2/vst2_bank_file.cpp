// The state file of `Vst2Plugin`: the plug-in's opaque bank chunk in the VST 2.4 bank layout
// ("CcnK" ... "FBCh", 160-byte big-endian header); for a plug-in without program chunks, the
// bank layout's parameter form ("FxBk"), with no values for one that has no parameters either;
// on loading, also a file that holds nothing but a raw chunk.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/log.h"
#include "platform/replace_file.h"
#include "runtime/paths.h"
#include "plugin_hosts/vst2/vst2_plugin.h"

namespace tw {

using namespace vst2;

namespace {

constexpr size_t kHeaderBytes = 160;
constexpr size_t kChunkSizeOffset = 156;
constexpr size_t kParameterBankHeaderBytes = 156;  // "CcnK" ... "FxBk", before its programs
constexpr size_t kProgramHeaderBytes = 56;         // "CcnK" ... "FxCk" with the name, before the values

void PutBe32(std::string& out, size_t offset, uint32_t v) {
  out[offset] = static_cast<char>(v >> 24);
  out[offset + 1] = static_cast<char>(v >> 16);
  out[offset + 2] = static_cast<char>(v >> 8);
  out[offset + 3] = static_cast<char>(v);
}

uint32_t GetBe32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

}  // namespace

bool Vst2Plugin::SaveChunk(const char* pathText) {
  if (!pathText) return false;
  const std::string path(pathText);
  // The state is taken before anything is written, so a failed capture leaves an earlier file
  // at the path untouched.
  std::string bytes;
  if (!takeBank_(bytes, path)) return false;
  return writeBankFile_(path, bytes);
}

bool Vst2Plugin::CaptureProjectSnapshotBytes(std::string& bytes) {
  bytes.clear();
  return takeBank_(bytes, std::string());
}

bool Vst2Plugin::takeBank_(std::string& bytes, const std::string& path) {
  AEffect* effect = aEffect_.load(std::memory_order_acquire);
  if (!effect) return false;
  void* chunk = nullptr;
  const VstIntPtr size = dispatcher(effGetChunk, 0, 0, &chunk, 0.0f);
  if (size <= 0 || !chunk || static_cast<uint64_t>(size) > UINT32_MAX - kHeaderBytes) {
    // Without program chunks the parameter values are the state; a plug-in with neither has
    // nothing to keep and is saved as an empty bank, so that it cannot stop a project save.
    const bool parameters = effect->getParameter && parameterCount_ > 0;
    parameterBank_(bytes, parameters ? parameterCount_ : 0);
    TW_LOG(1, 1) << "[DIAG] PluginSnapshotSaveWarning scope=vst2 code="
                 << (parameters ? "saved_as_parameters" : "empty_state") << " name=" << name_
                 << " parameters=" << (parameters ? parameterCount_ : 0) << " path=\"" << path << "\"\n";
    return true;
  }
  bytes.assign(kHeaderBytes, '\0');
  std::memcpy(bytes.data(), "CcnK", 4);
  PutBe32(bytes, 4, static_cast<uint32_t>(size) + 152);
  std::memcpy(bytes.data() + 8, "FBCh", 4);
  PutBe32(bytes, 12, 2);
  PutBe32(bytes, 16, static_cast<uint32_t>(effect->uniqueID));
  PutBe32(bytes, 20, static_cast<uint32_t>(effect->version));
  PutBe32(bytes, 24, static_cast<uint32_t>(effect->numPrograms));
  PutBe32(bytes, kChunkSizeOffset, static_cast<uint32_t>(size));
  bytes.append(static_cast<const char*>(chunk), static_cast<size_t>(size));
  return true;
}

// The published bank layout's parameter form: "CcnK" ... "FxBk" with one program ("FxCk") that
// holds the first `count` parameter values as big-endian floats.
void Vst2Plugin::parameterBank_(std::string& bytes, int32_t count) {
  AEffect* effect = aEffect_.load(std::memory_order_acquire);
  const auto n = static_cast<uint32_t>(std::max(count, 0));
  bytes.assign(kParameterBankHeaderBytes + kProgramHeaderBytes + 4 * size_t{n}, '\0');
  std::memcpy(bytes.data(), "CcnK", 4);
  PutBe32(bytes, 4, static_cast<uint32_t>(bytes.size() - 8));
  std::memcpy(bytes.data() + 8, "FxBk", 4);
  PutBe32(bytes, 12, 2);
  PutBe32(bytes, 16, static_cast<uint32_t>(effect->uniqueID));
  PutBe32(bytes, 20, static_cast<uint32_t>(effect->version));
  PutBe32(bytes, 24, 1);  // programs that follow
  PutBe32(bytes, 28, 0);  // the current one among them
  const size_t program = kParameterBankHeaderBytes;
  std::memcpy(bytes.data() + program, "CcnK", 4);
  PutBe32(bytes, program + 4, static_cast<uint32_t>(kProgramHeaderBytes - 8 + 4 * size_t{n}));
  std::memcpy(bytes.data() + program + 8, "FxCk", 4);
  PutBe32(bytes, program + 12, 1);
  PutBe32(bytes, program + 16, static_cast<uint32_t>(effect->uniqueID));
  PutBe32(bytes, program + 20, static_cast<uint32_t>(effect->version));
  PutBe32(bytes, program + 24, n);
  char name[64] = {};  // room beyond the 24 characters a program name may have
  dispatcher(effGetProgramName, 0, 0, name, 0.0f);
  std::memcpy(bytes.data() + program + 28, name, std::min<size_t>(strnlen(name, 63), 27));
  for (uint32_t i = 0; i < n; ++i) {
    float value = effect->getParameter(effect, static_cast<VstInt32>(i));
    if (!std::isfinite(value)) value = 0.0f;
    uint32_t raw = 0;
    std::memcpy(&raw, &value, 4);
    PutBe32(bytes, program + kProgramHeaderBytes + 4 * size_t{i}, raw);
  }
}

// A failed write keeps the earlier bank and leaves no partial file.
bool Vst2Plugin::writeBankFile_(const std::string& path, const std::string& bytes) {
  switch (platform::ReplaceFileContents(path, bytes, NewFileModeFor(path))) {
    case platform::ReplaceFileResult::kOpenFailed:
      TW_LOG(1, 1) << "[DIAG] PluginSnapshotSaveError scope=vst2 code=open_failed path=\"" << path
                   << "\"\n";
      return false;
    case platform::ReplaceFileResult::kWriteFailed:
      TW_LOG(1, 1) << "[DIAG] PluginSnapshotSaveError scope=vst2 code=write_failed path=\"" << path
                   << "\"\n";
      return false;
    case platform::ReplaceFileResult::kOk:
      break;
  }
  return true;
}

void Vst2Plugin::LoadChunk(const char* pathText) {
  if (!pathText) return;
  const std::string path(pathText);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    TW_LOG(1, 1) << "[DIAG] PluginError name=" << path_
                 << " code=restore_snapshot_open_failed snapshot=" << path << '\n';
    return;
  }
  in.seekg(0, std::ios::end);
  const std::streamoff end = in.tellg();
  if (!in || end < 1) return;
  const auto fileSize = static_cast<uint64_t>(end);
  in.seekg(0, std::ios::beg);

  if (fileSize >= kParameterBankHeaderBytes + kProgramHeaderBytes) {
    std::string whole(static_cast<size_t>(fileSize), '\0');
    in.read(whole.data(), static_cast<std::streamsize>(fileSize));
    if (in.gcount() == static_cast<std::streamsize>(fileSize) && applyParameterBank_(whole)) return;
    in.clear();
    in.seekg(0, std::ios::beg);
  }
  if (fileSize >= kHeaderBytes) {
    char header[kHeaderBytes];
    in.read(header, kHeaderBytes);
    const bool headerRead = in.gcount() == static_cast<std::streamsize>(kHeaderBytes);
    const uint32_t chunkSize = headerRead ? GetBe32(header + kChunkSizeOffset) : 0;
    if (headerRead && std::memcmp(header, "CcnK", 4) == 0 && std::memcmp(header + 8, "FBCh", 4) == 0 &&
        chunkSize > 0 && chunkSize <= fileSize - kHeaderBytes) {
      // One zero byte past the chunk: plug-ins that read their chunk as text stop there.
      std::vector<char> chunk(static_cast<size_t>(chunkSize) + 1, '\0');
      in.read(chunk.data(), static_cast<std::streamsize>(chunkSize));
      const bool complete = in.gcount() == static_cast<std::streamsize>(chunkSize);
      in.close();
      if (complete) {
        dispatcher(effSetChunk, 0, static_cast<VstIntPtr>(chunkSize), chunk.data(), 0.0f);
        refreshParameterSnapshot_();
      }
      return;
    }
    in.clear();
    in.seekg(0, std::ios::beg);
  }
  std::vector<char> whole(static_cast<size_t>(fileSize) + 1, '\0');
  in.read(whole.data(), static_cast<std::streamsize>(fileSize));
  const bool complete = in.gcount() == static_cast<std::streamsize>(fileSize);
  in.close();
  if (complete && fileSize > 0) {
    dispatcher(effSetChunk, 0, static_cast<VstIntPtr>(fileSize), whole.data(), 0.0f);
    refreshParameterSnapshot_();
  }
}

// A parameter bank ("FxBk"): the values of its current program go to the plug-in. False, and
// nothing applied, for any other file.
bool Vst2Plugin::applyParameterBank_(const std::string& bytes) {
  if (bytes.size() < kParameterBankHeaderBytes + kProgramHeaderBytes ||
      std::memcmp(bytes.data(), "CcnK", 4) != 0 || std::memcmp(bytes.data() + 8, "FxBk", 4) != 0) {
    return false;
  }
  const uint32_t programs = GetBe32(bytes.data() + 24);
  const uint32_t current = GetBe32(bytes.data() + 28);
  size_t program = kParameterBankHeaderBytes;
  for (uint32_t i = 0; programs > 0 && i < std::min(current, programs - 1); ++i) {
    if (program + 8 > bytes.size()) return false;
    program += 8 + size_t{GetBe32(bytes.data() + program + 4)};
  }
  if (program + kProgramHeaderBytes > bytes.size() ||
      std::memcmp(bytes.data() + program, "CcnK", 4) != 0 ||
      std::memcmp(bytes.data() + program + 8, "FxCk", 4) != 0) {
    return false;
  }
  const uint32_t stored = GetBe32(bytes.data() + program + 24);
  if (stored > (bytes.size() - program - kProgramHeaderBytes) / 4) return false;
  AEffect* effect = aEffect_.load(std::memory_order_acquire);
  if (!effect || !effect->setParameter) return true;
  const uint32_t count = std::min(stored, static_cast<uint32_t>(std::max(0, effect->numParams)));
  applyingParameter_.store(true);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t raw = GetBe32(bytes.data() + program + kProgramHeaderBytes + 4 * size_t{i});
    float value = 0.0f;
    std::memcpy(&value, &raw, 4);
    if (std::isfinite(value)) effect->setParameter(effect, static_cast<VstInt32>(i), std::clamp(value, 0.0f, 1.0f));
  }
  applyingParameter_.store(false);
  refreshParameterSnapshot_();
  return true;
}

}  // namespace tw
