#pragma once
// The page's requests on one cell of the grid: fire it, record into it, set its stop button,
// clear it, add an empty MIDI layer to it, and move or copy its content onto another cell.
// Each handler checks the cell against the open Song, posts one command (two for the clear and
// the MIDI layer, which also ask for the track's state) and answers at once; what happens is
// decided on the core thread. A member of a type the request does not read is answered "ok"
// false with "invalidRequest" ("invalidCellDnDRequest" for "cellDnD"). UI thread.
#include <nlohmann/json_fwd.hpp>

#include "platform/web_view.h"

namespace tw {

// "fireCell": play the cell, or with "finishRecording" / "cancelPending" (which need the
// current "sessionGeneration") end its recording or withdraw what is queued for it.
void ExecuteFireCellRequest(platform::WebView* webView, const nlohmann::json& request);
// "recordCell": a recording with intent "recordMode" 0..2 (1 and 2 need the current
// "sessionGeneration").
void ExecuteRecordCellRequest(platform::WebView* webView, const nlohmann::json& request);
// "setCellStopButton": turns the cell's stop button on ("enabled" absent) or off.
void ExecuteSetCellStopButtonRequest(platform::WebView* webView, const nlohmann::json& request);
// "cellClear": empties the cell; an unknown track answers "sceneNotFound".
void ExecuteCellClearRequest(platform::WebView* webView, const nlohmann::json& request);
// "cellAddEmptyMidiLayer": a MIDI track's new empty layer of "bars" (the preference when absent
// or not finite) clamped to 1..128.
void ExecuteCellAddEmptyMidiLayerRequest(platform::WebView* webView, const nlohmann::json& request);
// "cellDnD": moves or copies ("copy") one cell's layers onto another; the tracks and cells are
// checked on the core thread only.
void ExecuteCellDnDRequest(platform::WebView* webView, const nlohmann::json& request);

}  // namespace tw
