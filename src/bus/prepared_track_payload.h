#pragma once
// A track built on the UI thread ahead of an add-track or quantize-mode command, shared with
// the command so the core thread can adopt it. Whoever ends up holding it last destroys the
// track through `destroy` unless the core took it out.
#include <memory>

namespace tw {
class Track;
}

namespace tw::ui_cmd {

struct PreparedTrackPayload {
  Track* track = nullptr;                // the prepared track; null once adopted
  void (*destroy)(Track*) = nullptr;     // frees `track`

  PreparedTrackPayload() = default;
  PreparedTrackPayload(const PreparedTrackPayload&) = delete;
  PreparedTrackPayload& operator=(const PreparedTrackPayload&) = delete;
  ~PreparedTrackPayload() {
    if (track != nullptr && destroy != nullptr) {
      destroy(track);
    }
  }
};

}  // namespace tw::ui_cmd
