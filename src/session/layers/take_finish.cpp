/*
 * Turns a filled TakeFinish record into log lines and into the messages that announce the take's
 * end. FinishTake logs first and then hands over to PostTakeEnd, which can also be called on its
 * own, ahead of the logging. The record carries the state between the two: once PostTakeEnd has
 * set posted, a later FinishTake only logs.
 */
#include "session/layers/take_finish.h"

#include <cstdint>

#include "bus/core_command.h"
#include "bus/ui_buses.h"
#include "bus/ui_event_publishers.h"
#include "runtime/log.h"
#include "runtime/log_as.h"
#include "session/layers/layer.h"
#include "session/media/audio_clip.h"

namespace tw {

namespace {

// The lines carry the name of the function that has always logged them.
constexpr const char* kStopFunction = "stop_recording";

// The prefix is glued to each key, so "first" gives firstWritten= and "last" gives lastWritten=,
// and two boundaries can share one line.
void LogBoundary(LogLine& line, const char* prefix, const CaptureBoundary& b, bool withInputs) {
  auto& s = line.stream();
  s << ' ' << prefix << "Written=" << b.written << ' ' << prefix << "Session=" << b.session << ' ' << prefix
    << "Epoch=" << b.epoch << ' ' << prefix << "RenderBlock=" << b.renderBlock << ' ' << prefix
    << "InputConsumed=" << b.inputConsumed << ' ' << prefix << "DeviceTimeComplete=" << b.deviceTimeComplete << ' '
    << prefix << "InputBlock=" << b.inputBlock << ' ' << prefix << "CallbackSample=" << b.callbackSample << ' '
    << prefix << "OutputReadAtInput=" << b.outputReadAtInput << ' ' << prefix << "AdcTime=" << b.adcTime << ' '
    << prefix << "DacTime=" << b.dacTime << ' ' << prefix << "BarIndex=" << b.barIndex << ' ' << prefix
    << "BarHeadFrames=" << b.barHeadFrames << ' ' << prefix << "BarPhase=" << b.barPhase;
  // These two keys carry no prefix, so only one boundary on a line may ask for them.
  if (withInputs) s << " inputL=" << b.inputL << " inputR=" << b.inputR;
}

// START and END frame whatever the flags let through: with logDuration alone set, three lines are
// logged.
void LogTakeEnd(const TakeFinish& f) {
  TW_LOG_AS(kStopFunction, 3, 1) << "Layer::stop_recording() START\n";
  // LogBoundary needs a line object to append to, so this line is built without TW_LOG_AS and the
  // level is checked here.
  if (f.logBoundaries && IsLogLevelEnabled(3)) {
    LogLine line(1, kStopFunction, static_cast<uint32_t>(__LINE__));
    line.stream() << "[DIAG][CAPTURE_BOUNDARY] track=" << f.trackId << " scene=" << f.sceneId << " layer=" << f.layerId
                  << " qmode=" << f.quantize;
    LogBoundary(line, "first", f.first, true);
    LogBoundary(line, "last", f.last, false);
    line.stream() << " capturedFrames=" << f.last.capturedFrames << " consolidatedFrames=" << f.consolidatedFrames
                  << " stopBarIndex=" << f.stopBarIndex << " stopBarHeadFrames=" << f.stopBarHeadFrames
                  << " stopBarPhase=" << f.stopBarPhase << " sr=" << f.sampleRate << " fpb=" << f.framesPerBuffer
                  << '\n';
  }
  if (f.logAlignment) {
    TW_LOG_AS(kStopFunction, 3, 1) << "[DIAG][CAPTURE_BAR_ALIGN] track=" << f.trackId << " layer=" << f.layerId
                                   << " qmode=" << f.quantize << " bars=" << f.bars << " prefix=" << f.prefix
                                   << " rawFrames=" << f.rawFrames << " normalizedFrames=" << f.normalizedFrames
                                   << " trimmedTail=" << f.trimmedTail << " carriedPrefix=" << f.carriedPrefix
                                   << " paddedTail=" << f.paddedTail << '\n';
  }
  if (f.logDuration) {
    TW_LOG_AS(kStopFunction, 3, 1) << "RECORDED LAYER'S AUDIOCLIP DURATION: " << f.durationFrames << '\n';
  }
  TW_LOG_AS(kStopFunction, 3, 1) << "Layer::stop_recording END\n";
}

}  // namespace

// Does not test posted itself: a second call would send every message again.
void PostTakeEnd(TakeFinish& f) {
  if (f.pinnedClip) f.pinnedClip->unpin();
  // Cleared so that no later call unpins the same clip twice.
  f.pinnedClip = nullptr;
  cmd::FinalizeRecordedLayer finalize;
  finalize.trackId = f.trackId;
  finalize.sceneId = f.sceneId;
  finalize.layerId = f.layerId;
  // A take that is not playable is still finalised, only without recordHistory.
  finalize.recordHistory = f.playable;
  // The session generation travels as an identity token: a command of an older session is stale.
  finalize.sessionToken = reinterpret_cast<const void*>(static_cast<uintptr_t>(f.sessionGeneration));
  CoreCommand command(finalize);
  PostCoreCommand(command);
  PostTrackStateRefresh(f.trackId);
  if (f.publishCell) PublishSceneLayersNotice(f.trackId, f.sceneId, false);
  f.posted = true;
}

void FinishTake(TakeFinish& f) {
  // The worker passes the record of every space handed back, including those whose default record
  // was never filled.
  if (!f.pending) return;
  if (f.logLines) LogTakeEnd(f);
  if (!f.posted) PostTakeEnd(f);
}

}  // namespace tw
