// A randomised crash campaign over the whole pipeline: real `uplinker`
// processes (`serve` with automation, `work`, `scan`) against the fake Google
// server with scripted faults, killed with SIGKILL at random moments and
// started again until every task settles. It checks what the program
// promises, against the bytes the campaign itself wrote:
//   - after every kill, the bytes of each live or uncertain task are still
//     on disk, unchanged, where its upload reads them;
//   - every task ends done or uncertain (a person's doubt); at most one
//     video per task, every video marked with its task and holding bytes
//     the campaign wrote, a done task's video its file's bytes;
//   - at most one playlist item per video and one caption per track, and a
//     done task from the command line has its item and both captions;
//   - every watch-folder file in exactly one place, with its bytes;
//   - no process dies of any signal but the campaign's SIGKILL;
//   - the database passes PRAGMA integrity_check (the file must exist).
//
//   crash_campaign [--rounds N] [--kills K] [--seed S] [--keep] [--trace]
//
// --keep leaves the first round's directory behind; --trace prints every
// process run with how it ended and the tasks' states after it.
//
// Exit status 0 when every invariant held, 1 otherwise (each broken one is
// printed with its round's seed: `--rounds 1 --seed <that seed>` replays the
// round's choices, though not the exact moments of the kills). Run by
// tools/crash-campaign; the test suite runs a short campaign.

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth_store.h"
#include "crypto/sha256.h"
#include "files/private_files.h"
#include "store/task_store.h"
#include "support/fake_google.h"
#include "support/test_support.h"
#include "text/json_text.h"
#include "video/file_identity.h"

namespace {

namespace fs = std::filesystem;
using vu::text::Json;
using Fault = vu::testing::FakeGoogle::Fault;

struct Options {
  int rounds = 50;
  int kills = 10;
  unsigned seed = 1;
  bool keep = false;
  bool trace = false;
};

struct Totals {
  int rounds = 0;
  std::map<std::string, int> kills;      // per program
  std::map<std::string, int> finished;   // per program: ended before its kill
  std::map<std::string, int> faults;     // per kind
  std::map<std::string, int> settled;    // tasks per final state
  std::vector<std::string> broken;       // invariants broken, with their round
};

const char* const kUploadStart = "POST /upload/youtube/v3/videos";
const char* const kUploadChunk = "PUT /upload/youtube/v3/videos";
const char* const kPlaylistInsert = "POST /youtube/v3/playlistItems";
const char* const kCaptionInsert = "POST /upload/youtube/v3/captions";
const char* const kVideosList = "GET /youtube/v3/videos";

// States a task stays in until a person acts, or for good.
bool settled(const std::string& state) {
  return state == "done" || state == "uncertain" || state == "failed" || state == "cancelled";
}

class Round {
 public:
  Round(unsigned seed, const Options& options, Totals& totals)
      : seed_(seed), options_(options), totals_(totals), random_(seed), dir_(fs::canonical(tmp_.path())),
        home_(dir_ / "home"), watch_(dir_ / "watch"), google_(made(dir_ / "google")) {}

  void run() {
    set_up();
    for (int kill = 0; kill < options_.kills; ++kill) {
      if (pick(4) == 0) inject_fault();
      if (pick(10) == 0) {
        google_.expire_sessions();
        ++totals_.faults["expired sessions"];
      }
      if (kill == options_.kills / 2) drop_watch_files(2, "late");
      run_and_kill();
    }
    settle();
    check();
    ++totals_.rounds;
    if (options_.keep) {
      std::cout << "round " << seed_ << " kept in " << dir_ << std::endl;
      std::exit(totals_.broken.empty() ? 0 : 1);
    }
  }

 private:
  static fs::path made(const fs::path& dir) {
    fs::create_directories(dir);
    return dir;
  }
  int pick(int n) { return static_cast<int>(random_() % static_cast<unsigned>(n)); }

