#pragma once
// One bar-quantised launch action waiting in the Song's queue. Records come from a static store
// of kPoolSlots records made when the process starts, so that launching and the bar pass never
// touch the heap; with every record taken a new one is refused (the expression gives null) and
// logged. Any thread may create and delete them.
#include <cstddef>
#include <cstdint>

namespace tw {

struct TimedAction {
  enum Type : int32_t {
    StartPlaying = 0,
    StopPlaying = 1,
    StartRecording = 2,
    StopRecording = 3,
    FireTrack = 4,
    SceneChange = 5,
  };

  // Room for a scene launch on every track of a full session (a few records each) many times
  // over: the page cannot fill it in one bar.
  static constexpr int kPoolSlots = 4096;

  TimedAction(int32_t type, int32_t trackId, int32_t scene, bool stopAnyScene);
  TimedAction(int32_t type, int32_t trackId, int32_t scene);
  TimedAction(int32_t type, int32_t scene);

  // Claims the first free record of the store (one compare-exchange per record); null, counted
  // and logged, when every record is taken. Never allocates.
  static void* operator new(std::size_t size) noexcept;
  // Gives the record back to the store. Never frees.
  static void operator delete(void* p) noexcept;

  // True when `p` points into the store. Any thread.
  static bool is_pool_address(const void* p) noexcept;
  // Records currently taken. Any thread (a moment's view).
  static int pool_slots_in_use() noexcept;
  // Records refused because the store was full, since the process started. Any thread.
  static uint64_t refused_count() noexcept;

  int32_t type = StartPlaying;
  int32_t trackId = 0;
  int32_t scene = 0;
  bool stopAnyScene = true;          // StopRecording: stop whatever scene the track is on
  bool prearmed = false;             // StartRecording for an armed track; dropped when disarmed
  int32_t prearmScene = -1;          // the cell a prearmed recording targets
  int32_t prearmMode = 0;            // 0 none; 1 or 2: how a prearmed recording is resolved
  int32_t prearmLayerId = -1;        // the recording layer a mode-2 prearmed recording follows
  bool fromSceneChain = false;
  bool globalOverdubRestart = false;
  bool overdubRestart = false;
  bool wasRecording = false;         // FireTrack: the track recorded when the scene was launched
  bool recordIfUnarmed = false;      // FireTrack
  bool recordIfCellNotEmpty = false; // FireTrack
};

}  // namespace tw
