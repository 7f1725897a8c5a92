#pragma once
// The messages the event pump builds itself, one function per step or event of a run. Each
// takes the run's web view (may be null: posts then go nowhere) and, where timed, the run's
// now. UI thread, inside a pump run.
#include <array>
#include <cstdint>

#include "bus/ui_event.h"
#include "ui/host/web_message.h"

namespace tw {

class Master;
class PluginFactory;
class Song;

// The Song the engine renders (AudioServer::getSong), or null.
Song* GetEngineRenderedSong();
// The master bus's 32 plug-in slots in order (null where empty).
std::array<PluginFactory*, 32> MasterSlots(Master& master);

// Step 1: "videoCaptureState" / "youtubeLiveState" when the capture state changed, or once per
// elapsed second while recording.
void PostCaptureStatusIfDue(platform::WebView* webView);
// Step 2a: hands the page's pedal subscription to the Song and posts up to 64 queued pedal
// messages as "midiPedalEvents".
void PumpMidiPedalEvents(platform::WebView* webView, Song& song);
// Step 2b: completes a finished CC calibration capture and replies to it.
void PumpMidiLearnCompletion(platform::WebView* webView, Song& song);

// Event handlers of step 3.
void PostSessionHistoryState(platform::WebView* webView, const SessionHistoryState& history);
void PostClipsPoolState(platform::WebView* webView, const ClipsPoolState& pool);
void PostInfoMessage(platform::WebView* webView, const InfoMessage& info);
void ReplyRmTakeDelete(platform::WebView* webView, const RmTakeDeleteResult& result);
void ReplyRmTakePromote(platform::WebView* webView, const RmTakePromoteResult& result);
void PostPluginSlotsChangedIfNew(platform::WebView* webView, const PluginSlotsChanged& slots);

// Step 5: "sessionRecordState" from the cached master state.
void PostSessionRecordState(platform::WebView* webView, int64_t now);
// Step 5b: when input blocks were lost while a take recorded (the callback's ring was full), an
// "infoMessage" of code 1004 in the interface language with the blocks lost since the last one,
// at most one a second. The first run only notes the count.
void PostRecordInputLoss(platform::WebView* webView, int64_t now);
// Step 6: every 500 ms the plug-in latencies are refreshed and "pluginLatencyReport" is built;
// it is posted only when it differs from the last one posted to this web-view session (or a
// full refresh came in between). Returns false when the run must end here (the session or the
// web-view session changed during the latency refresh).
bool RunPluginLatencyReport(platform::WebView* webView, int64_t now);
// Step 7: "nativeMasteringMeters" and "trackMeters".
void RunMeters(platform::WebView* webView, Song* engineSong, int64_t now);
// Step 8: "enginePerf" every 120 ms.
void PostEnginePerf(platform::WebView* webView, Song* engineSong, int64_t now);

}  // namespace tw
