// The journal's figures:
//
//   bench_journal fill FILE N
//       writes N messages (one to three recipients each, most of them
//       reported) into the journal FILE, for the readers' figures;
//   bench_journal history MORVIX FILE ROUNDS
//       `morvix history` processes on that journal: the newest 50, and a
//       number's messages, interleaved, each process timed whole (target:
//       each under 100 ms with 100,000 messages);
//   bench_journal send MORVIX GATEWAY ROUNDS
//       whole `morvix send` processes against a running simulator with the
//       journal on and off, interleaved (target: on / off at most 1.05).
//
// Times are wall-clock from fork to the child's exit, medians of ROUNDS.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Journal.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

const journal::Account kAccount{"http://127.0.0.1:8765", "1001", "demo"};

// The i-th recipient number: 13900000000 + i, so that a number filter
// finds a few messages among many.
std::string Number(long i) { return std::to_string(13900000000L + i % 40000); }

int Fill(const std::string& file, long count) {
  auto opened = journal::Journal::Open(file);
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().c_str());
    return 1;
  }
  const auto start = Clock::now();
  for (long i = 0; i < count; ++i) {
    journal::NewSubmission s;
    s.kind = i % 5 == 0 ? "long" : "normal";
    for (long r = 0; r <= i % 3; ++r) s.recipients.push_back(Number(i * 3 + r));
    s.text = "会议改到三点，第 " + std::to_string(i) + " 号通知";
    s.codePage = "CP936";
    s.parts = i % 5 == 0 ? 2 : 1;
    const std::string id = std::to_string(1'000'000 + i);
    auto written = opened->RecordSubmission(
        kAccount, s, {journal::SubmissionState::Accepted, id, "100 " + id, {}});
    if (!written) {
      std::fprintf(stderr, "%s\n", written.error().c_str());
      return 1;
    }
    if (i % 4 != 3) {
      std::vector<journal::FetchedReport> reports;
      for (const std::string& mobile : s.recipients) {
        const std::string status = i % 7 == 0 ? "UNDELIV" : "DELIVRD";
        reports.push_back({id + "|" + mobile + "|" + status + "|2026-12-22 03:33:19", true, id,
                           mobile, status, "2026-12-22 03:33:19", std::nullopt, std::nullopt});
      }
      if (!opened->AddReports(kAccount, reports)) return 1;
    }
  }
  std::printf("filled %ld messages in %.1f s\n", count,
              std::chrono::duration<double>(Clock::now() - start).count());
  return 0;
}

// Runs the program to its end with stdout to /dev/null; the wall time in ms,
// or a negative number when it failed.
double TimeRun(std::vector<std::string> args, const std::vector<std::string>& env) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment(env);
  for (char** e = environ; *e; ++e) environment.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

struct Figures {
  std::vector<double> times;
  double Median() {
    std::sort(times.begin(), times.end());
    return times.empty() ? 0 : times[times.size() / 2];
  }
  double Spread() {  // the middle half's width
    std::sort(times.begin(), times.end());
    return times.empty() ? 0 : times[times.size() * 3 / 4] - times[times.size() / 4];
  }
};

const std::vector<std::string> kAccountEnv = {"MORVIX_GATEWAY=http://127.0.0.1:8765",
                                              "MORVIX_CORP=1001", "MORVIX_LOGIN=demo"};

int History(const std::string& morvix, const std::string& file, int rounds) {
  Figures newest, byNumber;
  std::vector<std::string> env = kAccountEnv;
  env.push_back("MORVIX_JOURNAL=" + file);
  for (int round = 0; round < rounds; ++round) {
    const double a = TimeRun({morvix, "history"}, env);
    const double b = TimeRun({morvix, "history", "--to", Number(round * 7919)}, env);
    if (a < 0 || b < 0) {
      std::fprintf(stderr, "morvix history failed\n");
      return 1;
    }
    newest.times.push_back(a);
    byNumber.times.push_back(b);
  }
  std::printf("morvix history, newest 50:     median %.1f ms (middle half %.1f ms wide)\n",
              newest.Median(), newest.Spread());
  std::printf("morvix history --to NUMBER:    median %.1f ms (middle half %.1f ms wide)\n",
              byNumber.Median(), byNumber.Spread());
  return 0;
}

int Send(const std::string& morvix, const std::string& gateway, int rounds) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("bench-journal-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::string file = (folder / "journal.sqlite3").string();
  std::vector<std::string> base = {"MORVIX_GATEWAY=" + gateway, "MORVIX_CORP=1001",
                                   "MORVIX_LOGIN=demo", "MORVIX_PASSWORD=demo123"};
  std::vector<std::string> on = base, off = base;
  on.push_back("MORVIX_JOURNAL=" + file);
  off.push_back("MORVIX_JOURNAL=off");
  const std::vector<std::string> args = {morvix, "send", "--to", "13800000001", "--text", "hi"};
  Figures withJournal, without, ratio;
  // A first run of each, not counted: the file made, the caches warm.
  TimeRun(args, on);
  TimeRun(args, off);
  for (int round = 0; round < rounds; ++round) {
    const bool onFirst = round % 2 == 0;
    const double first = TimeRun(args, onFirst ? on : off);
    const double second = TimeRun(args, onFirst ? off : on);
    if (first < 0 || second < 0) {
      std::fprintf(stderr, "morvix send failed\n");
      return 1;
    }
    (onFirst ? withJournal : without).times.push_back(first);
    (onFirst ? without : withJournal).times.push_back(second);
    ratio.times.push_back(onFirst ? first / second : second / first);
  }
  const double a = withJournal.Median(), b = without.Median();
  std::printf("morvix send, journal on:       median %.2f ms (middle half %.2f ms wide)\n", a,
              withJournal.Spread());
  std::printf("morvix send, journal off:      median %.2f ms (middle half %.2f ms wide)\n", b,
              without.Spread());
  const double pairs = ratio.Median();  // sorts the pairs' ratios
  std::printf(
      "ratio of the medians on / off: %.3f; of each pair: median %.3f (lowest %.3f,"
      " highest %.3f) (target <= 1.05)\n",
      b > 0 ? a / b : 0, pairs, ratio.times.front(), ratio.times.back());
  std::filesystem::remove_all(folder);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "fill") return Fill(args[1], std::stol(args[2]));
  if (args.size() == 4 && args[0] == "history")
    return History(args[1], args[2], std::stoi(args[3]));
  if (args.size() == 4 && args[0] == "send") return Send(args[1], args[2], std::stoi(args[3]));
  std::fprintf(stderr,
               "usage: bench_journal fill FILE N | history MORVIX FILE ROUNDS |"
               " send MORVIX GATEWAY ROUNDS\n");
  return 2;
}
