#pragma once
// A small Song for tests above the session: a few scenes and tracks of the given ids, built in
// a private per-user folder (LOCALAPPDATA points into it for the Song's lifetime).
#include <filesystem>
#include <initializer_list>
#include <memory>

#include "session/song/song.h"
#include "support/scoped_env.h"

namespace tw::test {

class SmallSong {
 public:
  SmallSong(int scenes, std::initializer_list<int> trackIds)
      : env_("LOCALAPPDATA", (temp_.path() / "appdata").string()) {
    std::filesystem::create_directories(temp_.path() / "appdata");
    song_ = std::make_unique<Song>();
    song_->set_scene_count(scenes);
    for (int id : trackIds) song_->add_track(id, 0, 0, false);
  }
  SmallSong(const SmallSong&) = delete;
  SmallSong& operator=(const SmallSong&) = delete;

  Song* get() const { return song_.get(); }
  Song* operator->() const { return song_.get(); }

 private:
  ScopedTempDir temp_;
  ScopedEnv env_;
  std::unique_ptr<Song> song_;
};

}  // namespace tw::test
