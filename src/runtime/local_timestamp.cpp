#include "runtime/local_timestamp.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace tw {
namespace {

// Seconds a note covers after the moment it was made at. The take supply's worker notes again
// at least every tenth of a second, so a note always covers the present while it runs.
constexpr int64_t kNoteSeconds = 4;

// One note in one word, so that a reader never sees half of a note: bit 63 set for a note, bits
// 24-62 the second it was made at, bits 0-23 the offset in seconds (two's complement).
constexpr uint64_t kNoted = uint64_t{1} << 63;
constexpr int kFromShift = 24;
constexpr uint64_t kOffsetMask = (uint64_t{1} << kFromShift) - 1;
constexpr int64_t kLatestFrom = (int64_t{1} << 39) - 1;

std::atomic<uint64_t> g_note{0};

bool OffsetAt(std::time_t when, long& offset) {
  std::tm local{};
  if (localtime_r(&when, &local) == nullptr) return false;
  offset = local.tm_gmtoff;
  return true;
}

void WriteTwo(char* out, int value) {
  out[0] = static_cast<char>('0' + value / 10 % 10);
  out[1] = static_cast<char>('0' + value % 10);
}

// The civil date of a count of days since 1970-01-01 (the proleptic Gregorian calendar).
void CivilFromDays(int64_t days, int64_t& year, int& month, int& day) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t dayOfEra = days - era * 146097;
  const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t monthIndex = (5 * dayOfYear + 2) / 153;
  day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
  month = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
  year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
}

}  // namespace

void NoteLocalTimeOffset(std::time_t now) {
  long offset = 0;
  long later = 0;
  if (now < 0 || now > kLatestFrom || !OffsetAt(now, offset) || !OffsetAt(now + kNoteSeconds, later) ||
      offset != later || offset < -(1L << 23) || offset >= (1L << 23)) {
    return;
  }
  const uint64_t note = kNoted | static_cast<uint64_t>(now) << kFromShift | (static_cast<uint64_t>(offset) & kOffsetMask);
  g_note.store(note, std::memory_order_release);
}

bool FormatLocalTimestampInto(std::time_t when, char (&out)[kLocalTimestampChars + 1]) {
  const uint64_t note = g_note.load(std::memory_order_acquire);
  const int64_t from = static_cast<int64_t>((note & ~kNoted) >> kFromShift);
  if ((note & kNoted) == 0 || when < from || when > from + kNoteSeconds) {
    std::tm local{};
    localtime_r(&when, &local);
    char text[32];
    std::snprintf(text, sizeof(text), "%02d%02d%02d_%02d%02d%02d", local.tm_year % 100, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    std::memcpy(out, text, kLocalTimestampChars);
    out[kLocalTimestampChars] = '\0';
    return false;
  }
  int64_t offset = static_cast<int64_t>(note & kOffsetMask);
  if (offset >= (int64_t{1} << 23)) offset -= int64_t{1} << 24;
  const int64_t local = static_cast<int64_t>(when) + offset;
  const int64_t days = (local >= 0 ? local : local - 86399) / 86400;
  const int64_t second = local - days * 86400;
  int64_t year = 0;
  int month = 0;
  int day = 0;
  CivilFromDays(days, year, month, day);
  WriteTwo(out, static_cast<int>(year % 100));
  WriteTwo(out + 2, month);
  WriteTwo(out + 4, day);
  out[6] = '_';
  WriteTwo(out + 7, static_cast<int>(second / 3600));
  WriteTwo(out + 9, static_cast<int>(second / 60 % 60));
  WriteTwo(out + 11, static_cast<int>(second % 60));
  out[kLocalTimestampChars] = '\0';
  return true;
}

void ForgetLocalTimeOffsetForTesting() { g_note.store(0, std::memory_order_release); }

}  // namespace tw
