// Uploading a large file to the fake Google server on loopback over TLS:
// the `uplinker work` process (channel check, session, 8 MiB chunks,
// finalisation) against one `curl -T` PUT of the same file to a fresh
// session of the same server, in the same run; and the peak resident memory
// of the `work` process.
//
//   cmake --build --preset default --target upload_bench uplinker
//   build/bench/upload_bench [MiB=1024] [rounds=5] [RATE]
//
// With RATE (as `work --limit-rate` takes it, e.g. 20M), `work` runs with
// that limit and its time is compared with size / rate instead of curl.
// Needs the curl program. Each round queues the file in a fresh data
// directory (staging is not timed) and checks the bytes the server received.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/auth_store.h"
#include "auth/oauth_credentials.h"
#include "cli/arguments.h"
#include "bench/bench_support.h"
#include "net/http_client.h"
#include "support/fake_google.h"
#include "support/test_support.h"
#include "video/file_identity.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

struct Run {
  int status = -1;
  double seconds = 0;
  long max_rss_kib = 0;
  std::string out;
};

std::string slurp(const fs::path& path) {
  std::string text;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    std::fclose(f);
  }
  return text;
}

// Runs a program with exactly `env`, its standard output into `out_file`;
// the wall time and the child's peak resident set come from wait4.
Run timed_run(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env,
              const fs::path& out_file) {
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) std::exit(1);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out, 1);
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out);
  Run run;
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  run.seconds = vu::bench::seconds_since(start);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.max_rss_kib = usage.ru_maxrss;
  run.out = slurp(out_file);
  return run;
}

