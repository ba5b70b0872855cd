// Reels upload benchmark: publishReel of a 250 MiB MP4 to the Meta fake (a child process, so its
// copy of the body is not counted here) beside `curl --data-binary @file` to the same upload
// endpoint: wall time (median of the runs) and the peak resident growth of each side. Goals:
// within 1.2x curl's time, growth at most 1.1x the file.
//   tavrin_bench_reels [runs]
#include "media/social/reels.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_home.h"
#include "bench/bench_memory.h"
#include "bench/bench_result.h"
#include "bench/bench_time.h"
#include "media/social/graph.h"
#include "tests/support/fake_meta.h"

using namespace tavrin;

namespace {

// 250 << 20 is 262,144,000 bytes, a whole number of MiB, so the 1 MiB writes that build the video
// end exactly on this size.
constexpr size_t kFileBytes = size_t{250} << 20;

// Runs `argv`, waits; its wall time in ms and peak resident size in KiB.
std::pair<double, long> runChild(const std::vector<std::string>& argv) {
  // The clock starts before the fork, so the child's process start and program load count in its
  // time.
  const auto t = bench::Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when execvp fails; _exit ends the forked copy without running the parent's exit
    // handlers or flushing its copied stdio buffers.
    _exit(127);
  }
  int status = 0;
  struct rusage use {};
  // wait4 reaps this one child and reports its usage alone, so the fake's memory stays out of the
  // figure; Linux gives ru_maxrss in KiB.
  wait4(pid, &status, 0, &use);
  return {bench::msSince(t), use.ru_maxrss};
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  // Carries the fake's port from the child to this process; a port of 0 says the start failed.
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return 1;
  // The fake lives in a child started before this process holds anything big.
  pid_t fakePid = fork();
  if (fakePid == 0) {
    close(pipeFds[0]);
    MetaScript script;
    script.inProgress = 0;
    FakeMeta fake(script);
    auto port = fake.start();
    const int p = port ? *port : 0;
    if (write(pipeFds[1], &p, sizeof p) != sizeof p) _exit(1);
    // Keeps the child, and with it the fake, alive until the kill at the end of main; the loop is
    // needed because pause returns after a handled signal.
    for (;;) pause();
  }
  // With the parent's write end closed, a child that dies before writing makes the read below
  // return 0 instead of blocking forever.
  close(pipeFds[1]);
  int port = 0;
  if (read(pipeFds[0], &port, sizeof port) != sizeof port || port == 0) return 1;
  const std::string base = fmt::format("http://127.0.0.1:{}", port);
  ::setenv("TAVRIN_GRAPH_BASE", (base + "/graph").c_str(), 1);
  ::setenv("TAVRIN_RUPLOAD_BASE", (base + "/rupload").c_str(), 1);
  ::setenv("TAVRIN_INSTAGRAM_BASE", (base + "/instagram").c_str(), 1);
  setSocialPaceForTest({.poll = std::chrono::milliseconds(1)});

  const std::string dir = bench::benchHome("reels");
  const std::string file = dir + "/video.mp4";
  {
    // The enclosing block closes the stream, so the last buffered bytes reach the file before
    // anything uploads it.
    std::ofstream out(file, std::ios::binary);
    std::string chunk(size_t{1} << 20, '\0');
    // The cast keeps the low 8 bits: 7, 138, then 269 - 256 = 13. As 131 is odd, all 256 byte
    // values appear before the pattern repeats.
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 + 7);
    for (size_t w = 0; w < kFileBytes; w += chunk.size()) out.write(chunk.data(), chunk.size());
  }
  // The token is repeated in curl's Authorization header below, so change both together.
  const SocialAccount account{.id = "17841400000000001",
                              .platform = "instagram",
                              .username = "shop",
                              .token = "PAGE-TOKEN"};
  std::vector<double> ours, theirs;
  double ourGrowth = 0;
  long curlPeak = 0;
  for (int i = 0; i < runs; ++i) {
    const long before = bench::statusKiB("VmRSS");
    // Writing 5 resets the peak (VmHWM) to the current resident size; otherwise a later run would
    // report an earlier run's peak. The temporary stream closes at the end of the statement,
    // before the clock starts.
    std::ofstream("/proc/self/clear_refs") << "5";
    const auto t = bench::Clock::now();
    auto link = publishReel(Context(), file, "bench", true, account);
    ours.push_back(bench::msSince(t));
    // Both readings are in KiB, so the division gives MiB. The largest growth of all runs is kept,
    // while times are reduced to a median.
    ourGrowth = std::max(ourGrowth, static_cast<double>(bench::statusKiB("VmHWM") - before) / 1024);
    if (!link) {
      std::fprintf(stderr, "publishReel: %s\n", link.error().message().c_str());
      return 1;
    }
    // curl to a container of its own.
    Json container;
    // Creating the container happens outside curl's timing, whereas publishReel is timed as a
    // whole.
    if (!graphCall(Context(), "POST", "/" + account.id + "/media",
                   {{"media_type", "REELS"}, {"upload_type", "resumable"}}, account.token,
                   &container)) {
      return 1;
    }
    const std::string url = container.value("uri", "");
    auto [ms, peak] = runChild({"curl", "-s", "-o", "/dev/null", "--data-binary", "@" + file, "-H",
                                "Authorization: OAuth PAGE-TOKEN", "-H", "offset: 0", "-H",
                                fmt::format("file_size: {}", kFileBytes), "-H",
                                "Content-Type: application/octet-stream", url});
    theirs.push_back(ms);
    // This is curl's whole resident peak, not growth over a starting size as on our side.
    curlPeak = std::max(curlPeak, peak);
  }
  const double a = bench::median(ours), b = bench::median(theirs);
  const double fileMiB = static_cast<double>(kFileBytes) / (1 << 20);
  fmt::print(
      "publishReel of {:.0f} MiB: {:.0f} ms (median of {}), peak resident growth {:.1f} MiB "
      "({:.2f}x the file; goal at most 1.1x)\n",
      fileMiB, a, runs, ourGrowth, ourGrowth / fileMiB);
  fmt::print("curl --data-binary: {:.0f} ms, peak resident {:.1f} MiB\n", b,
             static_cast<double>(curlPeak) / 1024);
  fmt::print("time ratio {:.2f}x curl (goal within 1.2x)\n", a / b);
  bench::printResult({.figure = "reel upload, 250 MiB",
                      .goal = "within 1.2x of curl",
                      .anchor = "curl --data-binary",
                      .anchorValue = b,
                      .ours = a,
                      .met = a <= 1.2 * b});
  // For the 250 MiB file the limit is 275 MiB of growth.
  bench::printResult({.figure = "reel upload, resident growth",
                      .goal = "at most 1.1x the file",
                      .anchor = "the file",
                      .anchorValue = fileMiB,
                      .ours = ourGrowth,
                      .unit = "MiB",
                      .met = ourGrowth <= 1.1 * fileMiB});
  // The child never exits by itself, so it is killed and then reaped.
  kill(fakePid, SIGKILL);
  waitpid(fakePid, nullptr, 0);
  std::filesystem::remove_all(dir);
  return 0;
}
