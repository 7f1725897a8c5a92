/*
 * Takes each JSON text the page posts to the main web view and turns it into one handler call.
 * HandleMainShellWebMessageReceived checks who sent the text, holds it to the size and depth
 * limits of its type, parses it and makes a ticket current. Dispatch then posts the "received"
 * receipt and offers the request to the chrome, transport and MIDI map stages before it looks the
 * type up in a table of routes. A request that is refused, unhandled or throws is answered with a
 * receipt when it has an id. The last functions put a request off while plugins are still being
 * restored, polling on the UI thread and giving up when the web view session changes.
 */
#include "ui/host/web_message_dispatcher.h"

#include <cstdio>
#include <exception>
#include <nlohmann/json.hpp>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "runtime/bounded_json.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "runtime/runtime_context.h"
#include "runtime/ui_dispatch.h"
#include "core/loop/core_thread.h"
#include "ui/host/folder_pickers.h"
#include "ui/requests/inline_history_requests.h"
#include "ui/host/main_shell_window.h"
#include "ui/requests/midi_map_requests.h"
#include "ui/host/navigation_guard.h"
#include "ui/requests/project_load_request.h"
#include "ui/requests/audio_midi_device_requests.h"
#include "ui/requests/diagnostic_log_requests.h"
#include "ui/requests/dropped_clip_requests.h"
#include "ui/requests/file_browser_requests.h"
#include "ui/requests/master_output_requests.h"
#include "ui/requests/preferences_requests.h"
#include "ui/requests/project_new_request.h"
#include "ui/requests/session_record_requests.h"
#include "ui/requests/session_requests.h"
#include "ui/requests/transport_requests.h"
#include "ui/requests/project_save_request.h"
#include "ui/requests/cell_requests.h"
#include "ui/requests/rm_take_requests.h"
#include "ui/requests/layer_param_requests.h"
#include "ui/requests/layer_requests.h"
#include "ui/requests/midi_clip_requests.h"
#include "ui/requests/project_templates.h"
#include "ui/requests/request_readers.h"
#include "ui/requests/prompt_answers.h"
#include "ui/requests/scene_chain_requests.h"
#include "ui/requests/scene_requests.h"
#include "ui/publish/session_init_senders.h"
#include "ui/requests/track_mixer_requests.h"
#include "ui/requests/plugin_slot_requests.h"
#include "ui/requests/track_requests.h"
#include "ui/requests/waveform_requests.h"
#include "ui/requests/track_routing_requests.h"
#include "ui/requests/track_structure_requests.h"
#include "ui/requests/video_requests.h"

