#include "session/media/audio_file.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/log.h"
#include "platform/memory_pages.h"

namespace tw {

// Makes room for `samples` floats in all. A clip keeps its buffer for the session and fills it
// once, and the first touch of fresh memory page by page can cost far more than the decoding, so
// the room asks for huge pages.
void ReserveClipSamples(std::vector<float>& out, size_t samples) {
  out.reserve(samples);
  platform::AdviseHugePages(out.data(), out.capacity() * sizeof(float));
}

namespace {

constexpr int64_t kMaxSamples = std::numeric_limits<int32_t>::max();
constexpr sf_count_t kReadChunkFrames = 16384;

struct SndFileCloser {
  void operator()(SNDFILE* f) const {
    if (f) sf_close(f);
  }
};
using SndFileHandle = std::unique_ptr<SNDFILE, SndFileCloser>;

// What a 16-bit decoder stores for one decoded value: nearest step of 2^-15, clipped.
int32_t FloatToPcm16Decoded(float x) {
  if (std::isnan(x)) return 0;
  double s = std::round(static_cast<double>(x) * 32768.0);
  return static_cast<int32_t>(std::clamp(s, -32768.0, 32767.0));
}

enum class ReadResult { Ok, TooLarge, NoMemory };

int64_t FileSizeOf(const char* path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<int64_t>(size);
}

// A float file may hold NaN or infinity, which no later stage can play or stretch: each reads as
// 0. Returns how many were replaced.
int64_t ZeroNonFiniteSamples(float* samples, size_t count) {
  int64_t replaced = 0;
  for (size_t i = 0; i < count; ++i) {
    if (!std::isfinite(samples[i])) {
      samples[i] = 0.0f;
      ++replaced;
    }
  }
  return replaced;
}

// Reads every frame the decoder delivers, without trusting the frame count of the header: a
// lying header can neither make us allocate far more than the file can hold nor truncate. With
// nonFinite, NaN and infinity are zeroed and counted there as each chunk arrives, while it is
// still in cache.
ReadResult ReadAllFrames(SNDFILE* file, int channels, int64_t reportedFrames, int64_t fileBytes,
                         std::vector<float>& out, int64_t* nonFinite) {
  const int64_t maxFrames = kMaxSamples / channels;
  if (reportedFrames > maxFrames) return ReadResult::TooLarge;
  // Room for what the header announces and no more, but never more than a generous multiple of
  // the file size (compressed formats can lie about their length). An honest header is read into
  // one buffer of exactly its size, which the caller keeps as it is.
  const int64_t plausible = std::max<int64_t>(fileBytes, 1) * 16;
  const int64_t initialFrames = std::clamp<int64_t>(std::min(reportedFrames, plausible), 0, maxFrames);
  std::vector<float> probe(static_cast<size_t>(channels));
  out.clear();
  try {
    ReserveClipSamples(out, static_cast<size_t>(initialFrames * channels));
    for (;;) {
      const int64_t framesNow = static_cast<int64_t>(out.size()) / channels;
      const int64_t room = static_cast<int64_t>(out.capacity() - out.size()) / channels;
      if (room == 0) {
        // Full: one more frame tells the end of the stream from a header that undercounted,
        // which then costs one doubling.
        if (sf_readf_float(file, probe.data(), 1) <= 0) break;
        if (framesNow >= maxFrames) return ReadResult::TooLarge;
        const int64_t nextFrames = std::min<int64_t>(std::max<int64_t>(framesNow * 2, kReadChunkFrames * 2),
                                                     maxFrames);
        ReserveClipSamples(out, static_cast<size_t>(nextFrames * channels));
        out.insert(out.end(), probe.begin(), probe.end());
        if (nonFinite) *nonFinite += ZeroNonFiniteSamples(out.data() + framesNow * channels, probe.size());
        continue;
      }
      // The chunk is zeroed just before the decoder overwrites it, while it is still in cache.
      const sf_count_t want = std::min<sf_count_t>(room, kReadChunkFrames);
      out.resize(static_cast<size_t>((framesNow + want) * channels));
      const sf_count_t got = sf_readf_float(file, out.data() + framesNow * channels, want);
      out.resize(static_cast<size_t>((framesNow + std::max<sf_count_t>(got, 0)) * channels));
      if (got <= 0) break;
      if (nonFinite) {
        *nonFinite += ZeroNonFiniteSamples(out.data() + framesNow * channels, static_cast<size_t>(got * channels));
      }
    }
  } catch (const std::bad_alloc&) {
    out.clear();
    out.shrink_to_fit();
    return ReadResult::NoMemory;
  }
  return ReadResult::Ok;
}

int32_t BitsPerSampleOf(int format) {
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW:
      return 8;
    case SF_FORMAT_PCM_16:
      return 16;
    case SF_FORMAT_PCM_24:
      return 24;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
      return 32;
    case SF_FORMAT_DOUBLE:
      return 64;
    case SF_FORMAT_IMA_ADPCM:
    case SF_FORMAT_MS_ADPCM:
      return 4;
    default:
      return 0;
  }
}

SndFileHandle OpenForReading(const char* path, SF_INFO& info) {
  std::memset(&info, 0, sizeof info);
  return SndFileHandle(sf_open(path, SFM_READ, &info));
}

void LogLoadFailure(const char* format, const char* path, const char* reason) {
  TW_LOG(1, 1) << "[DIAG] AudioFileLoadError format=" << format << " path=" << (path ? path : "")
               << " reason=" << reason << '\n';
}

bool ValidStreamShape(const SF_INFO& info) {
  return info.channels > 0 && info.channels <= 1024 && info.samplerate > 0;
}

// Shared tail of the three loaders: the counts out, and the samples handed over as they are.
std::optional<std::vector<float>> FinishLoad(std::vector<float>& samples, int channels, int sampleRate,
                                             int* frames, int* channelsOut, int* sampleRateOut) {
  if (frames) *frames = static_cast<int>(samples.size() / static_cast<size_t>(channels));
  if (channelsOut) *channelsOut = channels;
  if (sampleRateOut) *sampleRateOut = sampleRate;
  // A header that miscounted leaves the buffer larger than its samples; whoever keeps the buffer
  // keeps it for the session, so the room goes back, at the cost of one copy for such files.
  if (samples.capacity() != samples.size()) samples.shrink_to_fit();
  return std::optional<std::vector<float>>(std::move(samples));
}

// Closes a descriptor when it goes out of scope.
struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

uint16_t LittleEndian16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t LittleEndian32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// Reads exactly bytes at offset; false on an error or a file that ends first.
bool ReadExactlyAt(int fd, void* into, size_t bytes, int64_t offset) {
  auto* p = static_cast<uint8_t*>(into);
  while (bytes > 0) {
    const ssize_t got = ::pread(fd, p, bytes, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    bytes -= static_cast<size_t>(got);
    offset += got;
  }
  return true;
}

// Floats read per pread: the chunk is then checked for NaN and infinity while still in cache.
constexpr size_t kDirectReadFloats = size_t{64} << 10;

// Reads the plain float WAV layout straight into the buffer the clip keeps, without the
// decoder's own buffer and per-chunk copy. nullopt when the file changed under the read (it
// ended early); the decoder then reads what is there.
std::optional<std::vector<float>> ReadFloatWavDirect(int fd, const FloatWavLayout& layout, int64_t* nonFinite) {
  const size_t total = static_cast<size_t>(layout.frames) * static_cast<size_t>(layout.channels);
  std::vector<float> out;
  try {
    ReserveClipSamples(out, total);
    while (out.size() < total) {
      const size_t at = out.size();
      const size_t n = std::min(kDirectReadFloats, total - at);
      out.resize(at + n);
      if (!ReadExactlyAt(fd, out.data() + at, n * sizeof(float),
                         layout.dataOffset + static_cast<int64_t>(at * sizeof(float)))) {
        return std::nullopt;
      }
      *nonFinite += ZeroNonFiniteSamples(out.data() + at, n);
    }
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  return out;
}

struct Mp3FrameHeader {
  int bitrateKbps = 0;
  int frameBytes = 0;
  int version = 0;  // 3 MPEG1, 2 MPEG2, 0 MPEG2.5
  int layer = 0;    // 1, 2 or 3
  int channelMode = 0;
};

bool ParseMp3FrameHeader(const uint8_t* p, Mp3FrameHeader& h) {
  if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return false;
  int version = (p[1] >> 3) & 3;
  int layerBits = (p[1] >> 1) & 3;
  int bitrateIndex = (p[2] >> 4) & 15;
  int rateIndex = (p[2] >> 2) & 3;
  int padding = (p[2] >> 1) & 1;
  if (version == 1 || layerBits == 0 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3)
    return false;
  static const int kRates[3] = {44100, 48000, 32000};
  static const int kBitrates[2][3][15] = {
      {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
       {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
       {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
      {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};
  int layer = 4 - layerBits;
  bool mpeg1 = version == 3;
  int rate = kRates[rateIndex] >> (mpeg1 ? 0 : (version == 2 ? 1 : 2));
  int kbps = kBitrates[mpeg1 ? 0 : 1][layer - 1][bitrateIndex];
  int bytes = 0;
  if (layer == 1) {
    bytes = (12 * kbps * 1000 / rate + padding) * 4;
  } else if (layer == 3 && !mpeg1) {
    bytes = 72 * kbps * 1000 / rate + padding;
  } else {
    bytes = 144 * kbps * 1000 / rate + padding;
  }
  if (bytes < 4) return false;
  h.bitrateKbps = kbps;
  h.frameBytes = bytes;
  h.version = version;
  h.layer = layer;
  h.channelMode = (p[3] >> 6) & 3;
  return true;
}

bool IsXingOrInfoFrame(const uint8_t* frame, size_t available, const Mp3FrameHeader& h) {
  if (h.layer != 3) return false;
  size_t sideInfo = h.version == 3 ? (h.channelMode == 3 ? 17 : 32) : (h.channelMode == 3 ? 9 : 17);
  size_t offset = 4 + sideInfo;
  if (offset + 4 > available) return false;
  return std::memcmp(frame + offset, "Xing", 4) == 0 || std::memcmp(frame + offset, "Info", 4) == 0;
}

}  // namespace

int32_t ScanMp3AverageBitrateKbps(const uint8_t* data, size_t size) {
  if (!data || size < 4) return 0;
  size_t pos = 0;
  if (size >= 10 && std::memcmp(data, "ID3", 3) == 0) {
    size_t tagSize = (size_t(data[6] & 0x7F) << 21) | (size_t(data[7] & 0x7F) << 14) |
                     (size_t(data[8] & 0x7F) << 7) | size_t(data[9] & 0x7F);
    pos = 10 + tagSize + ((data[5] & 0x10) ? 10 : 0);
  }
  uint64_t sum = 0;
  uint64_t count = 0;
  bool first = true;
  while (pos + 4 <= size) {
    Mp3FrameHeader h;
    if (!ParseMp3FrameHeader(data + pos, h)) {
      ++pos;
      continue;
    }
    if (first && IsXingOrInfoFrame(data + pos, size - pos, h)) {
      first = false;
      pos += static_cast<size_t>(h.frameBytes);
      continue;
    }
    first = false;
    sum += static_cast<uint64_t>(h.bitrateKbps);
    ++count;
    pos += static_cast<size_t>(h.frameBytes);
  }
  return count ? static_cast<int32_t>(sum / count) : 0;
}

const char* AudioFileExtensionOfContent(const uint8_t* data, size_t size) {
  if (!data) return nullptr;
  if (size >= 12 && (std::memcmp(data, "RIFF", 4) == 0 || std::memcmp(data, "RIFX", 4) == 0 ||
                     std::memcmp(data, "RF64", 4) == 0) &&
      std::memcmp(data + 8, "WAVE", 4) == 0) {
    return "wav";
  }
  size_t pos = 0;
  if (size >= 10 && std::memcmp(data, "ID3", 3) == 0) {
    const size_t tagSize = (size_t(data[6] & 0x7F) << 21) | (size_t(data[7] & 0x7F) << 14) |
                           (size_t(data[8] & 0x7F) << 7) | size_t(data[9] & 0x7F);
    pos = 10 + tagSize + ((data[5] & 0x10) ? 10 : 0);
  }
  if (pos + 4 > size) return nullptr;
  if (std::memcmp(data + pos, "fLaC", 4) == 0) return "flac";
  Mp3FrameHeader header;
  return ParseMp3FrameHeader(data + pos, header) ? "mp3" : nullptr;
}

std::optional<FloatWavLayout> ProbeFloatWav(int fd, int64_t fileBytes) {
  // WAVE_FORMAT_EXTENSIBLE's sub-format for IEEE float, after its first two bytes (the tag 3).
  static const uint8_t kFloatGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                             0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  // The samples are used as they lie in the file only on a host of the file's byte order.
  if constexpr (std::endian::native != std::endian::little) return std::nullopt;
  uint8_t head[12];
  if (fd < 0 || fileBytes < 12 || !ReadExactlyAt(fd, head, sizeof head, 0)) return std::nullopt;
  if (std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0) return std::nullopt;
  FloatWavLayout layout;
  bool haveFormat = false;
  int64_t at = 12;
  // A handful of chunks before the samples is all a plain file has; anything stranger is left to
  // the decoder.
  for (int chunk = 0; chunk < 64 && at + 8 <= fileBytes; ++chunk) {
    uint8_t header[8];
    if (!ReadExactlyAt(fd, header, sizeof header, at)) return std::nullopt;
    const int64_t size = LittleEndian32(header + 4);
    const int64_t body = at + 8;
    if (std::memcmp(header, "fmt ", 4) == 0) {
      if (haveFormat || size < 16 || size > 64 || body + size > fileBytes) return std::nullopt;
      uint8_t fmt[64];
      if (!ReadExactlyAt(fd, fmt, static_cast<size_t>(size), body)) return std::nullopt;
      const uint16_t tag = LittleEndian16(fmt);
      const bool extensible = tag == 0xFFFE && size >= 40 && LittleEndian16(fmt + 24) == 3 &&
                              std::memcmp(fmt + 26, kFloatGuidTail, sizeof kFloatGuidTail) == 0;
      if (tag != 3 && !extensible) return std::nullopt;
      layout.channels = LittleEndian16(fmt + 2);
      const uint32_t rate = LittleEndian32(fmt + 4);
      if (layout.channels < 1 || layout.channels > 1024 || rate < 1 || rate > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) return std::nullopt;
      layout.sampleRate = static_cast<int32_t>(rate);
      if (LittleEndian16(fmt + 12) != layout.channels * 4 || LittleEndian16(fmt + 14) != 32) return std::nullopt;
      haveFormat = true;
    } else if (std::memcmp(header, "data", 4) == 0) {
      const int64_t block = static_cast<int64_t>(layout.channels) * 4;
      if (!haveFormat || size == 0 || size % block != 0 || body + size > fileBytes) {
        return std::nullopt;
      }
      if (size / 4 > kMaxSamples) return std::nullopt;
      layout.dataOffset = body;
      layout.frames = size / block;
      return layout;
    }
    at = body + size + (size & 1);
  }
  return std::nullopt;
}

std::optional<std::vector<float>> LoadAudioFile(const char* path, int* frames, int* channels,
                                                int* sampleRate, AudioFileInfo* info) {
  std::string whole = path ? path : "";
  size_t dot = whole.rfind('.');
  std::string ext = dot == std::string::npos ? whole : whole.substr(dot + 1);
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::optional<std::vector<float>> result;
  if (ext == "flac") {
    result = LoadFlacFile(path, frames, channels, sampleRate, info);
  } else if (ext == "mp3") {
    result = LoadMp3File(path, frames, channels, sampleRate, info);
  } else if (ext == "wav") {
    result = LoadWavFile(path, frames, channels, sampleRate, info);
  } else {
    std::cout << "File error: formato no soportado." << std::endl;
    return std::nullopt;
  }
  if (!result) std::cout << "File error: no se pudo cargar el archivo." << std::endl;
  return result;
}

std::optional<std::vector<float>> LoadWavFile(const char* path, int* frames, int* channels,
                                              int* sampleRate, AudioFileInfo* info) {
  if (!path) return std::nullopt;
  {
    // The common case, 32-bit float samples laid out as the clip keeps them, is read in place.
    FdCloser fd{::open(path, O_RDONLY | O_CLOEXEC)};
    struct stat st {};
    if (fd.fd >= 0 && ::fstat(fd.fd, &st) == 0 && S_ISREG(st.st_mode)) {
      if (const std::optional<FloatWavLayout> layout = ProbeFloatWav(fd.fd, st.st_size)) {
        int64_t nonFinite = 0;
        if (std::optional<std::vector<float>> samples = ReadFloatWavDirect(fd.fd, *layout, &nonFinite)) {
          if (info) {
            info->formatName = "WAV";
            info->bitsPerSample = 32;
            info->bitrateKbps = 0;
          }
          if (nonFinite > 0) {
            TW_LOG(1, 1) << "[DIAG] AudioFileNonFiniteSamples format=WAV path=" << path << " samples=" << nonFinite
                         << '\n';
          }
          return FinishLoad(*samples, layout->channels, layout->sampleRate, frames, channels, sampleRate);
        }
      }
    }
  }
  SF_INFO sfinfo;
  SndFileHandle file = OpenForReading(path, sfinfo);
  int major = sfinfo.format & SF_FORMAT_TYPEMASK;
  if (!file || (major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX && major != SF_FORMAT_RF64) ||
      !ValidStreamShape(sfinfo)) {
    std::cerr << "Error: No se pudo abrir el archivo WAV." << std::endl;
    LogLoadFailure("WAV", path, "open_or_parse_failed");
    return std::nullopt;
  }
  if (info) {
    info->formatName = "WAV";
    info->bitsPerSample = BitsPerSampleOf(sfinfo.format);
    info->bitrateKbps = 0;
  }
  std::vector<float> buffer;
  int64_t nonFinite = 0;
  ReadResult r =
      ReadAllFrames(file.get(), sfinfo.channels, sfinfo.frames, FileSizeOf(path), buffer, &nonFinite);
  if (r != ReadResult::Ok) {
    // An RF64 file longer than a 32-bit frame count is refused rather than loaded cut short.
    std::cerr << "Error: No se pudo asignar memoria." << std::endl;
    LogLoadFailure("WAV", path, r == ReadResult::TooLarge ? "frame_count_exceeds_32bit" : "out_of_memory");
    return std::nullopt;
  }
  if (nonFinite > 0) {
    TW_LOG(1, 1) << "[DIAG] AudioFileNonFiniteSamples format=WAV path=" << path << " samples=" << nonFinite
                 << '\n';
  }
  return FinishLoad(buffer, sfinfo.channels, sfinfo.samplerate, frames, channels, sampleRate);
}

std::optional<std::vector<float>> LoadFlacFile(const char* path, int* frames, int* channels,
                                               int* sampleRate, AudioFileInfo* info) {
  if (frames) *frames = 0;
  if (!path) return std::nullopt;
  SF_INFO sfinfo;
  SndFileHandle file = OpenForReading(path, sfinfo);
  if (!file || (sfinfo.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_FLAC || !ValidStreamShape(sfinfo)) {
    LogLoadFailure("FLAC", path, "open_failed");
    return std::nullopt;
  }
  if (info) {
    info->formatName = "FLAC";
    info->bitsPerSample = BitsPerSampleOf(sfinfo.format);
    info->bitrateKbps = 0;
  }
  std::vector<float> buffer;
  ReadResult r = ReadAllFrames(file.get(), sfinfo.channels, sfinfo.frames, FileSizeOf(path), buffer, nullptr);
  if (r != ReadResult::Ok || buffer.empty()) {
    LogLoadFailure("FLAC", path, r == ReadResult::TooLarge ? "too_many_samples"
                                 : r == ReadResult::NoMemory ? "out_of_memory"
                                                             : "no_frames");
    return std::nullopt;
  }
  return FinishLoad(buffer, sfinfo.channels, sfinfo.samplerate, frames, channels, sampleRate);
}

std::optional<std::vector<float>> LoadMp3File(const char* path, int* frames, int* channels,
                                              int* sampleRate, AudioFileInfo* info) {
  auto fail = [path](const char* reason) -> std::optional<std::vector<float>> {
    std::cerr << "Error: No se pudo cargar el archivo MP3." << std::endl;
    LogLoadFailure("MP3", path, reason);
    return std::nullopt;
  };
  if (!path) return fail("no_path");
  SF_INFO sfinfo;
  SndFileHandle file = OpenForReading(path, sfinfo);
  if (!file || (sfinfo.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_MPEG || !ValidStreamShape(sfinfo))
    return fail("open_failed");
  int64_t fileBytes = FileSizeOf(path);
  std::vector<float> buffer;
  ReadResult r = ReadAllFrames(file.get(), sfinfo.channels, sfinfo.frames, fileBytes, buffer, nullptr);
  if (r != ReadResult::Ok) return fail(r == ReadResult::TooLarge ? "too_many_samples" : "out_of_memory");
  if (buffer.size() < static_cast<size_t>(sfinfo.channels)) return fail("no_decodable_frame");
  // The decoder delivers floats; the samples are stored as 16-bit values scaled by 2^-15.
  for (float& sample : buffer) sample = static_cast<float>(FloatToPcm16Decoded(sample)) * (1.0f / 32768.0f);
  if (info) {
    info->formatName = "MP3";
    info->bitsPerSample = 0;
    std::vector<uint8_t> bytes;
    std::ifstream in(path, std::ios::binary);
    if (in && fileBytes > 0) {
      bytes.resize(static_cast<size_t>(fileBytes));
      in.read(reinterpret_cast<char*>(bytes.data()), fileBytes);
      bytes.resize(static_cast<size_t>(in.gcount()));
    }
    info->bitrateKbps = ScanMp3AverageBitrateKbps(bytes.data(), bytes.size());
  }
  return FinishLoad(buffer, sfinfo.channels, sfinfo.samplerate, frames, channels, sampleRate);
}

int16_t FloatToPcm16(float x) {
  if (std::isnan(x)) return 0;
  if (x <= -1.0f) return -32768;
  if (x >= 1.0f) return 32767;
  return static_cast<int16_t>(std::round(static_cast<double>(x) * 32767.0));
}

void WriteWavFile(const char* path, int sampleRate, const float* samples, int sampleCount,
                  int channels, int format, bool* ok) {
  if (ok) *ok = false;
  if (!path || !samples || sampleRate <= 0 || sampleCount <= 0 || channels <= 0) return;
  if (sampleCount / channels < 1 || sampleCount % channels != 0) return;
  const bool asFloat = format == 1;
  SF_INFO sfinfo;
  std::memset(&sfinfo, 0, sizeof sfinfo);
  sfinfo.samplerate = sampleRate;
  sfinfo.channels = channels;
  sfinfo.format = SF_FORMAT_WAV | (asFloat ? SF_FORMAT_FLOAT : SF_FORMAT_PCM_16);
  SndFileHandle file(sf_open(path, SFM_WRITE, &sfinfo));
  if (!file) {
    TW_LOG(1, 1) << "[DIAG] WavWriteError path=" << path << " reason=open_failed\n";
    return;
  }
  sf_command(file.get(), SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
  const sf_count_t totalFrames = sampleCount / channels;
  sf_count_t written = 0;
  if (asFloat) {
    sf_command(file.get(), SFC_SET_CLIPPING, nullptr, SF_FALSE);
    written = sf_writef_float(file.get(), samples, totalFrames);
  } else {
    std::vector<int16_t> chunk(static_cast<size_t>(kReadChunkFrames) * channels);
    while (written < totalFrames) {
      sf_count_t n = std::min<sf_count_t>(kReadChunkFrames, totalFrames - written);
      const float* src = samples + written * channels;
      for (sf_count_t i = 0; i < n * channels; ++i) chunk[static_cast<size_t>(i)] = FloatToPcm16(src[i]);
      sf_count_t got = sf_writef_short(file.get(), chunk.data(), n);
      if (got != n) break;
      written += n;
    }
  }
  int closeResult = sf_close(file.release());
  if (written == totalFrames && closeResult == 0) {
    if (ok) *ok = true;
  } else {
    TW_LOG(1, 1) << "[DIAG] WavWriteError path=" << path << " reason=write_failed\n";
  }
}

}  // namespace tw
