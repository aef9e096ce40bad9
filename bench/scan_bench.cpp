// Watch-folder scans of an inbox of 1,000 groups (5,000 files: video, JSON
// sidecar, cover, SRT and VTT captions), nothing stable enough to claim:
// the first scan records every observation, the later ones find them all
// unchanged. Each video is a 1 MiB sparse file; the bytes the process read
// during a scan (/proc/self/io rchar) show that no content is read.
//
//   scan_bench [groups (default 1000)] [directory (default /tmp)]

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "files/private_files.h"
#include "service/uplinker_service.h"

namespace {

// Scans /proc/self/io for the rchar counter, the bytes this process has received through read
// calls, including those served from the page cache; returns -1 when the counter isn't found.
long long bytes_read() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return -1;
}

// Writes `content`, then for a positive `size` extends the file with ftruncate: the 1 MiB video
// holds a few bytes of data and a hole, so it takes almost no disk space and a read of its content
// would show in rchar.
void write(const std::filesystem::path& path, const std::string& content, long long size = -1) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ::write(fd, content.data(), content.size()) < 0 || (size > 0 && ::ftruncate(fd, size) != 0)) {
    std::perror("write");
    std::exit(1);
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  using vu::text::Json;
  const int groups = argc > 1 ? std::atoi(argv[1]) : 1000;
  const fs::path dir = fs::path(argc > 2 ? argv[2] : "/tmp") / "uplinker-scan-bench";
  fs::remove_all(dir);
  const fs::path home = dir / "home", root = dir / "watch";

  // The token file for account main, channel UC1, is written before the service is created.
  vu::files::private_dir(home / "tokens");
  vu::files::atomic_json(home / "tokens/youtube_main.json",
                         {{"schema", 1}, {"channel_id", "UC1"}, {"channel_title", "T"},
                          {"revision", "0123456789abcdef0123456789abcdef"},
                          {"credentials", {{"token", "t"}, {"refresh_token", "r"}}}});
  vu::service::ServiceOptions options;
  options.home = home;
  const vu::service::UplinkerService service(options);
  Json doc = vu::config::default_config();
  doc["channels"]["main"] = Json::object();
  doc["watches"] = Json::array({{{"id", "w1"}, {"root", root.string()}, {"account", "main"}, {"enabled", true},
                                 {"stable_seconds", 3600}, {"defaults", {{"made_for_kids", false}}}}});
  service.config().save(doc);
  fs::create_directories(root / "inbox");
  long long content = 0;
  for (int i = 0; i < groups; ++i) {
    const std::string stem = (root / "inbox" / ("clip" + std::to_string(i))).string();
    write(stem + ".mp4", "v" + std::to_string(i), 1 << 20);
    write(stem + ".json", R"({"title": "T"})");
    write(stem + ".jpg", "jpg");
    write(stem + ".srt", "00:01.000 --> 00:02.000\nHi\n");
    write(stem + ".vtt", "WEBVTT\n\n00:01.000 --> 00:02.000\nHi\n");
    // Per group: 1,048,576 video bytes plus 14 JSON, 3 cover, 27 SRT and 35 VTT bytes, 1,048,655
    // in all; for 1,000 groups this prints about 1000.1 MiB.
    content += (1 << 20) + 14 + 3 + 27 + 35;
  }

  // The read counter is sampled around each scan, so a scan's byte count excludes the setup writes
  // and the earlier scans.
  auto timed = [&] {
    const long long before = bytes_read();
    const auto start = std::chrono::steady_clock::now();
    service.folders().scan();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return std::pair<double, long long>{seconds, bytes_read() - before};
  };
  // The first scan has no earlier observations, so it records every file; it is reported apart
  // from the repeats.
  const auto [first, first_read] = timed();
  std::vector<double> again;
  long long again_read = 0;
  // Five repeat scans with nothing changed; again_read keeps the largest single-scan read, which
  // is printed as the "at most" figure.
  for (int round = 0; round < 5; ++round) {
    const auto [seconds, read] = timed();
    again.push_back(seconds);
    again_read = std::max(again_read, read);
  }
  // After sorting, index 2 of the five timings is the median, and 0 and 4 are the minimum and
  // maximum.
  std::sort(again.begin(), again.end());
  const auto observations = service.store().transact(
      [](vu::store::Connection& db) { return db.query_one("SELECT count(*) AS n FROM observations")["n"]; });
  std::printf("groups %d, files %d, file content %.1f MiB, observations %s\n", groups, groups * 5,
              static_cast<double>(content) / 1048576, observations.dump().c_str());
  std::printf("first scan:     %.3f s, %.2f MiB read by the process\n", first, first_read / 1048576.0);
  std::printf("unchanged scan: median %.3f s (min %.3f, max %.3f) of 5, at most %.2f MiB read\n", again[2], again[0],
              again[4], again_read / 1048576.0);
  fs::remove_all(dir);
  return 0;
}
