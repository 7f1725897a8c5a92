// The whole refresh of the page after a structure edit (the session snapshot, every cell's layers,
// every track's state and the four cached states) at 4 x 8, 16 x 32, 64 x 64 and 64 x 128 tracks x
// scenes, with two sets of material: one layer of a clip in every cell ("full"), and a live set's
// two loops playing with every other cell empty ("loops"). The refresh is started from the UI
// loop as the event pump starts it, and the GLib loop runs, turn after turn, until its last message
// is posted, so the figures hold however many turns the refresh is spread over.
//   BM_WholeRefresh: the UI thread's time for one refresh (cpu_ms, the thread's own time; the
//     wall time is the benchmark's time), and its messages and bytes.
//   BM_ReplyDuringRefresh: a light request (a mute toggle) that arrives while the refresh is in
//     flight (queued on the loop as the page's message is, when the refresh's first message goes
//     out): its wait from arriving to its reply being posted, median and worst.
//   BM_CountingPageHasAll: under a display, a real web view whose page only counts what it gets:
//     the time from the refresh's start until the page has every message (skipped without a
//     display; run it under xvfb-run).
// The third argument of these three picks the material: 1 for full, 0 for loops.
// Goals at 64 x 128: cpu_ms under 50, the counting page within 100 ms, the reply within 5 ms.
//   BM_SlowPageReplyDuringRefresh: under a display, the real web view as the page's own (main)
//     view, its page spending a set time on each message (the third argument, in microseconds:
//     0, 100 and 1000), with one layer in every cell. Once the page has half the refresh it sends
//     a light request (a mute toggle) and times, itself, how long the reply takes to reach it
//     (reply_ms, reply_worst_ms); refresh_ms is the time from the refresh's start until the page
//     has its last message (and the reply). Goals at 64 x 128 and 1 ms a message: the reply
//     within 50 ms (median) and 100 ms (worst), the refresh no more than a tenth slower than when
//     the page's reply did not go first.
//   BM_EditFloodReplies: under a display, the real program (TW_BENCH_FLOOD_PROGRAM names another
//     build of it, to compare builds in one period) with a 16 x 32 start-up set and the edit
//     flood page (tests/fixtures/ui/edit_flood_page), which edits without waiting at a set rate
//     (the first argument, requests a second) for a set time (the second, seconds): mute and solo
//     toggles, scenes added and deleted, cells cleared, tracks added and deleted, undo and redo,
//     and a newProject or a projectLoad every 30 requests, while it spends a set time on each
//     message (the third argument, in microseconds). The page times its replies itself: their lag
//     from request to reply, median and worst (reply_ms, reply_worst_ms), and the time from its
//     last request to its last reply (drain_ms); a build that leaves an edit unanswered says how
//     many (unanswered, all runs). Goal: no worse than before the crossing held
//     texts back (reply_ms 0.38-0.42 s, drain_ms 0.7-1.0 s at 200 a second for 120 s).
//     The fourth argument 0 leaves out the track edits, undo, redo and resets: a slow page's mix
//     (toggles, scenes added and deleted, cells cleared). After its last reply the page's picture
//     must become whole within 10 s: missing_cells is the most cells it still lacked then, in any
//     run (goal 0). TW_BENCH_FLOOD_SECONDS overrides every row's time, TW_BENCH_FLOOD_RUNS the
//     runs of each (3), for a shorter comparison.
#include <benchmark/benchmark.h>

#include <glib.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_counting_web_view.h"
#include "bench_temp_folder.h"
#include "support/edit_flood_program.h"
#include "bus/ui_buses.h"
#include "engine/audio_server.h"
#include "platform/display.h"
#include "platform/web_view.h"
#include "runtime/runtime_context.h"
#include "runtime/runtime_ui_hooks.h"
#include "session/layers/layer.h"
#include "session/media/audio_clip.h"
#include "session/song/song.h"
#include "session/tracks/scene.h"
#include "session/tracks/track.h"
#include "ui/host/main_shell_web_view_runtime.h"
#include "ui/host/web_message_dispatcher.h"
#include "ui/publish/session_refresh.h"

namespace {

using Clock = std::chrono::steady_clock;
using tw::bench::CountingWebView;

double ThreadCpuMs() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) * 1e-6;
}

double MsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Work handed to the UI thread runs on the GLib default context, as in the program: posted work
// at default priority on the next turn, delayed work from a GLib timeout.
gboolean RunOnce(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}
void DeleteWork(gpointer data) { delete static_cast<std::function<void()>*>(data); }
void PostOnLoop(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, &RunOnce, new std::function<void()>(std::move(fn)), &DeleteWork);
}
void ScheduleOnLoop(int delayMs, std::function<void()> fn) {
  g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(std::max(delayMs, 1)), &RunOnce,
                     new std::function<void()>(std::move(fn)), &DeleteWork);
}

// Runs the UI loop until `done` holds. False when it did not within a minute: a refresh that
// never ends is reported, not waited on for ever.
bool RunLoopUntil(const std::function<bool()>& done) {
  const Clock::time_point deadline = Clock::now() + std::chrono::minutes(1);
  bool late = false;
  const guint guard = g_timeout_add_seconds(61, [](gpointer p) -> gboolean {
    *static_cast<bool*>(p) = true;
    return G_SOURCE_REMOVE;
  }, &late);
  while (!done() && !late && Clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  if (!late) g_source_remove(guard);
  return done();
}

// A song of `tracks` x `scenes` with one layer of a short clip in every cell (`full`), or in the
// first scene's cells of the first two tracks alone, published as the
// runtime's, the UI hooks on the GLib loop, and the four cached states held, so that the refresh
// sends everything itself.
class RefreshSet {
 public:
  RefreshSet(int tracks, int scenes, bool full) : folder_("tw-bench-refresh"), tracks_(tracks), scenes_(scenes) {
    ::setenv("LOCALAPPDATA", folder_.path().c_str(), 1);
    tw::CreateUiBuses();
    song_ = std::make_shared<tw::Song>();
    song_->set_scene_count(scenes);
    song_->refresh_scene_names();
    for (int t = 0; t < tracks; ++t) {
      tw::Track* track = song_->add_track(t, 0, 1, true);
      track->set_name("Track " + std::to_string(t + 1));
      std::vector<float> samples(2 * 4800, 0.1f);
      tw::AudioClip* clip = song_->create_AudioClip(std::move(samples), 2, 4800, 48000, -1);
      clip->name = "Take " + std::to_string(t + 1) + " \xc3\xa9t\xc3\xa9.wav";
      for (int s = 0; s < scenes; ++s) {
        if (!full && (s > 0 || t > 1)) continue;
        tw::Layer* layer = track->scenes[static_cast<size_t>(s)]->add_layer_from_pool(clip->id);
        layer->set_original_bars(1.0);
        layer->set_playback_bars(1.0);
        layer->playing = !full;
      }
    }
    tw::AudioServer::instance()->setSong(song_);
    tw::RuntimeContext context;
    context.song = song_.get();
    context.published = true;
    tw::PublishRuntimeContext(context);
    tw::RuntimeUiHooks hooks;
    hooks.isUiThread = [] { return true; };
    hooks.dispatcherPost = &PostOnLoop;
    hooks.schedulerSchedule = &ScheduleOnLoop;
    tw::PublishRuntimeUiHooks(hooks);
    tw::StoreCachedTransportState(tw::TransportChanged{});
    tw::StoreCachedMasterState(tw::MasterStateChanged{});
    tw::StoreCachedPflState(tw::PflStateChanged{});
    tw::StoreCachedMetronomeState(tw::MetronomeStateChanged{});
  }
  ~RefreshSet() {
    // What is still queued (a refresh's tail, a request) runs against nothing once the runtime goes.
    tw::ClearRuntimeContext();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    tw::ClearRuntimeUiHooks();
    tw::AudioServer::instance()->setSong(nullptr);
    song_.reset();
    tw::DestroyUiBuses();
  }

  // The messages of one whole refresh: the snapshot, a cell's layers per cell, the transport and
  // metronome states, a state per track, and the master and PFL states.
  size_t expectedMessages() const {
    return 1 + static_cast<size_t>(tracks_) * static_cast<size_t>(scenes_) + 2 + static_cast<size_t>(tracks_) + 2;
  }

  // Starts a refresh from the loop, as the pump's turn does; the loop has to run to send it.
  void startRefresh(tw::platform::WebView* view) {
    tw::Song* song = song_.get();
    PostOnLoop([view, song] { tw::SendMainShellSessionInitAndRefreshSpa(view, song); });
  }

  // Drops the commands the core would have taken off the bus by now, so that a long run does not
  // fill it.
  void drainCommands() {
    tw::CoreCommandBusRef bus = tw::AcquireCoreCommandBus();
    tw::CoreCommand command;
    while (bus && bus->tryPop(command)) tw::ReleaseCoreCommand(command);
  }

 private:
  tw::bench::TempFolder folder_;
  int tracks_;
  int scenes_;
  std::shared_ptr<tw::Song> song_;
};

// One refresh run to its last message, untimed, to check the count: a set that sends fewer or
// more messages than it should is not measured.
bool CheckedWarmUp(benchmark::State& state, RefreshSet& set, CountingWebView& view) {
  set.startRefresh(&view);
  if (!RunLoopUntil([&] { return view.messages >= set.expectedMessages(); })) {
    state.SkipWithError("the refresh did not send every message");
    return false;
  }
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  if (view.messages != set.expectedMessages()) {
    state.SkipWithError(("the refresh sent " + std::to_string(view.messages) + " messages, not " +
                         std::to_string(set.expectedMessages()))
                            .c_str());
    return false;
  }
  return true;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double Worst(const std::vector<double>& values) {
  return values.empty() ? 0.0 : *std::max_element(values.begin(), values.end());
}

void BM_WholeRefresh(benchmark::State& state) {
  RefreshSet set(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), state.range(2) != 0);
  CountingWebView view;
  if (!CheckedWarmUp(state, set, view)) return;
  std::vector<double> cpuMs;
  size_t messages = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    view.messages = 0;
    view.bytes = 0;
    const double cpuStart = ThreadCpuMs();
    set.startRefresh(&view);
    RunLoopUntil([&] { return view.messages >= set.expectedMessages(); });
    cpuMs.push_back(ThreadCpuMs() - cpuStart);
    messages += view.messages;
    bytes += view.bytes;
    state.PauseTiming();
    set.drainCommands();
    state.ResumeTiming();
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["cpu_ms"] = Median(cpuMs);
  state.counters["cpu_worst_ms"] = Worst(cpuMs);
  state.counters["messages"] = static_cast<double>(messages) / runs;
  state.counters["kB"] = static_cast<double>(bytes) / runs / 1024.0;
}

// A light request the page sends while the refresh goes out.
constexpr const char* kToggle = R"({"type":"toggleTrackMute","trackId":"t1","_hostBridgeRequestId":"bench-toggle"})";

bool IsToggleReply(const std::string& json) {
  return json.find(R"("_hostBridgeRequestId":"bench-toggle")") != std::string::npos &&
         json.find(R"("type":"ack")") != std::string::npos;
}

void BM_ReplyDuringRefresh(benchmark::State& state) {
  RefreshSet set(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), state.range(2) != 0);
  auto view = std::make_shared<CountingWebView>();
  // As the page's own view, so that the refresh goes out in slices between the loop's turns.
  tw::SetMainShellWebView(view);
  if (!CheckedWarmUp(state, set, *view)) {
    tw::SetMainShellWebView(nullptr);
    return;
  }
  std::vector<double> waitMs;
  Clock::time_point arrived;
  std::optional<Clock::time_point> replied;
  bool requestSent = false;
  view->watch = [&](const std::string& json) {
    if (!requestSent) {
      // The page's message arrives while the refresh is in flight: the loop hands it on at its next turn.
      requestSent = true;
      arrived = Clock::now();
      std::shared_ptr<CountingWebView> sender = view;
      PostOnLoop([sender] {
        tw::HandleMainShellWebMessageReceived(sender, sender.get(), sender->Uri(), kToggle);
      });
    } else if (!replied && IsToggleReply(json)) {
      replied = Clock::now();
    }
  };
  for (auto _ : state) {
    view->messages = 0;
    requestSent = false;
    replied.reset();
    set.startRefresh(view.get());
    if (!RunLoopUntil([&] { return view->messages >= set.expectedMessages() && replied.has_value(); })) {
      state.SkipWithError("the request got no reply");
      break;
    }
    waitMs.push_back(MsBetween(arrived, *replied));
    state.PauseTiming();
    set.drainCommands();
    state.ResumeTiming();
  }
  view->watch = nullptr;
  tw::SetMainShellWebView(nullptr);
  state.counters["reply_ms"] = Median(waitMs);
  state.counters["reply_worst_ms"] = Worst(waitMs);
}

