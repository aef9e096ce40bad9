#include "cli/progress_line.h"

#include <gtest/gtest.h>

#include <sstream>

namespace vu::cli {
namespace {

TEST(ProgressLine, RewritesOneLinePerTaskWithRateAndTimeLeft) {
  std::ostringstream out;
  double now = 100;
  ProgressLine line(out, [&] { return now; });
  constexpr long long MiB = 1 << 20;

  line.update("t1", "trip.mp4", 0, 10 * MiB);
  EXPECT_EQ(out.str(), "\rtrip.mp4  0 B / 10.0 MiB\x1b[K");
  // Readings closer than a quarter second are not drawn.
  now = 100.1;
  line.update("t1", "trip.mp4", MiB / 2, 10 * MiB);
  EXPECT_EQ(out.str(), "\rtrip.mp4  0 B / 10.0 MiB\x1b[K");
  out.str("");
  now = 101;
  line.update("t1", "trip.mp4", 2 * MiB, 10 * MiB);
  EXPECT_EQ(out.str(), "\rtrip.mp4  2.0 MiB / 10.0 MiB  2.0 MiB/s  剩余 4 秒\x1b[K");
  // The rate is over the last five seconds only.
  out.str("");
  now = 110;
  line.update("t1", "trip.mp4", 3 * MiB, 10 * MiB);
  now = 111;
  line.update("t1", "trip.mp4", 4 * MiB, 10 * MiB);
  EXPECT_EQ(out.str().substr(out.str().rfind('\r')), "\rtrip.mp4  4.0 MiB / 10.0 MiB  1.0 MiB/s  剩余 6 秒\x1b[K");
  // The last reading is always drawn; another task starts a new line.
  out.str("");
  now = 111.05;
  line.update("t1", "trip.mp4", 10 * MiB, 10 * MiB);
  line.update("t2", "long.mp4", 0, 3LL << 30);
  // (10 - 3) MiB over the 1.05 s since the reading at 110 s.
  EXPECT_EQ(out.str(), "\rtrip.mp4  10.0 MiB / 10.0 MiB  6.7 MiB/s\x1b[K\n\rlong.mp4  0 B / 3.0 GiB\x1b[K");
  out.str("");
  line.finish();
  line.finish();
  EXPECT_EQ(out.str(), "\n");
}

TEST(ProgressLine, DurationsAndSizesAsPeopleReadThem) {
  const std::pair<double, const char*> durations[] = {{0.4, "0 秒"}, {59, "59 秒"}, {65, "1 分 05 秒"},
                                                      {7620, "2 小时 07 分"}};
  for (const auto& [seconds, text] : durations) EXPECT_EQ(format_duration(seconds), text);
  const std::pair<double, const char*> sizes[] = {
      {512, "512 B"}, {1536, "1.5 KiB"}, {5.25 * (1 << 20), "5.2 MiB"}, {1.5 * (1LL << 30), "1.5 GiB"}};
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(format_bytes(bytes), text);
}

}  // namespace
}  // namespace vu::cli