namespace tw {
namespace {

// What one dispatch hands its handlers.
struct DispatchContext {
  // The same view as viewRef, as a plain pointer for handlers that take no share in its ownership.
  platform::WebView* view;  // the main web view
  // For handlers that take the shared pointer, such as the project save and load requests and the
  // MIDI exports. It is a reference to the caller's pointer, so work that goes on after the
  // dispatch needs its own copy.
  const WebViewPtr& viewRef;
  // This and the two references below point at objects that live in the callers' frames and end
  // with the dispatch. A handler that keeps any of them for later has to copy the value, not the
  // context.
  const nlohmann::json& request;
  const std::string& type;
  // What ReadRequestFilePath found, so "filepath" wins over "path". The routes that take "path" by
  // itself read it from the request instead, and for those a "path" that is not a string throws
  // and ends as an "error" receipt.
  const std::string& filePath;
  GtkWidget* window;
};

using Route = void (*)(DispatchContext&);

// The returned lambda captures nothing, so a handler may keep it beyond the dispatch without
// holding on to the request or the view; the view and the song come in as arguments when it is
// called.
SessionInitCallback SendMainShellSessionInitAndRefreshSpaCallback() {
  return [](platform::WebView* webView, Song* song, std::optional<bool> fullReset) {
    SendMainShellSessionInitAndRefreshSpa(webView, song, fullReset);
  };
}

// Unlike json::value, which throws when the member exists with another type, this reads a wrong
// type as absent: a "templateName" of 5 gives "" and the request goes on, where value() would end
// it as "invalidRequest".
std::string ReadStringOrEmpty(const nlohmann::json& request, const char* name) {
  auto it = request.find(name);
  return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Every named type after the chrome types and the two sub-dispatchers, in dispatch order.
constexpr std::pair<const char*, Route> kRouteRows[] = {
  {"youtube:publish", [](DispatchContext& c) { HandleVideoWebRequest(c.view, c.type, c.request); }},
  {"youtubeLive:start", [](DispatchContext& c) { HandleVideoWebRequest(c.view, c.type, c.request); }},
  {"youtubeLive:stop", [](DispatchContext& c) { HandleVideoWebRequest(c.view, c.type, c.request); }},
  {"youtubeLive:status", [](DispatchContext& c) { HandleVideoWebRequest(c.view, c.type, c.request); }},
  {"videoCapture:openFolder", [](DispatchContext& c) { HandleVideoWebRequest(c.view, c.type, c.request); }},
  {"videoCapture:browseFolder", [](DispatchContext& c) { HandleVideoWebRequest(c.view, c.type, c.request); }},
  {"videoCapture:start", [](DispatchContext& c) { HandleVideoWebRequest(c.view, c.type, c.request); }},
  {"videoCapture:stop", [](DispatchContext& c) { HandleVideoWebRequest(c.view, c.type, c.request); }},
  {"videoCapture:cancel", [](DispatchContext& c) { HandleVideoWebRequest(c.view, c.type, c.request); }},
  {"videoCapture:status", [](DispatchContext& c) { HandleVideoWebRequest(c.view, c.type, c.request); }},
  {"videoCapture:configure", [](DispatchContext& c) { HandleVideoWebRequest(c.view, c.type, c.request); }},
  {"spaAppModalVisibility", [](DispatchContext& c) { HandlePromptAnswerRequest(c.type, c.request); }},
  {"unsavedClosePromptResponse", [](DispatchContext& c) { HandlePromptAnswerRequest(c.type, c.request); }},
  {"unsavedProjectTransitionPromptResponse", [](DispatchContext& c) { HandlePromptAnswerRequest(c.type, c.request); }},
  {"manualSaveAudioPromptResponse", [](DispatchContext& c) { HandlePromptAnswerRequest(c.type, c.request); }},
  {"addTrack", [](DispatchContext& c) { ExecuteAddTrackRequest(c.view, c.request); }},
  {"deleteTrack", [](DispatchContext& c) { ExecuteDeleteTrackRequest(c.view, c.request); }},
  {"convertMidiTrackToAudio", [](DispatchContext& c) { ExecuteConvertMidiTrackToAudioRequest(c.view, c.request); }},
  {"duplicateTrack", [](DispatchContext& c) { ExecuteDuplicateTrackRequest(c.view, c.request); }},
  {"addScene", [](DispatchContext& c) { ExecuteAddSceneRequest(c.view); }},
  {"reorderTracks", [](DispatchContext& c) { ExecuteReorderTracksRequest(c.view, c.request); }},
  {"reorderScenes", [](DispatchContext& c) { ExecuteReorderScenesRequest(c.view, c.request); }},
  {"copyScene", [](DispatchContext& c) { ExecuteCopySceneRequest(c.view, c.request); }},
  {"deleteScene", [](DispatchContext& c) { ExecuteDeleteSceneRequest(c.view, c.request); }},
  {"undoGestureBegin", [](DispatchContext& c) { HandleUndoGestureRequest(c.type, c.request); }},
  {"undoGestureEnd", [](DispatchContext& c) { HandleUndoGestureRequest(c.type, c.request); }},
  {"setTrackVolume", [](DispatchContext& c) { ExecuteSetTrackVolumeRequest(c.view, c.request); }},
  {"setTrackGain", [](DispatchContext& c) { ExecuteSetTrackGainRequest(c.view, c.request); }},
  {"setTrackFeedback", [](DispatchContext& c) { ExecuteSetTrackFeedbackRequest(c.view, c.request); }},
  {"setTrackEq", [](DispatchContext& c) { ExecuteSetTrackEqRequest(c.view, c.request); }},
  {"setTrackFx", [](DispatchContext& c) { ExecuteSetTrackFxRequest(c.view, c.request); }},
  {"setTrackFxPre", [](DispatchContext& c) { ExecuteSetTrackFxPreRequest(c.view, c.request); }},
  {"setTrackPan", [](DispatchContext& c) { ExecuteSetTrackPanRequest(c.view, c.request); }},
  {"setTrackMidiInputDevice", [](DispatchContext& c) { ExecuteSetTrackMidiInputDeviceRequest(c.view, c.request); }},
  {"setTrackMidiOutputMode", [](DispatchContext& c) { ExecuteSetTrackMidiOutputModeRequest(c.view, c.request); }},
  {"setTrackName", [](DispatchContext& c) { ExecuteSetTrackNameRequest(c.view, c.request); }},
  {"setSceneName", [](DispatchContext& c) { ExecuteSetSceneNameRequest(c.view, c.request); }},
  {"fireTrack", [](DispatchContext& c) { ExecuteFireTrackRequest(c.view, c.request); }},
  {"fireCell", [](DispatchContext& c) { ExecuteFireCellRequest(c.view, c.request); }},
  {"recordCell", [](DispatchContext& c) { ExecuteRecordCellRequest(c.view, c.request); }},
  {"setCellStopButton", [](DispatchContext& c) { ExecuteSetCellStopButtonRequest(c.view, c.request); }},
  {"stopTrack", [](DispatchContext& c) { ExecuteStopTrackRequest(c.view, c.request); }},
  {"trackUndo", [](DispatchContext& c) { ExecuteTrackUndoRequest(c.view, c.request); }},
  {"trackRedo", [](DispatchContext& c) { ExecuteTrackRedoRequest(c.view, c.request); }},
  {"sessionUndo", [](DispatchContext& c) { ExecuteSessionUndoRequest(c.view); }},
  {"sessionRedo", [](DispatchContext& c) { ExecuteSessionRedoRequest(c.view); }},
  {"sessionHistoryJump", [](DispatchContext& c) { HandleSessionHistoryJumpRequest(c.view, c.request); }},
  {"trackClear", [](DispatchContext& c) { ExecuteTrackClearRequest(c.view, c.request); }},
  {"toggleTrackMute", [](DispatchContext& c) { ExecuteToggleTrackMuteRequest(c.view, c.request); }},
  {"toggleTrackSolo", [](DispatchContext& c) { ExecuteToggleTrackSoloRequest(c.view, c.request); }},
  {"toggleTrackReverse", [](DispatchContext& c) { ExecuteToggleTrackReverseRequest(c.view, c.request); }},
  {"track:setReverseMode", [](DispatchContext& c) { HandleTrackSetReverseModeRequest(c.view, c.request); }},
  {"toggleTrackPfl", [](DispatchContext& c) { ExecuteToggleTrackPflRequest(c.view, c.request); }},
  {"convertTrackToQModeMulti", [](DispatchContext& c) { ExecuteConvertTrackToQModeMultiRequest(c.view, c.request); }},
  {"setTrackQuantizeMode", [](DispatchContext& c) { ExecuteConvertTrackToQModeMultiRequest(c.view, c.request); }},
  {"track:setInternalInputRouting", [](DispatchContext& c) { ExecuteSetTrackInternalInputRoutingRequest(c.view, c.request); }},
  {"toggleTrackPlayLock", [](DispatchContext& c) { ExecuteToggleTrackPlayLockRequest(c.view, c.request); }},
  {"spreadLastLayer", [](DispatchContext& c) { ExecuteSpreadLastLayerRequest(c.view, c.request); }},
  {"toggleTrackAutoSpread", [](DispatchContext& c) { ExecuteToggleTrackAutoSpreadRequest(c.view, c.request); }},
  {"toggleTrackLayersRandomPanning", [](DispatchContext& c) { ExecuteToggleTrackLayersRandomPanningRequest(c.view, c.request); }},
  {"toggleTrackContinuousOverdub", [](DispatchContext& c) { ExecuteToggleTrackContinuousOverdubRequest(c.view, c.request); }},
  {"toggleGlobalContinuousOverdub", [](DispatchContext& c) { ExecuteToggleGlobalContinuousOverdubRequest(c.view); }},
  {"toggleTrackRecordMonitor", [](DispatchContext& c) { ExecuteToggleTrackRecordMonitorRequest(c.view, c.request); }},
  {"toggleTrackRmStartWithMaster", [](DispatchContext& c) { ExecuteToggleTrackRmStartWithMasterRequest(c.view, c.request); }},
  {"toggleTrackRmStartWithTransport", [](DispatchContext& c) { ExecuteToggleTrackRmStartWithTransportRequest(c.view, c.request); }},
  {"toggleTrackRmLinkStart", [](DispatchContext& c) { ExecuteToggleTrackRmLinkStartRequest(c.view, c.request); }},
  {"setTrackRmMaxRecordSeconds", [](DispatchContext& c) { ExecuteSetTrackRmMaxRecordSecondsRequest(c.view, c.request); }},
  {"clearTrackRmCaptureIssue", [](DispatchContext& c) { ExecuteClearTrackRmCaptureIssueRequest(c.view, c.request); }},
  {"toggleTrackArm", [](DispatchContext& c) { ExecuteToggleTrackArmRequest(c.view, c.request); }},
  {"setTrackInputChannels", [](DispatchContext& c) { ExecuteSetTrackInputChannelsRequest(c.view, c.request); }},
  {"setTrackOutputChannels", [](DispatchContext& c) { ExecuteSetTrackOutputChannelsRequest(c.view, c.request); }},
  {"setTrackMonitorStyle", [](DispatchContext& c) { ExecuteSetTrackMonitorStyleRequest(c.view, c.request); }},
  {"setTrackMon", [](DispatchContext& c) { ExecuteSetTrackMonRequest(c.view, c.request); }},
  {"trackSetNativeDelayParameter", [](DispatchContext& c) { ExecuteTrackSetNativeDelayParameterRequest(c.view, c.request); }},
  {"trackSetNativeEqParameter", [](DispatchContext& c) { ExecuteTrackSetNativeEqParameterRequest(c.view, c.request); }},
  {"trackSetNativePhaserParameter", [](DispatchContext& c) { ExecuteTrackSetNativePhaserParameterRequest(c.view, c.request); }},
  {"trackSetNativeChorusParameter", [](DispatchContext& c) { ExecuteTrackSetNativeChorusParameterRequest(c.view, c.request); }},
  {"trackSetNativeFlangerParameter", [](DispatchContext& c) { ExecuteTrackSetNativeFlangerParameterRequest(c.view, c.request); }},
  {"trackSetNativeGainParameter", [](DispatchContext& c) { ExecuteTrackSetNativeGainParameterRequest(c.view, c.request); }},
  {"trackSetNativeCompressorParameter", [](DispatchContext& c) { ExecuteTrackSetNativeCompressorParameterRequest(c.view, c.request); }},
  {"trackSetNativeMasteringParameter", [](DispatchContext& c) { ExecuteTrackSetNativeMasteringParameterRequest(c.view, c.request); }},
  {"trackSetNativeReverbParameter", [](DispatchContext& c) { ExecuteTrackSetNativeReverbParameterRequest(c.view, c.request); }},
  {"trackSetNativeFilterParameter", [](DispatchContext& c) { ExecuteTrackSetNativeFilterParameterRequest(c.view, c.request); }},
  {"trackLoadPlugin", [](DispatchContext& c) { ExecuteTrackLoadPluginRequest(c.view, c.request); }},
  {"trackRequestPluginSlots", [](DispatchContext& c) { ExecuteTrackRequestPluginSlotsRequest(c.view, c.request); }},
  {"trackEjectPlugin", [](DispatchContext& c) { ExecuteTrackEjectPluginRequest(c.view, c.request); }},
  {"trackSetPluginBypass", [](DispatchContext& c) { ExecuteTrackSetPluginBypassRequest(c.view, c.request); }},
  {"trackMovePlugin", [](DispatchContext& c) { ExecuteTrackMovePluginRequest(c.view, c.request); }},
  {"trackTogglePluginWindow", [](DispatchContext& c) { ExecuteTrackTogglePluginWindowRequest(c.view, c.request); }},
  {"selectTrack", [](DispatchContext& c) { ExecuteSelectTrackRequest(c.view, c.request); }},
  {"selectScene", [](DispatchContext& c) { ExecuteSelectSceneRequest(c.view, c.request); }},
  {"fireScene", [](DispatchContext& c) { ExecuteFireSceneRequest(c.view, c.request); }},
  {"setSceneChainState", [](DispatchContext& c) { ExecuteSetSceneChainStateRequest(c.view, c.request); }},
  {"setSceneChainPaused", [](DispatchContext& c) { ExecuteSetSceneChainPausedRequest(c.view, c.request); }},
  {"rewindSceneChain", [](DispatchContext& c) { ExecuteRewindSceneChainRequest(c.view); }},
  {"fireSceneChain", [](DispatchContext& c) { ExecuteFireSceneChainRequest(c.view); }},
  {"fireSceneChainStep", [](DispatchContext& c) { ExecuteFireSceneChainStepRequest(c.view, c.request); }},
  {"recordScene", [](DispatchContext& c) { ExecuteRecordSceneRequest(c.view, c.request); }},
  {"stopScene", [](DispatchContext& c) { ExecuteStopSceneRequest(c.view, c.request); }},
  {"selectChild", [](DispatchContext& c) { ExecuteSelectChildRequest(c.view, c.request); }},
  {"layerDnD", [](DispatchContext& c) { ExecuteLayerDnDRequest(c.view, c.request); }},
  {"cellDnD", [](DispatchContext& c) { ExecuteCellDnDRequest(c.view, c.request); }},
  {"cellClear", [](DispatchContext& c) { ExecuteCellClearRequest(c.view, c.request); }},
  {"cellAddEmptyMidiLayer", [](DispatchContext& c) { ExecuteCellAddEmptyMidiLayerRequest(c.view, c.request); }},
  {"selectPrevTrack", [](DispatchContext& c) { ExecuteSelectPrevTrackRequest(c.view); }},
  {"selectNextTrack", [](DispatchContext& c) { ExecuteSelectNextTrackRequest(c.view); }},
  {"getSelectedTrack", [](DispatchContext& c) { ExecuteGetSelectedTrackRequest(c.view); }},
  {"importAudioFile", [](DispatchContext& c) { ExecuteImportAudioFileRequest(c.view, c.request); }},
  {"setAudioConfig", [](DispatchContext& c) { ExecuteSetAudioConfigRequest(c.view, c.request); }},
  {"getAudioConfig", [](DispatchContext& c) { ExecuteGetAudioConfigRequest(c.view); }},
  {"getAudioMidiState", [](DispatchContext& c) { ExecuteGetAudioMidiStateRequest(c.view); }},
  {"setAudioMidiState", [](DispatchContext& c) { ExecuteSetAudioMidiStateRequest(c.view, c.request); }},
  {"newProject", [](DispatchContext& c) { ExecuteNewProjectRequest(c.view, c.request, SendMainShellSessionInitAndRefreshSpaCallback(), false); }},
  {"setSceneChainIds", [](DispatchContext& c) { ExecuteSetSceneChainIdsRequest(c.view, c.request); }},
  {"browser:getState", [](DispatchContext& c) { SendBrowserState(c.view); }},
  {"browser:listDrives", [](DispatchContext& c) { SendBrowserDrivesListing(c.view); }},
  {"browser:listDir", [](DispatchContext& c) { SendBrowserDirectoryListing(c.view, c.filePath); }},
  {"browser:openExternal", [](DispatchContext& c) { ExecuteBrowserOpenExternalRequest(c.view, c.type, c.request.value("path", std::string()), false); }},
  {"browser:revealInExplorer", [](DispatchContext& c) { ExecuteBrowserOpenExternalRequest(c.view, c.type, c.request.value("path", std::string()), true); }},
  {"browser:importToCell", [](DispatchContext& c) { ExecuteBrowserImportToCellRequest(c.view, c.request); }},
  {"browser:addToClipsPool", [](DispatchContext& c) { ExecuteBrowserAddToClipsPoolRequest(c.view, c.request.value("path", std::string())); }},
  {"clipsPool:requestState", [](DispatchContext& c) { HandleClipsPoolRequestStateRequest(c.view); }},
  {"clipsPool:addToCell", [](DispatchContext& c) { HandleClipsPoolAddToCellRequest(c.view, c.request); }},
  {"projectTemplates:directory:browse", [](DispatchContext& c) { ExecuteProjectTemplatesDirectoryBrowseRequest(c.window, c.viewRef); }},
  {"projectTemplates:refresh", [](DispatchContext& c) { ExecuteProjectTemplatesRefreshRequest(c.viewRef); }},
  {"projectTemplates:addCurrent", [](DispatchContext& c) { ExecuteProjectTemplatesAddCurrentRequest(c.window, c.viewRef, ReadStringOrEmpty(c.request, "templateName"), c.request.value("includeAudioClips", false), c.request.value("includeMidiClips", false)); }},
  {"projectTemplates:remove", [](DispatchContext& c) { ExecuteProjectTemplatesRemoveRequest(c.viewRef, RequestMembers(c.request).int32("templateIndex", -1, IntegerForm::kNumberOrBoolean)); }},
  {"projectSave", [](DispatchContext& c) { ExecuteProjectSaveRequest(c.window, c.viewRef); }},
  {"projectSaveAs", [](DispatchContext& c) { ExecuteProjectSaveAsRequest(c.window, c.viewRef); }},
  {"projectLoad", [](DispatchContext& c) { ExecuteProjectLoadRequest(c.window, c.viewRef, c.viewRef, c.filePath, SendMainShellSessionInitAndRefreshSpaCallback(), false); }},
  {"getSession", [](DispatchContext& c) { ExecuteGetSessionRequest(c.view, SendMainShellSessionInitAndRefreshSpaCallback()); }},
  {"rebuildSession", [](DispatchContext& c) { ExecuteRebuildSessionRequest(c.view, SendMainShellSessionInitAndRefreshSpaCallback()); }},
  {"getPreferences", [](DispatchContext& c) { ExecuteGetPreferencesRequest(c.view, c.request); }},
  {"diagnosticLog:openDirectory", [](DispatchContext& c) { ExecuteDiagnosticLogOpenDirectoryRequest(c.view); }},
  {"diagnosticLog:openFile", [](DispatchContext& c) { ExecuteDiagnosticLogOpenFileRequest(c.view); }},
  {"pluginDirectories:browse", [](DispatchContext& c) { ExecutePluginDirectoriesBrowseRequest(c.window, c.viewRef); }},
  {"metronome:importSound", [](DispatchContext& c) { ExecuteMetronomeImportSoundRequest(c.view); }},
  {"setUiLayoutState", [](DispatchContext& c) { ExecuteSetUiLayoutStateRequest(c.view, c.request); }},
  {"previewUiZoom", [](DispatchContext& c) { ExecutePreviewUiZoomRequest(c.view, c.request); }},
  {"setPreferences", [](DispatchContext& c) { ExecuteSetPreferencesRequest(c.view, c.view, c.request); }},
  {"midiClip:get", [](DispatchContext& c) { ExecuteMidiClipGetRequest(c.view, c.request); }},
  {"midiClip:setNotes", [](DispatchContext& c) { ExecuteMidiClipSetNotesRequest(c.view, c.request); }},
  {"midiPreviewNote", [](DispatchContext& c) { ExecuteMidiPreviewNoteRequest(c.view, c.request); }},
  {"requestRmTakes", [](DispatchContext& c) { ExecuteRequestRmTakesRequest(c.view, c.request); }},
  {"requestRmTakeWaveform", [](DispatchContext& c) { ExecuteRequestRmTakeWaveformRequest(c.view, c.request); }},
  {"rmTakeDelete", [](DispatchContext& c) { ExecuteRmTakeDeleteRequest(c.view, c.request); }},
  {"rmTakePromoteToCell", [](DispatchContext& c) { ExecuteRmTakePromoteToCellRequest(c.view, c.request); }},
  {"rmTakeAuditionExternal", [](DispatchContext& c) { ExecuteRmTakeAuditionExternalRequest(c.view, c.request); }},
  {"requestLayerWaveform", [](DispatchContext& c) { ExecuteRequestLayerWaveformRequest(c.view, c.request); }},
  {"waveformTrace", [](DispatchContext&) {}},
  {"layer:delete", [](DispatchContext& c) { ExecuteLayerDeleteRequest(c.view, c.request); }},
  {"layer:deleteBatch", [](DispatchContext& c) { ExecuteLayerDeleteBatchRequest(c.view, c.request); }},
  {"layer:duplicate", [](DispatchContext& c) { ExecuteLayerDuplicateRequest(c.view, c.request); }},
  {"layer:spread", [](DispatchContext& c) { ExecuteLayerSpreadRequest(c.view, c.request); }},
  {"layer:setParam", [](DispatchContext& c) { ExecuteLayerSetParamRequest(c.view, c.request); }},
  {"layer:setRange", [](DispatchContext& c) { ExecuteLayerSetRangeRequest(c.view, c.request); }},
  {"layer:setWarpState", [](DispatchContext& c) { ExecuteLayerSetWarpStateRequest(c.view, c.request); }},
  {"requestLayerWarpState", [](DispatchContext& c) { ExecuteRequestLayerWarpStateRequest(c.view, c.request); }},
  {"master:setParam", [](DispatchContext& c) { ExecuteMasterSetParamRequest(c.view, c.request); }},
  {"master:setOutputChannels", [](DispatchContext& c) { ExecuteMasterSetOutputChannelsRequest(c.view, c.request); }},
  {"pfl:setParam", [](DispatchContext& c) { ExecutePflSetParamRequest(c.view, c.request); }},
  {"pfl:setOutputChannels", [](DispatchContext& c) { ExecutePflSetOutputChannelsRequest(c.view, c.request); }},
  {"sessionRecord:start", [](DispatchContext& c) { ExecuteSessionRecordStartRequest(c.view); }},
  {"sessionRecord:openFolder", [](DispatchContext&) { ExecuteSessionRecordOpenFolderRequest(); }},
  {"sessionRecord:stop", [](DispatchContext&) { ExecuteSessionRecordStopRequest(); }},
  {"sessionRecord:pause", [](DispatchContext&) { ExecuteSessionRecordPauseRequest(); }},
  {"sessionRecord:resume", [](DispatchContext&) { ExecuteSessionRecordResumeRequest(); }},
  {"addAudioClipFromDrop", [](DispatchContext& c) { ExecuteAddAudioClipFromDropRequest(c.view, c.request); }},
  {"addMidiClipFromDrop", [](DispatchContext& c) { ExecuteAddMidiClipFromDropRequest(c.view, c.request); }},
  {"exportMidi:clip", [](DispatchContext& c) { QueueMidiExportRequest(c.viewRef, c.type, c.request); }},
  {"exportMidi:layer", [](DispatchContext& c) { QueueMidiExportRequest(c.viewRef, c.type, c.request); }},
  {"exportMidi:tracks", [](DispatchContext& c) { QueueMidiExportRequest(c.viewRef, c.type, c.request); }},
  {"exportMidi:scenes", [](DispatchContext& c) { QueueMidiExportRequest(c.viewRef, c.type, c.request); }},
  {"exportMidi:pool", [](DispatchContext& c) { QueueMidiExportRequest(c.viewRef, c.type, c.request); }},
};

// Types are unique, so a lookup gives the same answer as walking the rows.
const std::unordered_map<std::string_view, Route>& Routes() {
  // Built on the first call and kept for the life of the process. The keys are views of the string
  // literals in kRouteRows, which have static storage, so they stay valid; a row whose name was
  // built at run time would leave a dangling key here.
  static const std::unordered_map<std::string_view, Route> routes = [] {
    std::unordered_map<std::string_view, Route> map;
    // emplace keeps the first entry of a key, so a second row with the same type would be ignored
    // without a message. Keep each type to one row; two types may share a handler, as
    // "setTrackQuantizeMode" and "convertTrackToQModeMulti" do.
    for (const auto& [type, route] : kRouteRows) map.emplace(type, route);
    return map;
  }();
  return routes;
}

// The limits page requests are read within; tests lower them (UI thread only).
PageRequestLimits g_pageRequestLimits;

// The requests that carry a file's data, as base64 text in one of kPageFileDataMembers.
constexpr std::string_view kUploadTypes[] = {"addAudioClipFromDrop", "addMidiClipFromDrop", "importAudioFile"};

// An "unhandled" or "error" receipt ends a request like a reply: only when none went yet.
void PostFinalReceipt(platform::WebView* view, const std::string& requestId, const std::string& type,
                      const char* phase, const char* error) {
  // Claiming marks the request as answered, so neither a second final receipt nor the ticket's
  // closing receipt follows this one. If a handler posts its "ack" and then throws, the claim
  // fails here and the error is only logged, which keeps the page from getting two outcomes for
  // one id. With no current ticket there is nothing to claim and the receipt is posted as it is.
  const WebRequestTicketPtr& ticket = CurrentWebRequest();
  if (ticket && !ticket->claimFinalReply()) {
    TW_LOG(1, 1) << "[DIAG] WebRequestAlreadyAnswered request=" << type << " phase=" << phase << " error=" << error
                 << '\n';
    return;
  }
  PostCommandReceipt(view, requestId, type, false, phase, error);
}

// Runs the stages in a fixed order and stops at the first one that takes the type, so a table row
// named like a type that an earlier stage takes would never run. Exceptions from a stage or a
// handler are not caught here; the caller turns them into an "error" receipt.
void Dispatch(const WebViewPtr& mainWebView, const nlohmann::json& request, const std::string& type,
              const std::string& requestId) {
  platform::WebView* view = mainWebView.get();
  // Posted before any stage runs, so the page sees "received" ahead of whatever the handler posts.
  // It goes straight to PostCommandReceipt and does not claim the final reply, which stays free
  // for the handler's "ack".
  if (!requestId.empty()) PostCommandReceipt(view, requestId, type, true, "received");
  // Has to be a local of this function: the context holds a reference to it until the route
  // returns.
  const std::string filePath = ReadRequestFilePath(request);
  GtkWidget* window = GetMainShellWindowHandle();

  // These stages come before the table because they recognise their own types. Each returns true
  // when it has taken the request, and then nothing further is tried and no "unhandled" receipt is
  // sent.
  if (TryHandleMainShellChromeCommand(type)) return;
  if (ExecuteTransportAndMetronomeWebRequest(view, type, request)) return;
  if (ExecuteMidiMapWebRequest(mainWebView, window, type, request)) return;
  const auto& routes = Routes();
  // Finding a row is what counts as handled, not what the route does. "waveformTrace" has an empty
  // route, so it is accepted without any work and does not fall through to the "unhandled" receipt
  // below.
  if (auto it = routes.find(type); it != routes.end()) {
    DispatchContext context{view, mainWebView, request, type, filePath, window};
    it->second(context);
    return;
  }
  // A request without a "type" also ends here with an empty name, unless a stage above took it.
  // For {"type":"nope","requestId":"r1"} the page gets two receipts under r1: "received" with ok
  // true, then "unhandled" with ok false and error "unhandledMessageType".
  std::fprintf(stderr, "[WV2] Mensaje no manejado: %s\n", type.c_str());
  if (!requestId.empty()) PostFinalReceipt(view, requestId, type, "unhandled", "unhandledMessageType");
}

// A request's type and id read before the text is parsed whole (or instead).
struct Envelope {
  bool read = false;  // the text holds an object
  std::string type;
  std::string requestId;
};

// When the text does not hold one object, both strings stay empty and read is false. An empty type
// then selects the general limits in PageRequestJsonLimits, so an unreadable text gains no larger
// allowance.
Envelope ReadEnvelope(std::string_view text) {
  Envelope envelope;
  envelope.read = ReadWebRequestEnvelope(text, envelope.type, envelope.requestId);
  return envelope;
}

// A request larger or deeper than its type may be, or with a string longer than its member may
// be, is never parsed into a document; the page still learns that it was refused when it can be
// told which request it was.
void RefuseOverLimitRequest(platform::WebView* view, const Envelope& envelope, size_t bytes, JsonReadResult read,
                            const std::string& detail) {
  // Called before a ticket is opened for the refused request, so the receipt is posted directly
  // and not through PostFinalReceipt. While a dialog's loop is running, the current ticket can
  // belong to the outer request, and claiming it here would use up that request's final reply. The
  // log line is written even when the page cannot be answered.
  TW_LOG(1, 1) << "[DIAG] WebRequestRefused reason=" << JsonReadResultName(read) << " bytes=" << bytes
               << " request=" << envelope.type << " detail=" << detail << '\n';
  // Without an id the page could not match a receipt to its request, so the refusal ends with the
  // log line.
  if (!envelope.read || envelope.requestId.empty()) return;
  // Callers pass only kTooLarge or kTooDeep, so whatever is not a matter of depth is reported as
  // "requestTooLarge". No "received" receipt comes before this one, because the request never
  // reached Dispatch.
  const char* code = read == JsonReadResult::kTooDeep ? "requestTooDeep" : "requestTooLarge";
  PostCommandReceipt(view, envelope.requestId, envelope.type, false, "error", code);
}

}  // namespace

// Matches the type exactly, and an unknown or empty type gets the general limits. The result is a
// reference into g_pageRequestLimits, so a later SetPageRequestLimitsForTesting changes the values
// behind it. A new request type that carries large data needs a place here, or its long texts are
// refused before they are parsed.
const JsonLimits& PageRequestJsonLimits(std::string_view type) {
  if (type == "midiClip:setNotes") return g_pageRequestLimits.noteList;
  for (std::string_view upload : kUploadTypes) {
    if (type == upload) return g_pageRequestLimits.upload;
  }
  return g_pageRequestLimits.request;
}

// Copies the limits, so the caller's object may go away afterwards. Null puts the default values
// back; a test that lowers the limits has to do this, or the lowered ones stay for the rest of the
// process.
void SetPageRequestLimitsForTesting(const PageRequestLimits* limits) {
  g_pageRequestLimits = limits ? *limits : PageRequestLimits{};
}

// A "filepath" that is missing, empty or not a string falls through to "path". So
// {"filepath":"","path":"/a.wav"} gives "/a.wav", {"filepath":"/b.wav","path":"/a.wav"} gives
// "/b.wav", and {"filepath":5} gives "". Wrong types do not throw, which matters because Dispatch
// calls this for each request, including those that have no use for a path.
std::string ReadRequestFilePath(const nlohmann::json& request) {
  if (!request.is_object()) return {};
  auto it = request.find("filepath");
  // The is_string test must come first, since get_ref throws on a value of another type. get_ref
  // looks at the text without copying it, and the copy is made only once the text is known to be
  // non-empty.
  if (it != request.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) return it->get<std::string>();
  it = request.find("path");
  if (it != request.end() && it->is_string()) return it->get<std::string>();
  return {};
}

// The checks run from cheap to costly: sender, document address, text length, bounded parse,
// shape, and only then the dispatch. Messages that fail the sender or address check, and texts
// that are not a JSON object, get no receipt; over-limit and failing requests get one when their
// id can be read.
void HandleMainShellWebMessageReceived(const WebViewPtr& mainWebView, platform::WebView* sender,
                                       const std::string& sourceUri, const std::string& text) {
  // Compares addresses, so a message that arrives from a view other than the current main one is
  // dropped without a log line.
  if (!mainWebView || sender != mainWebView.get()) return;
  // Decided on the address of the posting document before the text is looked at, so nothing from
  // another document is parsed or answered.
  if (!IsAppEntryUrl(sourceUri)) {
    TW_LOG(1, 1) << "[WV2][SEC] Rejected host message from untrusted document\n";
    return;
  }
  // A text longer than the smallest limit is read whole only when its type may be that long:
  // its type and id are found first, by a pass that builds no other string, and a refusal costs
  // no more than that pass, however large the text.
  Envelope envelope;
  const JsonLimits* limits = &g_pageRequestLimits.request;
  // Texts within the general size skip the envelope pass and are parsed under the general limits,
  // whatever their type. As an example, with a general limit of 100 bytes and a note list limit of
  // 1000, a "midiClip:setNotes" text of 500 bytes goes on to the parse with the note list limits,
  // while a "setTrackPan" text of 500 bytes is refused here.
  if (text.size() > limits->maxBytes) {
    envelope = ReadEnvelope(text);
    // Needs the envelope from the line above, since the type decides the limit. From here on
    // limits points at the allowance of this type, and the parse below uses the same one for its
    // other bounds.
    limits = &PageRequestJsonLimits(envelope.type);
    if (!envelope.read || text.size() > limits->maxBytes) {
      RefuseOverLimitRequest(mainWebView.get(), envelope, text.size(), JsonReadResult::kTooLarge,
                             "larger than " + std::to_string(limits->maxBytes) + " bytes");
      return;
    }
  }
  nlohmann::json request;
  std::string detail;
  // The size is already settled, so this mainly enforces the bounds that show up only while
  // reading, such as depth. Text after the JSON value is refused rather than ignored. detail
  // receives the reason that goes into the refusal's log line.
  const JsonReadResult read = ParseBoundedJson(text, *limits, request, JsonTrailingText::kRefused, &detail);
  if (read == JsonReadResult::kTooLarge || read == JsonReadResult::kTooDeep) {
    // The envelope was read above only for long texts. A short one that is too deep needs the pass
    // now, because the refused parse leaves no document to take the type and id from.
    if (!envelope.read) envelope = ReadEnvelope(text);
    RefuseOverLimitRequest(mainWebView.get(), envelope, text.size(), read, detail);
    return;
  }
  // There is no id to answer under when the text is malformed or holds something like an array or
  // a number, so the only trace is a line on stderr.
  if (read != JsonReadResult::kOk || !request.is_object()) {
    std::fprintf(stderr, "[WV2] JSON inválido o no objeto\n");
    return;
  }
  std::string type;
  // The type check matters because this line is outside the try block: reading a number as a
  // string would throw past the handlers below. Such a type stays empty here and is rejected
  // inside the block, where the page can be told.
  if (auto it = request.find("type"); it != request.end() && it->is_string()) type = it->get<std::string>();
  const std::string requestId = ReadWebRequestId(request);
  // The request is current for its dispatch, and for whatever is carried on for it later; the
  // request current before (a dispatch nested in a dialog's loop) comes back on every way out.
  ScopedWebRequest dispatching(OpenWebRequest(mainWebView, requestId, type));
  // The ticket above is declared outside this block on purpose. Locals of a try block are
  // destroyed before a catch handler runs, so inside it the request would no longer be current
  // when PostFinalReceipt claims the reply. The handlers also keep a failing request's exception
  // from leaving through the web view's callback.
  try {
    // Thrown rather than returned so that it takes the same path as a handler's failure.
    // {"type":5,"requestId":"r1"} gets a single receipt under r1, phase "error" with
    // "invalidRequest", and no "received", because Dispatch is not reached. The contains test also
    // keeps operator[] from adding a null "type" to a request that has none.
    if (request.contains("type") && !request["type"].is_string()) {
      throw std::invalid_argument("type is not a string");
    }
    Dispatch(mainWebView, request, type, requestId);
  } catch (const std::exception& error) {
    // The exception's text goes to the log only; the page gets the fixed code "invalidRequest"
    // whatever was thrown. PostFinalReceipt drops the receipt if the handler had already replied
    // before it failed.
    TW_LOG(1, 1) << "[DIAG] WebRequestError request=" << type << " message=" << error.what() << '\n';
    if (!requestId.empty()) PostFinalReceipt(mainWebView.get(), requestId, type, "error", "invalidRequest");
  } catch (...) {
    TW_LOG(1, 1) << "[DIAG] WebRequestError request=" << type << " message=unknown\n";
    if (!requestId.empty()) PostFinalReceipt(mainWebView.get(), requestId, type, "error", "invalidRequest");
  }
}

// Gives 0 when there is no core thread or it is of another type, so callers treat that as nothing
// pending and do not wait. The acquire load lets this thread see what was written before the
// release update whose value it reads.
int GetPendingPluginRestoreCount() {
  auto* core = dynamic_cast<CoreThread*>(GetRuntimeCoreThread());
  if (core == nullptr) return 0;
  return static_cast<int>(core->pendingPluginLoadCount.load(std::memory_order_acquire));
}

// The result tells the caller whether to stop. False means nothing is pending and the caller does
// the work itself, as run is not called here. True means the work was put off, or that there is no
// view and it is dropped. A caller that ignores true would do the work twice.
bool DeferSimpleWebViewRequestUntilPluginRestoreQuiescent(const WebViewPtr& webView, const char* requestName,
                                                          std::function<void(platform::WebView*)> run) {
  if (!webView) return true;
  if (GetPendingPluginRestoreCount() <= 0) return false;
  // Taken now, not when the delayed call runs, so that the later checks compare against the
  // session the request came from.
  const uint64_t generation = GetMainShellSessionGeneration();
  // Copied into a string because the delayed call outlives this function, and the caller's pointer
  // may not be valid by then. The captured webView likewise keeps the view alive during the wait.
  std::string name = requestName != nullptr ? requestName : "request";
  TW_LOG(2, 2) << "[DIAG] WebRequestDeferred request=" << name << " reason=plugin_restore_quiescent\n";
  ScheduleUiCall(75, [webView, generation, name = std::move(name), run = std::move(run)]() mutable {
    FinalizeDeferredSimpleWebViewRequest(std::move(webView), generation, std::move(name), std::move(run), 160, 0);
  });
  return true;
}

// Polls until three checks in a row find nothing pending, then calls run. Starting from 160
// attempts and a quiet count of 0, calm checks go 0, 1, 2 and the third one runs, after delays of
// 75, 150 and 225 in all. A pending restore in between sets the count back to 0. Requiring several
// calm checks keeps a brief gap between two plugin loads from passing for the end of the restore.
void FinalizeDeferredSimpleWebViewRequest(WebViewPtr webView, uint64_t generation, std::string requestName,
                                          std::function<void(platform::WebView*)> run, int attemptsLeft,
                                          int quietCount) {
  // Checked in each round, so a session that ends during the wait stops the polling, and run is
  // discarded without being called.
  if (!webView || !IsMainShellSessionGenerationCurrent(generation)) return;
  const bool pending = GetPendingPluginRestoreCount() > 0;
  const int nextQuiet = pending ? 0 : quietCount + 1;
  // Tests quietCount, the calm checks before this one, while nextQuiet, which includes this one,
  // is handed on. Each round uses up one attempt, so if plugins stay pending the 161st check, with
  // 0 left, stops waiting.
  if (attemptsLeft > 0 && (pending || quietCount < 2)) {
    ScheduleUiCall(75, [webView = std::move(webView), generation, requestName = std::move(requestName),
                        run = std::move(run), attemptsLeft, nextQuiet]() mutable {
      FinalizeDeferredSimpleWebViewRequest(std::move(webView), generation, std::move(requestName), std::move(run),
                                           attemptsLeft - 1, nextQuiet);
    });
    return;
  }
  // Running out of attempts does not cancel the request: it is logged and run is still called
  // below, with restores pending. Work passed in as run therefore cannot count on the restore
  // being complete.
  if (pending) {
    TW_LOG(1, 1) << "[DIAG] WebRequestTimeout request=" << requestName << " reason=plugin_restore_quiescent_timeout\n";
  }
  // The test of run guards against an empty std::function, which would throw when called.
  if (run && IsMainShellSessionGenerationCurrent(generation)) run(webView.get());
}

}  // namespace tw
