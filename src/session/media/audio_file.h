#pragma once
// Reading WAV (also RF64), FLAC and MP3 files into interleaved 32-bit float samples, and
// writing WAV files as 32-bit float or 16-bit PCM. Free of shared state: any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tw {

struct AudioFileInfo {
  int32_t bitsPerSample = 0;  // WAV and FLAC; 0 for MP3
  int32_t bitrateKbps = 0;    // MP3 average bit rate; 0 for WAV and FLAC
  std::string formatName;     // "WAV", "FLAC" or "MP3"
};

// Decodes the file chosen by its extension (text after the last '.', lower-cased): "wav",
// "flac" or "mp3". Returns exactly frames x channels interleaved floats, in the buffer they
// were decoded into (move it on to keep it without a copy), or nothing after writing the error
// line to stdout; the output counts are unreliable after a failure. info may be null. Any
// thread.
std::optional<std::vector<float>> LoadAudioFile(const char* path, int* frames, int* channels,
                                                int* sampleRate, AudioFileInfo* info);

// Makes room in `out` for `samples` floats in all, as the loaders do for the buffer a clip keeps
// for the session. Any thread.
void ReserveClipSamples(std::vector<float>& out, size_t samples);

// The three loaders behind LoadAudioFile; same contract, without the dispatch message. A WAV
// sample that is NaN or infinite loads as 0, logged once per file.
std::optional<std::vector<float>> LoadWavFile(const char* path, int* frames, int* channels,
                                              int* sampleRate, AudioFileInfo* info);
std::optional<std::vector<float>> LoadFlacFile(const char* path, int* frames, int* channels,
                                               int* sampleRate, AudioFileInfo* info);
std::optional<std::vector<float>> LoadMp3File(const char* path, int* frames, int* channels,
                                              int* sampleRate, AudioFileInfo* info);

// Where the samples of a plain 32-bit float WAV file lie: the first data chunk's byte offset
// (not always a multiple of 4: the project writer's header is 58 bytes), its whole frames and
// the stream's shape.
struct FloatWavLayout {
  int64_t dataOffset = 0;
  int64_t frames = 0;
  int32_t channels = 0;
  int32_t sampleRate = 0;
};

// Reads the header of the open file fd, fileBytes long: the layout when it is a RIFF WAVE file of
// little-endian 32-bit IEEE float samples (format tag 3, or the extensible form of it) whose
// non-empty data chunk holds whole frames, lies inside the file and fits a 32-bit sample count;
// otherwise nothing (RF64, other sample formats, anything unusual). Any thread.
std::optional<FloatWavLayout> ProbeFloatWav(int fd, int64_t fileBytes);

// Writes sampleCount interleaved samples as a RIFF WAV file: format 1 as 32-bit IEEE float
// (unchanged values), any other format as 16-bit PCM (limited to [-1, 1], scaled by 32767
// and rounded half away from zero; -1 gives -32768, NaN gives 0). Writes nothing unless the
// arguments are valid and sampleCount is a non-zero whole number of frames. ok (may be null)
// receives whether the whole file was written and finalised. Any thread.
void WriteWavFile(const char* path, int sampleRate, const float* samples, int sampleCount,
                  int channels, int format, bool* ok);

// The 16-bit PCM value WriteWavFile stores for one float sample.
int16_t FloatToPcm16(float x);

// Average bit rate in kbit/s over the MPEG audio frames of an in-memory MP3 file (ID3v2 tag and
// the Xing/Info frame skipped); 0 when no frame is found.
int32_t ScanMp3AverageBitrateKbps(const uint8_t* data, size_t size);

// The LoadAudioFile extension ("wav", "flac" or "mp3") of the format the bytes begin with: a
// RIFF, RIFX or RF64 "WAVE" header, a "fLaC" marker, or an MPEG audio frame header, the last two
// also after an ID3v2 tag. Null for anything else (empty input included). Any thread.
const char* AudioFileExtensionOfContent(const uint8_t* data, size_t size);

}  // namespace tw
