#include "ui/ui_request_stand_ins.h"

#include "app/runtime/paths.h"
#include "app/runtime/preferences.h"
#include "engine/audio_server.h"

namespace tw {

void ExecuteGetAudioConfigRequest(platform::WebView* webView) {
  AudioServer* server = AudioServer::instance();
  PostJsonToWebView(webView, nlohmann::json{{"type", "audioConfig"},
                                            {"sampleRate", server->getSampleRate()},
                                            {"framesPerBuffer", server->getFramesPerBuffer()}});
}

SongSettings GetPreferencesWithTemplates(bool) { return GetPreferencesSnapshot(); }

std::string GetProjectTemplatesBaseDir(const SongSettings& settings) {
  if (!settings.templateBaseDir.empty()) {
    return settings.templateBaseDir;
  }
  return (GetPerUserFolder() / "Templates").string();
}

}  // namespace tw
