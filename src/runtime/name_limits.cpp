#include "runtime/name_limits.h"

namespace tw {

namespace {

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0u) == 0x80u; }

}  // namespace

size_t NameLimitBytes(NameKind kind) {
  switch (kind) {
    case NameKind::kTrack:
    case NameKind::kScene:
      return 128;
    case NameKind::kClip:
      return 4096;  // the longest path the system takes
    case NameKind::kTemplate:
      // Leaves room for "_10000" and the project's extension within a 255-byte file name.
      return 128;
    case NameKind::kMapping:
      return 64;  // every action name is a short identifier
    case NameKind::kUploadFile:
      return 255;  // the longest file name the system takes
  }
  return 0;
}

bool NameFits(std::string_view name, NameKind kind) { return name.size() <= NameLimitBytes(kind); }

bool PathFits(std::string_view path) { return path.size() <= kPathLimitBytes; }

std::string LimitName(std::string_view name, NameKind kind) {
  return std::string(CutUtf8(name, NameLimitBytes(kind)));
}

std::string_view CutUtf8(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  // text[end] is the first byte left out; when it continues a character, that whole character
  // goes. A character has at most three continuation bytes: text that is not UTF-8 is cut at
  // the limit.
  size_t end = maxBytes;
  while (end > 0 && maxBytes - end < 3 && IsContinuationByte(text[end])) --end;
  if (IsContinuationByte(text[end])) end = maxBytes;
  return text.substr(0, end);
}

}  // namespace tw
