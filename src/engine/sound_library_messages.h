#pragma once
// The sound libraries under PortAudio and PortMidi print their own complaints on stderr: ALSA's
// library dozens of lines on a machine without a sound card, JACK's client library a few when no
// server runs. Routed here, they go to the log as diagnostic lines ("[PA][ALSA] " or
// "[PA][JACK] " and the library's text, level 2), and the terminal keeps the program's own
// messages.
//
// The libraries may call the routes on any thread, a real-time one of theirs included: a route
// formats into a buffer on its stack and commits through the lock-free log path, without an
// allocation or a lock.

namespace tw {

// Installs the route of ALSA's library messages. Call before PortAudio or PortMidi initialises;
// installing again changes nothing. Any thread.
void RouteAlsaMessagesToLog();

// Installs the route of the JACK client library's error and info messages. Call just before
// PortAudio initialises: PortAudio puts its own error function in place once it has connected
// to a server, and that one must stay while the connection lasts. Any thread.
void RouteJackMessagesToLog();

}  // namespace tw
