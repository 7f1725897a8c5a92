#pragma once
// The mappable actions: binding a mapping's action name to its control type and to the trigger
// or value callback that runs when the mapping fires. Almost every action posts the same core
// command as the page's request of that name.
#include <string>

namespace tw {

class MidiMapping;
class Song;
class Track;

// Installs the binding into the session (Song::update_midi_control_name). Idempotent; UI thread
// at start-up, or a test's set-up.
void InstallMidiMapActions();
// Binds `mapping` by its Name for its ParentTrack (the session calls it only for an active
// mapping whose scope is global or a valid track index). Caller's thread, never the render.
void BindMidiMappingAction(Song& song, MidiMapping& mapping);
// The track an action works on: the track at a ParentTrack of 0 or more (none beyond the list),
// else the selected track while it is still in the list, else the first track whose selected
// flag is set. Caller holds the Song's structure lock.
Track* ResolveMidiActionTrack(Song* song, int parentTrack);
// The scene index of a scene action name, or -1; "SCENE_PREV", "SCENE_NEXT" and "SCENE_FIRE_" +
// number move the MIDI scene cursor. Allocates nothing. (The mappings' triggers leave the steps
// "SCENE_PREV" and "SCENE_NEXT" to the core, which takes them when it runs the fire.)
int ResolveMidiSceneActionIndex(Song* song, const std::string& name);
// The number after `prefix` minus 1, read as the standard string-to-integer conversion reads it
// (leading blanks and a sign accepted, stops at the first non-digit); -1 when the name does not
// start with the prefix, nothing follows, no number starts there or it leaves the 32-bit range.
int ParseSceneActionNumber(const std::string& name, const char* prefix);

}  // namespace tw