[[noreturn]] void fail(const std::string& what) {
  std::cerr << "upload_bench: " << what << std::endl;
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const long long mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::string limit = argc > 3 ? argv[3] : "";
  const long long rate = limit.empty() ? 0 : vu::cli::parse_rate(limit);
  constexpr long long kChunk = 8388608;

  vu::testing::TempDir tmp;
  const fs::path dir = fs::canonical(tmp.path());
  vu::testing::FakeGoogle google(dir);
  google.add_user("alice", {{"UCalice", "Alice"}});
  google.start();
  const fs::path file = dir / "video.mp4";
  vu::bench::make_random_file(file.string(), mib, 7);
  const auto expected = vu::video::fingerprint(file);
  const long long size = static_cast<long long>(expected.size);

  // The build tree this benchmark belongs to (build/bench/upload_bench).
  const std::string bin = fs::read_symlink("/proc/self/exe").parent_path().parent_path().string();
  std::vector<double> work_times, curl_times;
  long peak_kib = 0;
  for (int round = 0; round < rounds; ++round) {
    const fs::path home = dir / ("home" + std::to_string(round));
    vu::auth::AuthStore(home).commit_login(
        "main", vu::auth::OAuthCredentials::from_json(google.issue_credentials("alice", 3600)), "UCalice", "Alice",
        std::nullopt);
    const std::vector<std::string> env = {"VU_HOME=" + home.string(), "HOME=" + dir.string(),
                                          "VU_CONNECT_TO=" + google.connect_to(),
                                          "VU_CA_FILE=" + google.ca_file().string(), "VU_NOTIFY_MACOS=0", "VU_NOTIFY_DESKTOP=0",
                                          "PATH=/usr/bin:/bin"};
    const auto enqueue = vu::testing::run_program(
        bin + "/uplinker", {"enqueue", file.string(), "--made-for-kids", "no", "--stable-seconds", "0"}, env);
    if (enqueue.status != 0) fail("enqueue: " + enqueue.out + enqueue.err);

    // The uplinker: everything a work pass does for the task.
    std::vector<std::string> work_args = {"work"};
    if (rate > 0) work_args = {"work", "--limit-rate", limit};
    const Run work = timed_run(bin + "/uplinker", work_args, env, dir / "work.out");
    const Json worked = Json::parse(work.out, nullptr, false);
    if (work.status != 0 || !worked.is_array() || worked.size() != 1 || worked[0]["state"] != "done")
      fail("work did not finish the task: " + work.out);
    if (google.video_sha256(worked[0]["video_id"].get<std::string>()) != expected.sha256)
      fail("the server holds other bytes than the file's");
    work_times.push_back(work.seconds);
    peak_kib = std::max(peak_kib, work.max_rss_kib);
    fs::remove_all(home);
    if (rate > 0) {
      std::cout << "round " << round + 1 << ": work --limit-rate " << limit << " " << work.seconds << " s" << std::endl;
      continue;
    }

    // The baseline: a fresh session of the same server, the whole file in one PUT.
    const auto fake_env = google.environment();  // the client keeps a reference
    vu::net::HttpClient http(fake_env);
    vu::net::HttpRequest create;
    create.method = "POST";
    create.url = *vu::net::ParsedUrl::parse(
        "https://www.googleapis.com/upload/youtube/v3/videos?uploadType=resumable&part=snippet,status");
    const std::string token = google.access_tokens().back();
    create.headers = {{"Authorization", "Bearer " + token},
                      {"Content-Type", "application/json; charset=UTF-8"},
                      {"X-Upload-Content-Length", std::to_string(size)},
                      {"X-Upload-Content-Type", "video/mp4"}};
    create.body = R"({"snippet": {"title": "baseline"}, "status": {"privacyStatus": "private"}})";
    const auto session = http.send(create);
    const std::string location = session.header("Location").value_or("");
    if (session.status != 200 || location.empty()) fail("no baseline session");
    std::vector<std::string> curl_args = {"-sS", "-o", "/dev/null", "-w", "%{http_code}", "-T", file.string(),
                                          "-H", "Authorization: Bearer " + token,
                                          "-H", "Content-Range: bytes 0-" + std::to_string(size - 1) + "/" +
                                                    std::to_string(size),
                                          "-H", "Content-Type: video/mp4", "-H", "Expect:",
                                          "--cacert", google.ca_file().string()};
    std::string entries = google.connect_to();
    for (std::size_t at = 0; at != std::string::npos;) {
      const std::size_t comma = entries.find(',', at);
      curl_args.push_back("--connect-to");
      curl_args.push_back(entries.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
      at = comma == std::string::npos ? comma : comma + 1;
    }
    curl_args.push_back(location);
    const Run curl = timed_run("/usr/bin/curl", curl_args, {"PATH=/usr/bin:/bin"}, dir / "curl.out");
    if (curl.status != 0 || curl.out != "200") fail("curl: status " + std::to_string(curl.status) + " " + curl.out);
    curl_times.push_back(curl.seconds);
    std::cout << "round " << round + 1 << ": work " << work.seconds << " s (peak RSS " << work.max_rss_kib / 1024
              << " MiB), curl -T " << curl.seconds << " s" << std::endl;
  }
  const double work_median = vu::bench::median(work_times);
  if (rate > 0) {
    const double expected_seconds = static_cast<double>(size) / static_cast<double>(rate);
    std::cout << mib << " MiB at --limit-rate " << limit << " (" << rate << " B/s), median of " << rounds << ": "
              << work_median << " s; size / rate = " << expected_seconds << " s; off by "
              << (work_median / expected_seconds - 1) * 100 << " % (target within 10 %)" << std::endl;
    return 0;
  }
  const double curl_median = vu::bench::median(curl_times);
  std::cout << mib << " MiB, median of " << rounds << ": work " << work_median << " s ("
            << static_cast<double>(size) / (1 << 20) / work_median << " MiB/s), curl -T " << curl_median << " s ("
            << static_cast<double>(size) / (1 << 20) / curl_median << " MiB/s); ratio " << work_median / curl_median
            << " (target <= 1.25)\n"
            << "peak RSS of work: " << peak_kib / 1024.0 << " MiB (limit: chunk " << kChunk / (1 << 20)
            << " MiB + 48 MiB = " << kChunk / (1 << 20) + 48 << " MiB)" << std::endl;
  return 0;
}
