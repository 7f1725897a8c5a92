#pragma once
// Records that leave the session history are freed off the core thread: a record's vectors,
// strings and the tracks, cells and mappings it keeps move into a spare record of a pool made
// ahead, and the spare goes to the reclaimer (queue/off_core_reclaimer.h), which frees what it
// holds and puts it back in the pool. A kept layer slot, which still stands in its cell, is
// released on the core thread first.
#include "core/history/session_history_action.h"

namespace tw {

// Makes the pool of spare records and the reclaimer's ring (once). A thread of normal priority,
// before the core thread runs.
void PrepareHistoryRecordRetirement();

// True when destroying the record would free memory or objects (a vector or long string with
// storage, a kept track, cell, mapping, clip or plug-in).
bool HistoryRecordHoldsMemory(const SessionHistoryAction& record) noexcept;

// Leaves `record` a default record and hands what it held to the reclaimer. When no spare is
// left or the reclaimer's ring is full, the record is destroyed here (and the overflow counted).
// Core thread.
void RetireHistoryRecord(SessionHistoryAction& record) noexcept;

// Retirements that had to free on the calling thread since start.
uint64_t HistoryRecordRetirementOverflows() noexcept;

}  // namespace tw
