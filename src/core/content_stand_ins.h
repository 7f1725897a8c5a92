#pragma once
// Least forms of the calls the content commands make into the warp-state family, built
// elsewhere. Each carries its final name and does the smallest sound thing; the family's own
// version replaces it in place. Core thread.
namespace tw {

class CoreThread;

// Repairs the master clip after an edit removed or replaced material. Least form: nothing (the
// master clip stays as it was).
void MaterialEditMasterClipRepair(CoreThread& core, const char* reason);

}  // namespace tw
