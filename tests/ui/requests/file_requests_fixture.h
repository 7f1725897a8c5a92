/*
 * The helpers build request inputs and inspect the outcome. Bytes are held in a std::string, so
 * the same MIDI data can go to disk through WriteBytes or into a request as text through Base64.
 * The file writers return the path they were given, so a call can stand directly where a path is
 * needed.
 */
#pragma once
// Files for the file requests' tests: a small WAV, a small Standard MIDI File, base64 text, and
// a count of the cell's used layers.
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "session/layers/layer.h"
#include "session/media/audio_file.h"
#include "session/song/song.h"
#include "session/tracks/scene.h"
#include "session/tracks/track.h"
#include "support/test_files.h"

namespace tw::test {

inline std::filesystem::path WriteTestWav(const std::filesystem::path& path, int frames = 4410) {
  // Samples are interleaved, so 4410 frames need 8820 floats, a tenth of a second at 44100 Hz.
  std::vector<float> samples(static_cast<size_t>(frames) * 2, 0.25f);
  bool ok = false;
  WriteWavFile(path.c_str(), 44100, samples.data(), static_cast<int>(samples.size()), 2, 1, &ok);
  return path;
}

// One track (format 0) at 480 ticks per quarter: a note on at tick 0 and off at tick 480.
inline std::string TestSmfBytes() {
  const unsigned char bytes[] = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0x01, 0xE0,
                                 'M', 'T', 'r', 'k', 0, 0, 0, 13,
                                 0x00, 0x90, 60, 100, 0x83, 0x60, 0x80, 60, 0, 0x00, 0xFF, 0x2F, 0x00};
  // The explicit size matters: a string built from the pointer alone would end at the first zero
  // byte, right after "MThd".
  return std::string(reinterpret_cast<const char*>(bytes), sizeof(bytes));
}

inline std::filesystem::path WriteBytes(const std::filesystem::path& path, const std::string& bytes) {
  // The temporary stream is destroyed at the end of this statement, so the file is flushed and
  // closed before the path is returned.
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

inline std::string Base64(const std::string& bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Adding to i rather than subtracting from size() avoids unsigned wrap-around on inputs shorter
  // than two bytes. "Man" gives "TWFu"; the tail cases turn "M" into "TQ==" and "Ma" into "TWE=".
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// A missing cell counts as 0. Null entries and free slots are skipped, so the result can be
// smaller than layers.size().
inline int UsedLayers(Song& song, int trackId, int sceneIndex) {
  std::lock_guard lock(song.structureMutex);
  tw::Scene* cell = song.get_scene(trackId, sceneIndex);
  int used = 0;
  if (cell != nullptr) {
    for (const Layer* layer : cell->layers) used += layer != nullptr && !layer->slotFree;
  }
  return used;
}

}  // namespace tw::test
