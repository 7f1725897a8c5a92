#pragma once
// Lookups that turn the stored host API and device names into PortAudio indices, and the
// verbose inventory lines. Core or UI thread, never the audio callback.
#include <portaudio.h>

#include <string>
#include <vector>

namespace tw {

// The first device of that host API (PortAudio order) whose name equals `name` exactly; -1 when
// none, or when the device count is an error (then a line goes to standard output).
int getPaDeviceIndexByName(const char* name, int hostApiIndex);
// The same on the host API of that type id; the string form gives -1 for an empty name.
int getPaDeviceIndexByNameForHostType(const char* name, int hostApiType);
int getPaDeviceIndexByNameForHostType(const std::string& name, int hostApiType);
// Every device of that host API in PortAudio order; empty on a device-count error.
std::vector<const PaDeviceInfo*> getPaDevicesForHostApi(int hostApiIndex);
// Every host API info record, by host API index.
std::vector<const PaHostApiInfo*> getPaHostApis();
// Host API type id of a host name (exact, case-sensitive): PortAudio's numbering, including the
// Linux hosts (ALSA 8, JACK 12, OSS 7); 0 for any other name.
int hostApiTypeIdFromName(const std::string& name);

// Verbose inventory lines (diagnostic level 3).
void printDeviceInfo(const PaDeviceInfo* info, int index);
void printHostApiInfo(const PaHostApiInfo* info);
void dumpAsioDevices();

// Logs every host API with its named devices and every PortMidi input and output, once per
// process: the first call sets the once-flag (also when the log level hides every line), later
// calls return at once. UI thread (the flag is atomic all the same).
void LogAudioMidiInventoryVerboseOnce();

}  // namespace tw
