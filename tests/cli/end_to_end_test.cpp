// The whole road of one video through the real programs against the fake
// Google server: login, enqueue, work, remote status.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "captions/caption_checkpoint.h"
#include "cli/program_environment.h"
#include "support/fake_google.h"
#include "support/test_support.h"
#include "text/json_text.h"

namespace vu::cli {
namespace {

namespace fs = std::filesystem;
using text::Json;

using vu::testing::build_dir;

// youtube-auth logs in, then enqueue, work and remote-status each run as a separate process. All
// of them share one environment built by environment(home, dir, google).
TEST(EndToEnd, QueuedVideoBecomesAFinishedYouTubeVideo) {
  vu::testing::TempDir tmp;
  const fs::path dir = fs::canonical(tmp.path());
  const fs::path home = dir / "home";
  vu::testing::FakeGoogle google(dir);
  google.add_user("alice", {{"UCalice", "Alice"}});
  google.add_playlist("PLtrips", "UCalice");
  google.write_client_secret(home);
  google.start();
  const auto env = environment(home, dir, google);
  auto program = [&](const std::string& name, const std::vector<std::string>& args) {
    return vu::testing::run_program(build_dir() + "/" + name, args, env);
  };

  auto login = program("youtube-auth", {"login"});
  ASSERT_EQ(login.status, 0) << login.out << login.err;

  // Just over three 262144-byte units of a repeating byte pattern.
  std::string video(3 * 262144 + 1000, '\0');
  for (std::size_t i = 0; i < video.size(); ++i) video[i] = static_cast<char>(i * 31 % 253);
  vu::testing::write_file(dir / "trip.mp4", video);
  vu::testing::write_file(dir / "cover.png", "png");
  fs::create_directory(dir / "subs");
  vu::testing::write_file(dir / "subs/en.srt", "1\n00:00:01,000 --> 00:00:02,000\nHi\n");
  vu::testing::write_file(dir / "subs/zh.srt", "1\n00:00:01,000 --> 00:00:02,000\n你好\n");
  // The metadata file supplies the title and both captions. The zh-Hans entry carries its own
  // display name.
  vu::testing::write_file(dir / "meta.json",
                          R"({"title": "Trip", "captions": [{"path": "subs/en.srt", "language": "en"},
                              {"path": "subs/zh.srt", "language": "zh-Hans", "name": "中文"}]})");
  // The publish time with a +08:00 offset must reach the server converted to UTC, eight hours
  // earlier. --stable-seconds 0 lets work take the file at once, and the CLI tag joins the tags
  // from the metadata.
  auto enqueue = program("uplinker", {"enqueue", (dir / "trip.mp4").string(), "--made-for-kids", "no", "--metadata",
                                      (dir / "meta.json").string(), "--thumbnail", (dir / "cover.png").string(),
                                      "--playlist-id", "PLtrips", "--publish-at", "2099-03-01T09:00:00+08:00",
                                      "--stable-seconds", "0", "--tag", "travel"});
  ASSERT_EQ(enqueue.status, 0) << enqueue.out << enqueue.err;
  const Json task = text::parse_json(enqueue.out);
  EXPECT_EQ(task["state"], "queued");
  EXPECT_EQ(task["channel_id"], "UCalice");

  auto work = program("uplinker", {"work"});
  ASSERT_EQ(work.status, 0) << work.out << work.err;
  const Json worked = text::parse_json(work.out);
  ASSERT_EQ(worked.size(), 1u);
  EXPECT_EQ(worked[0]["state"], "done");
  const std::string video_id = worked[0]["video_id"].get<std::string>();

