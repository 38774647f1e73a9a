// gateway-sim ctl: the test API and the admin addresses from a shell
// script, without curl and without writing JSON by hand.
//
//   gateway-sim ctl reset [--corp C]
//   gateway-sim ctl messages [--to N] [--corp C] [--text T] [--kind K] [--since S] [--json]
//   gateway-sim ctl counts [NAME] [--corp C] [--json]
//   gateway-sim ctl incoming --corp C --mobile N --text T [--sub S]
//   gateway-sim ctl fault FAULT | --clear [ID]
//   gateway-sim ctl report --message ID --mobile N [--part P] [--status S]
//   gateway-sim ctl advance SECONDS
//
// Every one takes --sim URL (default http://127.0.0.1:8765, or
// $GATEWAY_SIM_URL). Exit codes: 0 done, 1 refused by the simulator, 2 bad
// use, 3 the simulator could not be reached.
#pragma once

#include <memory>

namespace CLI {
class App;
}

namespace gatewaysim {

class Ctl {
 public:
  // Adds "ctl" and its subcommands to the program's command line.
  explicit Ctl(CLI::App& app);
  ~Ctl();
  Ctl(const Ctl&) = delete;
  Ctl& operator=(const Ctl&) = delete;

  // Whether the command line named "ctl".
  bool Chosen() const;
  // Runs the subcommand named; gives the exit code.
  int Run() const;

  struct Settings;

 private:
  std::unique_ptr<Settings> settings_;
};

}  // namespace gatewaysim
