// The loopback peer for exchange_loop: a challenge with a cookie, and the
// report address answering "101 no reports". Serves until killed.
#include <cstdio>
#include <cstdlib>

#include "support/LoopbackServer.h"

int main(int argc, char* argv[]) {
  testsupport::LoopbackServer server(argc > 1 ? std::atoi(argv[1]) : 0);
  if (!server.Bound()) return 1;
  server.server().Get("/sms/getMD5str/", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Set-Cookie", "SID=b1; Path=/");
    res.set_content("0123456789abcdef0123456789abcdef", "text/plain");
  });
  server.server().Get("/sms/getReport/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("101 no reports", "text/plain; charset=utf-8");
  });
  std::printf("%d\n", server.port());
  std::fflush(stdout);
  server.server().listen_after_bind();
  return 0;
}
