// Window recording cost per picture, by stage, from a 2560 x 1440 window on the display
// (run under xvfb-run with a screen at least that large), beside ffmpeg's own x11grab with
// libx264 at the same preset, size and rate; the core thread's push per 512-frame block; and
// whole 10 s recordings of a changing 1920 x 1080 window on two CPUs, with and without busy
// loops beside them.
//   xvfb-run -a -s "-screen 0 2560x1440x24" build/bench/bench/bench_video_capture
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/x11_window_capture.h"
#include "support/two_cpus.h"
#include "video/master_audio_tap.h"
#include "video/mp4_sink_writer.h"
#include "video/video_capture_service.h"
#include "video/window_frame_scaler.h"

namespace {

constexpr uint16_t kW = 2560, kH = 1440;

// A mapped window filled with a gradient, for the whole program.
uint32_t BenchWindow() {
  static uint32_t window = [] {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c) != 0) return 0u;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const uint32_t w = xcb_generate_id(c);
    const uint32_t values[] = {0x336699, 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, kW, kH, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c, w);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    return w;  // the connection stays open so that the window lives
  }();
  return window;
}

void BM_Grab(benchmark::State& state) {
  if (BenchWindow() == 0) return state.SkipWithError("no display");
  auto capture = tw::platform::OpenX11WindowCapture(BenchWindow());
  for (auto _ : state) benchmark::DoNotOptimize(capture->grab());
}
BENCHMARK(BM_Grab)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Scale(benchmark::State& state) {
  if (BenchWindow() == 0) return state.SkipWithError("no display");
  auto capture = tw::platform::OpenX11WindowCapture(BenchWindow());
  const auto image = capture->grab();
  if (!image) return state.SkipWithError("no picture");
  const auto out = tw::ChooseCaptureOutputSize(kW, kH, static_cast<int>(state.range(0)));
  tw::WindowFrameScaler scaler(kW, kH, out.width, out.height);
  std::vector<uint32_t> frame(size_t{out.width} * out.height);
  for (auto _ : state) scaler.scale(*image, frame.data());
}
BENCHMARK(BM_Scale)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_Convert(benchmark::State& state) {
  const auto out = tw::ChooseCaptureOutputSize(kW, kH, static_cast<int>(state.range(0)));
  const int w = static_cast<int>(out.width), h = static_cast<int>(out.height);
  std::vector<uint32_t> frame(size_t(w) * h, 0x00336699u);
  SwsContext* sws = sws_getContext(w, h, AV_PIX_FMT_BGR0, w, h, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr,
                                   nullptr);
  std::vector<uint8_t> y(size_t(w) * h), u(size_t(w) * h / 4), v(size_t(w) * h / 4);
  uint8_t* planes[3] = {y.data(), u.data(), v.data()};
  const int strides[3] = {w, w / 2, w / 2};
  for (auto _ : state) {
    const uint8_t* src[1] = {reinterpret_cast<const uint8_t*>(frame.data()) + size_t(h - 1) * w * 4};
    const int srcStride[1] = {-w * 4};
    sws_scale(sws, src, srcStride, 0, h, planes, strides);
  }
  sws_freeContext(sws);
}
BENCHMARK(BM_Convert)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// Convert and encode through the MP4 writer, CPU time of every thread of the process.
void BM_ConvertAndEncode(benchmark::State& state) {
  const auto out = tw::ChooseCaptureOutputSize(kW, kH, static_cast<int>(state.range(0)));
  char path[] = "/tmp/tw-bench-XXXXXX";
  const int fd = mkstemp(path);
  tw::VideoCaptureSettings settings;
  settings.sizeIndex = static_cast<int>(state.range(0));
  settings.audio = false;
  auto writer = std::make_unique<tw::Mp4SinkWriter>(fd, 48000, static_cast<int>(out.width),
                                                    static_cast<int>(out.height), settings);
  std::vector<uint32_t> frame(size_t{out.width} * out.height);
  uint64_t index = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < frame.size(); i += 97) frame[i] = static_cast<uint32_t>(index * 2654435761u + i);
    writer->writeVideoFrame(frame.data(), index++);
  }
  writer->finalize();
  writer.reset();
  close(fd);
  unlink(path);
}
BENCHMARK(BM_ConvertAndEncode)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// ffmpeg's x11grab with libx264 at the writer's preset, size and rate: CPU per picture of the child.
void BM_FfmpegX11grab(benchmark::State& state) {
  if (BenchWindow() == 0) return state.SkipWithError("no display");
  const auto out = tw::ChooseCaptureOutputSize(kW, kH, static_cast<int>(state.range(0)));
  const char* display = getenv("DISPLAY");
  const int frames = 90;
  double cpuPerPicture = 0.0;
  for (auto _ : state) {
    rusage before{};
    getrusage(RUSAGE_CHILDREN, &before);
    const std::string command =
        "ffmpeg -hide_banner -loglevel error -nostdin -f x11grab -framerate 30 -video_size 2560x1440 -i " +
        std::string(display) + "+0,0 -vf scale=" + std::to_string(out.width) + ":" + std::to_string(out.height) +
        ":flags=neighbor -c:v libx264 -preset ultrafast -b:v 16M -pix_fmt yuv420p -frames:v " +
        std::to_string(frames) + " -f null - ";
    if (std::system(command.c_str()) != 0) return state.SkipWithError("ffmpeg failed");
    rusage after{};
    getrusage(RUSAGE_CHILDREN, &after);
    const double cpu = (after.ru_utime.tv_sec - before.ru_utime.tv_sec) + (after.ru_stime.tv_sec - before.ru_stime.tv_sec) +
                       ((after.ru_utime.tv_usec - before.ru_utime.tv_usec) + (after.ru_stime.tv_usec - before.ru_stime.tv_usec)) / 1e6;
    cpuPerPicture = cpu / frames;
  }
  state.counters["cpu_ms_per_picture"] = cpuPerPicture * 1000.0;
}
BENCHMARK(BM_FfmpegX11grab)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Push512(benchmark::State& state) {
  auto tap = std::make_unique<tw::MasterAudioTap>();
  tap->prepare(48000);
  tap->active = true;
  std::vector<float> left(512, 0.25f), right(512, -0.25f);
  for (auto _ : state) {
    tap->push(tw::MasterAudioOffer{left.data(), right.data(), 512, 48000}, 48000);
    tap->advance();
  }
}
BENCHMARK(BM_Push512)->Unit(benchmark::kNanosecond);

