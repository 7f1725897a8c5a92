#pragma once
// With no audio device playing, nothing starts to play or record: no engine block would run to
// carry a launch out or, once started, to end it at its bar, and the page would show a playing
// that nobody hears and no stop can end. The transport and the tracks stay stopped until a start
// of the stream succeeds (a device chosen on the page); the page learns why from its device
// messages. Core thread.
#include "bus/core_command.h"

namespace tw {

class AudioServer;
struct CoreDispatchContext;

// True when the audio server's last start of the stream failed and no stream plays. Any thread.
bool IsAudioOutputMissing(const AudioServer* audio);

// True for the commands that start playback or recording: the transport start (a toggle once it
// became one), track, cell, scene and scene-chain fires, and cell and scene records. A cell fire
// that only withdraws a queued launch or ends a take is not one.
bool StartsPlaybackOrRecording(const CoreCommand& command);

// With the output missing and a command that starts playback or recording: leaves the session
// as it is, publishes the transport, the scenes and every track again (a page that showed the
// launch early sees that it did not happen), logs it and returns true. Otherwise false.
bool RefuseLaunchWithoutAudioOutput(CoreDispatchContext& ctx, const CoreCommand& command);

// Stops what plays, records or waits for its bar, as a full transport stop does; for the moment
// the output goes missing while the song plays. True when something was stopped.
bool StopPlaybackWithoutAudioOutput(CoreDispatchContext& ctx);

}  // namespace tw
