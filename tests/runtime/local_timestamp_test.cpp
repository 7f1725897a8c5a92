#include "runtime/local_timestamp.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "runtime/paths.h"
#include "support/scoped_env.h"

namespace tw {
namespace {

// Seconds since 1970 of a UTC date and time.
std::time_t Utc(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return timegm(&t);
}

// The stamp from a noted offset is the one the C library's local time gives, in zones east and
// west of UTC, at half and quarter hours, across days, months, years and a leap day; where the
// offset changes within the seconds a note would cover nothing is noted, and the stamp still
// comes out right from the C library.
TEST(LocalTimestampTest, TheNotedOffsetGivesTheLocalTimeTheLibraryGives) {
  struct Zone {
    const char* tz;
    std::time_t changesAt;  // a change of the offset (0: none looked at)
  };
  const Zone zones[] = {
      {"UTC0", 0},
      {"CET-1CEST,M3.5.0,M10.5.0/3", Utc(2026, 3, 29, 1, 0, 0)},
      {"NST3:30NDT,M3.2.0,M11.1.0", Utc(2026, 11, 1, 4, 30, 0)},
      {"<+0545>-5:45", 0},
  };
  const std::time_t instants[] = {
      Utc(2026, 3, 4, 5, 6, 7),     Utc(1999, 12, 31, 23, 59, 58), Utc(2024, 2, 28, 23, 59, 57),
      Utc(2024, 2, 29, 18, 14, 59), Utc(2026, 12, 31, 22, 0, 0),   Utc(2038, 1, 19, 3, 14, 6),
  };
  for (const Zone& zone : zones) {
    SCOPED_TRACE(zone.tz);
    test::ScopedEnv tz("TZ", std::string(zone.tz));
    tzset();
    for (std::time_t at : instants) {
      ForgetLocalTimeOffsetForTesting();
      NoteLocalTimeOffset(at);
      for (std::time_t when = at; when <= at + 4; ++when) {
        SCOPED_TRACE(std::to_string(when));
        char stamp[kLocalTimestampChars + 1];
        EXPECT_TRUE(FormatLocalTimestampInto(when, stamp)) << "inside the note";
        EXPECT_EQ(std::string(stamp), FormatLocalTimestamp(when));
      }
      char later[kLocalTimestampChars + 1];
      EXPECT_FALSE(FormatLocalTimestampInto(at + 60, later)) << "past the note";
      EXPECT_EQ(std::string(later), FormatLocalTimestamp(at + 60));
    }
    if (zone.changesAt != 0) {
      ForgetLocalTimeOffsetForTesting();
      NoteLocalTimeOffset(zone.changesAt - 2);
      for (std::time_t when = zone.changesAt - 2; when <= zone.changesAt + 2; ++when) {
        char stamp[kLocalTimestampChars + 1];
        EXPECT_FALSE(FormatLocalTimestampInto(when, stamp)) << "no note across a change";
        EXPECT_EQ(std::string(stamp), FormatLocalTimestamp(when));
      }
      NoteLocalTimeOffset(zone.changesAt);
      char stamp[kLocalTimestampChars + 1];
      EXPECT_TRUE(FormatLocalTimestampInto(zone.changesAt + 1, stamp)) << "noted again after the change";
      EXPECT_EQ(std::string(stamp), FormatLocalTimestamp(zone.changesAt + 1));
    }
  }
  ForgetLocalTimeOffsetForTesting();
  tzset();
}

}  // namespace
}  // namespace tw