// A 1920 x 1080 window (a maximised main window) whose content keeps changing as a page's
// meters and clips do: bars of changing heights and a block moving across, repainted every
// 20 ms by a thread on a connection of its own.
class ChangingWindow {
 public:
  static constexpr uint16_t kWidth = 1920, kHeight = 1080;

  ChangingWindow() {
    connection_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection_) != 0) return;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    window_ = xcb_generate_id(connection_);
    const uint32_t values[] = {0x202830, 1};
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, kWidth, kHeight, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
                      values);
    xcb_map_window(connection_, window_);
    gc_ = xcb_generate_id(connection_);
    xcb_create_gc(connection_, gc_, window_, 0, nullptr);
    free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    painter_ = std::thread([this] {
      for (uint32_t step = 0; running_.load(); ++step) {
        paint_(step);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  ~ChangingWindow() {
    running_ = false;
    if (painter_.joinable()) painter_.join();
    if (connection_ != nullptr) xcb_disconnect(connection_);
  }
  uint32_t id() const { return window_; }

 private:
  void fill(uint32_t colour, int16_t x, int16_t y, uint16_t w, uint16_t h) {
    xcb_change_gc(connection_, gc_, XCB_GC_FOREGROUND, &colour);
    const xcb_rectangle_t r{x, y, w, h};
    xcb_poly_fill_rectangle(connection_, window_, gc_, 1, &r);
  }
  void paint_(uint32_t step) {
    // Sixty-four meters along the bottom, a grid of clip cells, and a block crossing the top.
    for (int i = 0; i < 64; ++i) {
      const double level = 0.5 + 0.5 * std::sin(step * 0.3 + i * 0.7);
      const auto h = static_cast<uint16_t>(300 * level);
      fill(0x101418, static_cast<int16_t>(i * 30), 700, 24, 300);
      fill(0x30C060 + (i * 0x030201), static_cast<int16_t>(i * 30), static_cast<int16_t>(1000 - h), 24, h);
    }
    for (int c = 0; c < 12; ++c) {
      for (int r = 0; r < 6; ++r) {
        const bool lit = ((step / 10 + c * 3 + r) % 7) == 0;
        fill(lit ? 0xE0A030 : 0x384050 + static_cast<uint32_t>(c * 0x010203), static_cast<int16_t>(20 + c * 155),
             static_cast<int16_t>(80 + r * 100), 140, 90);
      }
    }
    fill(0x202830, 0, 0, kWidth, 60);
    fill(0xF0F0F0, static_cast<int16_t>((step * 12) % (kWidth - 200)), 10, 200, 40);
    xcb_flush(connection_);
  }

  xcb_connection_t* connection_ = nullptr;
  uint32_t window_ = 0;
  uint32_t gc_ = 0;
  std::atomic<bool> running_{true};
  std::thread painter_;
};

// What a recording left in its file: pictures and the index after the last (the pictures the
// rate asked for), the sound's length and how much of it is silence (the tone never pauses).
struct RecordedFile {
  int64_t pictures = 0;
  int64_t pictureSlots = 0;  // from the first picture's index to the last's
  double soundSeconds = 0.0;
  double silentSeconds = 0.0;
};

RecordedFile ReadRecordedFile(const std::string& path) {
  RecordedFile out;
  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return out;
  avformat_find_stream_info(format, nullptr);
  AVCodecContext* decoder = nullptr;
  int audioIndex = -1;
  int sampleRate = 0;
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVStream* s = format->streams[i];
    if (s->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    const AVCodec* codec = avcodec_find_decoder(s->codecpar->codec_id);
    decoder = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(decoder, s->codecpar);
    avcodec_open2(decoder, codec, nullptr);
    audioIndex = static_cast<int>(i);
    sampleRate = s->codecpar->sample_rate;
  }
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  int64_t samples = 0, silentSamples = 0;
  int64_t firstIndex = INT64_MAX, lastIndex = INT64_MIN;
  std::vector<float> window;
  const auto drain = [&] {
    while (decoder != nullptr && avcodec_receive_frame(decoder, frame) == 0) {
      const auto* left = reinterpret_cast<const float*>(frame->extended_data[0]);
      for (int n = 0; n < frame->nb_samples; ++n) {
        window.push_back(left[n]);
        if (window.size() == 480) {  // 10 ms windows
          double sum = 0.0;
          for (float v : window) sum += double(v) * v;
          if (std::sqrt(sum / 480) < 0.01) silentSamples += 480;
          window.clear();
        }
      }
      samples += frame->nb_samples;
      av_frame_unref(frame);
    }
  };
  while (av_read_frame(format, packet) >= 0) {
    const AVStream* s = format->streams[packet->stream_index];
    if (s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
      ++out.pictures;
      const int64_t index = av_rescale_q(packet->pts, s->time_base, AVRational{1, 30});  // the recordings ask for 30
      firstIndex = std::min(firstIndex, index);
      lastIndex = std::max(lastIndex, index);
    } else if (packet->stream_index == audioIndex && avcodec_send_packet(decoder, packet) >= 0) {
      drain();
    }
    av_packet_unref(packet);
  }
  if (decoder != nullptr) {
    avcodec_send_packet(decoder, nullptr);
    drain();
    avcodec_free_context(&decoder);
  }
  if (out.pictures > 0) out.pictureSlots = lastIndex - firstIndex + 1;
  if (sampleRate > 0) {
    out.soundSeconds = double(samples) / sampleRate;
    out.silentSeconds = double(silentSamples) / sampleRate;
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  avformat_close_input(&format);
  return out;
}

double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Stands in for the core thread: renders 512-frame blocks of a 440 Hz tone at the engine's pace
// into the service, 8 blocks ahead of the clock as the real core keeps its lead, at real-time
// priority when the system allows it.
class PacedCore {
 public:
  explicit PacedCore(tw::VideoCaptureService& service) : thread_([this, &service] { run_(service); }) {}
  ~PacedCore() {
    running_ = false;
    thread_.join();
  }
  bool realTime() const { return realTime_.load(); }

 private:
  void run_(tw::VideoCaptureService& service) {
    sched_param param{};
    param.sched_priority = 70;
    realTime_ = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
    std::vector<float> left(512), right(512);
    uint64_t frame = 0;
    auto next = std::chrono::steady_clock::now() - std::chrono::microseconds(8 * 512LL * 1000000 / 48000);
    while (running_) {
      for (size_t i = 0; i < 512; ++i, ++frame) {
        left[i] = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(frame) / 48000));
        right[i] = left[i];
      }
      service.pushMasterAudio(left.data(), right.data(), 512, 48000);
      next += std::chrono::microseconds(512LL * 1000000 / 48000);
      std::this_thread::sleep_until(next);
    }
  }
  std::atomic<bool> running_{true};
  std::atomic<bool> realTime_{false};
  std::thread thread_;
};

// A 10 s recording through the service with the real capture and MP4 writer, the process on two
// CPUs; with the second argument, six busy loops (child processes at normal priority) share
// those CPUs for the whole run. Counters: pictures written and skipped, sound frames dropped,
// the sound's and its silence's length, the start-up time and the CPU the process used.
void BM_Recording10s(benchmark::State& state) {
  const int sizeIndex = static_cast<int>(state.range(0));
  const bool busy = state.range(1) != 0;
  static ChangingWindow window;
  if (window.id() == 0) return state.SkipWithError("no display");
  cpu_set_t before;
  sched_getaffinity(0, sizeof before, &before);
  const cpu_set_t two = tw::test::LastTwoAllowedCpus();
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / ("tw-bench-rec-" + std::to_string(getpid()));
  for (auto _ : state) {
    sched_setaffinity(0, sizeof two, &two);
    std::vector<pid_t> loops;
    for (int i = 0; busy && i < 6; ++i) {
      const pid_t child = fork();
      if (child == 0) {
        sched_setaffinity(0, sizeof two, &two);
        for (;;) asm volatile("");
      }
      loops.push_back(child);
    }
    tw::VideoCaptureBackends backends = tw::DefaultVideoCaptureBackends();
    backends.openEncoder = [](const tw::VideoEncoderRequest& r) -> std::unique_ptr<tw::VideoRunEncoder> {
      return std::make_unique<tw::Mp4SinkWriter>(r.fileFd, r.sampleRate, r.width, r.height, r.settings);
    };
    tw::VideoCaptureStatus done;
    double cpu = 0.0, startup = 0.0;
    bool realTime = false;
    {
      tw::VideoCaptureService service(backends);
      PacedCore core(service);
      tw::VideoCaptureSettings settings;
      settings.directory = folder.string();
      settings.sizeIndex = sizeIndex;
      const double cpuBefore = ProcessCpuSeconds();
      const auto started = std::chrono::steady_clock::now();
      if (!service.startRecording(window.id(), 48000, settings)) {
        state.SkipWithError("the recording did not start");
        break;
      }
      while (service.getStatus().state == 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      startup = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      if (service.getStatus().state == 2) std::this_thread::sleep_for(std::chrono::seconds(10));
      service.requestStop();
      while (service.getStatus().state == 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      service.shutdown();
      cpu = ProcessCpuSeconds() - cpuBefore;
      done = service.getStatus();
      realTime = core.realTime();
    }
    for (const pid_t child : loops) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
    sched_setaffinity(0, sizeof before, &before);
    if (done.state != 4) {
      state.SkipWithError(("the recording failed: " + done.message).c_str());
      break;
    }
    const RecordedFile file = ReadRecordedFile(done.outputPath);
    state.counters["pictures"] = double(file.pictures);
    state.counters["pictures_skipped"] = double(file.pictureSlots - file.pictures);
    state.counters["sound_frames_dropped"] = double(done.droppedAudioFrames);
    state.counters["sound_s"] = file.soundSeconds;
    state.counters["silence_s"] = file.silentSeconds;
    state.counters["recorded_s"] = done.elapsedMs / 1000.0;
    state.counters["startup_s"] = startup;
    state.counters["cpu_s"] = cpu;
    state.counters["core_rt"] = realTime ? 1 : 0;
  }
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_Recording10s)
    ->ArgNames({"size", "busy"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({2, 0})
    ->Args({2, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
