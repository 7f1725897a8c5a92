#pragma once
// One change of the Song's MIDI mappings, made ready while engine blocks render and swapped in
// with the engine held. The Song's prepare_ operations fill it under the mapping locks: the list
// the change leaves (when it adds or removes mappings) with its button index, the new objects, the
// callbacks a moved mapping is bound to anew, and the field writes the change makes. The Song's
// commit_midi_mapping_change then does pointer, index and field work only, however many mappings
// there are; what the change dropped is freed when this object goes, after the hold.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "midimap_model/midi_mapping.h"
#include "midimap_model/midi_mapping_button_index.h"

namespace tw {

class Song;

class PreparedMidiMappingChange {
 public:
  PreparedMidiMappingChange() = default;
  // Frees the mappings the change made when it was never committed, and those it dropped when it
  // was. The thread that prepared it (the UI thread), after the hold.
  ~PreparedMidiMappingChange();
  PreparedMidiMappingChange(const PreparedMidiMappingChange&) = delete;
  PreparedMidiMappingChange& operator=(const PreparedMidiMappingChange&) = delete;

  // Whether committing changes anything: an edit that leaves the mappings as they are does not.
  bool changes() const { return changes_; }
  // The mapping an add makes; its preparer may still set its fields until the commit. Null for
  // any other change.
  MidiMapping* made() const { return made_ ? made_.get() : nullptr; }
  // Whether commit_midi_mapping_change swapped it in.
  bool committed() const { return committed_; }

 private:
  friend class Song;

  uint64_t baseGeneration_ = 0;  // the mapping generation it was prepared against
  // The track list it was prepared against (held, so that no later list can reuse its address):
  // a change of the tracks can renumber what the change names by index.
  std::shared_ptr<const void> tracksSeen_;
  bool changes_ = false;
  bool replacesList_ = false;
  std::vector<MidiMapping*> list_;  // the next list (replacesList_); the old one after the commit
  std::unique_ptr<MidiMapping> made_;     // an added mapping, the list's until the commit
  std::vector<MidiMapping*> dropped_;     // mappings of the current list that the next leaves out
  std::unique_ptr<MidiMapping> binding_;  // callbacks a moved mapping takes; its old ones after
  MidiMappingButtonIndex index_;          // for the list after the change, when it differs
  bool indexRebuilt_ = false;
  std::function<void()> apply_;  // field writes on mappings of the current list
  bool resetGestures_ = false;
  bool resetCcLearn_ = false;
  bool committed_ = false;
};

}  // namespace tw
