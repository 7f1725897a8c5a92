#pragma once
// The repair after material left the session or was replaced: the master clip follows the
// material that is left, and a session left without material gets its transport reset. Core
// thread.
namespace tw {

class CoreThread;

// Makes the first material met the master clip when none (or a vanished one) is set; with no
// material left clears the master clip and, unless a track still records, resets the empty
// song's transport, position and (when a master was set) the tempo to 120. `reason` (or
// "unknown") is logged. Takes the Song's structure mutex. Core thread.
void MaterialEditMasterClipRepair(CoreThread& core, const char* reason);

}  // namespace tw
