/*
 * Carries out the page's recording, live stream and publish requests, routing each by its type
 * string to a handler. Recording and streaming share one VideoCaptureService, whose status holds a
 * single state number and an isLive flag. Each of the two refuses to start while the other is
 * active, and reports itself idle while the service is in the other mode. Their handlers read the
 * status once to decide and again after acting, so the reply shows what the service says after the
 * call. Handlers that open a dialog or message box first take a RequestDialogGuard under their own
 * request name.
 */
#include "ui/requests/video_requests.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "runtime/paths.h"
#include "runtime/preferences.h"
#include "runtime/runtime_context.h"
#include "engine/audio_server.h"
#include "platform/shell_launcher.h"
#include "ui/host/file_dialogs.h"
#include "ui/host/main_shell_window.h"
#include "ui/host/navigation_guard.h"
#include "ui/host/request_dialog_guard.h"
#include "ui/requests/preferences_requests.h"
#include "ui/requests/request_readers.h"
#include "ui/host/web_message.h"
#include "video/video_capture_service.h"

namespace tw {
namespace {

// Each name serves both as the type the dispatcher matches and as the key given to
// RequestDialogGuard, so it has to stay the exact text the page sends.
constexpr const char* kPublish = "youtube:publish";
constexpr const char* kOpenFolder = "videoCapture:openFolder";
constexpr const char* kBrowseFolder = "videoCapture:browseFolder";

// Reads the same state numbers as RecordingPhase but words 2 and 4 differently: "sending" and
// "ended" here, "recording" and "saved" there. A number outside 1 to 5 reads as "idle".
const char* LivePhase(int state) {
  switch (state) {
    case 1: return "starting";
    case 2: return "sending";
    case 3: return "stopping";
    case 4: return "ended";
    case 5: return "error";
    default: return "idle";
  }
}

const char* RecordingPhase(int state) {
  switch (state) {
    case 1: return "starting";
    case 2: return "recording";
    case 3: return "stopping";
    case 4: return "saved";
    case 5: return "error";
    default: return "idle";
  }
}

// A capture that is still stopping (3) counts as active, while 4 and 5 are finished and leave the
// way free for a new start or a settings change. The mode is not looked at, so callers test isLive
// themselves where it matters.
bool IsActive(const VideoCaptureStatus& s) { return s.state >= 1 && s.state <= 3; }

// The main window's X11 id, which the video code checks and captures on its own connection;
// 0 without a window or when GDK's display is not X11.
uint32_t MainWindowX11Id() {
  // A widget that is not yet realized has no GdkWindow, so both pointers need their check. The
  // display test has to come before the xid call, which is meaningful for X11 windows alone.
  GtkWidget* widget = GetMainShellWindowHandle();
  GdkWindow* window = widget != nullptr ? gtk_widget_get_window(widget) : nullptr;
  if (window == nullptr || !GDK_IS_X11_DISPLAY(gdk_window_get_display(window))) return 0;
  return static_cast<uint32_t>(gdk_x11_window_get_xid(window));
}

// 0 stands for no AudioServer instance and is passed on to the capture service as it is.
int EngineSampleRate() {
  AudioServer* server = AudioServer::instance();
  return server != nullptr ? static_cast<int>(server->getSampleRate()) : 0;
}

// Uploads nothing itself: it lets the user pick an MP4, shows that file in the file manager and
// opens the upload page. The page is told "cancelled", "ready" or "error", or gets the busy reply.
void HandlePublish(platform::WebView* webView) {
  std::string startFolder;
  try {
    // The folder merely sets where the dialog starts, so a failure to resolve it is swallowed and
    // startFolder stays empty.
    startFolder = ResolveVideoCaptureDirectory("");
  } catch (const std::exception&) {
  }
  // Lives until the function returns, so the request still counts as busy while the file is
  // revealed and the upload page is opened.
  RequestDialogGuard dialog(kPublish);
  if (!dialog.held()) return PostDialogBusyReply(webView, kPublish);
  auto chosen = ShowOpenMp4FileDialog(startFolder);
  if (!chosen) {
    PostJsonToWebView(webView, {{"type", "youtubePublishState"}, {"phase", "cancelled"}});
    return;
  }
  const std::filesystem::path file(*chosen);
  std::error_code ec;
  // The extension is compared in lower case, so "CLIP.MP4" passes. The error_code overload turns a
  // failed file lookup into false instead of an exception.
  const bool valid = ToLowerCopy(file.extension().string()) == ".mp4" && std::filesystem::is_regular_file(file, ec);
  bool revealed = false;
  bool opened = false;
  if (valid) {
    // Both steps are tried whatever the first one returns, so the upload page still opens when the
    // file could not be revealed.
    revealed = platform::GetShellLauncher().Reveal(*chosen);
    opened = platform::GetShellLauncher().Open(kVideoUploadPageUrl);
  }
  // The first failing test in this order picks the text: when both opening and revealing fail, the
  // message speaks of the page.
  const char* message = !valid     ? "Not a valid MP4 file"
                        : !opened  ? "Could not open YouTube Studio"
                        : !revealed ? "Could not reveal MP4 in Explorer"
                                    : "In YouTube Studio choose Create > Upload videos, then select or drag the "
                                      "highlighted MP4. Upload is not automatic.";
  PostJsonToWebView(webView, {{"type", "youtubePublishState"},
                              {"phase", valid && opened && revealed ? "ready" : "error"},
                              {"fileName", valid ? file.filename().string() : std::string()},
                              {"message", message}});
}

// Start and stop act on the service first; "youtubeLive:status", or another type with this prefix,
// passes both branches and just gets the state message.
void HandleLive(platform::WebView* webView, const std::string& type, const nlohmann::json& request) {
  VideoCaptureService& service = VideoCaptureService::instance();
  VideoCaptureStatus status = service.getStatus();
  if (type == "youtubeLive:start") {
    // A local recording in states 1 to 3 blocks the stream. A start during a running stream is not
    // refused here but handed on to the service.
    if (!status.isLive && IsActive(status)) {
      PostJsonToWebView(webView, {{"type", "youtubeLiveState"},
                                  {"phase", "error"},
                                  {"error", "Stop local REC before starting YouTube LIVE"}});
      return;
    }
    // The stored recording preferences play no part in a stream. The fixed values are all ones
    // that "videoCapture:configure" would accept too: size 2 is the top of its 0 to 2 range.
    VideoCaptureSettings settings;
    settings.sizeIndex = 2;
    settings.fps = 30;
    settings.videoBitrateMbps = 8;
    settings.audio = true;
    settings.audioKbps = 192;
    // A "url" or "streamKey" missing from the request reaches the service as an empty string.
    service.startLiveStream(MainWindowX11Id(), EngineSampleRate(), settings,
                            request.value("url", std::string()), request.value("streamKey", std::string()));
  } else if (type == "youtubeLive:stop") {
    // The check keeps a stream's stop button from ending a local recording; HandleCapture has the
    // mirror check.
    if (status.isLive) service.requestStop();
  }
  status = service.getStatus();
  nlohmann::json message = {{"type", "youtubeLiveState"}};
  // Outside live mode the service's message, time and drop count belong to a recording, so the
  // page gets neutral values in their place.
  if (status.isLive) {
    message["phase"] = LivePhase(status.state);
    message["error"] = status.message;
    message["elapsedMs"] = status.elapsedMs;
    message["audioBlocksDropped"] = status.droppedAudioBlocks;
  } else {
    message["phase"] = "idle";
    message["error"] = "";
    message["elapsedMs"] = 0;
    message["audioBlocksDropped"] = 0;
  }
  PostJsonToWebView(webView, message);
}

// Posts nothing to the page: success shows as the opened folder, and a failure of any step reaches
// the one message box through the shared catch.
void OpenVideoFolder() {
  try {
    const std::string folder = ResolveVideoCaptureDirectory(GetPreferencesSnapshot().videoCaptureDirectory);
    // The folder is created first so that there is something to open even before a first
    // recording. The error code goes into the exception, whose what() becomes the text of the box.
    if (std::error_code ec; !CreateFolders(folder, ec)) {
      throw std::filesystem::filesystem_error("Cannot create the video directory", folder, ec);
    }
    if (!platform::GetShellLauncher().Open(folder)) {
      throw std::runtime_error("Windows Explorer could not open the video directory");
    }
  } catch (const std::exception& error) {
    // Not put over the same box still open, which tells the same.
    RequestDialogGuard dialog(kOpenFolder);
    if (dialog.held()) ShowInfoMessage("Tarnwick video folder", error.what());
  }
}

// Merely proposes a folder: the choice goes back to the page and no preference changes until a
// "videoCapture:configure" brings it. A cancelled dialog sends nothing.
void BrowseVideoFolder(platform::WebView* webView) {
  const SongSettings prefs = GetPreferencesSnapshot();
  std::string start = prefs.videoCaptureDirectory;
  if (start.empty()) {
    try {
      start = ResolveVideoCaptureDirectory("");
    } catch (const std::exception&) {
      // No default folder: the dialog opens wherever the toolkit chooses.
    }
  }
  RequestDialogGuard dialog(kBrowseFolder);
  if (!dialog.held()) return PostDialogBusyReply(webView, kBrowseFolder);
  if (auto chosen = ShowSelectFolderDialog("Choose video recording folder", start)) {
    PostJsonToWebView(webView, {{"type", "videoCaptureFolderSelected"}, {"path", *chosen}});
  }
}

// These three replace a value outside the offered ones by a default instead of refusing it: 45 fps
// becomes 30, 24 Mbps becomes 16 and 100 kbps becomes 192.
int NormalizedFps(int v) { return v == 60 ? 60 : 30; }
int NormalizedBitrate(int v) { return v == 8 || v == 32 ? v : 16; }
int NormalizedAudioKbps(int v) { return v == 128 || v == 256 ? v : 192; }

// Takes whatever type the dispatcher did not match, so an unknown one is answered with the bare
// state message.
void HandleCapture(platform::WebView* webView, const std::string& type, const nlohmann::json& request) {
  VideoCaptureService& service = VideoCaptureService::instance();
  SongSettings prefs = GetPreferencesSnapshot();
  VideoCaptureStatus status = service.getStatus();
  if (type == "videoCapture:start") {
    if (status.isLive && IsActive(status)) {
      PostJsonToWebView(webView, {{"type", "videoCaptureState"},
                                  {"phase", "error"},
                                  {"error", "Stop YouTube LIVE before starting local REC"}});
      return;
    }
    // Filled by position: the order here must follow the order of the fields in
    // VideoCaptureSettings.
    VideoCaptureSettings settings{prefs.videoCaptureDirectory, prefs.videoCaptureSize, prefs.videoCaptureFps,
                                  prefs.videoCaptureBitrateMbps, prefs.videoCaptureAudio,
                                  prefs.videoCaptureAudioKbps};
    service.startRecording(MainWindowX11Id(), EngineSampleRate(), settings);
  } else if (type == "videoCapture:stop") {
    // While a stream is live, stop and cancel leave it alone, yet they are still answered, with
    // the idle state below.
    if (!status.isLive) service.requestStop();
  } else if (type == "videoCapture:cancel") {
    if (!status.isLive) service.cancelRecording();
  } else if (type == "videoCapture:configure") {
    // Tested before any member is taken over; the early return sends the refusal without a state
    // or settings message.
    if (MemberPathTooLong(request, "videoCaptureDirectory")) {
      PostWebAckReply(webView, type, {{"ok", false}, {"error", kPathTooLongError}});
      return;
    }
    // Starts from the current preferences and takes an absent member's value from them, so the
    // page may send just what it changed. A size of 5 is clamped to 2.
    SongSettings changed = prefs;
    changed.videoCaptureDirectory = request.value("videoCaptureDirectory", prefs.videoCaptureDirectory);
    changed.videoCaptureSize = std::clamp(request.value("videoCaptureSize", prefs.videoCaptureSize), 0, 2);
    changed.videoCaptureFps = NormalizedFps(request.value("videoCaptureFps", prefs.videoCaptureFps));
    changed.videoCaptureBitrateMbps =
        NormalizedBitrate(request.value("videoCaptureBitrateMbps", prefs.videoCaptureBitrateMbps));
    changed.videoCaptureAudio = request.value("videoCaptureAudio", prefs.videoCaptureAudio);
    changed.videoCaptureAudioKbps =
        NormalizedAudioKbps(request.value("videoCaptureAudioKbps", prefs.videoCaptureAudioKbps));
    // While a capture of either kind is active the change is dropped. Reading the preferences
    // again makes the settings message below report the values in force, not the ones asked for.
    if (!IsActive(service.getStatus())) PublishAndSavePreferences(changed);
    prefs = GetPreferencesSnapshot();
  }
  status = service.getStatus();
  nlohmann::json state = {{"type", "videoCaptureState"}};
  // Keeps a stream's errors and counters out of the recording display, with the same members in
  // both cases.
  if (status.isLive) {
    state.update({{"phase", "idle"}, {"path", ""}, {"error", ""}, {"elapsedMs", 0}, {"audioBlocksDropped", 0},
                  {"audioBlocksReceived", 0}, {"audioBlocksWithSignal", 0}});
  } else {
    state.update({{"phase", RecordingPhase(status.state)},
                  {"path", status.outputPath},
                  {"error", status.message},
                  {"elapsedMs", status.elapsedMs},
                  {"audioBlocksDropped", status.droppedAudioBlocks},
                  {"audioBlocksReceived", status.audioBlocks},
                  {"audioBlocksWithSignal", status.nonSilentAudioBlocks}});
  }
  PostJsonToWebView(webView, state);
  if (type == "videoCapture:status" || type == "videoCapture:configure") {
    PostJsonToWebView(webView, {{"type", "videoCaptureSettings"},
                                {"videoCaptureDirectory", prefs.videoCaptureDirectory},
                                {"videoCaptureSize", prefs.videoCaptureSize},
                                {"videoCaptureFps", prefs.videoCaptureFps},
                                {"videoCaptureBitrateMbps", prefs.videoCaptureBitrateMbps},
                                {"videoCaptureAudio", prefs.videoCaptureAudio},
                                {"videoCaptureAudioKbps", prefs.videoCaptureAudioKbps}});
  }
}

}  // namespace

// The two folder requests share the "videoCapture:" prefix with those of HandleCapture, so they
// must be matched before the last branch, which takes everything left. rfind with position 0 can
// match at the start alone, which makes it a prefix test.
void HandleVideoWebRequest(platform::WebView* webView, const std::string& type, const nlohmann::json& request) {
  if (type == kPublish) {
    HandlePublish(webView);
  } else if (type.rfind("youtubeLive:", 0) == 0) {
    HandleLive(webView, type, request);
  } else if (type == kOpenFolder) {
    OpenVideoFolder();
  } else if (type == kBrowseFolder) {
    BrowseVideoFolder(webView);
  } else {
    HandleCapture(webView, type, request);
  }
}

}  // namespace tw
