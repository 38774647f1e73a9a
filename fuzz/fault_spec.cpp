// Fault texts as people and scripts write them (command line, admin
// address, dashboard): any text is either refused with a reason or read as
// a fault whose canonical text reads back as the same fault, and gives
// itself again. A fault that is read is then met by a few requests.
#include "FuzzCheck.h"
#include "control/Faults.h"

namespace {

bool SameFault(const gatewaysim::Fault& a, const gatewaysim::Fault& b) {
  return a.path == b.path && a.action == b.action && a.number == b.number &&
         a.charset == b.charset && a.next == b.next && a.probability == b.probability;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzzsupport::Bytes(data, size);
  std::string error;
  const auto fault = gatewaysim::ParseFault(text, &error);
  if (!fault) {
    FUZZ_CHECK(!error.empty());
    return 0;
  }
  const std::string canonical = fault->Text();
  std::string again;
  const auto reread = gatewaysim::ParseFault(canonical, &again);
  if (!reread) std::fprintf(stderr, "\"%s\" refused: %s\n", canonical.c_str(), again.c_str());
  FUZZ_CHECK(reread);
  FUZZ_CHECK(SameFault(*fault, *reread));
  FUZZ_CHECK(reread->Text() == canonical);
  if (fault->probability) FUZZ_CHECK(*fault->probability > 0 && *fault->probability <= 1);

  // In force, for requests to each path, with an account and without.
  gatewaysim::ManualClock clock(1'700'000'000);
  gatewaysim::FaultBook book(1, clock);
  book.Add(*fault);
  for (const auto path : {gatewaysim::FaultPath::kChallenge, gatewaysim::FaultPath::kReport,
                          gatewaysim::FaultPath::kMo, gatewaysim::FaultPath::kSubmit,
                          gatewaysim::FaultPath::kUpload}) {
    for (int i = 0; i < 3; ++i) {
      const gatewaysim::FaultDecision decision =
          book.Decide(path, [i] { return i == 2 ? std::string() : std::string("1001/demo"); });
      for (const std::string& fired : decision.fired) FUZZ_CHECK(fired == canonical);
      FUZZ_CHECK(decision.fired.size() <= 1);
    }
  }
  return 0;
}
