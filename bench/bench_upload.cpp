// Uploads a large file to a loopback peer that only counts the bytes, and
// compares with `curl -F` sending the same file to the same peer.
// Reports the medians, their ratio and the process's peak memory.
//   bench_upload [MiB] [runs]     (defaults: 200 MiB, 5 runs)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "UntTavrel.h"
#include "support/RawHttpServer.h"
#include "support/TestClient.h"

namespace {

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

template <typename F>
double Seconds(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

long PeakKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  const long mib = argc > 1 ? std::atol(argv[1]) : 200;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  namespace fs = std::filesystem;
  const fs::path file =
      fs::temp_directory_path() / ("morvix-bench-upload-" + std::to_string(::getpid()) + ".bin");
  {
    std::ofstream out(file, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    for (long i = 0; i < mib; ++i)
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  const long peakBefore = PeakKiB();

  testsupport::RawHttpServer server(
      testsupport::GatewayLike("0123456789abcdef0123456789abcdef", "100 ok"),
      /*keepBodies=*/false);
  const testsupport::TestClient client(server.BaseAddress());
  const std::string curlCommand = "curl -s -o /dev/null -H 'Expect:' -F 'F=@" + file.string() +
                                  "' " + server.BaseAddress() + "/sms/FileUpLoad/";

  std::vector<double> ours, curl;
  for (int i = 0; i < runs; ++i) {
    std::string reply;
    ours.push_back(
        Seconds([&] { reply = client.UploadFile("1001", "demo", "pw", file.string()); }));
    if (reply != "100 ok") {
      std::fprintf(stderr, "upload failed: %s\n", reply.c_str());
      return 1;
    }
    curl.push_back(Seconds([&] {
      if (std::system(curlCommand.c_str()) != 0) std::fprintf(stderr, "curl failed\n");
    }));
  }
  const auto requests = server.Requests();
  const std::uint64_t lastBody = requests.empty() ? 0 : requests.back().bodyLength;
  fs::remove(file);

  const double a = Median(ours), b = Median(curl);
  std::printf("file                 %ld MiB, %d runs each\n", mib, runs);
  std::printf("UploadFile median    %.3f s (%.0f MiB/s)\n", a, mib / a);
  std::printf("curl -F median       %.3f s (%.0f MiB/s)\n", b, mib / b);
  std::printf("ratio                %.3f (target <= 1.2)\n", a / b);
  std::printf("peak memory          %.1f MiB (before the uploads %.1f MiB; target < 40)\n",
              PeakKiB() / 1024.0, peakBefore / 1024.0);
  std::printf("last body received   %llu bytes\n", static_cast<unsigned long long>(lastBody));
  return 0;
}
