// An integrator's program: a gateway made at run time from the address it is
// given (argv[1], or MORVIX_GATEWAY), the four operations with the trace
// on, and the trace printed. Exit 0 when every operation gave a reply or a
// failure text and the trace never shows the password. It includes the
// headers as <morvix/...>; legacy_spelling.cpp shows that the bare spelling
// of the 1.0 README still builds.
#include <morvix/Gateway.h>
#include <morvix/Trace.h>
#include <morvix/UntTavrel.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

// In legacy_spelling.cpp, which includes "UntTavrel.h" bare.
std::string DigestByTheBareSpelling();

int main(int argc, char* argv[]) {
  const std::string digest = UntTavrel::MakePasswordDigest("1001", "admin", "secret", "abc");
  if (digest != "0ae7805cc47b0c930a909685aa89f288") return 1;
  if (DigestByTheBareSpelling() != digest) return 1;

  UntTavrel::GatewaySettings settings;
  if (argc > 1) {
    settings.baseAddress = argv[1];
  } else if (const char* fromEnvironment = std::getenv("MORVIX_GATEWAY")) {
    settings.baseAddress = fromEnvironment;
  }
  std::string error;
  const auto gateway = UntTavrel::Gateway::Make(settings, &error);
  if (!gateway) {
    std::fprintf(stderr, "consumer: %s\n", error.c_str());
    return 2;
  }
  const UntTavrel::Credentials account{"1001", "demo", "demo123"};
  UntTavrel::TraceRecorder trace;
  UntTavrel::CallHooks hooks;
  hooks.observer = &trace;
  UntTavrel::Submission message;
  message.Mobs = "13800138000";
  message.Msg = "hello from an integrator";
  const std::string file = "consumer-upload.txt";
  std::ofstream(file) << "frame text";
  const UntTavrel::Reply replies[] = {
      gateway->GetReport(account, hooks),
      gateway->GetMo(account, "2", hooks),
      gateway->PutMt(account, message, hooks),
      gateway->UploadFile(account, file, hooks),
  };
  std::remove(file.c_str());
  const std::string rendered = UntTavrel::RenderTrace(trace.Entries());
  std::fputs(rendered.c_str(), stdout);
  for (const UntTavrel::Reply& reply : replies) {
    std::printf("%s: %s\n", std::string(UntTavrel::OutcomeName(reply.outcome)).c_str(),
                reply.text.c_str());
    if (reply.text.empty()) return 1;
  }
  // Where a challenge came, the digest's steps show the password hidden.
  const bool digested = rendered.find("* digest") != std::string::npos;
  const bool hidden = rendered.find("(hidden)") != std::string::npos;
  return rendered.find("demo123") == std::string::npos && (!digested || hidden) ? 0 : 1;
}
