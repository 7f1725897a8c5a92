#pragma once
// What the page holds once it has applied the host's messages in order (the last snapshot, and
// the last record of each cell, of each track and of each of the four small states), and what a
// whole refresh, as "getSession" sends it, gives it now: the picture a page must end with after
// any run of edits and their messages.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "session/song/song.h"
#include "support/fake_web_view.h"
#include "ui/publish/session_refresh.h"

namespace tw::test {

// The message the page gets, without its stamp.
inline nlohmann::json Unstamped(nlohmann::json message) {
  message.erase("uiStateSeq");
  return message;
}

using PageState = std::map<std::string, nlohmann::json>;

// Applies the messages in order onto `page`.
inline void ApplyToPage(PageState& page, const std::vector<nlohmann::json>& messages) {
  for (const nlohmann::json& message : messages) {
    const std::string type = message.value("type", "");
    std::string key = type;
    if (type == "sceneLayersChanged") {
      key += message["trackId"].dump() + message["sceneId"].dump();
    } else if (type == "trackState") {
      key += message["trackId"].dump();
    } else if (type != "sessionInit" && type != "stateChanged" && type != "metronomeState" &&
               type != "masterState" && type != "pflState") {
      continue;
    }
    nlohmann::json state = Unstamped(message);
    state.erase("sentAtMs");  // when it went, not what it holds
    page[key] = std::move(state);
  }
}

inline PageState ApplyToPage(const std::vector<nlohmann::json>& messages) {
  PageState page;
  ApplyToPage(page, messages);
  return page;
}

// The page state a refresh sent whole now gives (to a view of its own, which is not the main
// one and so gets it at once).
inline PageState WholeRefresh(Song* song, std::optional<bool> fullReset = std::nullopt) {
  FakeWebView whole;
  SendMainShellSessionInitAndRefreshSpa(&whole, song, fullReset);
  return ApplyToPage(whole.Messages());
}

}  // namespace tw::test
