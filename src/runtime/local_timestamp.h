#pragma once
// The local-time stamp of a take's name, written on the core thread. The C library converts to
// local time under its own time-zone lock (a plain mutex any thread's conversion holds) and reads
// the zone's file on its first use, so a thread of normal priority notes the offset from UTC
// ahead, for the next few seconds, and the stamp is made from it with arithmetic only.
#include <cstddef>
#include <ctime>

namespace tw {

// Characters of a stamp, "yyMMdd_HHmmss", and its terminating zero.
inline constexpr size_t kLocalTimestampChars = 13;

// Notes the local time's offset from UTC for the seconds after `now`, unless a change of the
// offset falls among them (the next note, at most a second or two later, covers what follows
// it). A thread of normal priority: it converts through the C library.
void NoteLocalTimeOffset(std::time_t now);

// Writes `when` as local time in the form FormatLocalTimestamp gives (kLocalTimestampChars
// characters and a zero) into `out`. From the noted offset when `when` lies in the seconds it
// was noted for: no lock, no allocation and no file. Else, and returns false, through the C
// library as FormatLocalTimestamp does. Any thread.
bool FormatLocalTimestampInto(std::time_t when, char (&out)[kLocalTimestampChars + 1]);

// Forgets the noted offset, so that the next stamp goes through the C library. Tests.
void ForgetLocalTimeOffsetForTesting();

}  // namespace tw
