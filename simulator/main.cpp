// gateway-sim: command line and start-up.
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>

#include <CLI/CLI.hpp>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "CodePage.h"
#include "Simulator.h"
#include "control/Ctl.h"

namespace {

constexpr int kBadUse = 2;

// "HOST:PORT" or "[HOST]:PORT" (an IPv6 host; a bare one splits at its last
// colon). Gives nullopt for anything else or a port outside 0-65535.
std::optional<std::pair<std::string, int>> ParseListen(const std::string& text) {
  std::string host;
  std::string port;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host.empty() || port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const int number = std::stoi(port);
  if (number > 65535) return std::nullopt;
  return std::make_pair(host, number);
}

[[noreturn]] void Fail(const std::string& message) {
  std::cerr << "gateway-sim: " << message << "\n";
  std::exit(kBadUse);
}

// Room for many connections: the soft limit on descriptors up to the hard one.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  gatewaysim::Options options;
  std::string listen = "127.0.0.1:8765";
  std::string sync = "normal";
  std::uint64_t maxBody = options.maxBodyBytes;
  std::string rulesPath;
  bool printRules = false;
  std::vector<std::string> faultTexts;
  std::optional<std::uint64_t> seed;

  CLI::App app("A loopback gateway that speaks the SMS/MMS gateway's HTTP protocol.",
               "gateway-sim");
  app.set_version_flag("--version", gatewaysim::kVersion);
  app.add_option("--listen", listen,
                 "HOST:PORT or [IPv6]:PORT to listen on; port 0 picks a free one")
      ->capture_default_str();
  app.add_option("--db", options.databasePath, "SQLite database file (default: in memory)");
  app.add_option("--accounts", options.accountsPath, "CSV lines CorpID,LoginName,Password");
  app.add_option("--report-delay", options.reportDelaySeconds,
                 "seconds before status reports are delivered")
      ->capture_default_str()
      ->check(CLI::Range(0.0, 31'536'000.0))
      ->check(
          [](const std::string& text) -> std::string {
            // A NaN passes every range comparison.
            return std::isfinite(std::strtod(text.c_str(), nullptr)) ? "" : "not a number";
          },
          "FINITE");
  app.add_option("--max-body", maxBody, "largest request body accepted, in bytes")
      ->capture_default_str()
      ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{1} << 32));
  app.add_option("--max-recipients", options.maxRecipients,
                 "the most recipients one submit may name; more are refused with 302")
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{1}, std::size_t{1'000'000}));
  // A long message's parts are numbered in one byte of each part's header.
  app.add_option("--max-parts", options.maxParts,
                 "the most parts a long message may take; more are refused with 302")
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{1}, std::size_t{255}));
  app.add_option("--code-page", options.codePage,
                 "iconv name of the code page forms are read in (CP936, GB18030, UTF-8, ...)")
      ->capture_default_str()
      ->check(
          [](const std::string& name) -> std::string {
            return UntTavrel::CodePage::Open(name) ? "" : "unknown code page \"" + name + "\"";
          },
          "CODE PAGE");
  app.add_option("--sync", sync,
                 "normal: a commit survives the process being killed; full: a power loss too")
      ->capture_default_str()
      ->check(CLI::IsMember({"normal", "full"}));
  app.add_option("--max-store", options.maxStoreBytes,
                 "largest the database may grow, in bytes (default: 256 MiB in memory, no "
                 "limit for a file)")
      ->check(CLI::Range(std::uint64_t{1} << 16, std::uint64_t{1} << 50));
  app.add_option("--body-memory", options.bodyMemoryBytes,
                 "memory that request bodies may hold at once, in bytes")
      ->capture_default_str()
      ->check(CLI::Range(std::uint64_t{1} << 16, std::uint64_t{1} << 40));
  app.add_option("--rules", rulesPath,
                 "JSON file of rules choosing each recipient's outcome (default: the built-in "
                 "magic numbers, see --print-rules)");
  app.add_flag("--print-rules", printRules, "print the built-in rules as a rules file and exit");
  app.add_option("--fault", faultTexts,
                 "a fault in force from the start, PATH:ACTION[=VALUE][:next=N|:p=P] "
                 "(repeatable), e.g. submit:status=500:next=1")
      ->allow_extra_args(false)
      ->check(
          [](const std::string& text) {
            std::string error;
            return gatewaysim::ParseFault(text, &error) ? std::string() : error;
          },
          "FAULT");
  app.add_option("--seed", seed, "seed of the faults' p=P draws (default: random, printed)");
  app.require_subcommand(0, 1);
  const gatewaysim::Ctl ctl(app);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version end here with 0; every bad use with 2.
    const int code = app.exit(e);
    return code == 0 ? 0 : kBadUse;
  }

  if (ctl.Chosen()) return ctl.Run();
  if (printRules) {
    std::cout << gatewaysim::Rules::BuiltInJson() << "\n";
    return 0;
  }
  if (!rulesPath.empty()) {
    try {
      options.rules = std::make_shared<gatewaysim::Rules>(gatewaysim::Rules::FromFile(rulesPath));
    } catch (const std::exception& e) {
      Fail(e.what());
    }
  }
  for (const std::string& text : faultTexts)
    options.faults.push_back(*gatewaysim::ParseFault(text, nullptr));
  if (!seed) {
    std::random_device device;
    seed = (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }
  options.seed = *seed;
  if (options.databasePath.empty()) {
    // Nothing of a run in memory outlives it: a random start keeps a
    // restarted simulator from giving the last run's message ids out again
    // to a client that remembers them.
    std::random_device device;
    options.firstMessageId = 1'000'000 + static_cast<std::int64_t>(device() % 900'000'000u);
  }

  const auto address = ParseListen(listen);
  if (!address) Fail("--listen needs HOST:PORT with a port 0 to 65535, not \"" + listen + "\"");
  options.host = address->first;
  options.port = address->second;
  options.maxBodyBytes = static_cast<std::size_t>(maxBody);
  options.sync = sync == "full" ? gatewaysim::SyncMode::kFull : gatewaysim::SyncMode::kNormal;

  std::vector<gatewaysim::Account> accounts;
  if (options.accountsPath.empty()) {
    std::cerr << "gateway-sim: no --accounts file: every login will be refused\n";
  } else {
    try {
      accounts = gatewaysim::LoadAccounts(options.accountsPath);
    } catch (const std::exception& e) {
      Fail(e.what());
    }
  }

  // SIGINT and SIGTERM are taken by this thread alone, in sigwait below:
  // blocked before any other thread starts, so every thread inherits the
  // mask, and no code runs in a signal handler.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  RaiseDescriptorLimit();
  // Request bodies and stored files are large and short-lived: a fixed
  // threshold keeps each in its own mapping, given back when it is freed,
  // instead of glibc raising the threshold and leaving them in per-thread
  // heaps that do not shrink.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);

  try {
    gatewaysim::Simulator simulator(options, std::move(accounts));
    simulator.Bind();
    simulator.Start();
    std::cerr << "gateway-sim: listening on " << simulator.BaseAddress() << std::endl;
    std::cerr << "gateway-sim: dashboard on " << simulator.BaseAddress() << "/sim/, fault seed "
              << options.seed;
    for (const gatewaysim::Fault& fault : options.faults) std::cerr << ", fault " << fault.Text();
    std::cerr << std::endl;
    int signal = 0;
    sigwait(&stopSignals, &signal);
    std::cerr << "gateway-sim: stopping (" << (signal == SIGINT ? "SIGINT" : "SIGTERM")
              << "), finishing the requests in progress" << std::endl;
    simulator.Stop();
  } catch (const std::exception& e) {
    Fail(e.what());
  }
  return 0;
}
