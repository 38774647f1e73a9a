// gateway-sim: command line and start-up.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "Simulator.h"

namespace {

constexpr char kUsage[] =
    "Usage: gateway-sim [options]\n"
    "A loopback gateway that speaks the SMS/MMS gateway's HTTP protocol.\n"
    "\n"
    "  --listen HOST:PORT      address to listen on (default 127.0.0.1:8765; port 0: any)\n"
    "  --db FILE               SQLite database file (default: in memory)\n"
    "  --accounts FILE         CSV lines CorpID,LoginName,Password\n"
    "  --report-delay SECONDS  delay before status reports are delivered (default 0)\n"
    "  --max-body BYTES        largest request body accepted (default 10485760)\n"
    "  --help                  show this text\n"
    "  --version               show the version\n";

gatewaysim::Simulator* running = nullptr;

void OnSignal(int) {
  if (running != nullptr) running->Stop();
}

[[noreturn]] void Fail(const std::string& message) {
  std::cerr << "gateway-sim: " << message << "\n";
  std::exit(2);
}

double ParseNumber(const std::string& option, const std::string& text) {
  try {
    std::size_t used = 0;
    const double value = std::stod(text, &used);
    if (used != text.size() || value < 0) throw std::invalid_argument(text);
    return value;
  } catch (const std::exception&) {
    Fail(option + " needs a number of zero or more, not \"" + text + "\"");
  }
}

}  // namespace

int main(int argc, char** argv) {
  gatewaysim::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Fail(arg + " needs a value (see --help)");
      return argv[++i];
    };
    if (arg == "--help") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--version") {
      std::cout << gatewaysim::kVersion << "\n";
      return 0;
    } else if (arg == "--listen") {
      const std::string listen = value();
      const std::size_t colon = listen.rfind(':');
      if (colon == std::string::npos || colon == 0)
        Fail("--listen needs HOST:PORT, not \"" + listen + "\"");
      options.host = listen.substr(0, colon);
      const double port = ParseNumber("--listen port", listen.substr(colon + 1));
      if (port > 65535 || port != static_cast<int>(port)) Fail("--listen port must be 0 to 65535");
      options.port = static_cast<int>(port);
    } else if (arg == "--db") {
      options.databasePath = value();
    } else if (arg == "--accounts") {
      options.accountsPath = value();
    } else if (arg == "--report-delay") {
      options.reportDelaySeconds = ParseNumber(arg, value());
    } else if (arg == "--max-body") {
      options.maxBodyBytes = static_cast<std::size_t>(ParseNumber(arg, value()));
    } else {
      Fail("unknown option \"" + arg + "\" (see --help)");
    }
  }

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

  try {
    gatewaysim::Simulator simulator(options, std::move(accounts));
    simulator.Bind();
    running = &simulator;
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    std::cerr << "gateway-sim: listening on " << simulator.BaseAddress() << std::endl;
    simulator.Run();
    running = nullptr;
  } catch (const std::exception& e) {
    Fail(e.what());
  }
  return 0;
}