std::string ReadWhole(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// A real web view in a window of its own, showing the counting page, and what that page answered.
class CountingPage {
 public:
  explicit CountingPage(const std::filesystem::path& dataFolder) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 800, 600);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(window_), box);
    tw::platform::WebKitViewOptions options;
    options.scheme = "tarnwick-app";
    options.appOrigin = "tarnwick-app://app";
    options.dataDirectory = (dataFolder / "data").string();
    options.cacheDirectory = (dataFolder / "cache").string();
    view_ = tw::platform::CreateWebKitWebView(box, options);
    gtk_widget_show_all(window_);
    if (!view_) return;
    // The page, and the work it spends on each message beside it.
    const std::filesystem::path pageFile = TW_BENCH_COUNTING_PAGE;
    std::map<std::string, std::pair<std::string, std::string>> files = {
        {"tarnwick-app://app/index.html", {"text/html", ReadWhole(pageFile)}},
        {"tarnwick-app://app/page_work.js",
         {"text/javascript", ReadWhole(pageFile.parent_path().parent_path() / "page_work.js")}},
    };
    tw::platform::WebViewHandlers handlers;
    handlers.resourceRequested = [files = std::move(files)](const std::string& uri) {
      tw::platform::WebResourceResponse answer;
      if (const auto found = files.find(uri); found != files.end()) {
        answer.status = 200;
        answer.reason = "OK";
        answer.headers = {{"Content-Type", found->second.first}};
        answer.body = found->second.second;
      }
      return answer;
    };
    handlers.navigationStarting = [](const std::string&) { return true; };
    handlers.messageReceived = [this](const std::string& uri, const std::string& json) {
      const nlohmann::json m = nlohmann::json::parse(json, nullptr, false);
      if (!m.is_object()) return;
      const std::string type = m.value("type", "");
      if (type == "countingPageReady") ready = true;
      if (type == "countingPageCount") {
        answeredMark = m.value("mark", -1);
        counted = m.value("count", static_cast<size_t>(0));
      }
      if (type == "countingPageAll") {
        counted = m.value("count", static_cast<size_t>(0));
        replyMs = m.value("replyMs", -1.0);
        hadAll = Clock::now();
      }
      // Anything else is a request of the page's, for the host when this is the main view.
      if (type.rfind("countingPage", 0) != 0 && tw::GetMainShellWebView() == view_) {
        tw::HandleMainShellWebMessageReceived(view_, view_.get(), uri, json);
      }
    };
    view_->SetHandlers(std::move(handlers));
    view_->Navigate("tarnwick-app://app/index.html");
  }
  ~CountingPage() {
    if (view_) view_->Close();
    view_.reset();
    gtk_widget_destroy(window_);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

  tw::platform::WebView* view() { return view_.get(); }
  const std::shared_ptr<tw::platform::WebView>& viewPtr() const { return view_; }
  // Asks the page for its count since the last mark.
  void mark(int number) {
    view_->PostWebMessageAsJson(R"({"type":"countingPageMark","mark":)" + std::to_string(number) + "}");
  }
  // Starts a paced count: `spendMs` of work per message, the request once the page has `askAt`
  // messages, and "countingPageAll" once it has `expect` and the reply.
  void pace(double spendMs, size_t askAt, size_t expect, int run) {
    hadAll.reset();
    replyMs = -1.0;
    const nlohmann::json message = {{"type", "countingPagePace"}, {"spendMs", spendMs}, {"askAt", askAt},
                                    {"expect", expect}, {"requestId", "bench-ask-" + std::to_string(run)}};
    view_->PostWebMessageAsJson(message.dump());
  }

  bool ready = false;
  int answeredMark = -1;
  size_t counted = 0;
  std::optional<Clock::time_point> hadAll;
  double replyMs = -1.0;

 private:
  GtkWidget* window_ = nullptr;
  std::shared_ptr<tw::platform::WebView> view_;
};

