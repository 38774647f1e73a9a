// One GetReport exchange against a loopback peer, beside a bare libcurl
// baseline that makes the same two requests on one fresh handle.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <memory>

#include "Trace.h"
#include "UntTavrel.h"
#include "support/LoopbackServer.h"
#include "support/TestClient.h"

namespace {

testsupport::LoopbackServer& Peer() {
  static auto* peer = [] {
    auto* server = new testsupport::LoopbackServer();
    server->server().Get("/sms/getMD5str/", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Set-Cookie", "SID=b1; Path=/");
      res.set_content("0123456789abcdef0123456789abcdef", "text/plain");
    });
    server->server().Get("/sms/getReport/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("101 no reports", "text/plain; charset=utf-8");
    });
    server->Start();
    return server;
  }();
  return *peer;
}

std::size_t Collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

const UntTavrel::Gateway& PeerGateway() {
  static const UntTavrel::Gateway gateway = testsupport::MakeGateway(Peer().BaseAddress());
  return gateway;
}

void BM_GetReport(benchmark::State& state) {
  const UntTavrel::Gateway& gateway = PeerGateway();
  for (auto _ : state) {
    UntTavrel::Reply reply = gateway.GetReport({"1001", "admin", "secret"});
    if (reply.text != "101 no reports") state.SkipWithError(reply.text.c_str());
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_GetReport)->Repetitions(10)->ReportAggregatesOnly(true)->UseRealTime();

// The same with the wire trace on, kept by a recorder.
void BM_GetReportTraced(benchmark::State& state) {
  const UntTavrel::Gateway& gateway = PeerGateway();
  for (auto _ : state) {
    UntTavrel::TraceRecorder trace;
    UntTavrel::CallHooks hooks;
    hooks.observer = &trace;
    UntTavrel::Reply reply = gateway.GetReport({"1001", "admin", "secret"}, hooks);
    if (reply.text != "101 no reports") state.SkipWithError(reply.text.c_str());
    benchmark::DoNotOptimize(trace);
  }
}
BENCHMARK(BM_GetReportTraced)->Repetitions(10)->ReportAggregatesOnly(true)->UseRealTime();

void BM_BareCurlBaseline(benchmark::State& state) {
  const std::string base = Peer().BaseAddress();
  const std::string challengeUrl = base + "/sms/getMD5str/";
  for (auto _ : state) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
    std::string body;
    curl_easy_setopt(h.get(), CURLOPT_COOKIEFILE, "");
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(h.get(), CURLOPT_URL, challengeUrl.c_str());
    curl_easy_perform(h.get());
    const std::string query = base + "/sms/getReport/?CorpID=1001&LoginName=admin&Password=" +
                              UntTavrel::MakePasswordDigest("1001", "admin", "secret", body) +
                              "&MD5str=" + body;
    body.clear();
    curl_easy_setopt(h.get(), CURLOPT_URL, query.c_str());
    curl_easy_perform(h.get());
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_BareCurlBaseline)->Repetitions(10)->ReportAggregatesOnly(true)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
