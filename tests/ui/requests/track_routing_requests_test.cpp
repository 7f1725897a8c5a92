/*
 * Checks the requests that route a track's audio, set its monitoring and choose its MIDI device
 * and output mode. Rows compare the reply, which reports the handler's reading of the input, with
 * the track's state after the core has run the command; the two can differ, as with channel lists.
 * Refused rows pin the error and the values still reported with it. The MIDI tests send and settle
 * in their own loops, because they read the track's members directly.
 */
#include "ui/requests/track_routing_requests.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/audio_server.h"
#include "ui/requests/track_request_fixture.h"

namespace tw::test {
namespace {

using nlohmann::json;
using TrackRoutingRequestsTest = TrackRequestFixture;

// Follows accepted routing and monitoring requests through to the track, including input that is
// converted or clamped on the way.
TEST_F(TrackRoutingRequestsTest, ChannelsAndInternalInputsReachTheTrack) {
  // Rows build on each other. Output channels of -2 take t2 off the master and the -1 pair puts it
  // back. A track naming itself as source (0 to 0) records no step, and the source stays null from
  // the row before. Monitor mode 1.8 is cut to 1, so the next row, also mode 1, changes just the
  // AUTO behaviour, which is why its undo label differs. Monitor levels are held to 0 to 1: 1.7
  // gives 1.0 and -0.2 gives 0.0.
  const Accepted cases[] = {
      // The handler posts the list as sent; without an audio device the track holds channel
      // numbers by their position, and an empty list as its first input.
      {{{"type", "setTrackInputChannels"}, {"trackId", "t3"}, {"channels", {1.9, true, 3}}},
       {{"ok", true}, {"trackId", "t3"}, {"channels", {1, 1, 3}}}, "Set Track Input Routing", "t3", "inChannels",
       json({0, 1, 2})},
      {{{"type", "setTrackInputChannels"}, {"trackId", "t3"}}, {{"ok", true}, {"trackId", "t3"}, {"channels", json::array()}},
       "Set Track Input Routing", "t3", "inChannels", json({0})},
      {{{"type", "setTrackInputChannels"}, {"trackIndex", 2}, {"channels", {2, 2}}},
       {{"ok", true}, {"trackId", ""}, {"channels", {2, 2}}}, "Set Track Input Routing", "t3", "inChannels", json({0, 1})},
      {{{"type", "setTrackOutputChannels"}, {"trackId", "t2"}, {"channels", {-2, -2, 5}}},
       {{"ok", true}, {"trackId", "t2"}, {"channels", {-2, -2, 5}}}, "Set Track Output Routing", "t2", "outToMaster", false},
      {{{"type", "setTrackOutputChannels"}, {"trackId", "t2"}, {"channels", {-1, -1}}},
       {{"ok", true}, {"trackId", "t2"}, {"channels", {-1, -1}}}, "Set Track Output Routing", "t2", "outToMaster", true},
      {{{"type", "track:setInternalInputRouting"}, {"trackId", "t1"}, {"sourceTrackId", "t3"}, {"tapPoint", 1}},
       {{"ok", true}, {"trackId", "t1"}}, "Set Track Internal Input Routing", "t1", "internalInputSourceTrackId", "t3"},
      // A fraction or a boolean is no tap point: the pre-fader signal.
      {{{"type", "track:setInternalInputRouting"}, {"trackId", "t1"}, {"sourceTrackId", "t3"}, {"tapPoint", 1.0}},
       {{"ok", true}, {"trackId", "t1"}}, "Set Track Internal Input Routing", "t1", "internalInputTapPoint", 0},
      {{{"type", "track:setInternalInputRouting"}, {"trackId", "t3"}, {"sourceTrackId", "master"}},
       {{"ok", true}, {"trackId", "t3"}}, "Set Track Internal Input Routing", "t3", "internalInputSourceTrackId", -2},
      // "Master" names no track: the routing is cleared.
      {{{"type", "track:setInternalInputRouting"}, {"trackId", "t1"}, {"sourceTrackId", "Master"}},
       {{"ok", true}, {"trackId", "t1"}}, "Set Track Internal Input Routing", "t1", "internalInputSourceTrackId", nullptr},
      {{{"type", "track:setInternalInputRouting"}, {"trackId", 0}, {"sourceTrackId", 0}},
       {{"ok", true}, {"trackId", 0}}, "", "t1", "internalInputSourceTrackId", nullptr},
      {{{"type", "setTrackMon"}, {"trackId", "t1"}, {"mon", 1.7}}, {{"ok", true}, {"trackId", "t1"}, {"mon", 1.0}},
       "Set Track Monitor Level", "t1", "mon", 1.0},
      {{{"type", "setTrackMon"}, {"trackId", "t3"}, {"mon", -0.2}}, {{"ok", true}, {"trackId", "t3"}, {"mon", 0.0}},
       "Set Track Monitor Level", "t3", "mon", 0.0},
      {{{"type", "setTrackMon"}, {"trackId", "t3"}, {"mon", true}}, {{"ok", true}, {"trackId", "t3"}, {"mon", 1.0}},
       "Set Track Monitor Level", "t3", "mon", 1.0},
      {{{"type", "setTrackMonitorStyle"}, {"trackId", "t2"}, {"mode", 1.8}}, {{"ok", true}, {"trackId", "t2"}, {"mode", 1}},
       "Set Track Monitor Mode", "t2", "monitorStyle", 1},
      {{{"type", "setTrackMonitorStyle"}, {"trackId", "t2"}, {"mode", 1}, {"autoBehavior", 0}},
       {{"ok", true}, {"trackId", "t2"}, {"mode", 1}}, "Set Track Monitor AUTO Behavior", "t2", "monitorAutoBehavior", 0},
  };
  // Keep the table order, as the self-source and AUTO behaviour rows depend on the rows before
  // them.
  for (const Accepted& c : cases) expectAccepted(c);

  // A track that does not exist is left to the core, which ignores it.
  const SessionMark before = mark();
  // The ok means that the request was passed on, not that the track exists, so this cannot go
  // through the refusal table.
  EXPECT_EQ(send({{"type", "track:setInternalInputRouting"}, {"trackId", 99}, {"sourceTrackId", 0}}),
            json({{"ok", true}, {"trackId", 99}}));
  settle();
  // Compared after the settle, once the core has had the command and could have changed something.
  EXPECT_EQ(mark(), before);
}

// Refused requests report the value as far as it was read, so the page sees how its input was
// understood.
TEST_F(TrackRoutingRequestsTest, RoutingRefusals) {
  // A channel list is read up to its first bad entry, so {1, "x"} reports {1}, and 1e20 is held at
  // 2147483647. A monitor level that is missing or is text reports 0.5, and one of 2 reports 1.0.
  // A missing or text monitor mode reports -1, while 3 is a number out of range and comes back
  // unchanged. Some replies, such as those for the MIDI requests, carry the error alone.
  const Refused cases[] = {
      {{{"type", "setTrackInputChannels"}, {"trackId", "t5"}, {"channels", {1}}},
       {{"ok", false}, {"error", "returnTrackDoesNotAcceptInputRouting"}, {"trackId", "t5"}, {"channels", {1}}}},
      {{{"type", "setTrackInputChannels"}, {"trackId", "t2"}},
       {{"ok", false}, {"error", "midiTrackDoesNotAcceptAudioInputRouting"}, {"trackId", "t2"}, {"channels", json::array()}}},
      {{{"type", "setTrackInputChannels"}, {"trackId", "t1"}, {"channels", "1"}},
       {{"ok", false}, {"error", "invalidRequest"}, {"trackId", "t1"}, {"channels", json::array()}}},
      {{{"type", "setTrackOutputChannels"}, {"trackId", "t1"}, {"channels", {1, "x"}}},
       {{"ok", false}, {"error", "invalidRequest"}, {"trackId", "t1"}, {"channels", {1}}}},
      {{{"type", "setTrackOutputChannels"}, {"trackIndex", 3}, {"channels", {1e20}}},
       {{"ok", false}, {"error", "trackNotFound"}, {"trackId", ""}, {"channels", {2147483647}}}},
      {{{"type", "track:setInternalInputRouting"}, {"trackId", "master"}, {"sourceTrackId", 0}},
       {{"ok", false}, {"error", "invalidTrackId"}}},
      {{{"type", "setTrackMon"}, {"trackId", "t5"}, {"mon", 2}},
       {{"ok", false}, {"error", "returnTrackDoesNotSupportLiveMonitorLevel"}, {"trackId", "t5"}, {"mon", 1.0}}},
      {{{"type", "setTrackMon"}, {"trackId", "t2"}},
       {{"ok", false}, {"error", "midiTrackDoesNotSupportLiveMonitorLevel"}, {"trackId", "t2"}, {"mon", 0.5}}},
      {{{"type", "setTrackMon"}, {"trackId", "t1"}, {"mon", "x"}},
       {{"ok", false}, {"error", "invalidRequest"}, {"trackId", "t1"}, {"mon", 0.5}}},
      {{{"type", "setTrackMonitorStyle"}, {"trackId", "t1"}, {"mode", 3}},
       {{"ok", false}, {"error", "invalidMonitorStyle"}, {"trackId", "t1"}, {"mode", 3}}},
      {{{"type", "setTrackMonitorStyle"}, {"trackId", "t1"}}, {{"ok", false}, {"error", "invalidMonitorStyle"}, {"trackId", "t1"}, {"mode", -1}}},
      {{{"type", "setTrackMonitorStyle"}, {"trackId", "t1"}, {"mode", "1"}},
       {{"ok", false}, {"error", "invalidMonitorStyle"}, {"trackId", "t1"}, {"mode", -1}}},
      {{{"type", "setTrackMonitorStyle"}, {"trackId", "t1"}, {"mode", 1}, {"autoBehavior", 2}},
       {{"ok", false}, {"error", "invalidAutoBehavior"}}},
      {{{"type", "setTrackMonitorStyle"}, {"trackId", "t5"}, {"mode", 1}},
       {{"ok", false}, {"error", "returnTrackDoesNotExposeMonitorStyle"}, {"trackId", "t5"}, {"mode", 1}}},
      {{{"type", "setTrackMidiInputDevice"}, {"trackId", 99}}, {{"ok", false}, {"error", "trackNotFound"}}},
      {{{"type", "setTrackMidiOutputMode"}, {"trackId", "t2"}, {"mode", "2"}}, {{"ok", false}, {"error", "invalidRequest"}}},
      {{{"type", "setTrackMidiInputDevice"}, {"trackId", "t2"}, {"deviceName", 4}}, {{"ok", false}, {"error", "invalidRequest"}}},
  };
  for (const Refused& c : cases) expectRefused(c);

  // The MIDI output mode request finds its song through the audio server, so taking the song away
  // there is enough to make it fail. It is done last because the rows above need a song.
  AudioServer::instance()->setSong(nullptr);
  EXPECT_EQ(send({{"type", "setTrackMidiOutputMode"}, {"trackId", "t2"}, {"mode", 1}}),
            json({{"ok", false}, {"error", "songNotAvailable"}}));
  // Nothing has been settled since that request, so an empty queue shows that it posted no
  // command.
  EXPECT_EQ(rig.queuedCommands(), 0u);
}

// A device is identified by id and name together, and the track keeps both. The rows show id 0 as
// the input "Keys", id 1 as output-only and id 2 as the input "Pads".
TEST_F(TrackRoutingRequestsTest, MidiDevicesAreSettledAgainstPortMidiInputs) {
  // The rows leave out "type", which the loop adds, and differ in how they name the track. 1, "1",
  // "t2" and trackIndex 1 all reach the same track, and the reply gives "t2" each time instead of
  // echoing the request.
  struct Case {
    json request;
    json reply;
    std::string name;  // what the track then holds
    // -1 when no input matches. The name is still kept, so "Nope" is stored with id -1, while an
    // id of 1e20 without a name leaves an empty name and -1.
    int deviceId;
  } cases[] = {
      {{{"trackId", 1}, {"deviceId", 0}}, {{"ok", true}, {"trackId", "t2"}, {"deviceName", "Keys"}, {"deviceId", 0}}, "Keys", 0},
      // An output-only id gives way to the input of the name given.
      {{{"trackId", "1"}, {"deviceId", 1}, {"deviceName", "Pads"}},
       {{"ok", true}, {"trackId", "t2"}, {"deviceName", "Pads"}, {"deviceId", 2}}, "Pads", 2},
      {{{"trackId", "t2"}, {"deviceName", "Nope"}}, {{"ok", true}, {"trackId", "t2"}, {"deviceName", "Nope"}, {"deviceId", -1}},
       "Nope", -1},
      {{{"trackIndex", 1}, {"deviceId", 1e20}}, {{"ok", true}, {"trackId", "t2"}, {"deviceName", ""}, {"deviceId", -1}}, "", -1},
  };
  for (const Case& c : cases) {
    // A copy, because the row is const and still needs its type added.
    json request = c.request;
    request["type"] = "setTrackMidiInputDevice";
    EXPECT_EQ(send(request), c.reply) << request.dump();
    // Settled inside the loop so that each row is checked against its own result before the next
    // one overwrites it.
    const auto messages = settle();
    // The page must receive a new track state even when the device was not found.
    EXPECT_FALSE(trackStates(messages, "t2").empty()) << request.dump();
    EXPECT_EQ(track(kMidi).get_midi_input_device_name(), c.name) << request.dump();
    EXPECT_EQ(track(kMidi).midiInputDeviceId, c.deviceId) << request.dump();
  }
  // Looks at the newest step alone, which shows that choosing a device can be undone.
  EXPECT_EQ(topUndo(), "Set Track MIDI Input Device");

  // Modes are held to 0 to 3 and lose their fraction: 7 gives 3, -4 gives 0 and 2.9 gives 2. The
  // null entry stands for a request without a mode, which gives 0.
  const std::pair<json, int> modes[] = {{7, 3}, {-4, 0}, {2.9, 2}, {json(), 0}};
  for (const auto& [mode, expected] : modes) {
    json request = {{"type", "setTrackMidiOutputMode"}, {"trackId", "t2"}};
    // The member is left out instead of being sent as null, so the last row tests a missing mode.
    if (!mode.is_null()) request["mode"] = mode;
    EXPECT_EQ(send(request), json({{"ok", true}, {"trackId", "t2"}, {"mode", expected}})) << request.dump();
    settle();
    // Checked against the same number as the reply, so the handler and the core must agree on the
    // clamped mode.
    EXPECT_EQ(track(kMidi).midiOutputMode, expected) << request.dump();
  }
}

}  // namespace
}  // namespace tw::test