  std::vector<std::string> env() const {
    return {"VU_HOME=" + home_.string(), "HOME=" + dir_.string(), "VU_CONNECT_TO=" + google_.connect_to(),
            "VU_CA_FILE=" + google_.ca_file().string(), "VU_NOTIFY_MACOS=0", "VU_NOTIFY_DESKTOP=0",
            "BROWSER=/bin/false"};
  }
  std::string program() const { return vu::testing::build_dir() + "/uplinker"; }

  void set_up() {
    google_.add_user("alice", {{"UCalice", "Alice"}});
    google_.add_playlist("PL1", "UCalice");
    google_.start();
    vu::auth::AuthStore(home_).commit_login(
        "main", vu::auth::OAuthCredentials::from_json(google_.issue_credentials("alice", 86400)), "UCalice", "Alice",
        std::nullopt);
    fs::create_directories(watch_ / "inbox");
    vu::files::atomic_json(home_ / "config.json",
                           {{"schema", 1},
                            {"automation_enabled", true},
                            {"watches", Json::array({{{"id", "w1"},
                                                      {"root", watch_.string()},
                                                      {"account", "main"},
                                                      {"enabled", true},
                                                      {"stable_seconds", 1},
                                                      {"require_metadata", false},
                                                      {"defaults", {{"made_for_kids", false}}}}})},
                            {"upload_rate_limit", {{"bytes_per_second", 4 * 1024 * 1024}}},
                            {"retention_days", 30}});
    vu::testing::write_file(dir_ / "en.srt", "1\n00:00:01,000 --> 00:00:02,000\nHi\n");
    vu::testing::write_file(dir_ / "fr.srt", "1\n00:00:01,000 --> 00:00:02,000\nSalut\n");
    // Two queued from the command line: one of two transfer requests at the
    // 8 MiB chunk size, one small; both with a playlist and two captions.
    for (long long size : {8LL * 1024 * 1024 + 4096, 200LL * 1024 + pick(4096)}) {
      const fs::path video = dir_ / ("queued" + std::to_string(queued_.size()) + ".mp4");
      vu::testing::write_file(video, content(size));
      const auto run = vu::testing::run_program(
          program(),
          {"enqueue", video.string(), "--made-for-kids", "no", "--playlist-id", "PL1", "--stable-seconds", "0",
           "--metadata", metadata_with_captions().string()},
          env());
      if (run.status != 0) {
        broken("enqueue failed: " + run.out + run.err);
        continue;
      }
      queued_.push_back(vu::text::parse_json(run.out)["id"].get<std::string>());
    }
    drop_watch_files(2, "early");
  }

  // Random bytes for a new video; their digest is remembered, so uploads and
  // files are later checked against what the campaign wrote, not against
  // what the program recorded.
  std::string content(long long size) {
    std::string bytes(static_cast<std::size_t>(size), '\0');
    for (auto& c : bytes) c = static_cast<char>(random_());
    written_.insert(vu::crypto::sha256_hex(bytes));
    return bytes;
  }

  static std::string digest_of(const fs::path& path) { return vu::video::fingerprint(path).sha256; }

  // After every kill: the bytes of each task that is live or uncertain are
  // still on disk, unchanged, where its upload reads them.
  void check_live_bytes() {
    for (const auto& task : tasks()) {
      const std::string state = task["state"].get<std::string>();
      if (settled(state) && state != "uncertain") continue;
      const Json source = task.value("snapshot_path", Json());
      const std::string id = task["id"].get<std::string>();
      if (!source.is_string() || !fs::exists(source.get<std::string>()))
        broken("the staged copy of live task " + id + " (" + state + ") is gone: " + source.dump());
      else if (digest_of(source.get<std::string>()) != task["sha256"] || !written_.count(task["sha256"]))
        broken("the staged copy of live task " + id + " does not hold the bytes that were queued");
    }
  }

  fs::path metadata_with_captions() {
    const fs::path path = dir_ / "metadata.json";
    vu::testing::write_file(path, Json({{"title", "Queued"},
                                        {"captions", Json::array({{{"path", (dir_ / "en.srt").string()},
                                                                   {"language", "en"}},
                                                                  {{"path", (dir_ / "fr.srt").string()},
                                                                   {"language", "fr"}}})}})
                                      .dump());
    return path;
  }