void BM_CountingPageHasAll(benchmark::State& state) {
  if (!tw::platform::InitDisplay()) {
    state.SkipWithError("no display: run under xvfb-run");
    return;
  }
  RefreshSet set(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), state.range(2) != 0);
  tw::bench::TempFolder webData("tw-bench-refresh-page");
  CountingPage page(webData.path());
  if (page.view() == nullptr || !RunLoopUntil([&] { return page.ready; })) {
    state.SkipWithError("the counting page did not load");
    return;
  }
  CountingWebView view;
  view.next = page.view();
  int mark = 0;
  view.watch = [&](const std::string&) {
    if (view.messages == set.expectedMessages()) page.mark(mark);
  };
  // The first refresh brings the page's code up to speed; it is not measured.
  if (!CheckedWarmUp(state, set, view) || !RunLoopUntil([&] { return page.answeredMark == mark; })) {
    if (!state.error_occurred()) state.SkipWithError("the counting page did not answer");
    return;
  }
  std::vector<double> cpuMs;
  size_t wrongCounts = 0;
  for (auto _ : state) {
    ++mark;
    view.messages = 0;
    const double cpuStart = ThreadCpuMs();
    set.startRefresh(&view);
    if (!RunLoopUntil([&] { return page.answeredMark == mark; })) {
      state.SkipWithError("the counting page did not answer");
      break;
    }
    cpuMs.push_back(ThreadCpuMs() - cpuStart);
    if (page.counted != set.expectedMessages()) ++wrongCounts;
    state.PauseTiming();
    set.drainCommands();
    state.ResumeTiming();
  }
  state.counters["ui_cpu_ms"] = Median(cpuMs);
  state.counters["page_messages"] = static_cast<double>(page.counted);
  state.counters["wrong_counts"] = static_cast<double>(wrongCounts);
}

