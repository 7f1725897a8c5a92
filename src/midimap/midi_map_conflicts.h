#pragma once
// The conflict rules that keep the mappings of one MIDI button distinguishable: a check of one
// candidate against the Song's mappings, the literal check of an import list, and the import's
// incremental pass that accepts exactly the same entries without re-checking the whole list.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "midimap_model/midi_mapping.h"

namespace tw {

class Song;

// The message that refuses `candidate`, which replaces `replaced` (null for a new mapping), or
// empty when it may be stored. Reads the Song's list under the mapping locks; changes nothing.
std::string ValidateMidiMapConflicts(Song* song, const MidiMapping* replaced, const MidiMapping& candidate);
// The message for an import list (`accepted`, newest last) against the kept mappings (the
// Song's track mappings for a global import), or empty. Walks every pair: quadratic in the list.
std::string ValidateMidiMapConflicts(Song* song, const std::vector<MidiMapping*>& accepted, bool globalOnly);

// The import's conflict pass: offer() accepts a mapping exactly when the literal check above,
// run on the accepted list with that mapping appended, gives no message; it checks only what the
// new mapping can break (its track and name, its MIDI button). The caller keeps the mappings
// alive while the pass lives.
class MidiMapImportConflictPass {
 public:
  // `kept`: the mappings that stay in front of the imported ones.
  explicit MidiMapImportConflictPass(const std::vector<MidiMapping*>& kept);
  // True (and the mapping joins the accepted list) when it may be stored.
  bool offer(MidiMapping* mapping);

 private:
  using ButtonKey = std::tuple<int, int64_t, int64_t>;  // class, note, channel
  struct OnButton {
    MidiMapping* mapping;
    bool imported;
  };
  bool keptDuplicate_ = false;
  std::set<std::pair<int32_t, std::string>> actions_;
  std::map<ButtonKey, std::vector<OnButton>> buttons_;
};

}  // namespace tw
