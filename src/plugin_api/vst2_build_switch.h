#pragma once
// Whether this build hosts VST2 plug-ins (the CMake option TARNWICK_VST2, off by default). With
// it off, the slot holder and the track and master load paths refuse VST2 plug-ins.
namespace tw {

#if defined(TW_VST2_ENABLED) && TW_VST2_ENABLED
inline constexpr bool kVst2Enabled = true;
#else
inline constexpr bool kVst2Enabled = false;
#endif

}  // namespace tw
