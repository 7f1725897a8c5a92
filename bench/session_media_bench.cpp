// Loading one minute of stereo audio from WAV, FLAC and MP3, and building its waveform peaks.
// The "wall_s_per_audio_s" counter is the decoding time per second of audio. The same files are
// read by sox in the same run (decoded to 32-bit floats and thrown away) as the yardstick; those
// rows are skipped when sox is not installed. The page's whole-clip waveform of a 10-minute stereo
// clip with an empty peak cache is timed beside a plain min/max pass over the same samples, both
// in wall time; its "vsPlain" counter is the peaks' wall time over the plain pass's, the plain
// pass being run in every round so both see the same load on the machine.
#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "bench_plain_peaks.h"
#include "session/media/audio_clip.h"
#include "session/media/audio_file.h"

namespace {

constexpr int kRate = 44100;
constexpr int kSeconds = 60;
constexpr int kFrames = kRate * kSeconds;

std::vector<float> MakeSignal() {
  std::vector<float> s(static_cast<size_t>(kFrames) * 2);
  for (int i = 0; i < kFrames; ++i) {
    double t = static_cast<double>(i) / kRate;
    s[2 * i] = static_cast<float>(0.4 * std::sin(2 * M_PI * 220 * t) + 0.1 * std::sin(2 * M_PI * 3100 * t));
    s[2 * i + 1] = static_cast<float>(0.4 * std::sin(2 * M_PI * 330 * t));
  }
  return s;
}

class MediaFiles {
 public:
  MediaFiles() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tw-media-bench-XXXXXX").string();
    dir_ = mkdtemp(pattern.data()) ? pattern : std::string();
    const std::vector<float> signal = MakeSignal();
    bool ok = false;
    wav_ = dir_ + "/minute.wav";
    tw::WriteWavFile(wav_.c_str(), kRate, signal.data(), static_cast<int>(signal.size()), 2, 0, &ok);
    flac_ = WriteWithSndfile("minute.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, signal);
    mp3_ = WriteWithSndfile("minute.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, signal);
  }
  ~MediaFiles() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  const std::string& wav() const { return wav_; }
  const std::string& flac() const { return flac_; }
  const std::string& mp3() const { return mp3_; }

 private:
  std::string WriteWithSndfile(const char* name, int format, const std::vector<float>& signal) {
    std::string path = dir_ + "/" + name;
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = 2;
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) return std::string();
    sf_writef_float(f, signal.data(), kFrames);
    sf_close(f);
    return path;
  }
  std::string dir_, wav_, flac_, mp3_;
};

const MediaFiles& Files() {
  static MediaFiles files;
  return files;
}

void LoadBench(benchmark::State& state, const std::string& path) {
  if (path.empty()) {
    state.SkipWithError("could not write the source file");
    return;
  }
  for (auto _ : state) {
    int frames = 0, channels = 0, rate = 0;
    std::optional<std::vector<float>> samples = tw::LoadAudioFile(path.c_str(), &frames, &channels, &rate, nullptr);
    if (!samples) {
      state.SkipWithError("load failed");
      return;
    }
    benchmark::DoNotOptimize(samples->data());
  }
  state.counters["wall_s_per_audio_s"] =
      benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// One sox process per iteration: its start-up is part of what a user of sox waits for too, and
// is small beside a minute of audio.
void SoxBench(benchmark::State& state, const std::string& path) {
  if (path.empty()) {
    state.SkipWithError("could not write the source file");
    return;
  }
  std::string in = path;
  char sox[] = "sox";
  char quiet[] = "-q";
  char type[] = "-t";
  char f32[] = "f32";
  char sink[] = "/dev/null";
  char* argv[] = {sox, quiet, in.data(), type, f32, sink, nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    int status = 0;
    if (posix_spawnp(&pid, "sox", nullptr, nullptr, argv, environ) != 0 || waitpid(pid, &status, 0) != pid ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("sox could not read the file (is sox with MP3 support installed?)");
      return;
    }
  }
  state.counters["wall_s_per_audio_s"] =
      benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_LoadWav60s(benchmark::State& state) { LoadBench(state, Files().wav()); }
void BM_LoadFlac60s(benchmark::State& state) { LoadBench(state, Files().flac()); }
void BM_LoadMp360s(benchmark::State& state) { LoadBench(state, Files().mp3()); }

void BM_SoxReadWav60s(benchmark::State& state) { SoxBench(state, Files().wav()); }
void BM_SoxReadFlac60s(benchmark::State& state) { SoxBench(state, Files().flac()); }
void BM_SoxReadMp360s(benchmark::State& state) { SoxBench(state, Files().mp3()); }

void BM_WaveformPeaks60s(benchmark::State& state) {
  tw::AudioClip clip(MakeSignal(), 2, kFrames, kRate);
  const int buckets = static_cast<int>(state.range(0));
  std::vector<float> left, right;
  for (auto _ : state) {
    clip.compute_peaks(buckets, 0, 0, left, right);
    benchmark::DoNotOptimize(left.data());
  }
  state.counters["wall_s_per_audio_s"] =
      benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_WaveformPeaksCached(benchmark::State& state) {
  tw::AudioClip clip(MakeSignal(), 2, kFrames, kRate);
  std::vector<float> left, right;
  clip.get_waveform_peaks(1024, left, right);
  for (auto _ : state) {
    clip.get_waveform_peaks(1024, left, right);
    benchmark::DoNotOptimize(left.data());
  }
}

// Ten minutes of stereo noise, made once and shared by the peaks and the plain pass.
constexpr int kTenMinuteFrames = kRate * 600;
constexpr int kPagePoints = 4096;  // what the page asks for a whole clip

tw::AudioClip& TenMinuteClip() {
  static tw::AudioClip clip = [] {
    std::vector<float> samples(static_cast<size_t>(kTenMinuteFrames) * 2);
    uint32_t noise = 1;
    for (float& v : samples) {
      noise = noise * 1664525u + 1013904223u;
      v = static_cast<float>(noise >> 8) / 8388608.0f - 1.0f;
    }
    return tw::AudioClip(std::move(samples), 2, kTenMinuteFrames, kRate);
  }();
  return clip;
}

void BM_PlainMinMaxPass10Min(benchmark::State& state) {
  const tw::AudioClip& clip = TenMinuteClip();
  std::vector<float> peaks(4 * kPagePoints);
  for (auto _ : state) {
    tw::bench::PlainMinMaxPass(clip.samples.data(), kTenMinuteFrames, kPagePoints, peaks);
    benchmark::DoNotOptimize(peaks.data());
  }
}

// Whole-clip peaks as the page's request takes them, with the cache emptied before each round.
void BM_WaveformPeaks10MinCold(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  tw::AudioClip& clip = TenMinuteClip();
  std::vector<float> left, right, plain(4 * kPagePoints);
  double peaksSeconds = 0.0;
  double plainSeconds = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    const Clock::time_point plainStart = Clock::now();
    tw::bench::PlainMinMaxPass(clip.samples.data(), kTenMinuteFrames, kPagePoints, plain);
    benchmark::DoNotOptimize(plain.data());
    plainSeconds += std::chrono::duration<double>(Clock::now() - plainStart).count();
    clip.invalidate_peaks_cache();
    state.ResumeTiming();
    const Clock::time_point peaksStart = Clock::now();
    clip.get_waveform_peaks(kPagePoints, left, right);
    benchmark::DoNotOptimize(left.data());
    peaksSeconds += std::chrono::duration<double>(Clock::now() - peaksStart).count();
  }
  state.counters["vsPlain"] = plainSeconds > 0.0 ? peaksSeconds / plainSeconds : 0.0;
  state.counters["plain_ms"] =
      state.iterations() > 0 ? 1000.0 * plainSeconds / static_cast<double>(state.iterations()) : 0.0;
}

}  // namespace

BENCHMARK(BM_LoadWav60s)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadFlac60s)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadMp360s)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SoxReadWav60s)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SoxReadFlac60s)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SoxReadMp360s)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WaveformPeaks60s)->Arg(512)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WaveformPeaksCached)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainMinMaxPass10Min)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WaveformPeaks10MinCold)->Unit(benchmark::kMillisecond)->UseRealTime();
