/*
 * Turns the page's scene requests into core commands and acknowledgements. A handler reads the
 * members of the JSON request, builds a payload that echoes them, checks them against the runtime
 * Song, and then posts a command or, for the two select requests, just reports the verdict. The
 * scene count is read under the Song's lock, which is released before the post, so a check
 * describes the Song as it was at that moment. An "ok" from a posting handler means that the
 * command was queued, not that it has run. Commands that need memory carry it with them: rows,
 * copies, removal room and name strings are prepared here first.
 */
#include "ui/requests/scene_requests.h"

#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <string>
#include <utility>

#include "core/commands/session_edit_kits.h"
#include "runtime/log.h"
#include "runtime/name_limits.h"
#include "runtime/preferences.h"
#include "runtime/runtime_context.h"
#include "session/song/song.h"
#include "ui/host/request_ids.h"
#include "ui/host/web_message.h"
#include "ui/requests/track_request_frame.h"
#include "ui/requests/layer_target.h"
#include "ui/requests/request_readers.h"

namespace tw {
namespace {

using nlohmann::json;

// The core changes the count under the Song's lock; a short hold gives a value it wrote whole.
int SceneCountOf(Song& song) {
  std::lock_guard lock(song.structureMutex);
  return song.sceneCount;
}

// "fireScene", "recordScene" and "stopScene" alike: the scene string, a negative index refused
// under "reason", then the missing Song and the bus refusal under `codeKey` (with `noSong`).
void LaunchScene(platform::WebView* webView, const json& request, const char* op, const char* logTag,
                 const char* codeKey, const char* noSong, CoreCommand (*make)(int32_t)) {
  RequestMembers members(request);
  const std::string sceneText = members.string("sceneId");
  TW_LOG(3, 3) << logTag << sceneText << '\n';
  // "ok" starts out false, so a refusal below only has to add its code; the one success path turns
  // it to true.
  json payload{{"sceneId", EchoText(sceneText)}, {"ok", false}};
  if (members.malformed()) {
    // This code and the next one go under "reason" whatever `codeKey` is, so a caller of
    // "stopScene" has to look at both "reason" and "error".
    payload["reason"] = "invalidRequest";
    return PostWebAckReply(webView, op, std::move(payload));
  }
  const int sceneIndex = ParseSceneIdString(sceneText);
  if (sceneIndex < 0) {
    payload["reason"] = "invalid-scene";
    return PostWebAckReply(webView, op, std::move(payload));
  }
  // Only the presence of a Song matters here. It is not read, so no lock is taken and no scene
  // count is known.
  if (GetRuntimeSong() == nullptr) {
    payload[codeKey] = noSong;
    return PostWebAckReply(webView, op, std::move(payload));
  }
  // `make` is a plain function pointer. The callers' lambdas convert to it only because they
  // capture nothing, so whatever a command needs besides the index has to be written into the
  // lambda itself.
  if (PostToCore(make(sceneIndex))) {
    payload["ok"] = true;
  } else {
    payload[codeKey] = "queueUnavailableOrFull";
    AttachUiBusStats(payload);
  }
  PostWebAckReply(webView, op, std::move(payload));
}

// The reply of the structure requests that address scenes by index.
void AnswerStructure(platform::WebView* webView, const char* op, json payload, Song* song, const char* error,
                     int sceneCount) {
  payload["ok"] = error == nullptr;
  if (error != nullptr) {
    payload["error"] = error;
    // The count goes out only with a refusal. On success the change is merely queued, so
    // `sceneCount` would still be the count before it. Callers without a Song pass 0, which this
    // test keeps out of the reply.
    if (song != nullptr) payload["totalScenes"] = sceneCount;
  }
  PostWebAckReply(webView, op, std::move(payload));
}

// Posts the command of a structure request that passed its checks and answers it.
void PostStructure(platform::WebView* webView, const char* op, json payload, Song* song, int sceneCount,
                   CoreCommand command) {
  if (PostToCore(command)) return AnswerStructure(webView, op, std::move(payload), song, nullptr, sceneCount);
  // The bus figures are added only after a failed post, where they help to explain the refusal.
  AttachUiBusStats(payload);
  AnswerStructure(webView, op, std::move(payload), song, "queueUnavailableOrFull", sceneCount);
}

// The range is half open: with 4 scenes, 0 to 3 pass and 4 fails. The readers' fallback of -1
// fails for any count, and a count of 0 admits nothing.
bool InScenes(int32_t index, int sceneCount) { return index >= 0 && index < sceneCount; }

}  // namespace

void ExecuteFireSceneRequest(platform::WebView* webView, const json& request) {
  LaunchScene(webView, request, "fireScene", " fireSceneStr: ", "reason", "no-song", [](int32_t scene) {
    // Launched by the page: the chain stops first, and the record-on-launch preferences apply.
    return CoreCommand(cmd::SceneFire{.sceneIndex = scene, .stopSceneChain = 1, .recordOnLaunch = 1});
  });
}

void ExecuteRecordSceneRequest(platform::WebView* webView, const json& request) {
  LaunchScene(webView, request, "recordScene", " recordSceneStr: ", "reason", "no-song",
              [](int32_t scene) { return CoreCommand(cmd::SceneRecord{scene}); });
}

void ExecuteStopSceneRequest(platform::WebView* webView, const json& request) {
  LaunchScene(webView, request, "stopScene", " stopSceneStr: ", "error", "songNotAvailable",
              [](int32_t scene) { return CoreCommand(cmd::SceneStop{scene}); });
}

void ExecuteSelectSceneRequest(platform::WebView* webView, const json& request) {
  const char* op = "selectScene";
  RequestMembers members(request);
  const std::string sceneText = members.string("sceneId");
  TW_LOG(3, 3) << " selectSceneStr: " << sceneText << '\n';
  json payload{{"sceneId", EchoText(sceneText)}, {"ok", false}};
  // The Song is looked up before the request is judged, unlike in LaunchScene, because the refusal
  // for a bad scene reports the Song's count.
  Song* song = GetRuntimeSong();
  if (song == nullptr) {
    payload["error"] = "songNotAvailable";
    return PostWebAckReply(webView, op, std::move(payload));
  }
  const int sceneCount = SceneCountOf(*song);
  const int sceneIndex = ParseSceneIdString(sceneText);
  // A malformed request and an index out of range share one code; both are answered with the count
  // that the index was measured against.
  if (members.malformed() || !InScenes(sceneIndex, sceneCount)) {
    payload["error"] = "invalidScene";
    payload["totalScenes"] = sceneCount;
    return PostWebAckReply(webView, op, std::move(payload));
  }
  payload["ok"] = true;
  PostWebAckReply(webView, op, std::move(payload));
}

void ExecuteSelectChildRequest(platform::WebView* webView, const json& request) {
  const char* op = "selectChild";
  RequestMembers members(request);
  const std::string sceneText = members.string("sceneId");
  std::string layerText = members.string("layerId");
  // "childId" is read only when "layerId" gave no text, so a "childId" next to a filled "layerId"
  // is never looked at.
  if (layerText.empty()) layerText = members.string("childId");
  json payload{{"trackId", EchoMember(request, "trackId")}, {"sceneId", EchoText(sceneText)}, {"layerId", EchoText(layerText)}};
  const int trackId = ParseTrackIdField(request, "trackId");
  const int sceneIndex = ParseSceneIdString(sceneText);
  const int layerValue = ParseLayerIdString(layerText);
  const char* error = nullptr;
  Song* song = GetRuntimeSong();
  LayerTargetInfo target;
  // The order of this chain matters: ResolveLayerTargetInfo is reached only with three
  // non-negative ids and a Song that exists. What it writes to `target` is not needed, only
  // whether the layer resolves.
  if (members.malformed() || trackId < 0 || sceneIndex < 0 || layerValue < 0) {
    error = "invalidChildSelection";
  } else if (song == nullptr) {
    error = "songNotAvailable";
  } else if (!ResolveLayerTargetInfo(song, trackId, sceneIndex, layerValue, target)) {
    error = "layerNotFound";
  }
  payload["ok"] = error == nullptr;
  if (error != nullptr) payload["error"] = error;
  PostWebAckReply(webView, op, std::move(payload));
}

void ExecuteAddSceneRequest(platform::WebView* webView) {
  const char* op = "addScene";
  // The refusals below report this preference as "totalScenes"; only a queued command is answered
  // with a number derived from the Song.
  const int preferred = GetPreferencesSnapshot().totalScenes;
  Song* song = GetRuntimeSong();
  if (song == nullptr) {
    return PostWebAckReply(webView, op, {{"ok", false}, {"error", "songNotAvailable"}, {"totalScenes", preferred}});
  }
  // Widened to 64 bits before the addition, since adding 1 to the largest int would overflow. A
  // count of 7 predicts 8; a count of 2147483647 gives 2147483648, which is above the int range,
  // so the prediction is 1.
  const int64_t next = static_cast<int64_t>(SceneCountOf(*song)) + 1;
  // The core starts again from one scene when the count would overflow; the prediction agrees.
  const int predicted = next < 1 || next > std::numeric_limits<int>::max() ? 1 : static_cast<int>(next);
  // The row's cells, one per track with its layer pool, are built here: the core only links them.
  cmd::SceneCreate create;
  // Preparation comes before the post, so an exception here ends the request with no command sent.
  try {
    create.prepared = ErasedBox::own(PrepareSceneRow(*song));
  } catch (const std::exception& error) {
    TW_LOG(1, 1) << "[DIAG] ScenePrepareOffCore failed message=" << error.what() << '\n';
    return PostWebAckReply(webView, op, {{"ok", false}, {"error", "preparationFailed"}, {"totalScenes", preferred}});
  }
  if (PostToCore(CoreCommand(create))) {
    return PostWebAckReply(webView, op, {{"ok", true}, {"totalScenes", predicted}});
  }
  json payload{{"ok", false}, {"error", "queueUnavailableOrFull"}, {"totalScenes", preferred}};
  AttachUiBusStats(payload);
  PostWebAckReply(webView, op, std::move(payload));
}

void ExecuteCopySceneRequest(platform::WebView* webView, const json& request) {
  const char* op = "copyScene";
  RequestMembers members(request);
  // The fallback is -1, which the range tests refuse, so a request without an index is turned down
  // instead of acting on row 0.
  const int32_t from = members.int32("fromIndex", -1, IntegerForm::kInteger);
  const int32_t to = members.int32("toIndex", -1, IntegerForm::kInteger);
  const bool overwrite = members.boolean("overwrite", false);
  json payload{{"fromIndex", from}, {"toIndex", to}, {"overwrite", overwrite}};
  Song* song = GetRuntimeSong();
  if (song == nullptr) return AnswerStructure(webView, op, std::move(payload), nullptr, "songNotAvailable", 0);
  const int s = SceneCountOf(*song);
  // Inserting allows one position more than overwriting. With 4 scenes, `to` may be 4 for an
  // insert, which puts the copy after the last row, but at most 3 for an overwrite. Copying row 1
  // to position 1 is a valid insert; as an overwrite it would copy a row onto itself and is
  // refused.
  const bool valid = s >= 1 && InScenes(from, s) && (overwrite ? InScenes(to, s) && from != to : to >= 0 && to <= s);
  if (members.malformed() || !valid) {
    return AnswerStructure(webView, op, std::move(payload), song, "invalidSceneIndexes", s);
  }
  // The copy's cells, with copies of the source row's layers, are built here: the core only links
  // them in.
  cmd::SceneCopy copy{from, to, overwrite ? uint8_t{1} : uint8_t{0}, {}};
  try {
    SceneCopyKit* kit = PrepareSceneCopy(*song, from, to, overwrite);
    // The count moved since it was read: the indexes are tested again against the new one.
    if (kit == nullptr) {
      // The count is read once more for the reply, because `s` is the value that has just proved
      // out of date.
      return AnswerStructure(webView, op, std::move(payload), song, "invalidSceneIndexes", SceneCountOf(*song));
    }
    copy.prepared = ErasedBox::own(kit);
  } catch (const std::exception& error) {
    TW_LOG(1, 1) << "[DIAG] ScenePrepareOffCore failed message=" << error.what() << '\n';
    return AnswerStructure(webView, op, std::move(payload), song, "preparationFailed", s);
  }
  PostStructure(webView, op, std::move(payload), song, s, CoreCommand(copy));
}

void ExecuteDeleteSceneRequest(platform::WebView* webView, const json& request) {
  const char* op = "deleteScene";
  RequestMembers members(request);
  const int32_t index = members.int32("sceneIndex", -1, IntegerForm::kInteger);
  json payload{{"sceneIndex", index}};
  Song* song = GetRuntimeSong();
  if (song == nullptr) return AnswerStructure(webView, op, std::move(payload), nullptr, "songNotAvailable", 0);
  const int s = SceneCountOf(*song);
  // Tested before the index, so a Song with a single scene gives this code even when the index is
  // unusable too.
  if (s <= 1) return AnswerStructure(webView, op, std::move(payload), song, "cannotDeleteLastScene", s);
  if (members.malformed() || !InScenes(index, s)) {
    return AnswerStructure(webView, op, std::move(payload), song, "invalidSceneIndex", s);
  }
  // Room for the removed row's cells, made here: the core only fills it.
  cmd::SceneDelete remove;
  remove.sceneIndex = index;
  // The box type is taken from the field itself, so this line keeps matching if the field's type
  // changes.
  remove.room = decltype(remove.room)::make(MakeSceneRemovalRoom(*song));
  PostStructure(webView, op, std::move(payload), song, s, CoreCommand(remove));
}

void ExecuteReorderScenesRequest(platform::WebView* webView, const json& request) {
  const char* op = "reorderScenes";
  RequestMembers members(request);
  const int32_t from = members.int32("fromIndex", -1, IntegerForm::kInteger);
  const int32_t to = members.int32("toIndex", -1, IntegerForm::kInteger);
  json payload{{"fromIndex", from}, {"toIndex", to}};
  Song* song = GetRuntimeSong();
  if (song == nullptr) return AnswerStructure(webView, op, std::move(payload), nullptr, "songNotAvailable", 0);
  const int s = SceneCountOf(*song);
  // Both ends must be existing rows. With 4 scenes a `to` of 4 is refused here, although copyScene
  // accepts it for an insert. Equal indexes would move nothing and are refused as well.
  if (members.malformed() || !InScenes(from, s) || !InScenes(to, s) || from == to) {
    return AnswerStructure(webView, op, std::move(payload), song, "invalidSceneIndexes", s);
  }
  PostStructure(webView, op, std::move(payload), song, s, CoreCommand(cmd::SceneReorder{from, to}));
}

void ExecuteSetSceneNameRequest(platform::WebView* webView, const json& request) {
  const char* op = "setSceneName";
  RequestMembers members(request);
  const std::string sceneText = members.string("sceneId");
  // A longer name than a scene holds is cut here, so the reply repeats the name the scene gets.
  std::string name = LimitName(members.string("name"), NameKind::kScene);
  const int sceneIndex = ParseSceneIdString(sceneText);
  // The reply takes its own copy of `name`, which has to happen before the string is moved into
  // the command further down. "applied" stays false on all paths, because this handler only queues
  // the rename.
  json payload{{"sceneId", EchoText(sceneText)}, {"name", name}, {"ok", false}, {"accepted", false}, {"applied", false},
               {"publishPending", false}};
  // Moves the payload out, so it can be called once per request and the caller must return right
  // after it.
  auto refuse = [&](const char* error) {
    payload["error"] = error;
    PostWebAckReply(webView, op, std::move(payload));
  };
  Song* song = GetRuntimeSong();
  if (song == nullptr) return refuse("songNotAvailable");
  if (members.malformed()) return refuse("invalidRequest");
  const int s = SceneCountOf(*song);
  if (!InScenes(sceneIndex, s)) {
    payload["totalScenes"] = s;
    return refuse("invalidSceneIndex");
  }
  // Tests the name as LimitName returned it, so one that is empty only after limiting is refused
  // too.
  if (name.empty()) return refuse("emptyName");
  cmd::SceneRename rename;
  rename.sceneIndex = sceneIndex;
  rename.record = HeapBox<std::string>::make();
  // Gives the second string room for the whole name, so that many characters can be written to it
  // later without an allocation. This must stay above the next line, since the size of `name`
  // can't be relied on once it has been moved from.
  rename.record->reserve(name.size());
  rename.name = HeapBox<std::string>::make(std::move(name));
  // This handler has its own code for a failed post, "queueFull", and adds no bus figures.
  if (!PostToCore(CoreCommand(rename))) return refuse("queueFull");
  payload["ok"] = true;
  payload["accepted"] = true;
  // The rename is on its way but not yet published; the page tells this from "applied" still being
  // false.
  payload["publishPending"] = true;
  PostWebAckReply(webView, op, std::move(payload));
}

}  // namespace tw
