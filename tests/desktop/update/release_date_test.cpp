// Release dates: RFC 3339 date-times moved to UTC.
#include "desktop/update/release_date.hpp"

#include <gtest/gtest.h>

namespace qm::desktop::update {
namespace {

// An offset is subtracted to reach UTC: 00:15 on 29 February 2024 at +01:30 becomes 22:45 on the
// 28th, and 23:30 at -02:00 becomes 01:30 on the next day. A lower-case t is accepted, and .75 is
// cut off, not rounded up.
TEST(ReleaseDateTest, MovesTheTimeToUtc) {
  struct Case {
    const char* text;
    const char* utc;
  } cases[] = {
      {"2025-06-01T12:00:00Z", "2025-06-01T12:00:00Z"},
      {"2025-03-01T23:30:00+02:00", "2025-03-01T21:30:00Z"},
      {"2025-03-01T23:30:00.75Z", "2025-03-01T23:30:00Z"},        // fractions dropped
      {"2025-03-01T23:30:00-02:00", "2025-03-02T01:30:00Z"},      // across midnight
      {"2024-02-29t00:15:00.123456789+01:30", "2024-02-28T22:45:00Z"},
      {"2025-01-01T00:00:00+00:01", "2024-12-31T23:59:00Z"},      // across the year
      {"2016-12-31T23:59:60Z", "2016-12-31T23:59:60Z"},           // a leap second stays
      {"0001-01-01T00:00:00+00:00", "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    auto utc = release_date_utc(c.text);
    // ASSERT, not EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(utc) << c.text << ": " << utc.error();
    EXPECT_EQ(*utc, c.utc) << c.text;
  }
}

TEST(ReleaseDateTest, RefusesWhatIsNoRfc3339DateTime) {
  // Second 60 passes in the test above, but 61 is refused. The offset needs its colon and an hour
  // below 24, and 2025 has no 29 February.
  for (const char* bad : {"", "2025-06-01", "2025-06-01T12:00:00", "2025-06-01 12:00:00Z", "2025-13-01T12:00:00Z",
                          "2025-02-29T12:00:00Z", "2025-06-01T24:00:00Z", "2025-06-01T12:60:00Z",
                          "2025-06-01T12:00:61Z", "2025-06-01T12:00:00.Z", "2025-06-01T12:00:00+0200",
                          "2025-06-01T12:00:00+24:00", "2025-06-01T12:00:00Zjunk", "25-06-01T12:00:00Z",
                          "0000-01-01T00:00:00+00:01", "June 1, 2025"}) {
    EXPECT_FALSE(release_date_utc(bad)) << bad;
  }
}

}  // namespace
}  // namespace qm::desktop::update
