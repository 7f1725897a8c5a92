// Window recording cost per picture, by stage, from a 2560 x 1440 window on the display
// (run under xvfb-run with a screen at least that large), beside ffmpeg's own x11grab with
// libx264 at the same preset, size and rate; and the core thread's push per 512-frame block.
//   xvfb-run -a -s "-screen 0 2560x1440x24" build/bench/bench/bench_video_capture
extern "C" {
#include <libswscale/swscale.h>
}
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/x11_window_capture.h"
#include "video/master_audio_tap.h"
#include "video/mp4_sink_writer.h"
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

// ffmpeg's x11grab with libx264 veryfast at the same size and rate: CPU per picture of the child.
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
        ":flags=neighbor -c:v libx264 -preset veryfast -b:v 16M -pix_fmt yuv420p -frames:v " +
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
  tap->active = true;
  std::vector<float> left(512, 0.25f), right(512, -0.25f);
  for (auto _ : state) {
    tap->push(tw::MasterAudioOffer{left.data(), right.data(), 512, 48000}, 48000, 1, [] { return int64_t{2}; });
    tap->advance();
  }
}
BENCHMARK(BM_Push512)->Unit(benchmark::kNanosecond);

}  // namespace
