#include "TraceHar.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>

#include "Text.h"
#include "UntTavrel.h"

namespace compose {
namespace {

using Json = nlohmann::ordered_json;
using Kind = UntTavrel::TraceEntry::Kind;

constexpr char kHidden[] = "(hidden)";

struct Head {
  std::string firstLine;
  std::vector<std::pair<std::string, std::string>> headers;
};

// A head as the trace keeps it: its first line, then "Name: value" lines,
// each ended by CR LF.
Head ParseHead(std::string_view head) {
  Head parsed;
  bool first = true;
  std::size_t start = 0;
  while (start < head.size()) {
    std::size_t end = head.find("\r\n", start);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view line = head.substr(start, end - start);
    start = end + 2;
    if (first) {
      parsed.firstLine = std::string(line);
      first = false;
      continue;
    }
    const std::size_t colon = line.find(':');
    if (line.empty() || colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    parsed.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return parsed;
}

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string HeaderValue(const Head& head, std::string_view name) {
  for (const auto& [n, v] : head.headers) {
    if (SameName(n, name)) return v;
  }
  return {};
}

Json Headers(const Head& head) {
  Json list = Json::array();
  for (const auto& [name, value] : head.headers) {
    const bool credential =
        SameName(name, "Authorization") || SameName(name, "Proxy-Authorization");
    list.push_back({{"name", ValidUtf8(name)}, {"value", credential ? kHidden : ValidUtf8(value)}});
  }
  return list;
}

// The name=value pairs of a Cookie header, or of each Set-Cookie's first.
Json Cookies(const Head& head, bool reply) {
  Json list = Json::array();
  for (const auto& [name, value] : head.headers) {
    if (!SameName(name, reply ? "Set-Cookie" : "Cookie")) continue;
    std::size_t start = 0;
    while (start < value.size()) {
      std::size_t end = value.find(';', start);
      if (end == std::string::npos) end = value.size();
      std::string_view pair = std::string_view(value).substr(start, end - start);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      const std::size_t equals = pair.find('=');
      if (equals != std::string_view::npos) {
        list.push_back({{"name", ValidUtf8(pair.substr(0, equals))},
                        {"value", ValidUtf8(pair.substr(equals + 1))}});
      }
      if (reply) break;
      start = end + 1;
    }
  }
  return list;
}

// A form text's pairs, each value percent-decoded and read in the code page.
Json FormPairs(std::string_view text, const UntTavrel::CodePage& codePage) {
  Json list = Json::array();
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view pair = text.substr(start, end - start);
    start = end + 1;
    if (pair.empty()) continue;
    const std::size_t equals = pair.find('=');
    const std::string_view name = pair.substr(0, equals);
    const std::string_view value =
        equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
    list.push_back({{"name", codePage.Decode(UntTavrel::DecodeUrl(name))},
                    {"value", codePage.Decode(UntTavrel::DecodeUrl(value))}});
  }
  return list;
}

// The parts of a multipart body as the trace keeps it: a file part with its
// name and type, its bytes standing as "<N bytes from FILE>".
Json MultipartParams(std::string_view body, std::string_view type) {
  Json list = Json::array();
  const std::size_t at = type.find("boundary=");
  if (at == std::string_view::npos) return list;
  const std::string delimiter = "--" + std::string(type.substr(at + 9));
  std::size_t pos = body.find(delimiter);
  while (pos != std::string_view::npos) {
    pos += delimiter.size();
    if (body.substr(pos, 2) == "--") break;
    const std::size_t headEnd = body.find("\r\n\r\n", pos);
    const std::size_t next = body.find("\r\n" + delimiter, pos);
    if (headEnd == std::string_view::npos || next == std::string_view::npos || headEnd > next)
      break;
    const std::string_view head = body.substr(pos, headEnd - pos);
    const std::string_view content = body.substr(headEnd + 4, next - headEnd - 4);
    auto quoted = [&](std::string_view key) -> std::optional<std::string> {
      const std::size_t k = head.find(key);
      if (k == std::string_view::npos) return std::nullopt;
      const std::size_t from = k + key.size();
      const std::size_t to = head.find('"', from);
      if (to == std::string_view::npos) return std::nullopt;
      return ValidUtf8(head.substr(from, to - from));
    };
    Json param = {{"name", quoted(" name=\"").value_or("")}};
    if (const auto fileName = quoted("filename=\"")) {
      param["fileName"] = *fileName;
      const std::size_t t = head.find("Content-Type: ");
      if (t != std::string_view::npos) {
        const std::size_t e = head.find("\r\n", t);
        param["contentType"] =
            ValidUtf8(head.substr(t + 14, e == std::string_view::npos ? e : e - t - 14));
      }
      param["comment"] = "the file's bytes are left out: " + ValidUtf8(content);
    } else {
      param["value"] = ValidUtf8(content);
    }
    list.push_back(std::move(param));
    pos = next + 2;
  }
  return list;
}

std::string Base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(std::max(n, 0)));
  return out;
}

// "http://user:secret@proxy:3128" as "http://(hidden)@proxy:3128".
std::string WithoutCredentials(std::string_view proxy) {
  const std::size_t scheme = proxy.find("://");
  const std::size_t hostStart = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t at = proxy.find('@', hostStart);
  const std::size_t slash = proxy.find('/', hostStart);
  if (at == std::string_view::npos || (slash != std::string_view::npos && slash < at))
    return ValidUtf8(proxy);
  return ValidUtf8(proxy.substr(0, hostStart)) + kHidden + ValidUtf8(proxy.substr(at));
}

// "2026-12-22T10:29:11.123Z".
std::string IsoTime(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  const auto millis = duration_cast<milliseconds>(at.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(millis / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(millis % 1000));
  return text;
}

// One request of the trace on its way to an entry.
struct Building {
  const UntTavrel::TraceEntry* request = nullptr;
  const UntTavrel::TraceEntry* reply = nullptr;
  const UntTavrel::TraceEntry* timings = nullptr;
  std::optional<UntTavrel::DigestSteps> digest;
  const UntTavrel::Reply* failure = nullptr;
};

Json RequestJson(const UntTavrel::TracedRequest& r, const UntTavrel::CodePage& codePage) {
  const Head head = ParseHead(r.head);
  const std::size_t lastSpace = head.firstLine.rfind(' ');
  const std::string version =
      lastSpace == std::string::npos ? "HTTP/1.1" : head.firstLine.substr(lastSpace + 1);
  const std::size_t question = r.url.find('?');
  const std::string length = HeaderValue(head, "Content-Length");
  Json request = {
      {"method", r.method},
      {"url", ValidUtf8(r.url)},
      {"httpVersion", version},
      {"cookies", Cookies(head, false)},
      {"headers", Headers(head)},
      {"queryString", question == std::string::npos
                          ? Json::array()
                          : FormPairs(std::string_view(r.url).substr(question + 1), codePage)},
      {"headersSize", static_cast<std::int64_t>(r.head.size())},
      {"bodySize", length.empty() ? static_cast<std::int64_t>(r.body.size() + r.bodyOmitted)
                                  : std::stoll(length)}};
  if (r.method == "POST") {
    const std::string type = HeaderValue(head, "Content-Type");
    const bool multipart = type.rfind("multipart/", 0) == 0;
    Json postData = {
        {"mimeType", ValidUtf8(type)},
        {"params", multipart ? MultipartParams(r.body, type) : FormPairs(r.body, codePage)},
        {"text", ValidUtf8(r.body)}};
    if (multipart) postData["comment"] = "each file's bytes are left out, as in the trace";
    request["postData"] = std::move(postData);
  }
  return request;
}

Json ResponseJson(const UntTavrel::TracedReply* r) {
  if (r == nullptr) {
    return {{"status", 0},
            {"statusText", ""},
            {"httpVersion", "HTTP/1.1"},
            {"cookies", Json::array()},
            {"headers", Json::array()},
            {"content", {{"size", 0}, {"mimeType", "x-unknown"}}},
            {"redirectURL", ""},
            {"headersSize", -1},
            {"bodySize", -1}};
  }
  const Head head = ParseHead(r->head);
  std::string version = "HTTP/1.1";
  int status = 0;
  std::string statusText;
  {
    const std::string& line = r->statusLine;
    const std::size_t a = line.find(' ');
    if (a != std::string::npos) {
      version = line.substr(0, a);
      const std::size_t b = line.find(' ', a + 1);
      status = std::atoi(line.substr(a + 1, b == std::string::npos ? b : b - a - 1).c_str());
      if (b != std::string::npos) statusText = ValidUtf8(line.substr(b + 1));
    }
  }
  const std::string type = HeaderValue(head, "Content-Type");
  Json content = {{"size", static_cast<std::int64_t>(r->body.size() + r->bodyOmitted)},
                  {"mimeType", type.empty() ? std::string("x-unknown") : ValidUtf8(type)}};
  if (ValidUtf8(r->body) == r->body) {
    content["text"] = r->body;
  } else {
    content["text"] = Base64(r->body);
    content["encoding"] = "base64";
  }
  if (r->bodyOmitted > 0) content["comment"] = "the trace keeps the first 1 MiB";
  return {{"status", status},
          {"statusText", statusText},
          {"httpVersion", version},
          {"cookies", Cookies(head, true)},
          {"headers", Headers(head)},
          {"content", std::move(content)},
          {"redirectURL", ValidUtf8(HeaderValue(head, "Location"))},
          {"headersSize", static_cast<std::int64_t>(r->head.size())},
          {"bodySize", static_cast<std::int64_t>(r->body.size() + r->bodyOmitted)}};
}

Json EntryJson(const Building& b, const UntTavrel::CodePage& codePage) {
  // libcurl's times are from the request's start, each one later than the
  // one before; HAR wants each phase's own length.
  double dns = 0, connect = 0, ssl = -1, wait = 0, receive = 0, total = 0;
  if (b.timings) {
    const UntTavrel::TracedTimings& t = b.timings->timings;
    const double connected = std::max(t.connect, t.tls);
    dns = std::max(0.0, t.nameLookup);
    connect = std::max(0.0, connected - dns);
    if (t.tls > 0) ssl = std::max(0.0, t.tls - t.connect);
    wait = std::max(0.0, t.firstByte - connected);
    receive = std::max(0.0, t.total - std::max(t.firstByte, connected));
    // To the microsecond, so that the phases add up to the time exactly.
    for (double* phase : {&dns, &connect, &ssl, &wait, &receive}) {
      if (*phase > 0) *phase = std::round(*phase * 1000) / 1000;
    }
    total = dns + connect + wait + receive;
  }
  const auto last = b.timings ? b.timings->at : b.reply ? b.reply->at : b.request->at;
  const auto started = last - std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                  std::chrono::duration<double, std::milli>(total));
  Json timings = {{"blocked", -1}, {"dns", dns},   {"connect", connect}, {"ssl", ssl},
                  {"send", 0},     {"wait", wait}, {"receive", receive}};
  Json entry = {{"startedDateTime", IsoTime(started)},
                {"time", total},
                {"request", RequestJson(b.request->request, codePage)},
                {"response", ResponseJson(b.reply ? &b.reply->reply : nullptr)},
                {"cache", Json::object()},
                {"timings", std::move(timings)}};
  if (b.digest) {
    entry["_digest"] = {{"corpId", ValidUtf8(b.digest->corpId)},
                        {"login", ValidUtf8(b.digest->upperLogin)},
                        {"password", kHidden},
                        {"firstStage", kHidden},
                        {"challenge", ValidUtf8(b.digest->md5str)},
                        {"digest", b.digest->digest}};
  }
  const UntTavrel::TracedRequest& r = b.request->request;
  if (!r.proxy.empty()) entry["_proxy"] = WithoutCredentials(r.proxy);
  if (r.insecure) entry["_insecure"] = true;
  if (b.failure) {
    entry["_error"] = ValidUtf8(b.failure->text);
    entry["comment"] = "no reply: " + ValidUtf8(b.failure->text);
  }
  return entry;
}

}  // namespace

std::string TraceAsHar(const std::vector<UntTavrel::TraceEntry>& entries,
                       const UntTavrel::CodePage& codePage, std::string_view creator,
                       std::string_view version) {
  Json list = Json::array();
  std::optional<Building> current;
  std::optional<UntTavrel::DigestSteps> digest;
  const auto flush = [&] {
    if (current) list.push_back(EntryJson(*current, codePage));
    current.reset();
  };
  for (const UntTavrel::TraceEntry& e : entries) {
    switch (e.kind) {
      case Kind::Digest:
        digest = e.digest;
        break;
      case Kind::Request:
        flush();
        current = Building{&e, nullptr, nullptr, std::move(digest), nullptr};
        digest.reset();
        break;
      case Kind::Reply:
        if (current) current->reply = &e;
        break;
      case Kind::Timings:
        if (current) current->timings = &e;
        break;
      case Kind::End:
        // A call that ended without a reply to its last request.
        if (current && !current->reply) current->failure = &e.end;
        flush();
        digest.reset();
        break;
    }
  }
  flush();
  const Json har = {
      {"log",
       {{"version", "1.2"},
        {"creator", {{"name", std::string(creator)}, {"version", std::string(version)}}},
        {"entries", std::move(list)}}}};
  return har.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace compose
