/*
 * Serves the page's chain requests by reading the Song through its getters and posting changes to
 * the core thread, without writing to the Song here. A success reply is built mostly from the
 * requested values, since the posted command may not have run when the reply is written. Refusals
 * for a full queue or a malformed member come from the Song's own values where the handler sends
 * state, so the page can fall back to them. A null GetRuntimeSong is tested before the Song is
 * used.
 */
#include "ui/requests/scene_chain_requests.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "core/commands/session_edit_kits.h"
#include "runtime/log.h"
#include "runtime/runtime_context.h"
#include "session/song/song.h"
#include "ui/host/web_message.h"
#include "ui/requests/track_request_frame.h"
#include "ui/requests/request_readers.h"

namespace tw {
namespace {

using nlohmann::json;

// What the page sees of a chain when no session is open.
json NeutralChainState(bool withPausedAndStep) {
  // Uses the keys of a live chain state, so the page can redraw without a special case;
  // "sceneRuntimeSerial" is left out, as there is no Song to take it from.
  json state{{"ok", false},
             {"sceneChainEnabled", false},
             {"sceneChainAutoEnabled", false},
             {"sceneChainLoopEnabled", false},
             {"sceneChainRecordLoopEnabled", false},
             {"sceneChainAutoMode", "SceneCycleBar"},
             {"sceneChainCursor", 0}};
  if (withPausedAndStep) {
    state["sceneChainPaused"] = false;
    // -1 rather than 0, because steps count from 0 and 0 would name the first entry.
    state["sceneChainActiveStep"] = -1;
  }
  return state;
}

// The chain as the Song holds it now; the getters take its lock one by one.
json CurrentChainState(Song& song, bool withIds, bool withPaused) {
  // As each getter locks separately, a command applied between two of them can leave this object
  // with values from before and after it. Don't rely on the fields being one snapshot.
  json state{{"sceneChainEnabled", song.get_scene_chain_enabled()},
             {"sceneChainAutoEnabled", song.get_scene_chain_auto_enabled()},
             {"sceneChainLoopEnabled", song.get_scene_chain_loop_enabled()},
             {"sceneChainRecordLoopEnabled", song.get_scene_chain_record_loop_enabled()},
             {"sceneChainAutoMode", song.get_scene_chain_auto_mode()},
             {"sceneChainCursor", song.get_scene_chain_cursor()},
             {"sceneChainActiveStep", song.get_scene_chain_active_step()},
             {"sceneRuntimeSerial", song.get_scene_runtime_serial()}};
  // The ids and the paused flag are added on request, since the replies differ in which of them
  // they carry.
  if (withIds) state["sceneChainIds"] = SceneChainIdsToJson(&song);
  if (withPaused) state["sceneChainPaused"] = song.get_scene_chain_paused();
  return state;
}

// Scene indexes count from 0 and the page's names from 1: index 0 gives "sc1", index 4 gives
// "sc5".
std::string SceneString(int sceneIndex) { return "sc" + std::to_string(sceneIndex + 1); }

// The reply of a refused chain request: "ok" false and the code under "reason".
void RefuseChain(platform::WebView* webView, const char* op, const char* reason, json extra = json::object()) {
  // Written last, so these two replace such keys already in `extra`. `extra` is taken by value,
  // which lets callers pass a const object and keep it unchanged.
  extra["ok"] = false;
  extra["reason"] = reason;
  PostWebAckReply(webView, op, std::move(extra));
}

// The refusal for a command that PostToCore did not take, with the bus statistics added to the
// reply. The ids and state handlers build their own full-queue reply, without the statistics.
void RefuseFullBus(platform::WebView* webView, const char* op, json extra = json::object()) {
  AttachUiBusStats(extra);
  RefuseChain(webView, op, "queueUnavailableOrFull", std::move(extra));
}

// Does the work of the ids request; exceptions are left to ExecuteSetSceneChainIdsRequest, which
// turns them into a reply.
void SetChainIds(platform::WebView* webView, const json& request) {
  const char* op = "setSceneChainIds";
  Song* song = GetRuntimeSong();
  if (song == nullptr) {
    json neutral = NeutralChainState(false);
    // The neutral state has no id list of its own, so an empty one is added for this reply.
    neutral["sceneChainIds"] = json::array();
    return PostWebAckReply(webView, op, std::move(neutral));
  }
  std::vector<std::string> ids;
  // A missing or non-array member leaves `ids` empty and is posted just as an explicit [] would
  // be.
  if (const json* list = FindMember(request, "sceneChainIds"); list != nullptr && list->is_array()) {
    for (const json& entry : *list) {
      // Elements of other types are skipped without refusing the request: ["sc1", 5, "sc2"] gives
      // two entries.
      if (entry.is_string()) ids.push_back(entry.get<std::string>());
    }
  }
  if (!PostToCore(CoreCommand(PrepareSceneChainIds(*song, ids)))) {
    // Nothing was changed, so the reply carries the ids the Song still holds rather than the
    // requested ones.
    json state = CurrentChainState(*song, true, false);
    state["ok"] = false;
    state["reason"] = "queueUnavailableOrFull";
    return PostWebAckReply(webView, op, std::move(state));
  }
  // The ids are not read from the Song here, as it may still hold the old chain. The list sent is
  // the requested one, before the Song drops entries that name no scene, so a later read can be
  // shorter.
  json state = CurrentChainState(*song, false, false);
  // The active step indexes the entries being replaced, so it would be misleading beside the new
  // list.
  state.erase("sceneChainActiveStep");
  state["ok"] = true;
  state["sceneChainIds"] = MakeJsonStringArray(ids);
  PostWebAckReply(webView, op, std::move(state));
}

}  // namespace

json MakeJsonStringArray(const std::vector<std::string>& values) {
  // Starts from an explicit array, because a default json is null and an empty input would then be
  // sent as null instead of [].
  json out = json::array();
  for (const std::string& value : values) out.push_back(value);
  return out;
}

json SceneChainIdsToJson(Song* song) {
  return song == nullptr ? json::array() : MakeJsonStringArray(song->get_scene_chain_ids());
}

// Catches what the ids handler throws, so the page still gets an ack; that ack holds only "ok"
// false, without a reason or chain state.
void ExecuteSetSceneChainIdsRequest(platform::WebView* webView, const json& request) {
  try {
    SetChainIds(webView, request);
  } catch (const std::exception& error) {
    TW_LOG(1, 1) << "[DIAG] WebRequestError request=setSceneChainIds message=" << error.what() << '\n';
    PostWebAckReply(webView, "setSceneChainIds", {{"ok", false}});
  }
}

// Reads six members, then posts them as one command, so they are accepted or refused together.
void ExecuteSetSceneChainStateRequest(platform::WebView* webView, const json& request) {
  const char* op = "setSceneChainState";
  Song* song = GetRuntimeSong();
  // Must come before the reads below, which take their fallbacks from the Song.
  if (song == nullptr) return PostWebAckReply(webView, op, NeutralChainState(true));
  RequestMembers members(request);
  cmd::SceneChainSetState set;
  // The Song's present value is the fallback, so the command carries all six values even when the
  // page sends one.
  const bool enabled = members.boolean("sceneChainEnabled", song->get_scene_chain_enabled());
  const bool autoEnabled = members.boolean("sceneChainAutoEnabled", song->get_scene_chain_auto_enabled());
  const bool loop = members.boolean("sceneChainLoopEnabled", song->get_scene_chain_loop_enabled());
  const bool recordLoop = members.boolean("sceneChainRecordLoopEnabled", song->get_scene_chain_record_loop_enabled());
  const std::string mode = members.string("sceneChainAutoMode", song->get_scene_chain_auto_mode());
  // Only JSON integers are taken: a cursor of 2.5 is malformed and refuses the request instead of
  // being cut to 2.
  const int32_t cursor = members.int32("sceneChainCursor", song->get_scene_chain_cursor(), IntegerForm::kInteger);
  // One wrong type refuses all six members, and the reply shows the chain as it stands.
  if (members.malformed()) {
    json state = CurrentChainState(*song, false, true);
    return RefuseChain(webView, op, "invalidRequest", std::move(state));
  }
  set.enabled = enabled ? 1 : 0;
  set.autoEnabled = autoEnabled ? 1 : 0;
  set.loopEnabled = loop ? 1 : 0;
  set.recordLoopEnabled = recordLoop ? 1 : 0;
  // Boxed only after the checks have passed; `mode` itself is still needed for the reply.
  set.autoMode = HeapBox<std::string>::make(mode);
  set.cursor = cursor;
  if (!PostToCore(CoreCommand(set))) {
    json state = CurrentChainState(*song, false, true);
    state["ok"] = false;
    state["reason"] = "queueUnavailableOrFull";
    return PostWebAckReply(webView, op, std::move(state));
  }
  // Switches, mode and cursor are the accepted values; only the paused flag and the serial come
  // from the Song. The cursor is not clamped here, so 99 is answered as 99 even for a shorter
  // chain.
  PostWebAckReply(webView, op,
                  {{"ok", true},
                   {"sceneChainEnabled", enabled},
                   {"sceneChainAutoEnabled", autoEnabled},
                   {"sceneChainPaused", song->get_scene_chain_paused()},
                   {"sceneChainLoopEnabled", loop},
                   {"sceneChainRecordLoopEnabled", recordLoop},
                   {"sceneChainAutoMode", mode},
                   {"sceneChainCursor", cursor},
                   {"sceneRuntimeSerial", song->get_scene_runtime_serial()}});
}

void ExecuteSetSceneChainPausedRequest(platform::WebView* webView, const json& request) {
  const char* op = "setSceneChainPaused";
  RequestMembers members(request);
  // An absent "paused" reads as false and so releases the chain.
  const bool paused = members.boolean("paused", false);
  Song* song = GetRuntimeSong();
  // Tested before malformed(), so without a Song even a badly typed request answers "no-song".
  if (song == nullptr) return RefuseChain(webView, op, "no-song", {{"sceneChainPaused", false}});
  // Read before posting, so both refusals below report the state the chain had without this
  // request.
  const json current{{"sceneChainPaused", song->get_scene_chain_paused()},
                     {"sceneRuntimeSerial", song->get_scene_runtime_serial()}};
  if (members.malformed()) return RefuseChain(webView, op, "invalidRequest", current);
  if (!PostToCore(CoreCommand(cmd::SceneChainSetPaused{paused ? uint8_t{1} : uint8_t{0}}))) {
    return RefuseFullBus(webView, op, current);
  }
  // Sends the requested flag, since the Song's getter could still return the old one.
  PostWebAckReply(webView, op,
                  {{"ok", true}, {"sceneChainPaused", paused}, {"sceneRuntimeSerial", song->get_scene_runtime_serial()}});
}

void ExecuteRewindSceneChainRequest(platform::WebView* webView) {
  const char* op = "rewindSceneChain";
  Song* song = GetRuntimeSong();
  if (song == nullptr) return RefuseChain(webView, op, "no-song");
  // A chain without entries is refused before anything is posted.
  if (song->get_scene_chain_ids().empty()) return RefuseChain(webView, op, "empty");
  if (!PostToCore(CoreCommand(cmd::SceneChainRewind{}))) return RefuseFullBus(webView, op);
  // The cursor is written as 0, not read back, because the rewind may not have run yet.
  PostWebAckReply(webView, op,
                  {{"ok", true}, {"sceneChainCursor", 0}, {"sceneRuntimeSerial", song->get_scene_runtime_serial()}});
}

void ExecuteFireSceneChainRequest(platform::WebView* webView) {
  const char* op = "fireSceneChain";
  Song* song = GetRuntimeSong();
  if (song == nullptr) return RefuseChain(webView, op, "no-song");
  // Read once and used for both the scene lookup and the reply, so those two agree. The command
  // carries no cursor, so the reply describes the chain as it was at this read.
  const int cursor = song->get_scene_chain_cursor();
  const int scene = song->get_scene_chain_entry_scene(cursor);
  // A negative scene means the entry at the cursor names none, so there is nothing to launch.
  if (scene < 0) return RefuseChain(webView, op, "empty");
  if (!PostToCore(CoreCommand(cmd::SceneChainFire{}))) return RefuseFullBus(webView, op);
  PostWebAckReply(webView, op,
                  {{"ok", true},
                   {"sceneId", SceneString(scene)},
                   {"sceneChainCursor", cursor},
                   {"sceneRuntimeSerial", song->get_scene_runtime_serial()}});
}

// Checks the step against the chain for the refusal and the reply, but posts the index as the page
// sent it. Here malformed() is tested before the Song, unlike in the paused handler.
void ExecuteFireSceneChainStepRequest(platform::WebView* webView, const json& request) {
  const char* op = "fireSceneChainStep";
  RequestMembers members(request);
  const int32_t stepIndex = members.int32("stepIndex", -1, IntegerForm::kInteger);
  Song* song = GetRuntimeSong();
  if (members.malformed()) return RefuseChain(webView, op, "invalidRequest");
  if (song == nullptr) return RefuseChain(webView, op, "no-song");
  const size_t entries = song->get_scene_chain_ids().size();
  // Needed before the clamp, which would otherwise turn an empty chain's last index of -1 into
  // step 0.
  if (entries == 0) return RefuseChain(webView, op, "invalid-step");
  // With 4 entries, a stepIndex of 9 becomes 3 and 2 stays 2; -2, or the -1 of an absent member,
  // becomes 0 on the next line.
  int64_t step = std::min<int64_t>(stepIndex, static_cast<int64_t>(entries) - 1);
  if (step < 1) step = 0;
  const int scene = song->get_scene_chain_entry_scene(static_cast<int>(step));
  if (scene < 0) return RefuseChain(webView, op, "invalid-step");
  // The Song clamps the step itself when it stores it as the cursor.
  if (!PostToCore(CoreCommand(cmd::SceneChainFireStep{stepIndex}))) {
    // Reports the clamped step, not the requested one.
    return RefuseFullBus(webView, op, {{"stepIndex", step}});
  }
  // Step and cursor are both the clamped value: with 4 entries, a stepIndex of 9 is answered as 3
  // in each, along with that entry's scene.
  PostWebAckReply(webView, op,
                  {{"ok", true},
                   {"sceneId", SceneString(scene)},
                   {"stepIndex", step},
                   {"sceneChainCursor", step},
                   {"sceneRuntimeSerial", song->get_scene_runtime_serial()}});
}

}  // namespace tw
