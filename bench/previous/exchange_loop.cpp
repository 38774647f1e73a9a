// N GetReport exchanges through the free functions against the build's
// address; prints the median microseconds of one exchange. Built against
// this tree's library and against an earlier commit's, so that the two run
// as processes side by side (bench/previous/compare.sh).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "UntTavrel.h"

int main(int argc, char* argv[]) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 200;
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const std::string reply = UntTavrel::GetReport("1001", "admin", "secret");
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
    if (reply != "101 no reports") {
      std::fprintf(stderr, "unexpected reply: %s\n", reply.c_str());
      return 1;
    }
  }
  std::nth_element(micros.begin(), micros.begin() + n / 2, micros.end());
  std::printf("%.1f\n", micros[static_cast<std::size_t>(n / 2)]);
  return 0;
}
