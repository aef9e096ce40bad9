#include "text/iso_time.h"

#include <gtest/gtest.h>

namespace vu::text {
namespace {

TEST(IsoTime, AcceptedFormsAndInstants) {
  struct Case {
    const char* text;
    bool zone;
    double epoch;  // only checked with a zone
  };
  const Case cases[] = {
      {"2030-05-01T10:00:00+02:00", true, 1903852800},
      {"2030-05-01 08:00Z", true, 1903852800},
      {"2030-05-01T08:00:00.5+00:00", true, 1903852800.5},
      {"2030-05-01T08:00:00.1234567+00:00", true, 1903852800.123456},
      {"2030-05-01T03:30:00-04:30", true, 1903852800},
      {"2030-01-01T10:00", false, 0},
      {"2030-01-01", false, 0},
      {"2030-01-01T10:00:59.999", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_iso8601(c.text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->has_zone(), c.zone);
    if (c.zone) {
      EXPECT_NEAR(to_epoch_seconds(parsed->utc()), c.epoch, 1e-6);
    }
  }
}

TEST(IsoTime, RefusedForms) {
  const char* refused[] = {"tomorrow", "", "2030-13-01", "2030-02-30", "2030-01-01T24:00", "2030-01-01T10:60",
                           "2030-01-01T10:00:60", "2030-01-01T10", "2030-01-01T10:00+0200", "2030-01-01T10:00+02",
                           "2030-01-01T10:00:00.", "2030-01-01x10:00", "2030-01-01T10:00Z ", " 2030-01-01",
                           "30-01-01", "2030-1-01", "0000-01-01",
                           // an offset that carries the instant out of the years UTC text can hold
                           "9999-12-31T23:59:00-01:00", "0001-01-01T00:30:00+01:00"};
  for (const char* text : refused) EXPECT_FALSE(parse_iso8601(text)) << text;
}

TEST(IsoTime, UtcTextWithMicrosecondsOnlyWhenPresent) {
  EXPECT_EQ(format_utc_z(parse_iso8601("2030-05-01T10:00:00+02:00")->utc()), "2030-05-01T08:00:00Z");
  EXPECT_EQ(format_utc_z(parse_iso8601("2030-05-01T10:00:00.25+02:00")->utc()), "2030-05-01T08:00:00.250000Z");
  EXPECT_EQ(format_utc_z(parse_iso8601("2030-01-01T00:30:00+01:00")->utc()), "2029-12-31T23:30:00Z");
  EXPECT_EQ(format_utc_z(from_epoch_seconds(0)), "1970-01-01T00:00:00Z");
  // Without an offset the wall time stays as written, even at the edges.
  EXPECT_TRUE(parse_iso8601("9999-12-31T23:59:00"));
  EXPECT_TRUE(parse_iso8601("9999-12-31T23:59:00+01:00"));
}

// Instants are stored as seconds in a double; reading one back gives the
// microsecond it was written from (truncation lost one on about 1 % of them).
TEST(IsoTime, EpochSecondsKeepTheMicrosecond) {
  for (const char* text : {"2004-06-29T18:16:50.858991Z", "2030-05-01T08:00:00.000001Z", "1969-12-31T23:59:59.999999Z"}) {
    const UtcTime instant = parse_iso8601(text)->utc();
    EXPECT_EQ(format_utc_z(from_epoch_seconds(to_epoch_seconds(instant))), text);
  }
}

}  // namespace
}  // namespace vu::text