  const auto videos = google.videos();
  ASSERT_EQ(videos.size(), 1u);
  const Json& resource = videos.at(video_id);
  // On the server the video is private, with the converted publish time, the metadata title, and
  // the user tag followed by vu: plus the task id.
  EXPECT_EQ(resource["status"]["privacyStatus"], "private");
  EXPECT_EQ(resource["status"]["publishAt"], "2099-03-01T01:00:00Z");
  EXPECT_EQ(resource["snippet"]["title"], "Trip");
  EXPECT_EQ(resource["snippet"]["tags"], Json::array({"travel", "vu:" + task["id"].get<std::string>()}));
  EXPECT_EQ(google.thumbnails().at(video_id), "image/png");
  EXPECT_EQ(google.playlist_items("PLtrips"), std::vector<std::string>{video_id});
  const auto captions = google.captions(video_id);
  ASSERT_EQ(captions.size(), 2u);
  // Caption names carry a [vu:…] marker. A caption with a given name keeps that name in front of
  // the marker.
  EXPECT_NE(captions[0]["snippet"]["name"].get<std::string>().find(" [vu:"), std::string::npos);
  EXPECT_EQ(captions[1]["snippet"]["name"].get<std::string>().rfind("中文 [vu:", 0), 0u);

  auto status = program("uplinker", {"remote-status", task["id"].get<std::string>()});
  ASSERT_EQ(status.status, 0) << status.out << status.err;
  const Json checked = text::parse_json(status.out);
  EXPECT_EQ(checked["remote_state"], "succeeded");
  EXPECT_EQ(checked["video_id"], video_id);

