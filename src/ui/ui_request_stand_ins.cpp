#include "ui/ui_request_stand_ins.h"

#include "engine/audio_server.h"

namespace tw {

void ExecuteGetAudioConfigRequest(WebView* webView) {
  AudioServer* server = AudioServer::instance();
  PostJsonToWebView(webView, nlohmann::json{{"type", "audioConfig"},
                                            {"sampleRate", server->getSampleRate()},
                                            {"framesPerBuffer", server->getFramesPerBuffer()}});
}

}  // namespace tw
