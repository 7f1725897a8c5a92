#pragma once
// The X11 window id of the editor host window's panel, as both hosts hand it to a plug-in's
// editor. Not for use outside the plug-in hosts' own files.
#include <cstdint>

#include "plugin_api/iplugin.h"

namespace tw {

inline unsigned long WindowId(const EditorHostRecord& record) {
  return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(record.window));
}

}  // namespace tw