  // Queuing the same file again returns the finished task; nothing is uploaded twice.
  auto again = program("uplinker", {"enqueue", (dir / "trip.mp4").string(), "--made-for-kids", "no",
                                    "--stable-seconds", "0"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(text::parse_json(again.out)["id"], task["id"]);
  EXPECT_EQ(program("uplinker", {"work"}).out, "[]\n");
  EXPECT_EQ(google.videos().size(), 1u);
}

// A video dropped into a watch folder, taken in, uploaded and archived by a
// looping worker.
TEST(EndToEnd, WorkShowsLiveProgressOnATerminalOnly) {
  // Each file is queued and uploaded by its own work pass: once with a terminal to see the
  // progress line, once without to see it suppressed.
  vu::testing::TempDir tmp;
  const fs::path dir = fs::canonical(tmp.path());
  const fs::path home = dir / "home";
  vu::testing::FakeGoogle google(dir);
  google.add_user("alice", {{"UCalice", "Alice"}});
  google.write_client_secret(home);
  // Slow answers, so the upload is seen on its way.
  google.set_chunk_delay(std::chrono::milliseconds(400));
  google.start();
  const auto env = environment(home, dir, google);
  ASSERT_EQ(vu::testing::run_program(build_dir() + "/youtube-auth", {"login"}, env).status, 0);
  const auto enqueue = [&](const std::string& name, char fill) {
    // 20 << 20 gives 20 MiB of one repeated byte, which matches the 20.0 MiB total expected in the
    // progress line.
    vu::testing::write_file(dir / name, std::string(20 << 20, fill));
    const auto run = vu::testing::run_program(
        build_dir() + "/uplinker",
        {"enqueue", (dir / name).string(), "--made-for-kids", "no", "--stable-seconds", "0"}, env);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
  };

  const auto work = [&](bool terminal) {
    // The final flag chooses whether the child runs as on a terminal. Everything before it matches
    // a plain run.
    const auto run = vu::testing::run_program(build_dir() + "/uplinker", {"work"}, env, false, 0, {}, terminal);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    return std::pair{run.out, run.err};
  };
  enqueue("clip.mp4", 'a');
  const auto [out, err] = work(true);
  // Standard output is the JSON document alone.
  const Json worked = text::parse_json(out);
  ASSERT_EQ(worked.size(), 1u);
  EXPECT_EQ(worked[0]["state"], "done");
  // Standard error: one line rewritten in place, ending complete.
  EXPECT_NE(err.find("\rclip.mp4  "), std::string::npos) << err;
  EXPECT_NE(err.find(" / 20.0 MiB"), std::string::npos) << err;
  EXPECT_NE(err.find("\rclip.mp4  20.0 MiB / 20.0 MiB"), std::string::npos) << err;
  EXPECT_NE(err.find("MiB/s"), std::string::npos) << err;
  EXPECT_EQ(err.back(), '\n') << err;

  // Not a terminal: nothing on standard error.
  enqueue("other.mp4", 'b');
  const auto [piped_out, piped_err] = work(false);
  EXPECT_EQ(text::parse_json(piped_out)[0]["state"], "done");
  // With no terminal, the progress line is suppressed entirely.
  EXPECT_EQ(piped_err, "");
}

TEST(EndToEnd, WatchFolderVideoIsUploadedAndArchivedByTheLoopingWorker) {
  vu::testing::TempDir tmp;
  const fs::path dir = fs::canonical(tmp.path());
  const fs::path home = dir / "home";
  const fs::path root = dir / "watch";
  vu::testing::FakeGoogle google(dir);
  google.add_user("alice", {{"UCalice", "Alice"}});
  google.write_client_secret(home);
  google.start();
  const auto env = environment(home, dir, google);
  ASSERT_EQ(vu::testing::run_program(build_dir() + "/youtube-auth", {"login"}, env).status, 0);
  // The config turns automation off and defines one enabled watch, w1, on root for account main.
  // Files must stay unchanged for 1 second before they are taken, and made_for_kids defaults to
  // false.
  vu::testing::write_file(
      home / "config.json",
      text::to_stored_text({{"schema", 1},
                            {"automation_enabled", false},
                            {"channels", {{"main", {{"mode", "daily"}, {"daily_target", 3}}}}},
                            {"watches", Json::array({{{"id", "w1"},
                                                      {"root", root.string()},
                                                      {"account", "main"},
                                                      {"enabled", true},
                                                      {"stable_seconds", 1},
                                                      {"defaults", {{"made_for_kids", false}}}}})}}),
      0600);
  fs::create_directories(root / "inbox");
  // The sidecar files share the video's stem. trip.yaml supplies a title template in which
  // {filename} becomes trip, and trip.srt becomes the single caption.
  vu::testing::write_file(root / "inbox/trip.mp4", std::string(300000, 'v'));
  vu::testing::write_file(root / "inbox/trip.yaml", "title: '{filename}: day one'\ntags: [travel]\n");
  vu::testing::write_file(root / "inbox/trip.srt", "1\n00:00:01,000 --> 00:00:02,000\nHi\n");

  // Cycle 1 observes, cycle 2 claims, uploads and archives; then Ctrl-C.
  std::thread interrupter;
  const auto loop = vu::testing::run_program(
      build_dir() + "/uplinker", {"work", "--loop", "--poll-seconds", "1"}, env, false, 0, [&](int pid) {
        // Checks every 50 ms, for at most 60 seconds, until done/ has an entry, then sends SIGINT.
        // The loop must stop with status 130.
        interrupter = std::thread([&, pid] {
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
          while (std::chrono::steady_clock::now() < deadline &&
                 !(fs::exists(root / "done") && !fs::is_empty(root / "done")))
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          ::kill(pid, SIGINT);
        });
      });
  interrupter.join();
  EXPECT_EQ(loop.status, 130) << loop.out << loop.err;
  const auto videos = google.videos();
  ASSERT_EQ(videos.size(), 1u);
  const auto& [video_id, resource] = *videos.begin();
  EXPECT_EQ(resource["snippet"]["title"], "trip: day one");
  ASSERT_EQ(google.captions(video_id).size(), 1u);
  std::vector<std::string> done;
  // The archive is one subdirectory of done/ holding the video and both sidecars, and inbox and
  // uploading are left empty.
  for (const auto& entry : fs::directory_iterator(root / "done")) done.push_back(entry.path().filename().string());
  ASSERT_EQ(done.size(), 1u);
  for (const char* name : {"trip.mp4", "trip.yaml", "trip.srt"}) EXPECT_TRUE(fs::exists(root / "done" / done[0] / name));
  EXPECT_TRUE(fs::is_empty(root / "inbox"));
  EXPECT_TRUE(fs::is_empty(root / "uploading"));
}

}  // namespace
}  // namespace vu::cli