  // Videos with a sidecar dropped into the watch folder.
  void drop_watch_files(int count, const std::string& stem) {
    for (int i = 0; i < count; ++i) {
      const std::string name = stem + std::to_string(i);
      vu::testing::write_file(watch_ / "inbox" / (name + ".mp4"), content(64 * 1024 + pick(65536)));
      vu::testing::write_file(watch_ / "inbox" / (name + ".json"), R"({"title": "From the folder"})");
      watch_files_[name + ".mp4"] = digest_of(watch_ / "inbox" / (name + ".mp4"));
      watch_files_[name + ".json"] = digest_of(watch_ / "inbox" / (name + ".json"));
    }
  }

  void inject_fault() {
    static const char* const kKeys[] = {kUploadStart, kUploadChunk, kUploadChunk, kPlaylistInsert, kCaptionInsert,
                                        kVideosList};
    const std::string key = kKeys[pick(static_cast<int>(std::size(kKeys)))];
    Fault fault;
    std::string kind;
    switch (pick(5)) {
      case 0:
        fault.drop = true;
        kind = "connection dropped before the effect";
        break;
      case 1:
        fault.drop = true;
        fault.after_effect = true;
        kind = "connection dropped after the effect";
        break;
      case 2:
        fault.status = 500 + pick(4);
        fault.body = {{"error", {{"code", fault.status}, {"message", "Backend Error"},
                                 {"errors", Json::array({{{"reason", "backendError"}}})}}}};
        kind = "5xx";
        break;
      case 3:
        fault.status = 429;
        fault.headers = {{"Retry-After", "1"}};
        fault.body = {{"error", {{"code", 429}, {"errors", Json::array({{{"reason", "rateLimitExceeded"}}})}}}};
        kind = "429 with Retry-After";
        break;
      default:
        if (key != kUploadChunk) return inject_fault();
        // The chunk is stored, but the answer reports only its first part
        // (Google may report less than it received).
        fault.status = 308;
        fault.after_effect = true;
        fault.body = nullptr;
        fault.headers = {{"Range", "bytes=0-262143"}};
        kind = "308 with a partial range";
    }
    google_.inject(key, 1 + pick(2), fault);
    ++totals_.faults[kind];
  }

