#include "midimap/midi_map_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "midimap/midi_map_conflicts.h"
#include "midimap/midi_map_history_edit.h"
#include "platform/replace_file.h"
#include "session/song/song.h"

namespace tw {

namespace {

// True when no array or object in the text nests deeper than the limit (strings skipped). Keeps
// the parser's recursion, and the document's destruction, shallow.
bool NestingWithin(const std::string& text, int limit) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

}  // namespace

bool ReadMidiMapFile(const std::string& path, std::string& bytes, std::string& error) {
  bytes.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "file open failed";
    return false;
  }
  char buffer[65536];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = "file open failed";
      ok = false;
      break;
    }
    if (n == 0) break;
    if (bytes.size() + static_cast<size_t>(n) > kMaxMidiMapFileBytes) {
      error = "MIDI map file too large";
      ok = false;
      break;
    }
    bytes.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!ok) bytes.clear();
  return ok;
}

bool ParseMidiMapFileText(const std::string& bytes, nlohmann::json& out, std::string& error) {
  if (!NestingWithin(bytes, kMaxMidiMapJsonDepth)) {
    error = "invalid JSON syntax";
    return false;
  }
  nlohmann::json parsed = nlohmann::json::parse(bytes, nullptr, false, false);
  if (parsed.is_discarded()) {
    error = "invalid JSON syntax";
    return false;
  }
  out = std::move(parsed);
  return true;
}

std::string WriteMidiMapExportFile(const std::string& path, const nlohmann::json& document) {
  switch (platform::ReplaceFileContents(path, document.dump(4))) {
    case platform::ReplaceFileResult::kOk:
      return {};
    case platform::ReplaceFileResult::kOpenFailed:
      return "file open failed";
    case platform::ReplaceFileResult::kWriteFailed:
      break;
  }
  return "file write failed";
}

std::string ApplyMidiMapImport(Song* song, std::vector<std::unique_ptr<MidiMapping>>& read, bool globalOnly,
                               MidiMapImportCounts& counts) {
  counts = MidiMapImportCounts{};
  if (song == nullptr) {
    read.clear();
    return "invalid MidiMap";
  }
  MidiMappingLock lock(*song);
  if (song->midi_learn_busy()) {
    read.clear();
    return "finish or cancel MIDI Learn before changing mappings";
  }
  std::vector<MidiMapping*> kept;
  if (globalOnly) {
    for (MidiMapping* m : song->midiMappings) {
      if (m->ParentTrack != -1) kept.push_back(m);
    }
  }
  MidiMapImportConflictPass pass(kept);
  std::vector<MidiMapping*> accepted;
  accepted.reserve(read.size());
  std::vector<bool> taken(read.size(), false);
  for (size_t i = 0; i < read.size(); ++i) {
    if (pass.offer(read[i].get())) {
      accepted.push_back(read[i].get());
      taken[i] = true;
    } else {
      ++counts.skippedConflictingCount;
    }
  }
  if (counts.skippedConflictingCount > 0 && accepted.empty()) {
    read.clear();
    return "all imported MIDI mappings conflict with existing assignments";
  }
  for (size_t i = 0; i < read.size(); ++i) {
    if (taken[i]) static_cast<void>(read[i].release());
  }
  read.clear();
  counts.importedCount = static_cast<int>(accepted.size());
  {
    ScopedMidiMappingHistoryEdit history(song, "Import MIDI Mappings");
    counts.deletedCount = song->replace_midi_mappings(accepted, globalOnly);
  }
  return {};
}

}  // namespace tw
