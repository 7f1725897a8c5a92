#pragma once
// The session snapshot "sessionInit" and the full refresh that makes every piece of live state
// flow to the page again, and the last transport, master, PFL and metronome states the event
// pump saw (re-sent directly when present). UI thread unless stated.
#include <atomic>
#include <cstdint>
#include <optional>

#include "bus/ui_buses.h"
#include "bus/ui_event.h"
#include "ui/host/web_message.h"

namespace tw {

class Song;

// What one slice of a full refresh sends at most: a cell's layers count one plus one per layer,
// every other record one. A slice posts no more messages than the refresh has room for.
inline constexpr int kSessionRefreshSliceUnits = 256;
// The slices one UI loop turn builds at most while the refresh has room, so that a turn stays
// short whatever room the page freed.
inline constexpr int kSessionRefreshSlicesPerTurn = 4;

// Posts "sessionInit", then every cell's layers and every track's state, built here from the
// song as the event pump builds them (a cell whose playback snapshots are not current yet is asked of
// the core instead), and re-sends the cached transport, metronome, master and PFL states (or asks
// the core for them). With fullReset true the four caches and the pump's record of posted plug-in
// slots are emptied first. Nothing at all without a web view.
// The snapshot and the first slice go before it returns; the rest goes in slices as the page takes
// what crossed: no more refresh texts (its own and those of refreshes cut before it) are on their
// way than the web view's run window, or than the others the page has not taken yet when those
// are more, at most kSessionRefreshSlicesPerTurn slices in one UI loop turn, each record read
// when its slice sends it. A refresh still in flight is cut first. A later slice stops the refresh when the web view
// session, the main web view, the runtime Song or its project session changed. A view other than
// the main web view cannot be followed across turns and gets the whole refresh at once.
void SendMainShellSessionInitAndRefreshSpa(platform::WebView* webView, Song* song,
                                           std::optional<bool> fullReset = std::nullopt);
// Whether a full refresh has slices still to send. UI thread.
bool IsSessionRefreshInFlight();
// Stops the full refresh in flight, if any: none of its remaining slices goes, and the web view
// it kept is let go. Nothing when none is in flight. UI thread.
void CutSessionRefreshInFlight();
// Posts only "sessionInit". Nothing without a web view.
void SendMainShellSessionInitToWebView(platform::WebView* webView, Song* song,
                                       std::optional<bool> fullReset = std::nullopt);
// Posts the cached metronome state, or asks the core for it.
void SendMainShellMetronomeStateToWebView(platform::WebView* webView);
// Posts the cached transport state when there is one.
void SendCachedTransportStateToWebView(platform::WebView* webView);

// The four caches: each store replaces the held record, each clear empties it, each get copies
// it out (false when none is held); every cache has its own mutex. Any thread.
void StoreCachedTransportState(const TransportChanged& record);
void StoreCachedMasterState(const MasterStateChanged& record);
void StoreCachedPflState(const PflStateChanged& record);
void StoreCachedMetronomeState(const MetronomeStateChanged& record);
void ClearCachedTransportState();
void ClearCachedMasterState();
void ClearCachedPflState();
void ClearCachedMetronomeState();
bool TryGetCachedTransportState(TransportChanged& out);
bool TryGetCachedMasterState(MasterStateChanged& out);
bool TryGetCachedPflState(PflStateChanged& out);
bool TryGetCachedMetronomeState(MetronomeStateChanged& out);

}  // namespace tw
