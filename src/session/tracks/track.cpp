/*
 * Keeps the state of one track: its settings, its list of cells, the samplers those cells share,
 * its solo and mute interplay with other tracks, and the record of its state sent to the page.
 * Construction sets the defaults and makes the samplers before the cells, because each cell copies
 * the sampler pointers; destruction ends the capture writer first and then frees what the track
 * owns. Names, channels and the MIDI input are guarded by separate mutexes, while many other
 * settings are stored directly. Solo reaches across tracks through the song's track list and a
 * process-wide memory of mute flags. State goes out as a bare notice when the track has a song,
 * and as a full record otherwise.
 */
#include "session/tracks/track.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <new>
#include <string>
#include <string_view>
#include <system_error>

#include "runtime/log.h"
#include "runtime/name_limits.h"
#include "runtime/preferences.h"
#include "runtime/shared_preferences.h"
#include "bus/ui_event_publishers.h"
#include "engine/audio_config.h"
#include "engine/audio_server.h"
#include "engine/sampler.h"
#include "plugins/plugin_factory.h"
#include "session/layers/layer.h"
#include "session/layers/take_space.h"
#include "records/session_modes.h"
#include "session/tracks/scene.h"
#include "session/song/song.h"
#include "session/tracks/track_process_internal.h"

namespace tw {

namespace {

// Gives tracks serials that differ even when two of them have the same id; the first track built
// gets 1.
std::atomic<uint64_t> gTrackInstanceCounter{0};

// Whether a solo group (return tracks, or all other tracks) keeps the muted flags its tracks had
// when the group's first solo began (each track's Track::mutedBeforeSolo).
PiMutex gSoloMutex{CoreWait::kTrackMutex};
// Index 0 is for ordinary tracks and index 1 for return tracks, as SoloGroupOf gives them. Read
// and written under gSoloMutex.
bool gSoloMemoryValid[2] = {false, false};

// Soloing a return track leaves the other tracks' mutes alone, and the reverse, because
// set_is_solo changes only tracks of the same group.
int SoloGroupOf(const Track* t) { return t->is_return_track() ? 1 : 0; }

// True when `name` is "Scene " followed by `number` as std::to_string writes it; builds no string.
bool IsSceneNameOf(const std::string& name, int number) {
  constexpr std::string_view kPrefix = "Scene ";
  // The longest int, -2147483648, takes 11 characters, so std::to_chars cannot run out of room
  // here and its error code needs no check.
  char digits[16];
  const auto written = std::to_chars(digits, digits + sizeof digits, number);
  const std::string_view suffix(digits, static_cast<size_t>(written.ptr - digits));
  // The lengths are compared first, so that a longer name is no match: "Scene 12" is not the name
  // of 1, and neither is "Scene 01".
  return name.size() == kPrefix.size() + suffix.size() && name.compare(0, kPrefix.size(), kPrefix) == 0 &&
         name.compare(kPrefix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

uint64_t Track::layer_pool_size_for_mode(int quantizeMode) {
  return Scene::pool_size_for_mode(quantizeMode);
}

Track::Track(int idIn, int sceneCount, int quantizeModeIn) {
  id = idIn;
  isPlaying.store(false);
  isRecording.store(false);
  armed = 0;
  selected = false;
  isStopped = true;
  {
    std::lock_guard lock(nameMutex);
    name = "Track " + std::to_string(id);
  }
  quantizeMode = quantizeModeIn;
  const std::shared_ptr<const SongSettings> prefs = SharedPreferencesSnapshot();
  // The preference holds one entry per quantize mode from 0 to 3, so the mode is clamped before it
  // is used as an index; a mode of 7 reads entry 3. Any entry other than 1 gives 0.
  reverseSyncMode = prefs->reverseSyncModeByQMode[static_cast<size_t>(std::clamp(quantizeMode.load(), 0, 3))] == 1 ? 1 : 0;
  layerPoolSize = layer_pool_size_for_mode(quantizeMode);
  autoSpread = false;
  playLock = false;
  continuousOverdub = false;
  reverse = false;
  monitorStyle.store(2);
  inChannels = {0};
  outChannels = {0, 1};
  volume.store(1.0f);
  gain.store(1.0f);
  feedback = 1.0f;
  pan = 0.5f;
  mon.store(0.5f);
  layersRandomPanning = true;
  panGainLeft = panGainRight = 1.0f;
  fx = {0.0f, 0.0f, 0.0f, 0.0f};
  fadeIn = fadeOut = 100;
  {
    std::lock_guard c(channelsMutex);
    publish_in_channels_();
    publish_out_channels_();
  }
  {
    std::lock_guard r(routingMutex);
    set_output_target_locked_("master");
  }
  instanceSerial = gTrackInstanceCounter.fetch_add(1) + 1;
  // The samplers must exist before create_scenes runs: each cell takes a copy of this pointer
  // list, and would otherwise be left with an empty one.
  samplers.reserve(8);
  for (int i = 0; i < 8; ++i) samplers.push_back(new Sampler(2));
  create_scenes(sceneCount);
  engineActive.exchange(true);
}

Track::~Track() {
  // Takes this track out of the take supply's count of armed tracks; without it the count would
  // stay one too high after an armed track is gone.
  store_armed_(false);
  rmCaptureActive.store(false);
  rmWriterStopRequested.store(true);
  // The writer is asked to stop and then waited for before anything is freed. A std::thread that
  // is still joinable when it is destroyed ends the process, so this must come before the members
  // go.
  join_rm_writer_();
  rmWriterRunning.store(false);
  std::lock_guard lock(trackMutex);
  for (PluginFactory*& slot : pluginSlots) {
    delete slot;
    slot = nullptr;
  }
  pluginSlotArrays_.clear();
  // A cell deletes its own layers but not its samplers, which it only points to. The track deletes
  // those once, below.
  for (Scene* s : scenes) delete s;
  scenes.clear();
  for (Sampler* s : samplers) delete s;
  samplers.clear();
  inputBuffer.clear();
  outputBuffer.clear();
  processBuffer.clear();
}

// Does nothing when no writer was started or it was joined before, so stop_rm_capture_writer
// followed by the destructor is fine. The caller sets rmWriterStopRequested first, since the join
// waits until the writer ends.
void Track::join_rm_writer_() {
  if (!rmWriterThread.joinable()) return;
  if (rmWriterThread.get_id() == std::this_thread::get_id()) {
    // Joining from the writer itself would deadlock; it has been asked to stop and ends alone.
    TW_LOG(1, 1) << "[DIAG] RmWriterJoinSkipped trackId=" << id << " reason=resource_deadlock\n";
    rmWriterThread.detach();
    return;
  }
  rmWriterThread.join();
}

void Track::create_scenes(int count) {
  for (int i = 0; i < count; ++i) {
    Scene* s = new Scene();
    s->song = song;
    s->ownerTrack_ = this;
    s->id = i;
    {
      std::lock_guard lock(s->mutex);
      s->name = "Scene " + std::to_string(i);
    }
    // Takes the larger of the mode's pool size and the track's layerPoolSize, so a new cell is
    // never smaller than the track's setting. With mode 1 (128 slots) and a layerPoolSize of 512,
    // the cell gets 512.
    s->ensure_preallocated_layers(std::max<uint64_t>(layer_pool_size_for_mode(quantizeMode), layerPoolSize));
    share_samplers_with_scene(s);
    scenes.push_back(s);
  }
}

// Copies the pointers, not the samplers: the track stays the owner, and a later change to its list
// does not reach the cell until this is called again.
void Track::share_samplers_with_scene(Scene* scene) {
  if (scene) scene->samplers = samplers;
}

void Track::move_scene_slot(int from, int to) {
  const int n = static_cast<int>(scenes.size());
  if (n < 2 || from < 0 || to < 0 || from >= n || to >= n || from == to) return;
  Scene* moved = scenes[static_cast<size_t>(from)];
  // `to` is the cell's index in the finished list, in either direction: moving 0 to 2 in A B C D
  // leaves B C D, then B C A D. The erase leaves the capacity in place, so the insert needs no new
  // array.
  scenes.erase(scenes.begin() + from);
  scenes.insert(scenes.begin() + to, moved);
  // Runs over every cell of the track while the engine is held, so it builds no strings to compare
  // and reads the names without the cells' locks: only this thread names a linked cell; the lock
  // is for the readers on other threads while it does.
  for (int i = 0; i < n; ++i) {
    Scene* s = scenes[static_cast<size_t>(i)];
    if (!s) continue;
    const int old = s->id;
    s->id = i;
    // Only automatic names follow the cell. Both numberings count as automatic, since
    // create_scenes names a cell after its index and this function after its index plus one. A
    // cell with id 1 named "Scene 2" that lands at index 0 becomes "Scene 1"; a cell with a name
    // of another form keeps it. The test needs the old id, which is why it was saved before the id
    // changed.
    if ((IsSceneNameOf(s->name, old) || IsSceneNameOf(s->name, old + 1)) && !IsSceneNameOf(s->name, i + 1)) {
      std::lock_guard lock(s->mutex);
      s->name = "Scene " + std::to_string(i + 1);
    }
  }
}

void Track::set_type(int t) {
  type.store(t);
  // A track that becomes MIDI gives its cells note tables for their MIDI layers; the cells of any
  // other kind have nothing to prepare, and are not visited.
  if (t != TrackType::kMidi) return;
  for (Scene* cell : scenes) {
    if (cell) cell->prepare_midi_note_tables();
  }
}
// A return track cannot be armed this way: a request to arm one disarms it instead.
void Track::set_armed(bool on) { store_armed_(on && !is_return_track()); }

// The count moves only when the counted state changes, so arming twice adds one and disarming
// twice takes one away. Changes to arming must come through here to keep the count right.
void Track::store_armed_(bool on) {
  armed.store(on ? 1 : 0);
  // The take supply keeps a take ready for every armed track.
  if (armedCounted_.exchange(on) != on) TakeSpaces::add_armed_tracks(on ? 1 : -1);
}
bool Track::is_armed() const { return armed != 0; }
void Track::set_muted(bool on) { muted.store(on); }
void Track::set_selected(bool on) { selected = on; }
void Track::set_layers_random_panning(bool on) { layersRandomPanning = on; }
void Track::set_continuous_overdub(bool on) { continuousOverdub = on; }
void Track::set_resume_source_scene_on_play(bool on) { resumeSourceSceneOnPlay = on; }
void Track::set_midi_output_mode(int mode) { midiOutputMode = mode; }

void Track::set_midi_input_device(const std::string& deviceName, int deviceId) {
  std::lock_guard lock(midiInputMutex);
  midiInputDeviceName = deviceName;
  midiInputDeviceId = deviceId;
}

std::string Track::get_midi_input_device_name() {
  std::lock_guard lock(midiInputMutex);
  return midiInputDeviceName;
}

void Track::set_name(const std::string& text) {
  // The name is cut to its limit before the lock is taken, so that the lock is held only for the
  // move.
  std::string limited = LimitName(text, NameKind::kTrack);
  std::lock_guard lock(nameMutex);
  name = std::move(limited);
}

std::string Track::get_name() {
  std::lock_guard lock(nameMutex);
  return name;
}

// Assigns into the caller's string, so that one with enough capacity is filled without allocating;
// a take's name is written this way when its recording starts.
void Track::copy_name_into(std::string& out) {
  std::lock_guard lock(nameMutex);
  out.assign(name);
}

bool Track::name_is(std::string_view text) {
  std::lock_guard lock(nameMutex);
  return name == text;
}

void Track::assign_name(std::string_view text) {
  const std::string_view limited = CutUtf8(text, NameLimitBytes(NameKind::kTrack));
  std::lock_guard lock(nameMutex);
  name.assign(limited);
}

// The text is cut before the comparison, so an overlong text whose cut form equals the present
// name counts as no change. On true, `text` holds the old name; on false, it holds its own cut
// form. The swap allocates nothing.
bool Track::exchange_name(std::string& text) {
  text.resize(CutUtf8(text, NameLimitBytes(NameKind::kTrack)).size());
  std::lock_guard lock(nameMutex);
  if (name == text) return false;
  name.swap(text);
  return true;
}

// The check and the change happen under one lock, so no other rename can come between them. True
// means the name was in the list, even when it already equalled the new one and nothing was
// written.
bool Track::rename_if_named(std::initializer_list<std::string_view> names, std::string_view to) {
  const std::string_view limited = CutUtf8(to, NameLimitBytes(NameKind::kTrack));
  std::lock_guard lock(nameMutex);
  if (std::find(names.begin(), names.end(), std::string_view(name)) == names.end()) return false;
  if (name != limited) name.assign(limited);
  return true;
}

void Track::set_monitor_style(int style) { monitorStyle.store(style); }
void Track::set_monitor_auto_behavior(int behavior) { monitorAutoBehavior = std::clamp(behavior, -1, 1); }

bool Track::is_monitor_auto_independent_of_arm() const {
  if (monitorAutoBehavior == MonitorAutoBehavior::kByPreference) return GetMonitorAutoIndependentOfArm();
  return monitorAutoBehavior == MonitorAutoBehavior::kAlways;
}

void Track::set_reverse_sync_mode(int mode) { reverseSyncMode = mode == 1 ? 1 : 0; }
void Track::set_rm_start_with_master(bool on) { rmStartWithMaster = on; }
void Track::set_rm_start_with_transport(bool on) { rmStartWithTransport = on; }
void Track::set_rm_link_start(bool on) { rmLinkStart = on; }
// Limits the length to between one second and one hour: 0 becomes 1, and 5000 becomes 3600.
void Track::set_rm_max_record_seconds(int seconds) { rmMaxRecordSeconds = std::clamp(seconds, 1, 3600); }

void Track::clear_rm_capture_issue() {
  rmCaptureDroppedFrames.store(0);
  rmCaptureIssueMask.store(0);
}

void Track::set_internal_input_source_kind(int kind) { internalInputSourceKind = kind; }
void Track::set_internal_input_source_track_id(int trackId) { internalInputSourceTrackId = trackId; }
void Track::set_internal_input_tap_point(int tap) { internalInputTapPoint = tap; }
// Returns the previous value, not whether it changed.
bool Track::set_engine_active(bool active) { return engineActive.exchange(active); }
bool Track::is_record_monitor() const { return type.load() == TrackType::kRecordMonitor || recordMonitorFlag; }
bool Track::is_return_track() const { return type.load() == TrackType::kReturn; }
// Bit i of the mask stands for send i: a mask of 5 enables sends 0 and 2. The range is tested
// first because shifting by a negative count is undefined.
bool Track::is_send_enabled(int index) const { return index >= 0 && index <= 3 && (fxPreMask & (1 << index)) != 0; }

Scene* Track::get_current_scene() const {
  // Read once: the core may change the index between a bounds check and the lookup.
  const int32_t index = currentSceneIndex;
  if (index < 0 || static_cast<size_t>(index) >= scenes.size()) return nullptr;
  return scenes[static_cast<size_t>(index)];
}

float Track::get_fx_send(int index) const {
  if (index < 0 || index > 3) return 0.0f;
  const float v = fx[static_cast<size_t>(index)];
  // std::clamp would let a NaN through, so it is caught here. An infinite value also gives 0, not
  // the nearer limit.
  if (!std::isfinite(v)) return 0.0f;
  return std::clamp(v, 0.0f, 1.0f);
}

float Track::get_rms_vol_l() const { return rmsL.load(); }
float Track::get_rms_vol_r() const { return rmsR.load(); }
float Track::get_peak_l() const { return peakL.load(); }
float Track::get_peak_r() const { return peakR.load(); }
float Track::get_record_rms_l() const { return recordRmsL.load(); }
float Track::get_record_rms_r() const { return recordRmsR.load(); }
float Track::get_record_peak_l() const { return recordPeakL.load(); }
float Track::get_record_peak_r() const { return recordPeakR.load(); }

void Track::reset_meters() {
  for (auto* m : {&rmsL, &rmsR, &peakL, &peakR, &recordRmsL, &recordRmsR, &recordPeakL, &recordPeakR}) m->store(0.0f);
}

int Track::get_sample_rate() const {
  if (!audioCfg_) return 0;
  const double rate = audioCfg_->getSampleRate();
  // The fraction is dropped, and a rate that is not finite gives 0, because converting it to int
  // is undefined.
  return std::isfinite(rate) ? static_cast<int>(rate) : 0;
}

// While a solo holds in the track's group, `muted` shows what the solo imposed, so the remembered
// flag is returned instead. A negative flag means nothing is remembered for this track, and the
// present one is used.
bool Track::get_muted_before_solo() const {
  std::lock_guard lock(gSoloMutex);
  if (gSoloMemoryValid[SoloGroupOf(this)] && mutedBeforeSolo >= 0) return mutedBeforeSolo != 0;
  return muted.load();
}

void Track::set_is_solo(bool on) {
  if (!song) {
    if (IsLogLevelEnabled(3)) {
      LogLine(3, "set_is_solo", static_cast<uint32_t>(__LINE__)).stream() << "[FIRE] song == nullptr; abort\n";
    }
    return;
  }
  // This return also protects the mutes: switching solo off on a track that is not soloed would
  // otherwise reach the restore branch with nothing remembered and unmute the whole group.
  if (on == solo) return;
  // The song's lock is taken before gSoloMutex; code that needs both must keep this order or risk
  // a deadlock.
  std::lock_guard structure(song->structureMutex);
  std::lock_guard lock(gSoloMutex);
  const int group = SoloGroupOf(this);
  bool& remembered = gSoloMemoryValid[group];
  // The group is walked in the list, without gathering it, and each track keeps its own flag: a
  // solo runs on the core thread, which must not allocate for it.
  const auto members = [this, group](auto&& visit) {
    for (Track* t : song->tracks) {
      if (t && SoloGroupOf(t) == group) visit(t);
    }
  };
  const auto anySolo = [&members] {
    bool any = false;
    members([&any](const Track* t) { any = any || t->solo; });
    return any;
  };
  // Only the group's first solo saves the flags, and before `solo` changes; a later one would save
  // mutes the solo itself imposed. Say A is muted and B is not. Soloing B saves A=1 and B=0,
  // soloing A as well saves nothing, and when both solos are off again A is muted and B is not.
  if (on && !anySolo()) {
    members([](Track* t) { t->mutedBeforeSolo = t->muted.load() ? 1 : 0; });
    remembered = true;
  }
  solo = on;
  if (anySolo()) {
    members([](Track* t) { t->muted.store(!t->solo); });
  } else {
    // The flag is captured by value and cleared only after the walk. Each track's own memory goes
    // back to -1, so that no old value outlives this solo.
    members([remembered](Track* t) {
      t->muted.store(remembered && t->mutedBeforeSolo == 1);
      t->mutedBeforeSolo = -1;
    });
    remembered = false;
  }
}

// Switching on also sets the type, arms the track directly through store_armed_, makes its
// quantize mode immediate and selects the first cell. Switching off clears only the flag and
// leaves those settings as they are.
void Track::set_is_record_monitor(bool on) {
  if (on == recordMonitorFlag) return;
  recordMonitorFlag = on;
  if (on) {
    type.store(2);
    store_armed_(true);
    if (IsLogLevelEnabled(3)) {
      LogLine(3, "set_quantize_mode", static_cast<uint32_t>(__LINE__)).stream()
          << "Track " << id << " set quantize mode to " << 0 << '\n';
    }
    quantizeMode = QuantizeMode::kImmediate;
    currentSceneIndex = 0;
  }
  publish_state();
}

void Track::set_reverse(bool on) { reverse = on; }
void Track::set_pfl(bool on) { pfl.store(on); }

// Walks the current cell's pool, so the caller should hold the song's structure lock, as
// publish_state does when it has a song to lock. The name and channel locks are taken one after
// the other, never together.
TrackState Track::make_state() {
  TrackState s;
  s.trackId = id;
  s.name = get_name();
  s.isRecording = isRecording.load();
  s.isPlaying = isPlaying.load();
  s.isTriggeredForRecording = isTriggeredForRecording;
  s.isTriggeredForPlaying = isTriggeredForPlaying;
  s.pendingCellScene = pendingCellScene;
  s.muted = muted.load();
  s.solo = solo;
  s.armed = armed != 0;
  s.reverse = reverse;
  s.reverseSyncMode = reverseSyncMode;
  s.autoSpread = autoSpread;
  s.layersRandomPanning = layersRandomPanning;
  s.playLock = playLock;
  s.continuousOverdub = continuousOverdub;
  s.pfl = pfl.load();
  s.selected = selected;
  s.quantizeMode = quantizeMode;
  s.monitorStyle = monitorStyle.load();
  s.monitorAutoBehavior = monitorAutoBehavior;
  s.volume = volume.load();
  s.gain = gain.load();
  s.pan = pan;
  s.mon = mon.load();
  s.feedback = feedback;
  s.fadeIn = fadeIn;
  s.fadeOut = fadeOut;
  s.currentScene = currentSceneIndex;
  s.numLayers = 0;
  s.currentLayerId = -1;
  if (Scene* cell = get_current_scene()) {
    for (const Layer* l : cell->layers) {
      if (l && !l->slotFree) {
        ++s.numLayers;
        // The last live slot in pool order wins, not the highest id: with id 4 in slot 0 and id 2
        // in slot 1, the record says two layers and current id 2.
        s.currentLayerId = l->Id;
      }
    }
    s.canRedoLayer = cell->hasReleasedSlots;
  }
  s.canUndoLayer = s.numLayers > 0;
  for (int i = 0; i < 4; ++i) s.fx[i] = get_fx_send(i);
  s.fxPreMask = static_cast<uint32_t>(fxPreMask);
  for (int i = 0; i < 3; ++i) s.eq[i] = eq[static_cast<size_t>(i)];
  {
    std::lock_guard lock(channelsMutex);
    s.inChannels = inChannels;
    s.outChannels = outChannels;
  }
  // Replaces the channels copied above, so a track routed to "pfl" is reported with -2 for both
  // outputs whatever its own channels are.
  if (get_output_target() == "pfl") s.outChannels = {-2, -2};
  s.outToMaster = is_routed_to_master();
  s.isRecordMonitor = is_record_monitor();
  s.rmStartWithMaster = rmStartWithMaster;
  s.rmStartWithTransport = rmStartWithTransport;
  s.rmLinkStart = rmLinkStart;
  s.rmMaxRecordSeconds = rmMaxRecordSeconds;
  s.rmCaptureWrittenFrames = rmCaptureWrittenFrames.load();
  s.rmCaptureSampleRate = rmCaptureSampleRate;
  s.rmCaptureDroppedFrames = rmCaptureDroppedFrames.load();
  s.rmCaptureIssueMask = rmCaptureIssueMask.load();
  s.rmsVolL = rmsL.load();
  s.rmsVolR = rmsR.load();
  // A track id is reported only when the source is a track; -2 stands for the master and -1 for
  // any other kind.
  s.internalInputSourceTrackId = internalInputSourceKind == InternalInputSource::kFromTrack
                                     ? internalInputSourceTrackId.load()
                                     : (internalInputSourceKind == InternalInputSource::kFromMaster ? -2 : -1);
  s.internalInputTapPoint = internalInputTapPoint;
  return s;
}

void Track::publish_state() {
  // The record is built from the song when the page is sent it, so the core thread, which
  // calls this on every launch and stop, builds and allocates nothing here.
  if (song) {
    PublishTrackStateNotice(id);
    return;
  }
  std::shared_ptr<Song> engineSong = std::static_pointer_cast<Song>(AudioServer::instance()->getSong());
  if (!engineSong) {
    TrackState record = make_state();
    // With no song there is none whose lock could cover the layers, so the record reports none.
    record.numLayers = 0;
    record.currentLayerId = -1;
    PublishTrackState(record);
    return;
  }
  // Never waits for the lock: when another thread holds it, a refresh is posted for this track id
  // instead of a record being built now.
  std::unique_lock lock(engineSong->structureMutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    PostTrackStateRefresh(id);
    return;
  }
  TrackState record = make_state();
  PublishTrackState(record);
}

void Track::stop_rm_capture_writer(bool deleteTake) {
  rmWriterStopRequested.store(true);
  // The writer must have ended before the file is removed, or it could still be writing to it.
  join_rm_writer_();
  rmWriterRunning.store(false);
  if (deleteTake && !rmTakePath.empty()) {
    std::error_code ec;
    // With an error code given, a failed removal, such as of a file that is already gone, throws
    // nothing and is ignored.
    std::filesystem::remove(rmTakePath, ec);
  }
}

}  // namespace tw
