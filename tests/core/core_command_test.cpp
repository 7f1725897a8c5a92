/*
 * Pins down the command type that carries one of 236 numbered alternatives, checking its
 * numbering, payload storage and cleanup. A handwritten table is compared with both the constant
 * on each payload type and the name lookup, so a moved, renamed or inserted alternative shows up
 * as a failing row. The other tests follow a payload's life: a struct is filled in, wrapped in a
 * command, read back through getIf by type, and released, which returns the command to its default
 * state. The last test covers payloads that refer to live objects, where an address counts as a
 * match only together with its session generation. The tests share nothing but the constant table,
 * so they can run in any order.
 */
#include "core/bus/core_command.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace tw {
namespace {

// Other subsystems name alternatives by number, so the whole numbering is pinned here.
struct NumberingRow {
  // Written by hand and not taken from the type, because a number derived from the code under test
  // would follow every renumbering and the comparison would prove nothing.
  uint16_t number;
  // Must equal the lookup's text character for character. It also labels the failure message when
  // the number check of this row fails.
  const char* name;
  // Read from the payload type itself at compile time, so removing or renaming a type breaks the
  // build here before any test runs.
  uint16_t typeNumber;
};

// Holds each number from 0 to 235 once, in ascending order. The size check in the first test
// counts rows only, so keep the numbers unique and without gaps when editing: a row repeated in
// place of another would still give 236. A number that goes out of use keeps its row under a
// Reserved name, since dropping it would shift all that follow.
const NumberingRow kNumbering[] = {
    {0, "TransportPlay", cmd::TransportPlay::kAlternative},
    {1, "TransportStop", cmd::TransportStop::kAlternative},
    {2, "TransportFullStop", cmd::TransportFullStop::kAlternative},
    {3, "TransportPause", cmd::TransportPause::kAlternative},
    {4, "TransportToggle", cmd::TransportToggle::kAlternative},
    {5, "MidiPanic", cmd::MidiPanic::kAlternative},
    {6, "BpmNoteCaptureBase", cmd::BpmNoteCaptureBase::kAlternative},
    {7, "TransportResetPosition", cmd::TransportResetPosition::kAlternative},
    {8, "Reserved8", cmd::Reserved8::kAlternative},
    {9, "Reserved9", cmd::Reserved9::kAlternative},
    {10, "TempoSet", cmd::TempoSet::kAlternative},
    {11, "GlobalTimeStretchSet", cmd::GlobalTimeStretchSet::kAlternative},
    {12, "GlobalMidiSwingSet", cmd::GlobalMidiSwingSet::kAlternative},
    {13, "TempoReset", cmd::TempoReset::kAlternative},
    {14, "TempoTap", cmd::TempoTap::kAlternative},
    {15, "MetronomeSetVolume", cmd::MetronomeSetVolume::kAlternative},
    {16, "MetronomeSetRoute", cmd::MetronomeSetRoute::kAlternative},
    {17, "PreferencesRuntimeApply", cmd::PreferencesRuntimeApply::kAlternative},
    {18, "MetronomeSetMuted", cmd::MetronomeSetMuted::kAlternative},
    {19, "MetronomeUnmute", cmd::MetronomeUnmute::kAlternative},
    {20, "MetronomeMute", cmd::MetronomeMute::kAlternative},
    {21, "TempoHalve", cmd::TempoHalve::kAlternative},
    {22, "TempoDouble", cmd::TempoDouble::kAlternative},
    {23, "TempoSetBase", cmd::TempoSetBase::kAlternative},
    {24, "Reserved24", cmd::Reserved24::kAlternative},
    {25, "SelectHostApi", cmd::SelectHostApi::kAlternative},
    {26, "SelectInputDevice", cmd::SelectInputDevice::kAlternative},
    {27, "SelectOutputDevice", cmd::SelectOutputDevice::kAlternative},
    {28, "SelectMidiInputDevice", cmd::SelectMidiInputDevice::kAlternative},
    {29, "SelectMidiOutputDevice", cmd::SelectMidiOutputDevice::kAlternative},
    {30, "ApplyAudioConfig", cmd::ApplyAudioConfig::kAlternative},
    {31, "Reserved31", cmd::Reserved31::kAlternative},
    {32, "Reserved32", cmd::Reserved32::kAlternative},
    {33, "Reserved33", cmd::Reserved33::kAlternative},
    {34, "Reserved34", cmd::Reserved34::kAlternative},
    {35, "Reserved35", cmd::Reserved35::kAlternative},
    {36, "Reserved36", cmd::Reserved36::kAlternative},
    {37, "RequestMasterOutChannels", cmd::RequestMasterOutChannels::kAlternative},
    {38, "ClipsPoolRequestState", cmd::ClipsPoolRequestState::kAlternative},
    {39, "Reserved39", cmd::Reserved39::kAlternative},
    {40, "Reserved40", cmd::Reserved40::kAlternative},
    {41, "Reserved41", cmd::Reserved41::kAlternative},
    {42, "Reserved42", cmd::Reserved42::kAlternative},
    {43, "Reserved43", cmd::Reserved43::kAlternative},
    {44, "Reserved44", cmd::Reserved44::kAlternative},
    {45, "MasterSetVolume", cmd::MasterSetVolume::kAlternative},
    {46, "MasterSetReturnLevel", cmd::MasterSetReturnLevel::kAlternative},
    {47, "MasterSetOutputChannels", cmd::MasterSetOutputChannels::kAlternative},
    {48, "MasterRecordStart", cmd::MasterRecordStart::kAlternative},
    {49, "MasterRecordStop", cmd::MasterRecordStop::kAlternative},
    {50, "MasterRecordSetPaused", cmd::MasterRecordSetPaused::kAlternative},
    {51, "MasterSetCutParam", cmd::MasterSetCutParam::kAlternative},
    {52, "Reserved52", cmd::Reserved52::kAlternative},
    {53, "PflSetVolume", cmd::PflSetVolume::kAlternative},
    {54, "PflSetOutputChannels", cmd::PflSetOutputChannels::kAlternative},
    {55, "RequestPflOutChannels", cmd::RequestPflOutChannels::kAlternative},
    {56, "RequestMetronomeState", cmd::RequestMetronomeState::kAlternative},
    {57, "RequestTrackState", cmd::RequestTrackState::kAlternative},
    {58, "TrackCreate", cmd::TrackCreate::kAlternative},
    {59, "TrackAdd", cmd::TrackAdd::kAlternative},
    {60, "TrackFire", cmd::TrackFire::kAlternative},
    {61, "CellFire", cmd::CellFire::kAlternative},
    {62, "CellRecord", cmd::CellRecord::kAlternative},
    {63, "CellSetStopButton", cmd::CellSetStopButton::kAlternative},
    {64, "TrackCancelRecordTrigger", cmd::TrackCancelRecordTrigger::kAlternative},
    {65, "TrackStop", cmd::TrackStop::kAlternative},
    {66, "TrackSetRecordMonitor", cmd::TrackSetRecordMonitor::kAlternative},
    {67, "RmSetStartWithMaster", cmd::RmSetStartWithMaster::kAlternative},
    {68, "RmSetStartWithTransport", cmd::RmSetStartWithTransport::kAlternative},
    {69, "RmSetLinkStart", cmd::RmSetLinkStart::kAlternative},
    {70, "RmSetMaxRecordSeconds", cmd::RmSetMaxRecordSeconds::kAlternative},
    {71, "RmClearCaptureIssue", cmd::RmClearCaptureIssue::kAlternative},
    {72, "TrackSelect", cmd::TrackSelect::kAlternative},
    {73, "TrackSelectStep", cmd::TrackSelectStep::kAlternative},
    {74, "TrackSetArmed", cmd::TrackSetArmed::kAlternative},
    {75, "TrackSetMuted", cmd::TrackSetMuted::kAlternative},
    {76, "TrackMute", cmd::TrackMute::kAlternative},
    {77, "TrackUnmute", cmd::TrackUnmute::kAlternative},
    {78, "TrackSetSolo", cmd::TrackSetSolo::kAlternative},
    {79, "TrackSolo", cmd::TrackSolo::kAlternative},
    {80, "TrackUnsolo", cmd::TrackUnsolo::kAlternative},
    {81, "TrackSetReverse", cmd::TrackSetReverse::kAlternative},
    {82, "TrackSetReverseSyncMode", cmd::TrackSetReverseSyncMode::kAlternative},
    {83, "TrackReverseOn", cmd::TrackReverseOn::kAlternative},
    {84, "TrackReverseOff", cmd::TrackReverseOff::kAlternative},
    {85, "TrackSetName", cmd::TrackSetName::kAlternative},
    {86, "TrackSetMidiInputDevice", cmd::TrackSetMidiInputDevice::kAlternative},
    {87, "TrackSetMidiOutputMode", cmd::TrackSetMidiOutputMode::kAlternative},
    {88, "TrackSetVolume", cmd::TrackSetVolume::kAlternative},
    {89, "TrackSetMonitorLevel", cmd::TrackSetMonitorLevel::kAlternative},
    {90, "TrackSetGain", cmd::TrackSetGain::kAlternative},
    {91, "TrackSetPan", cmd::TrackSetPan::kAlternative},
    {92, "TrackSetAutoSpread", cmd::TrackSetAutoSpread::kAlternative},
    {93, "TrackAutoSpreadOn", cmd::TrackAutoSpreadOn::kAlternative},
    {94, "TrackAutoSpreadOff", cmd::TrackAutoSpreadOff::kAlternative},
    {95, "TrackSpreadLastLayer", cmd::TrackSpreadLastLayer::kAlternative},
    {96, "TrackSetLayersRandomPanning", cmd::TrackSetLayersRandomPanning::kAlternative},
    {97, "TrackLayersRandomPanningOn", cmd::TrackLayersRandomPanningOn::kAlternative},
    {98, "TrackLayersRandomPanningOff", cmd::TrackLayersRandomPanningOff::kAlternative},
    {99, "TrackSetPlayLock", cmd::TrackSetPlayLock::kAlternative},
    {100, "TrackPlayLockOn", cmd::TrackPlayLockOn::kAlternative},
    {101, "TrackPlayLockOff", cmd::TrackPlayLockOff::kAlternative},
    {102, "TrackSetContinuousOverdub", cmd::TrackSetContinuousOverdub::kAlternative},
    {103, "TracksSetContinuousOverdub", cmd::TracksSetContinuousOverdub::kAlternative},
    {104, "TrackContinuousOverdubOn", cmd::TrackContinuousOverdubOn::kAlternative},
    {105, "TrackContinuousOverdubOff", cmd::TrackContinuousOverdubOff::kAlternative},
    {106, "TrackSetInternalInputRouting", cmd::TrackSetInternalInputRouting::kAlternative},
    {107, "TrackSetPfl", cmd::TrackSetPfl::kAlternative},
    {108, "TrackSetQuantizeMode", cmd::TrackSetQuantizeMode::kAlternative},
    {109, "TrackSetInputChannels", cmd::TrackSetInputChannels::kAlternative},
    {110, "TrackSetOutputChannels", cmd::TrackSetOutputChannels::kAlternative},
    {111, "TrackSetMonitoring", cmd::TrackSetMonitoring::kAlternative},
    {112, "TrackSetFeedback", cmd::TrackSetFeedback::kAlternative},
    {113, "TrackSetFadeIn", cmd::TrackSetFadeIn::kAlternative},
    {114, "TrackSetFadeOut", cmd::TrackSetFadeOut::kAlternative},
    {115, "TrackSetEqBand", cmd::TrackSetEqBand::kAlternative},
    {116, "TrackSetFxSend", cmd::TrackSetFxSend::kAlternative},
    {117, "TrackSetFxSendEnabled", cmd::TrackSetFxSendEnabled::kAlternative},
    {118, "TrackUndo", cmd::TrackUndo::kAlternative},
    {119, "TrackRedo", cmd::TrackRedo::kAlternative},
    {120, "SessionUndo", cmd::SessionUndo::kAlternative},
    {121, "SessionRedo", cmd::SessionRedo::kAlternative},
    {122, "SessionHistoryJump", cmd::SessionHistoryJump::kAlternative},
    {123, "UndoGestureBegin", cmd::UndoGestureBegin::kAlternative},
    {124, "UndoGestureEnd", cmd::UndoGestureEnd::kAlternative},
    {125, "MidiMappingHistoryEdit", cmd::MidiMappingHistoryEdit::kAlternative},
    {126, "TrackClear", cmd::TrackClear::kAlternative},
    {127, "CellClear", cmd::CellClear::kAlternative},
    {128, "CellAddEmptyMidiLayer", cmd::CellAddEmptyMidiLayer::kAlternative},
    {129, "TrackDelete", cmd::TrackDelete::kAlternative},
    {130, "TrackDuplicate", cmd::TrackDuplicate::kAlternative},
    {131, "TrackReorder", cmd::TrackReorder::kAlternative},
    {132, "TrackEjectPlugin", cmd::TrackEjectPlugin::kAlternative},
    {133, "TrackSetPluginBypass", cmd::TrackSetPluginBypass::kAlternative},
    {134, "TrackSetNativeFilterParameter", cmd::TrackSetNativeFilterParameter::kAlternative},
    {135, "TrackSetNativeReverbParameter", cmd::TrackSetNativeReverbParameter::kAlternative},
    {136, "TrackSetNativeDelayParameter", cmd::TrackSetNativeDelayParameter::kAlternative},
    {137, "TrackSetNativeEqParameter", cmd::TrackSetNativeEqParameter::kAlternative},
    {138, "TrackSetNativePhaserParameter", cmd::TrackSetNativePhaserParameter::kAlternative},
    {139, "TrackSetNativeChorusParameter", cmd::TrackSetNativeChorusParameter::kAlternative},
    {140, "TrackSetNativeFlangerParameter", cmd::TrackSetNativeFlangerParameter::kAlternative},
    {141, "TrackSetNativeGainParameter", cmd::TrackSetNativeGainParameter::kAlternative},
    {142, "TrackSetNativeCompressorParameter", cmd::TrackSetNativeCompressorParameter::kAlternative},
    {143, "TrackSetNativeMasteringParameter", cmd::TrackSetNativeMasteringParameter::kAlternative},
    {144, "PluginParameterEdit", cmd::PluginParameterEdit::kAlternative},
    {145, "Reserved145", cmd::Reserved145::kAlternative},
    {146, "Reserved146", cmd::Reserved146::kAlternative},
    {147, "ConvertMidiTrackToAudio", cmd::ConvertMidiTrackToAudio::kAlternative},
    {148, "SceneCreate", cmd::SceneCreate::kAlternative},
    {149, "SceneDelete", cmd::SceneDelete::kAlternative},
    {150, "SceneReorder", cmd::SceneReorder::kAlternative},
    {151, "SceneCopy", cmd::SceneCopy::kAlternative},
    {152, "SceneRename", cmd::SceneRename::kAlternative},
    {153, "SceneSetCurrentLegacy", cmd::SceneSetCurrentLegacy::kAlternative},
    {154, "Reserved154", cmd::Reserved154::kAlternative},
    {155, "Reserved155", cmd::Reserved155::kAlternative},
    {156, "SceneFire", cmd::SceneFire::kAlternative},
    {157, "SceneStop", cmd::SceneStop::kAlternative},
    {158, "SceneRecord", cmd::SceneRecord::kAlternative},
    {159, "SceneChainSetIds", cmd::SceneChainSetIds::kAlternative},
    {160, "SceneChainSetState", cmd::SceneChainSetState::kAlternative},
    {161, "SceneChainSetPaused", cmd::SceneChainSetPaused::kAlternative},
    {162, "SceneChainRewind", cmd::SceneChainRewind::kAlternative},
    {163, "SceneChainFire", cmd::SceneChainFire::kAlternative},
    {164, "SceneChainFireStep", cmd::SceneChainFireStep::kAlternative},
    {165, "Reserved165", cmd::Reserved165::kAlternative},
    {166, "Reserved166", cmd::Reserved166::kAlternative},
    {167, "Reserved167", cmd::Reserved167::kAlternative},
    {168, "Reserved168", cmd::Reserved168::kAlternative},
    {169, "Reserved169", cmd::Reserved169::kAlternative},
    {170, "Reserved170", cmd::Reserved170::kAlternative},
    {171, "Reserved171", cmd::Reserved171::kAlternative},
    {172, "Reserved172", cmd::Reserved172::kAlternative},
    {173, "Reserved173", cmd::Reserved173::kAlternative},
    {174, "Reserved174", cmd::Reserved174::kAlternative},
    {175, "Reserved175", cmd::Reserved175::kAlternative},
    {176, "Reserved176", cmd::Reserved176::kAlternative},
    {177, "Reserved177", cmd::Reserved177::kAlternative},
    {178, "CellImportAudioFile", cmd::CellImportAudioFile::kAlternative},
    {179, "CellCommitDecodedAudio", cmd::CellCommitDecodedAudio::kAlternative},
    {180, "CellImportMidiFile", cmd::CellImportMidiFile::kAlternative},
    {181, "CellCommitDecodedMidi", cmd::CellCommitDecodedMidi::kAlternative},
    {182, "LayerDuplicate", cmd::LayerDuplicate::kAlternative},
    {183, "LayerSpread", cmd::LayerSpread::kAlternative},
    {184, "LayerDnD", cmd::LayerDnD::kAlternative},
    {185, "CellDnD", cmd::CellDnD::kAlternative},
    {186, "RequestCellLayers", cmd::RequestCellLayers::kAlternative},
    {187, "Reserved187", cmd::Reserved187::kAlternative},
    {188, "Reserved188", cmd::Reserved188::kAlternative},
    {189, "LayerDeleteBatch", cmd::LayerDeleteBatch::kAlternative},
    {190, "LayerSetVolume", cmd::LayerSetVolume::kAlternative},
    {191, "LayerSetPan", cmd::LayerSetPan::kAlternative},
    {192, "LayerSetGain", cmd::LayerSetGain::kAlternative},
    {193, "LayerSetTimeStretch", cmd::LayerSetTimeStretch::kAlternative},
    {194, "LayerSetTune", cmd::LayerSetTune::kAlternative},
    {195, "LayerSetRegionEnabled", cmd::LayerSetRegionEnabled::kAlternative},
    {196, "LayerSetMidiNoteTails", cmd::LayerSetMidiNoteTails::kAlternative},
    {197, "LayerSetMidiTailOverlapMode", cmd::LayerSetMidiTailOverlapMode::kAlternative},
    {198, "LayerSetPlayMode", cmd::LayerSetPlayMode::kAlternative},
    {199, "LayerSetRange", cmd::LayerSetRange::kAlternative},
    {200, "LayerSetWaveformView", cmd::LayerSetWaveformView::kAlternative},
    {201, "LayerSetWarpState", cmd::LayerSetWarpState::kAlternative},
    {202, "RequestLayerWarpState", cmd::RequestLayerWarpState::kAlternative},
    {203, "MidiClipSetNotes", cmd::MidiClipSetNotes::kAlternative},
    {204, "LayerToggleMute", cmd::LayerToggleMute::kAlternative},
    {205, "LayerToggleSolo", cmd::LayerToggleSolo::kAlternative},
    {206, "LayerSetReverse", cmd::LayerSetReverse::kAlternative},
    {207, "LayerSetReverseSyncMode", cmd::LayerSetReverseSyncMode::kAlternative},
    {208, "LayerSetPlaybackBpm", cmd::LayerSetPlaybackBpm::kAlternative},
    {209, "LayerSetPlaybackBars", cmd::LayerSetPlaybackBars::kAlternative},
    {210, "LayerSetOriginalBars", cmd::LayerSetOriginalBars::kAlternative},
    {211, "LayerSetFadeIn", cmd::LayerSetFadeIn::kAlternative},
    {212, "LayerSetFadeOut", cmd::LayerSetFadeOut::kAlternative},
    {213, "LayerSetStartPoint", cmd::LayerSetStartPoint::kAlternative},
    {214, "LayerSetEndPoint", cmd::LayerSetEndPoint::kAlternative},
    {215, "LayerSetPlayStartPoint", cmd::LayerSetPlayStartPoint::kAlternative},
    {216, "LayerSetStartMode", cmd::LayerSetStartMode::kAlternative},
    {217, "LayerHalveOriginalBpm", cmd::LayerHalveOriginalBpm::kAlternative},
    {218, "LayerDoubleOriginalBpm", cmd::LayerDoubleOriginalBpm::kAlternative},
    {219, "Reserved219", cmd::Reserved219::kAlternative},
    {220, "Reserved220", cmd::Reserved220::kAlternative},
    {221, "FinalizeRecordedLayer", cmd::FinalizeRecordedLayer::kAlternative},
    {222, "RequestLayerWaveform", cmd::RequestLayerWaveform::kAlternative},
    {223, "TrackRequestPluginSlots", cmd::TrackRequestPluginSlots::kAlternative},
    {224, "TrackTogglePluginWindow", cmd::TrackTogglePluginWindow::kAlternative},
    {225, "MidiPreviewNote", cmd::MidiPreviewNote::kAlternative},
    {226, "TrackLoadPlugin", cmd::TrackLoadPlugin::kAlternative},
    {227, "TrackMovePlugin", cmd::TrackMovePlugin::kAlternative},
    {228, "SetMasterClip", cmd::SetMasterClip::kAlternative},
    {229, "ClipsPoolAdd", cmd::ClipsPoolAdd::kAlternative},
    {230, "ClipsPoolCommitDecodedAudio", cmd::ClipsPoolCommitDecodedAudio::kAlternative},
    {231, "ClipsPoolRemove", cmd::ClipsPoolRemove::kAlternative},
    {232, "ClipsPoolAddToCell", cmd::ClipsPoolAddToCell::kAlternative},
    {233, "RmTakeDelete", cmd::RmTakeDelete::kAlternative},
    {234, "RmTakePromoteToCell", cmd::RmTakePromoteToCell::kAlternative},
    {235, "Reserved235", cmd::Reserved235::kAlternative},
};

// Checks the table from two sides, since a type's constant and the name lookup could drift apart:
// row 61 needs CellFire::kAlternative to be 61 and the lookup of 61 to return "CellFire". A new
// alternative needs a new row here, and the first number past the end, used further down, moves
// with it.
TEST(CoreCommandTest, EveryAlternativeKeepsItsNumberAndName) {
  // Catches an alternative added without a row, which the loop could not notice because it visits
  // only the rows that exist. It is an ASSERT, so a wrong count ends the test before the loop
  // reports rows.
  ASSERT_EQ(std::size(kNumbering), kCoreCommandAlternativeCount);
  // The checks inside are EXPECTs, so the loop carries on after a mismatch. If a type were
  // inserted at 24, the rows from 24 on would each be listed, which shows where the shift begins.
  for (const auto& row : kNumbering) {
    // The row's name is added to the message because two bare numbers would not tell which type
    // moved.
    EXPECT_EQ(row.typeNumber, row.number) << row.name;
    // Compares the characters and not the pointers, so the lookup is free to return any storage
    // that holds the same text.
    EXPECT_STREQ(CoreCommandAlternativeName(row.number), row.name) << row.number;
  }
  // 236 is the first number past the last row, 235. The result must be an empty string and not
  // null, because EXPECT_STREQ treats a null pointer as different from "". Callers can therefore
  // print the name of an unknown number without a null check.
  EXPECT_STREQ(CoreCommandAlternativeName(236), "");
  // The largest value a uint16_t can hold, so the lookup has to reject the whole range above the
  // table and not just the first number after it.
  EXPECT_STREQ(CoreCommandAlternativeName(0xFFFF), "");
}

// Tests the reserved check in both directions: a listed number must be reported as reserved, and
// an unlisted one must not. Giving a reserved number a real command means changing its row in the
// table and removing it from the set here.
TEST(CoreCommandTest, ReservedNumbersAreExactlyTheKeptFreeOnes) {
  // These 38 numbers are the rows whose names start with Reserved in the table above. The set is
  // written out separately and not built from those names, so the two lists have to be kept in
  // step by hand.
  const std::set<uint16_t> reserved = {8,   9,   24,  31,  32,  33,  34,  35,  36,  39,  40,  41,  42,
                                       43,  44,  52,  145, 146, 154, 155, 165, 166, 167, 168, 169, 170,
                                       171, 172, 173, 174, 175, 176, 177, 187, 188, 219, 220, 235};
  // Runs past the last alternative on purpose: 236 to 299 are not in the set, so the check must
  // answer false for numbers that do not exist at all. Being unknown is not the same as being
  // reserved.
  for (uint16_t n = 0; n < 300; ++n) {
    // A set holds a value at most once, so count gives 0 or 1 and the comparison turns it into the
    // expected bool. For 24 that is true, for 25 (SelectHostApi) false.
    EXPECT_EQ(IsReservedCoreCommandAlternative(n), reserved.count(n) == 1) << n;
  }
}

// There is no separate empty state: a default command has number 0, which is TransportPlay. Code
// that receives a command cannot tell from the number whether someone filled it in.
TEST(CoreCommandTest, DefaultCommandIsAlternativeZeroWithZeroPayload) {
  CoreCommand command;
  EXPECT_EQ(command.alternative(), 0);
  // An ASSERT, because the next line dereferences the same result and would crash on null instead
  // of failing cleanly.
  ASSERT_NE(command.getIf<cmd::TransportPlay>(), nullptr);
  EXPECT_EQ(command.getIf<cmd::TransportPlay>()->fromLaunch, 0);
  // The payload bytes are zero; the padding after the index holds no value and is not compared.
  unsigned char zero[CoreCommand::kPayloadSize] = {};
  // Compares from the address of the command itself, so this relies on the payload being the first
  // thing in the object. Putting a member in front of it would make the check read that member's
  // bytes. The length covers the whole payload area, including bytes that TransportPlay's own
  // fields do not use, so zeroing just the active struct is not enough.
  EXPECT_EQ(std::memcmp(&command, zero, CoreCommand::kPayloadSize), 0);
}

// Each field gets its own value, so two fields swapped or overlapping in storage would show up
// when they are read back.
TEST(CoreCommandTest, PayloadRoundTripsAndOtherAlternativesReadNull) {
  cmd::CellFire fire;
  fire.trackId = 7;
  fire.sceneId = 3;
  fire.reqId = -5;
  fire.enqueueUs = 123456789;
  // Has bits set in both halves, so a loss of width cannot go unnoticed: cut to 32 bits it would
  // come back as 1, and passed through a double, which keeps 53 significant bits, it would lose
  // the final 1.
  fire.sessionGeneration = 0xFFFF'FFFF'0000'0001ull;
  fire.cancelRecording = 1;
  // No number is passed in. The constructor takes it from the payload's type, so a command's
  // number and its content cannot disagree at this point.
  CoreCommand command(fire);
  // 61 is the row for CellFire in the table. The literal is used here so that the test does not
  // compare the type's constant with itself.
  EXPECT_EQ(command.alternative(), 61);
  // Asks for the direct neighbour, number 60. getIf must compare the stored number and return null
  // on a mismatch, and not reinterpret the bytes as another struct.
  EXPECT_EQ(command.getIf<cmd::TrackFire>(), nullptr);
  const auto* read = command.getIf<cmd::CellFire>();
  // Stops here on null, since all the checks below read through this pointer.
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->trackId, 7);
  EXPECT_EQ(read->sceneId, 3);
  EXPECT_EQ(read->reqId, -5);
  EXPECT_EQ(read->enqueueUs, 123456789);
  EXPECT_EQ(read->sessionGeneration, 0xFFFF'FFFF'0000'0001ull);
  EXPECT_EQ(read->cancelRecording, 1);
}

// Uses a payload with three heap-allocated parts, because a command made of plain numbers would
// pass even if the release did nothing. A part left out of the release is found by the leak
// checker and not by an EXPECT.
TEST(CoreCommandTest, ReleaseFreesOwnedPartsAndResets) {
  cmd::CellCommitDecodedAudio commit;
  commit.name = HeapBox<std::string>::make("take 1");
  // 4096 samples with frames set to 2048 gives two values per frame, so the sizes agree with each
  // other as they would for interleaved stereo.
  commit.samples = HeapBox<std::vector<float>>::make(std::vector<float>(4096, 0.5f));
  commit.sourcePath = HeapBox<std::string>::make("/music/a.wav");
  commit.frames = 2048;
  // The parts are made through commit but released through command alone, and commit is never
  // released here. After wrapping, the command is the one to clean up; releasing both copies is
  // not part of this pattern.
  CoreCommand command(commit);
  // The leak checker of the sanitizer build fails this test if anything stays allocated.
  ReleaseCoreCommand(command);
  // Before the release the number was 179, CellCommitDecodedAudio. Going back to 0 matters because
  // the number selects how the payload is read, and the old one would still describe parts that
  // are gone.
  EXPECT_EQ(command.alternative(), 0);
  // Passes only if the first call also cleared what it freed. If the old pointers stayed in the
  // payload, this call would free the same three parts again.
  ReleaseCoreCommand(command);  // a released command is a plain default one
}

// An address can be reused once its object is gone, so a payload that waited in a queue might
// match a newer object at the same place. Both kinds of check, for a single pointer and for a
// batch, must therefore compare the session generation as well.
TEST(CoreCommandTest, IdentityChecksNeedTheGenerationToo) {
  // The two ints only supply two distinct addresses, which saves building real plug-ins and
  // tracks. They are separate objects alive at the same time, so their addresses differ although
  // their values are equal.
  const int a = 0;
  const int b = 0;
  // There is no IPlugin behind this pointer. targets may compare the address but must never
  // dereference it; a call through it would treat an int as a plug-in. The same holds for
  // batchHolds and the Track pointers below.
  const auto* pluginA = reinterpret_cast<const IPlugin*>(&a);
  const auto* pluginB = reinterpret_cast<const IPlugin*>(&b);
  cmd::PluginParameterEdit edit;
  edit.plugin = pluginA;
  edit.sessionGeneration = 4;
  // The one case where address and generation both match. The checks after it change one of the
  // two at a time, so each failure points to a single missing comparison.
  EXPECT_TRUE(edit.targets(pluginA, 4));
  EXPECT_FALSE(edit.targets(pluginA, 5)) << "same address in a newer session is another plug-in";
  EXPECT_FALSE(edit.targets(pluginB, 4));
  EXPECT_FALSE(edit.targets(nullptr, 4));
  // Now the stored pointer is null too, so a plain comparison would find null equal to null and 4
  // equal to 4 and report a match. targets needs a separate rule that null never matches, or an
  // edit without a plug-in would seem to have a target.
  edit.plugin = nullptr;
  EXPECT_FALSE(edit.targets(nullptr, 4));

  // Reuses the same two addresses under another type, which is fine because they are only
  // compared.
  const auto* trackA = reinterpret_cast<const Track*>(&a);
  const auto* trackB = reinterpret_cast<const Track*>(&b);
  cmd::TrackDelete del;
  del.sessionGeneration = 9;
  // The batch stores non-const pointers, hence the const_cast; nothing is written through them.
  // The vector is on the heap and holds just trackA, so trackB can serve as the track that is
  // absent.
  del.batch = HeapBox<std::vector<Track*>>::make(std::vector<Track*>{const_cast<Track*>(trackA)});
  // Here the address has to be found among the entries of the batch, and the generation, 9,
  // applies to the batch as a whole and not to each track.
  EXPECT_TRUE(del.batchHolds(trackA, 9));
  EXPECT_FALSE(del.batchHolds(trackA, 10));
  EXPECT_FALSE(del.batchHolds(trackB, 9));
  // This payload was never wrapped in a command, so ReleaseCoreCommand does not apply and the test
  // frees the batch through the payload's own release.
  del.release();
  // Asks again with the very values that matched before. The release must leave the batch empty
  // and batchHolds must accept that, answering false instead of searching a vector that has been
  // freed.
  EXPECT_FALSE(del.batchHolds(trackA, 9));
}

}  // namespace
}  // namespace tw
