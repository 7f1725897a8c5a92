#pragma once
// Reading PortAudio's host APIs and devices again. PortAudio lists them once, when it is
// initialised: a sound server started after that (JACK, say) stays unseen until the library is
// ended and initialised again. Ending it invalidates every host and device record it handed out,
// so that happens only while no stream is open, and only while no other thread reads the lists.
//
// Who reads the lists: the UI thread (the page's device requests, start-up, project loads), which
// is also the one thread that reads them again; and the core thread's device commands, which hold
// PortAudioDeviceTablesMutex shared while they run. The audio callback never reads them, and no
// stream (hence no callback) exists while they are read again.
#include <shared_mutex>

namespace tw {

class AudioServer;

// The lock PortAudio's lists are replaced under: RescanPortAudioDevices holds it alone, a core
// device command holds it shared. Taken before the audio server's configMutex.
std::shared_mutex& PortAudioDeviceTablesMutex();

enum class DeviceRescanResult {
  kRescanned,   // the lists were read again
  kStreamOpen,  // a stream is open: the lists stay as they are
  kFailed,      // PortAudio could not be initialised again (logged); it is retried at its next use
};

// Ends and initialises PortAudio again while no stream is open, so that its lists show the host
// APIs and devices present now, then finds the server's selected host API and devices again by
// name in the new lists (one that is gone is forgotten, as if never selected). A server whose
// library was never initialised is only initialised. UI thread.
DeviceRescanResult RescanPortAudioDevices(AudioServer& server);

}  // namespace tw
