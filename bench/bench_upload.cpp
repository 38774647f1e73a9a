// Uploads a large file to a loopback peer that only counts the bytes: the
// library's UploadFile against bare libcurl doing the same work (the
// challenge, then the same five parts, the file streamed from disk), each
// as a child process of its own, rounds interleaved, no shell between.
// Reports the medians of the upload times, their per-round ratio, and each
// child's own peak memory (wait4).
//   bench_upload [MiB] [rounds]               (defaults: 200 MiB, 5 rounds)
//   bench_upload child library|baseline BASE FILE   (one upload; prints its seconds)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "CurlUpload.h"
#include "UntTavrel.h"
#include "UploadBench.h"
#include "support/RawHttpServer.h"
#include "support/TestClient.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct ChildRun {
  double seconds = -1;  // the upload, as the child timed it
  double peakMiB = 0;   // the child's own peak resident size
};

ChildRun RunChild(const char* mode, const std::string& base, const fs::path& file,
                  const fs::path& out) {
  const std::string path = file.string();
  const char* argv[] = {"/proc/self/exe", "child", mode, base.c_str(), path.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ChildRun run;
  pid_t pid = 0;
  const int spawned =
      posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return run;
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return run;
  std::ifstream(out) >> run.seconds;
  run.peakMiB = usage.ru_maxrss / 1024.0;
  return run;
}

int Child(const char* mode, const std::string& base, const fs::path& file) {
  std::string reply;
  double seconds = -1;
  if (std::strcmp(mode, "library") == 0) {
    const testsupport::TestClient client(base);
    const auto start = std::chrono::steady_clock::now();
    reply = client.UploadFile("1001", "demo", "demo123", file.string());
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  } else {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    seconds = benchupload::Upload(base, file, &reply);
  }
  if (reply != "100 ok" || seconds < 0) {
    std::fprintf(stderr, "upload failed: %s\n", reply.c_str());
    return 1;
  }
  std::printf("%.6f\n", seconds);
  return 0;
}

struct Spread {
  double median, low, high;
};
Spread Of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "child") == 0) return Child(argv[2], argv[3], argv[4]);
  const benchupload::Arguments arguments = benchupload::ParseArguments(
      argc, argv, "A large upload through the library against bare libcurl");
  const long mib = arguments.mib;
  const int rounds = arguments.rounds;
  const fs::path dir =
      fs::temp_directory_path() / ("morvix-bench-upload-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "upload.png";
  benchupload::WritePatternedFile(file, mib);
  testsupport::RawHttpServer server(
      testsupport::GatewayLike("0123456789abcdef0123456789abcdef", "100 ok"),
      /*keepBodies=*/false);
  std::vector<double> ours, curl, ratio, oursPeak, curlPeak;
  for (int i = 0; i < rounds; ++i) {
    const ChildRun a = RunChild("library", server.BaseAddress(), file, dir / "out");
    const ChildRun b = RunChild("baseline", server.BaseAddress(), file, dir / "out");
    if (a.seconds < 0 || b.seconds < 0) return 1;
    ours.push_back(a.seconds);
    curl.push_back(b.seconds);
    ratio.push_back(a.seconds / b.seconds);
    oursPeak.push_back(a.peakMiB);
    curlPeak.push_back(b.peakMiB);
  }
  fs::remove_all(dir);
  const auto line = [](const char* what, const Spread& s, const char* unit) {
    std::printf("  %-36s %8.3f %s (%.3f-%.3f)\n", what, s.median, unit, s.low, s.high);
  };
  std::printf("a %ld MiB upload, %d rounds interleaved, each side a child process, medians\n", mib,
              rounds);
  line("UploadFile", Of(ours), "s");
  line("bare libcurl, the same five parts", Of(curl), "s");
  line("UploadFile / libcurl, same round", Of(ratio), "x (target <= 1.2)");
  line("UploadFile child's peak memory", Of(oursPeak), "MiB (target < 40)");
  line("libcurl child's peak memory", Of(curlPeak), "MiB");
  return 0;
}