void BM_SlowPageReplyDuringRefresh(benchmark::State& state) {
  if (!tw::platform::InitDisplay()) {
    state.SkipWithError("no display: run under xvfb-run");
    return;
  }
  RefreshSet set(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), true);
  tw::bench::TempFolder webData("tw-bench-refresh-slow-page");
  CountingPage page(webData.path());
  if (page.view() == nullptr || !RunLoopUntil([&] { return page.ready; })) {
    state.SkipWithError("the counting page did not load");
    return;
  }
  tw::SetMainShellWebView(page.viewPtr());
  const double spendMs = static_cast<double>(state.range(2)) / 1000.0;
  const size_t expected = set.expectedMessages();
  std::vector<double> replyMs;
  std::vector<double> refreshMs;
  size_t wrongCounts = 0;
  // The first refresh, at full speed, brings the page's code up to speed; it is not measured.
  int run = 0;
  page.pace(0.0, expected / 2, expected, run);
  set.startRefresh(page.view());
  if (!RunLoopUntil([&] { return page.hadAll.has_value(); })) {
    state.SkipWithError("the page did not get the whole refresh and the reply");
    tw::SetMainShellWebView(nullptr);
    return;
  }
  set.drainCommands();
  for (auto _ : state) {
    page.pace(spendMs, expected / 2, expected, ++run);
    const Clock::time_point start = Clock::now();
    set.startRefresh(page.view());
    if (!RunLoopUntil([&] { return page.hadAll.has_value(); })) {
      state.SkipWithError("the page did not get the whole refresh and the reply");
      break;
    }
    refreshMs.push_back(MsBetween(start, *page.hadAll));
    replyMs.push_back(page.replyMs);
    if (page.counted != expected) ++wrongCounts;
    state.PauseTiming();
    set.drainCommands();
    state.ResumeTiming();
  }
  tw::SetMainShellWebView(nullptr);
  state.counters["reply_ms"] = Median(replyMs);
  state.counters["reply_worst_ms"] = Worst(replyMs);
  state.counters["refresh_ms"] = Median(refreshMs);
  state.counters["refresh_worst_ms"] = Worst(refreshMs);
  state.counters["wrong_counts"] = static_cast<double>(wrongCounts);
}

