// The Song's clip pool: creation, import, lookups, use counts, purge and clearing, and the
// project path set.
#include <algorithm>
#include <chrono>
#include <new>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "queue/off_core_reclaimer.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "session/media/audio_clip.h"
#include "session/media/audio_file.h"
#include "session/layers/layer.h"
#include "session/layers/take_clips.h"
#include "session/layers/take_space.h"
#include "session/tracks/scene.h"
#include "session/song/session_services.h"
#include "session/song/song.h"
#include "session/tracks/track.h"
#include "session/tracks/used_slot_walk.h"

namespace tw {

int Song::suggest_new_audioclip_id() {
  // The largest id is kept as the pool grows through add_to_clip_pool; a pool changed any other
  // way (a clip taken out, one pushed in directly) is walked once again.
  if (!clip_id_ceiling_known_()) refresh_clip_id_ceiling();
  const int id = clipIdCeiling_ + 1;
  TW_LOG(3, 1) << "Suggested AudioClip ID: " << id << '\n';
  return id;
}

bool Song::clip_id_ceiling_known_() const {
  return clipIdCeilingPoolSize_ == clipPool.size() && (clipPool.empty() || clipPool.back() == clipIdCeilingLast_);
}

void Song::refresh_clip_id_ceiling() {
  int highest = -1;
  for (const AudioClip* c : clipPool) highest = std::max(highest, c->id);
  clipIdCeiling_ = highest;
  clipIdCeilingPoolSize_ = clipPool.size();
  clipIdCeilingLast_ = clipPool.empty() ? nullptr : clipPool.back();
}

void Song::add_to_clip_pool(AudioClip* clip) {
  const bool known = clip_id_ceiling_known_();
  clipPool.push_back(clip);
  if (!known) {
    refresh_clip_id_ceiling();
    return;
  }
  clipIdCeiling_ = std::max(clipIdCeiling_, clip->id);
  clipIdCeilingPoolSize_ = clipPool.size();
  clipIdCeilingLast_ = clip;
}

AudioClip* Song::create_AudioClip(std::vector<float>&& samples, int channels, int frames, int rate, int id) {
  AudioClip* clip = new AudioClip(std::move(samples), channels, frames, rate);
  std::lock_guard lock(structureMutex);
  clip->set_id(id == -1 ? suggest_new_audioclip_id() : id);
  add_to_clip_pool(clip);
  return clip;
}

AudioClip* Song::create_empty_AudioClip(int channels, int id) {
  AudioClip* clip = new AudioClip(channels);
  clip->sampleRate = EngineSampleRateOr44100();
  std::lock_guard lock(structureMutex);
  clip->set_id(id == -1 ? suggest_new_audioclip_id() : id);
  add_to_clip_pool(clip);
  return clip;
}

AudioClip* Song::create_take_AudioClip(int channels) {
  AudioClip* clip = TakeSpaces::instance().clips().take();
  if (clip == nullptr) throw std::bad_alloc();
  clip->channels = channels;
  clip->sampleRate = EngineSampleRateOr44100();
  std::lock_guard lock(structureMutex);
  // The id as set_id gives it; the name it would give ("Clip_" and the id) is replaced by the
  // take's name under this lock, before anyone can read it.
  clip->id = suggest_new_audioclip_id();
  add_to_clip_pool(clip);
  return clip;
}

void Song::keep_clip_pool_room(size_t room) {
  std::lock_guard lock(structureMutex);
  if (clipPool.capacity() - clipPool.size() >= room / 2) return;
  clipPool.reserve(clipPool.size() + room);
}

AudioClip* Song::import_AudioClip(const char* path, int id) {
  int frames = 0, channels = 0, rate = 0;
  AudioFileInfo info;
  std::optional<std::vector<float>> decoded = LoadAudioFile(path, &frames, &channels, &rate, &info);
  if (!decoded) {
    TW_LOG(3, 1) << "[][][][][][][][][][] [][][][][][][] ERROR COULD NOT LOAD FILE. RETURN 0\n";
    return nullptr;
  }
  AudioClip* clip = new AudioClip(std::move(*decoded), channels, frames, rate);
  std::lock_guard lock(structureMutex);
  clip->set_id(id == -1 ? suggest_new_audioclip_id() : id);
  clip->set_file_path(path);
  if (!info.formatName.empty()) clip->sourceFormat = info.formatName;
  if (info.bitsPerSample > 0) clip->sourceBitsPerSample = info.bitsPerSample;
  if (info.bitrateKbps > 0) clip->sourceBitrateKbps = info.bitrateKbps;
  clip->name = path ? path : "";
  add_to_clip_pool(clip);
  return clip;
}

AudioClip* Song::get_AudioClip(int id) {
  for (AudioClip* c : clipPool) {
    if (c->id == id) return c;
  }
  return nullptr;
}

int Song::count_clip_uses(const AudioClip* clip) {
  if (!clip) return 0;
  int uses = 0;
  for (Track* t : tracks) {
    if (!t) continue;
    if (std::find(t->rmTakeClipIds.begin(), t->rmTakeClipIds.end(), clip->id) != t->rmTakeClipIds.end()) ++uses;
    for (Scene* s : t->scenes) {
      if (!s) continue;
      for (const Layer* l : s->layers) {
        if (l && l->clip && (l->clip == clip || l->clip->id == clip->id)) ++uses;
      }
    }
  }
  return uses;
}

std::vector<Layer*> Song::where_is_clip_used(const AudioClip* clip) {
  std::vector<Layer*> users;
  if (!clip) return users;
  for (Track* t : tracks) {
    if (!t) continue;
    for (Scene* s : t->scenes) {
      if (!s) continue;
      for (Layer* l : s->layers) {
        if (l && l->clip && (l->clip == clip || l->clip->id == clip->id)) {
          users.push_back(l);
          TW_LOG(3, 1) << "Song::where_is_clip_used ClipId: " << clip->id << " used: " << users.size() << '\n';
        }
      }
    }
  }
  return users;
}

uint64_t Song::count_clip_users() {
  // The slots that can hold a clip are the used ones and the free ones that keep a clip for an
  // undo or a redo, and the cells' indices keep both.
  const uint64_t serial = ++clipUseSerial_;
  ForEachIndexedSlot(tracks, [serial](const SlotLocation& at) {
    AudioClip* clip = at.layer->clip;
    if (!clip) return true;
    if (clip->useCountSerial != serial) {
      clip->useCountSerial = serial;
      clip->useCount = 0;
    }
    ++clip->useCount;
    return true;
  });
  return serial;
}

void Song::purge_unused_clips() {
  std::lock_guard lock(structureMutex);
  if (CoreHistoryKeepsMaterialFor(this)) return;
  if (std::all_of(clipPool.begin(), clipPool.end(), [](const AudioClip* c) { return c->keepInPool; })) return;
  // One walk marks the clips of every slot that can hold one, instead of a walk over every slot
  // of the session for each clip.
  const uint64_t serial = count_clip_users();
  // A slot's clip matches by identity or by id (as Song::count_clip_uses counts), and a
  // record-monitor take list by id: the clips used so are marked before any is freed.
  for (AudioClip* c : clipPool) {
    if (c->useCountSerial == serial || c->keepInPool) continue;
    const bool sameIdUsed = std::any_of(clipPool.begin(), clipPool.end(), [&](const AudioClip* other) {
      return other->useCountSerial == serial && other->id == c->id;
    });
    const bool taken = std::any_of(tracks.begin(), tracks.end(), [&](const Track* t) {
      return t && std::find(t->rmTakeClipIds.begin(), t->rmTakeClipIds.end(), c->id) != t->rmTakeClipIds.end();
    });
    if (sameIdUsed || taken) c->useCountSerial = serial;
  }
  bool removed = false;
  // In place, and the clips nothing uses are freed off this thread (the core's, after an edit).
  size_t kept = 0;
  for (AudioClip* c : clipPool) {
    if (c->keepInPool || c->is_pinned() || c->useCountSerial == serial) {
      clipPool[kept++] = c;
    } else {
      RetireOrDelete(c);
      removed = true;
    }
  }
  clipPool.resize(kept);
  if (removed) refresh_clip_id_ceiling();
  if (removed && masterClipId >= 0 && !get_AudioClip(masterClipId)) masterClipId = -1;
}

bool Song::remove_clip_from_pool(int id) {
  std::lock_guard lock(structureMutex);
  const auto it = std::find_if(clipPool.begin(), clipPool.end(), [id](const AudioClip* c) { return c->id == id; });
  if (it == clipPool.end() || (*it)->is_pinned()) return false;
  AudioClip* clip = *it;
  clipPool.erase(it);
  refresh_clip_id_ceiling();
  delete clip;
  return true;
}

void Song::clear_clip_pool() {
  std::vector<AudioClip*> removed;
  {
    std::lock_guard lock(structureMutex);
    removed.swap(clipPool);
    refresh_clip_id_ceiling();
    masterClipId = -1;
  }
  for (AudioClip* c : removed) {
    while (c->is_pinned()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    delete c;
  }
}

void Song::update_project_paths(const char* projectFilePath) {
  const SplitPathParts parts = SplitFilePath(projectFilePath ? projectFilePath : "");
  projectPath = parts.fullPath;
  projectDir = parts.parentFolder;
  projectFileName = parts.fileName;
  SongName = parts.stem;
  assetsFolderName = "audio";
  assetsDir = JoinPath(projectDir, "audio");
}

bool Song::is_known_asset_name(const std::set<std::string>& names, const std::string& name) {
  return names.count(name) != 0;
}

int MakeNextLayerName(Scene* scene, bool rename, Layer* layer) {
  int highest = -1;
  if (scene) {
    for (const Layer* l : scene->layers) {
      if (l) highest = std::max(highest, l->Id.load());
    }
  }
  const int n = highest + 1;
  if (rename && layer) layer->name = "Layer_" + std::to_string(n);
  return n;
}

}  // namespace tw