  // One process started and killed at a random moment, wherever it is. The
  // uploads run under a rate limit so that a kill often lands mid-transfer
  // rather than after the process has finished on its own.
  void run_and_kill() {
    static const char* const kPrograms[] = {"serve", "work", "work", "scan"};
    static const char* const kRates[] = {"256K", "1M", "4M"};
    const std::string name = kPrograms[pick(4)];
    std::vector<std::string> args = {name};
    int most_ms = 3000;
    if (name == "serve") {
      args = {"serve", "--port", std::to_string(vu::testing::free_port()), "--no-browser"};
      most_ms = 5000;
    } else if (name == "work") {
      args = {"work", "--limit-rate", kRates[pick(3)]};
    } else {
      most_ms = 400;
    }
    const int pid = vu::testing::spawn_program(program(), args, env());
    // Most processes are short-lived here, so early moments are drawn more
    // often: a third within 100 ms, a third within 600 ms.
    const int span = pick(3) == 0 ? 100 : pick(2) == 0 ? 600 : most_ms;
    std::this_thread::sleep_for(std::chrono::milliseconds(pick(span)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (options_.trace) trace(name + (WIFSIGNALED(status) ? " killed" : " ended on its own"));
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      ++totals_.kills[name];
    else if (WIFSIGNALED(status))
      broken(name + " died of signal " + std::to_string(WTERMSIG(status)));
    else
      ++totals_.finished[name];
    check_live_bytes();
    google_.release();  // a request held by an earlier test hook never stays held
    make_due();
  }

  // The waits the program sets itself (a retry's back-off, a minute's
  // deferral of a task whose watch-folder claim a killed scan left
  // unfinished) are over at once, so a round settles in seconds.
  void make_due() {
    vu::store::TaskStore store(home_);
    for (const auto& task : store.list_records("all"))
      if ((task["state"] == "retry" || task["state"] == "queued" || task["state"] == "uploading") &&
          task.value("next_attempt", Json(0)) != 0)
        store.update(task["id"].get<std::string>(), {{"next_attempt", 0}});
  }

  std::vector<Json> tasks() { return vu::store::TaskStore(home_).list_records("all"); }

  // Scans and works without kills until every task has settled.
  void settle() {
    for (int pass = 0; pass < 20; ++pass) {
      const auto scanned = vu::testing::run_program(program(), {"scan"}, env());
      make_due();
      const auto worked = vu::testing::run_program(program(), {"work"}, env());
      for (const auto* run : {&scanned, &worked})
        if (run->status > 128) broken("a settling run died of signal " + std::to_string(run->status - 128));
      if (options_.trace) trace("settle pass " + std::to_string(pass + 1) + ": work " + worked.out);
      const auto all = tasks();
      const bool every_settled = std::all_of(all.begin(), all.end(), [](const Json& task) {
        return settled(task["state"].get<std::string>());
      });
      const bool inbox_empty = !fs::exists(watch_ / "inbox") || fs::is_empty(watch_ / "inbox");
      if (every_settled && inbox_empty && all.size() >= queued_.size() + watch_files_.size() / 2) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the folder's stability wait
    }
    for (const auto& task : tasks())
      if (!settled(task["state"].get<std::string>()))
        broken("task " + task["id"].get<std::string>() + " never settled: " + describe(task));
  }

  void check() {
    const auto all = tasks();
    const auto videos = google_.videos();
    const std::set<std::string> from_command_line(queued_.begin(), queued_.end());
    std::map<std::string, std::vector<std::string>> videos_of;  // task id -> its videos, by marker tag
    for (const auto& [id, resource] : videos) {
      bool tagged = false;
      for (const auto& tag : resource["snippet"].value("tags", Json::array()))
        if (tag.is_string() && tag.get<std::string>().rfind("vu:", 0) == 0) {
          videos_of[tag.get<std::string>().substr(3)].push_back(id);
          tagged = true;
        }
      if (!tagged) broken("video " + id + " carries no task's marker");
      if (!written_.count(google_.video_sha256(id))) broken("video " + id + " holds bytes no file had");
    }
    const std::size_t expected = queued_.size() + watch_files_.size() / 2;
    if (all.size() != expected)
      broken(std::to_string(all.size()) + " tasks for " + std::to_string(expected) + " videos");
    for (const auto& task : all) {
      const std::string id = task["id"].get<std::string>();
      const std::string state = task["state"].get<std::string>();
      ++totals_.settled[state];
      if (state != "done" && state != "uncertain")
        broken("task " + id + " ended " + describe(task));  // only a person's doubt may stop a task here
      const auto& mine = videos_of[id];
      if (mine.size() > 1) broken("task " + id + " has " + std::to_string(mine.size()) + " videos");
      if (state == "done") {
        if (mine.size() != 1 || task["video_id"] != mine.front())
          broken("done task " + id + " without its one video");
        else if (google_.video_sha256(mine.front()) != task["sha256"] || !written_.count(task["sha256"]))
          broken("the video of task " + id + " does not hold the file's bytes");
      }
      for (const auto& video : mine) {
        int items = 0;
        for (const auto& item : google_.playlist_items("PL1")) items += item == video;
        if (items > 1) broken("video of task " + id + " is " + std::to_string(items) + " times in the playlist");
        std::set<std::string> tracks;
        for (const auto& caption : google_.captions(video)) {
          const std::string track =
              caption["snippet"].value("language", "") + "/" + caption["snippet"].value("name", "");
          if (!tracks.insert(track).second) broken("video of task " + id + " has caption track " + track + " twice");
        }
        // A task from the command line is done only with its playlist item
        // and both captions.
        if (state == "done" && from_command_line.count(id) && (items != 1 || tracks.size() != 2))
          broken("done task " + id + " has " + std::to_string(items) + " playlist items and " +
                 std::to_string(tracks.size()) + " captions");
      }
    }
    check_live_bytes();
    std::map<std::string, std::vector<fs::path>> places;
    for (const auto& entry : fs::recursive_directory_iterator(watch_))
      if (entry.is_regular_file()) places[entry.path().filename().string()].push_back(entry.path());
    for (const auto& [name, digest] : watch_files_) {
      const auto& found = places[name];
      if (found.size() != 1)
        broken("watch-folder file " + name + " is in " + std::to_string(found.size()) + " places");
      else if (digest_of(found.front()) != digest)
        broken("watch-folder file " + name + " no longer holds its bytes");
    }
    const fs::path database = home_ / "uplinker.sqlite3";
    if (!fs::exists(database)) return broken("no database at " + database.string());
    const auto integrity =
        vu::testing::run_program("/usr/bin/sqlite3", {database.string(), "PRAGMA integrity_check;"}, {});
    if (integrity.out != "ok\n") broken("integrity_check: " + integrity.out);
  }

  void trace(const std::string& what) {
    std::cout << "  " << what << "\n";
    for (const auto& task : tasks())
      std::cout << "    " << task["id"].get<std::string>().substr(0, 8) << " " << describe(task) << "\n";
    std::cout << std::flush;
  }

  static std::string describe(const Json& task) {
    Json shown = Json::object();
    for (const char* key : {"state", "error_code", "attempts", "next_attempt", "not_before", "video_id", "offset"})
      shown[key] = task.value(key, Json());
    return shown.dump();
  }

  void broken(const std::string& what) {
    totals_.broken.push_back("round seed " + std::to_string(seed_) + ": " + what);
    std::cout << "BROKEN (seed " << seed_ << "): " << what << std::endl;
  }

  unsigned seed_;
  const Options& options_;
  Totals& totals_;
  std::mt19937 random_;
  vu::testing::TempDir tmp_;
  fs::path dir_, home_, watch_;
  vu::testing::FakeGoogle google_;
  std::vector<std::string> queued_;
  std::map<std::string, std::string> watch_files_;  // name -> digest of its bytes
  std::set<std::string> written_;                    // digests of every video written
};

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&] {
      if (i + 1 >= argc) {
        std::cerr << "missing value after " << arg << "\n";
        std::exit(2);
      }
      return std::strtol(argv[++i], nullptr, 10);
    };
    if (arg == "--rounds") options.rounds = static_cast<int>(value());
    else if (arg == "--kills") options.kills = static_cast<int>(value());
    else if (arg == "--seed") options.seed = static_cast<unsigned>(value());
    else if (arg == "--keep") options.keep = true;
    else if (arg == "--trace") options.trace = true;
    else {
      std::cerr << "usage: crash_campaign [--rounds N] [--kills K] [--seed S] [--keep] [--trace]\n";
      std::exit(2);
    }
  }
  if (options.rounds < 1 || options.kills < 0) {
    std::cerr << "rounds must be at least 1 and kills at least 0\n";
    std::exit(2);
  }
  return options;
}

void print(const char* title, const std::map<std::string, int>& counts) {
  int total = 0;
  for (const auto& [name, count] : counts) total += count;
  std::cout << title << ": " << total;
  const char* separator = " (";
  for (const auto& [name, count] : counts) {
    std::cout << separator << name << " " << count;
    separator = ", ";
  }
  std::cout << (counts.empty() ? "" : ")") << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const Options options = parse(argc, argv);
  Totals totals;
  const auto started = std::chrono::steady_clock::now();
  for (int round = 0; round < options.rounds; ++round) {
    Round(options.seed + static_cast<unsigned>(round), options, totals).run();
    std::cout << "round " << round + 1 << "/" << options.rounds << " done, " << totals.broken.size()
              << " broken so far" << std::endl;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::cout << "rounds: " << totals.rounds << " in " << static_cast<int>(seconds) << " s\n";
  print("kills", totals.kills);
  print("ended before their kill", totals.finished);
  print("faults injected", totals.faults);
  print("tasks settled", totals.settled);
  std::cout << "invariants broken: " << totals.broken.size() << "\n";
  for (const auto& line : totals.broken) std::cout << "  " << line << "\n";
  return totals.broken.empty() ? 0 : 1;
}
