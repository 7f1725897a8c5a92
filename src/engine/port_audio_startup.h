#pragma once
// The device library's initialisation begun ahead of its first use. PortAudio connects to the
// sound server when it starts, which can take a few hundred milliseconds; begun on a thread of
// its own, that runs beside other start-up work. AudioServer::ensurePortAudioInitialized waits
// for it, so no device call overtakes it.
#include <mutex>

namespace tw {

class AudioServer;

// Runs server.ensurePortAudioInitialized() on a thread of its own. Nothing happens while an
// earlier one still runs or once the server's library is ready.
void BeginPortAudioInitialization(AudioServer& server);

// Returns once the initialisation begun above has ended; at once when none was begun, and on
// that initialisation's own thread.
void WaitForPortAudioInitialization();

// The lock every initialisation of the library runs under. Never configMutex: a caller that
// holds configMutex may wait for the early initialisation.
std::mutex& PortAudioInitializationMutex();

}  // namespace tw