void BM_EditFloodReplies(benchmark::State& state) {
  if (!tw::platform::InitDisplay()) {
    state.SkipWithError("no display: run under xvfb-run");
    return;
  }
  const char* other = std::getenv("TW_BENCH_FLOOD_PROGRAM");
  const std::filesystem::path program = other != nullptr ? other : TW_BENCH_PROGRAM;
  const int64_t perSecond = state.range(0);
  const char* secondsSet = std::getenv("TW_BENCH_FLOOD_SECONDS");
  const int64_t seconds = secondsSet != nullptr && std::atoll(secondsSet) > 0 ? std::atoll(secondsSet) : state.range(1);
  std::vector<double> replyMs;
  std::vector<double> worstMs;
  std::vector<double> drainMs;
  double unanswered = 0;
  double missingCells = 0;
  int run = 0;
  for (auto _ : state) {
    tw::bench::TempFolder folder("tw-bench-flood");
    tw::test::EditFloodProgram flood(folder.path());
    const nlohmann::json settings = {{"spendMs", static_cast<double>(state.range(2)) / 1000.0},
                                     {"perSecond", perSecond},
                                     {"requests", perSecond * seconds},
                                     {"seed", ++run},
                                     {"flood", state.range(3) != 0},
                                     {"compare", false},
                                     {"resetEvery", 30}};
    if (!flood.start(program, TW_BENCH_EDIT_FLOOD_PAGE, settings, 16, 32)) {
      state.SkipWithError("the program did not start");
      break;
    }
    // A guard against a run that hangs, far beyond any reply's lag: the page itself reports after
    // 60 s without a reply.
    const std::optional<std::string> lags = flood.waitForReport("lags-", std::chrono::seconds(seconds + 900));
    const nlohmann::json figures = nlohmann::json::parse(lags.value_or(""), nullptr, false);
    if (!figures.is_object()) {
      state.SkipWithError("the page did not report its replies");
      break;
    }
    // The refresh after the last structure edit, however slow the page: whole, or what it lacks.
    if (!flood.waitForReport("whole-", std::chrono::seconds(10))) {
      const nlohmann::json missing = nlohmann::json::parse(flood.lastReport("missing-").value_or(""), nullptr, false);
      missingCells = std::max(missingCells, missing.is_object() ? missing.value("cells", 0.0) : -1.0);
    }
    flood.stop();
    // A build that leaves edits unanswered is still timed by those it answered, and says how many.
    unanswered += figures.value("unanswered", 0.0);
    replyMs.push_back(figures.value("medianMs", 0.0));
    worstMs.push_back(figures.value("worstMs", 0.0));
    drainMs.push_back(figures.value("drainMs", 0.0));
  }
  state.counters["reply_ms"] = Median(replyMs);
  state.counters["reply_worst_ms"] = Median(worstMs);
  state.counters["drain_ms"] = Median(drainMs);
  state.counters["unanswered"] = unanswered;
  state.counters["missing_cells"] = missingCells;
}

int FloodRuns() {
  const char* runs = std::getenv("TW_BENCH_FLOOD_RUNS");
  return runs != nullptr && std::atoi(runs) > 0 ? std::atoi(runs) : 3;
}

// The slow page's sizes and speeds.
void PageSpeeds(benchmark::internal::Benchmark* b) {
  b->ArgNames({"tracks", "scenes", "spend_us"})->Unit(benchmark::kMillisecond)->UseRealTime();
  for (const int64_t spendUs : {0, 100, 1000}) {
    b->Args({16, 32, spendUs})->Args({64, 64, spendUs})->Args({64, 128, spendUs});
  }
}

// The other benchmarks here run the same sizes, timed by the wall clock in milliseconds.
void Sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"tracks", "scenes", "full"})->Unit(benchmark::kMillisecond)->UseRealTime();
  for (const int64_t full : {1, 0}) {
    b->Args({4, 8, full})->Args({16, 32, full})->Args({64, 64, full})->Args({64, 128, full});
  }
}

BENCHMARK(BM_WholeRefresh)->Apply(Sizes)->Iterations(20);
BENCHMARK(BM_ReplyDuringRefresh)->Apply(Sizes)->Iterations(20);
BENCHMARK(BM_CountingPageHasAll)->Apply(Sizes)->Iterations(10);
BENCHMARK(BM_SlowPageReplyDuringRefresh)->Apply(PageSpeeds)->Iterations(8);
BENCHMARK(BM_EditFloodReplies)
    ->ArgNames({"per_second", "seconds", "spend_us", "flood"})
    ->Args({200, 120, 0, 1})
    ->Args({200, 120, 250, 1})
    ->Args({50, 60, 5000, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(FloodRuns());

}  // namespace
