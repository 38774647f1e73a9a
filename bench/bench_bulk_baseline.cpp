// The baseline of the bulk run's rate: a bare libcurl program doing the
// exchanges `morvix bulk run` makes for a plan of one recipient per submit
// (the rows' texts all differ), the way the client library makes them: a
// new easy handle for each exchange, the challenge on a connection that is
// not kept for the submit (the library forbids its reuse, so that a submit
// is never sent again by libcurl on a reused connection), the session
// cookie carried, the submit's form in the library's field order, the
// digest computed for each challenge. THREADS exchanges at once.
//
//   bench_bulk_baseline BASE COUNT THREADS FIRST-NUMBER
//
// Row i (0 to COUNT-1) goes to FIRST-NUMBER + i with the text
// "Dear n<i+2>, your order <i+2> ships today" (the row number the sheet
// gives it), as scripts/bench's sheet has it. Prints one line:
// "exchanges=N seconds=S rate=R failures=F"; exits 1 when any failed.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DemoDigest.h"

namespace {

std::size_t Collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// One challenge and one submit; whether the gateway accepted it.
bool Exchange(const std::string& base, long long number, long row) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
  CURL* c = h.get();
  std::string body;
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // threads: no SIGALRM
  curl_easy_setopt(c, CURLOPT_COOKIEFILE, "");
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);  // as the library: the submit on a new connection
  curl_easy_setopt(c, CURLOPT_URL, (base + "/sms/getMD5str/").c_str());
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK || body.empty()) {
    std::fprintf(stderr, "challenge: %s %s\n", curl_easy_strerror(rc), body.c_str());
    return false;
  }
  const std::string challenge = body;
  const std::string n = std::to_string(row);
  const std::string form = std::string("CorpID=") + benchdemo::kCorpId +
                           "&LoginName=" + benchdemo::kLogin +
                           "&Password=" + benchdemo::Digest(challenge) + "&MD5str=" + challenge +
                           "&MsgFormat=2&Mobs=" + std::to_string(number) + "&MmsTitle=&Msg=Dear+n" +
                           n + "%2C+your+order+" + n + "+ships+today&MTLevel=&SubNumber=&LinkID=";
  body.clear();
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 0L);
  curl_easy_setopt(c, CURLOPT_URL, (base + "/sms/putMt/").c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, form.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form.size()));
  rc = curl_easy_perform(c);
  if (rc == CURLE_OK && body.rfind("100 ", 0) == 0) return true;
  std::fprintf(stderr, "submit of row %ld: %s %s\n", row, curl_easy_strerror(rc), body.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: bench_bulk_baseline BASE COUNT THREADS FIRST-NUMBER\n");
    return 2;
  }
  const std::string base = argv[1];
  const long count = std::atol(argv[2]);
  const int threads = std::max(1, std::atoi(argv[3]));
  const long long first = std::atoll(argv[4]);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::atomic<long> next{0};
  std::atomic<long> failures{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (long i = next++; i < count; i = next++) {
        if (!Exchange(base, first + i, i + 2)) ++failures;
      }
    });
  }
  for (std::thread& t : pool) t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  curl_global_cleanup();
  std::printf("exchanges=%ld seconds=%.4f rate=%.1f failures=%ld\n", count, seconds,
              static_cast<double>(count) / seconds, failures.load());
  return failures == 0 ? 0 : 1;
}
