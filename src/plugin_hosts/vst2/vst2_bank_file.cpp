// The state file of `Vst2Plugin`: the plug-in's opaque bank chunk in the VST 2.4 bank layout
// ("CcnK" ... "FBCh", 160-byte big-endian header), or, on loading, a file that holds nothing
// but a raw chunk.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/log.h"
#include "platform/replace_file.h"
#include "plugin_hosts/vst2/vst2_plugin.h"

namespace tw {

using namespace vst2;

namespace {

constexpr size_t kHeaderBytes = 160;
constexpr size_t kChunkSizeOffset = 156;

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
  void* chunk = nullptr;
  const VstIntPtr size = dispatcher(effGetChunk, 0, 0, &chunk, 0.0f);
  // The chunk is taken before anything is written, so a plug-in without one leaves an earlier
  // file at the path untouched.
  if (size <= 0 || !chunk || static_cast<uint64_t>(size) > UINT32_MAX - kHeaderBytes) {
    TW_LOG(1, 1) << "[DIAG] PluginSnapshotSaveError scope=vst2 code=empty_chunk path=\"" << path
                 << "\"\n";
    return false;
  }
  AEffect* effect = aEffect_.load(std::memory_order_acquire);
  std::string bytes(kHeaderBytes, '\0');
  std::memcpy(bytes.data(), "CcnK", 4);
  PutBe32(bytes, 4, static_cast<uint32_t>(size) + 152);
  std::memcpy(bytes.data() + 8, "FBCh", 4);
  PutBe32(bytes, 12, 2);
  PutBe32(bytes, 16, effect ? static_cast<uint32_t>(effect->uniqueID) : 0);
  PutBe32(bytes, 20, effect ? static_cast<uint32_t>(effect->version) : 0);
  PutBe32(bytes, 24, effect ? static_cast<uint32_t>(effect->numPrograms) : 0);
  PutBe32(bytes, kChunkSizeOffset, static_cast<uint32_t>(size));
  bytes.append(static_cast<const char*>(chunk), static_cast<size_t>(size));

  // A failed write keeps the earlier bank and leaves no partial file.
  switch (platform::ReplaceFileContents(path, bytes)) {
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

}  // namespace tw
