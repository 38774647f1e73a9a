/*
 * Turns journal entries into one JSON document, working only on the copies passed in, so nothing
 * here takes a lock or changes the journal. Each entry is converted by itself: its request and its
 * response are built separately, then joined with the timing and the simulator's own fields. The
 * entries must already have been read, as List leaves them. One still holding its request unread
 * has an empty method and path, and would come out as a form post to the bare base address.
 */
#include "control/Har.h"

#include <cmath>
#include <ctime>
#include <nlohmann/json.hpp>

#include "UntTavrel.h"
#include "http/Wire.h"
#include "protocol/DigestCheck.h"

namespace gatewaysim {
namespace {

// "2026-12-22T10:29:11.123Z": ISO 8601 in UTC with milliseconds.
std::string IsoTime(double unixSeconds) {
  // Floor rather than a cast keeps the fraction from going negative for times before 1970.
  // Milliseconds are cut, not rounded: 1.25 gives "1970-01-01T00:00:01.250Z". The cap at 999 holds
  // the field to three digits if the subtraction comes out as a whole second.
  const double whole = std::floor(unixSeconds);
  const std::time_t seconds = static_cast<std::time_t>(whole);
  const int millis = std::min(999, static_cast<int>((unixSeconds - whole) * 1000));
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  return text;
}

// The reason phrases of the statuses the simulator answers with.
const char* StatusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 413:
      return "Payload Too Large";
    case 415:
      return "Unsupported Media Type";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    // Status 0 (no reply written) lands here too, as does a status fault with a code not listed
    // above.
    default:
      return "";
  }
}

// An array of objects, not one object keyed by name, so repeated headers and their order survive.
// No pairs gives [], not null.
Json Pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  Json list = Json::array();
  for (const auto& [name, value] : pairs) list.push_back({{"name", name}, {"value", value}});
  return list;
}

// The name=value pairs of a Cookie header, or the first of a Set-Cookie's.
Json Cookies(const std::vector<std::pair<std::string, std::string>>& headers, const char* header,
             bool firstOnly) {
  Json cookies = Json::array();
  for (const auto& [name, value] : headers) {
    if (!EqualsIgnoringAsciiCase(name, header)) continue;
    std::size_t start = 0;
    while (start < value.size()) {
      std::size_t end = value.find(';', start);
      if (end == std::string::npos) end = value.size();
      const std::string_view pair = Trim(std::string_view(value).substr(start, end - start));
      const std::size_t equals = pair.find('=');
      // Only the first "=" splits, so "t=a=b" has the value "a=b". Pieces without one, such as
      // "HttpOnly", are skipped.
      if (equals != std::string_view::npos) {
        cookies.push_back({{"name", std::string(pair.substr(0, equals))},
                           {"value", std::string(pair.substr(equals + 1))}});
      }
      // What follows the first piece of a Set-Cookie is attributes: "sid=x; Path=/" gives sid
      // alone. This leaves only the inner loop, so a second Set-Cookie header still adds its own
      // cookie.
      if (firstOnly) break;
      start = end + 1;
    }
  }
  return cookies;
}

// The fields written back as a form, each value UTF-8 and percent-encoded.
std::string FormText(const std::vector<JournalField>& fields) {
  std::string text;
  for (const JournalField& f : fields) {
    if (!text.empty()) text += "&";
    text += UntTavrel::EncodeFormValue(f.name) + "=" + UntTavrel::EncodeFormValue(f.value);
  }
  return text;
}

// The first Content-Type in arrival order, or "" when none was sent.
std::string RequestType(const JournalEntry& e) {
  for (const auto& [name, value] : e.headers) {
    if (EqualsIgnoringAsciiCase(name, "Content-Type")) return value;
  }
  return "";
}

// A GET's fields go into the url and queryString; any other method's go into postData. Both are
// rebuilt from the decoded fields, so their text can differ from the bytes sent, and a hidden
// secret stays hidden in both.
Json Request(const JournalEntry& e, const std::string& base) {
  const bool query = e.method == "GET";
  std::string url = base + e.path;
  if (query && !e.fields.empty()) url += "?" + FormText(e.fields);
  Json queryString = Json::array();
  if (query) {
    for (const JournalField& f : e.fields)
      queryString.push_back({{"name", f.name}, {"value", f.value}});
  }
  // In HAR, -1 means the size is not known. bodySize is the size as it arrived, not the length of
  // the rebuilt text.
  Json request = {{"method", e.method},
                  {"url", url},
                  {"httpVersion", "HTTP/1.1"},
                  {"cookies", Cookies(e.headers, "Cookie", false)},
                  {"headers", Pairs(e.headers)},
                  {"queryString", std::move(queryString)},
                  {"headersSize", -1},
                  {"bodySize", query ? 0 : static_cast<std::int64_t>(e.bodySize)}};
  if (!query) {
    const std::string type = RequestType(e);
    const bool multipart = type.rfind("multipart/", 0) == 0;
    Json params = Json::array();
    for (const JournalField& f : e.fields) {
      Json param = {{"name", f.name}};
      if (f.file) {
        param["fileName"] = f.fileName;
        param["contentType"] = f.contentType;
        param["comment"] = "the file's " + std::to_string(f.size) + " bytes are left out";
      } else {
        param["value"] = f.value;
      }
      params.push_back(std::move(param));
    }
    // A multipart body is not rebuilt as text, since its file bytes were never kept; its params
    // carry what is known.
    Json postData = {{"mimeType", type},
                     {"params", std::move(params)},
                     {"text", multipart ? std::string() : FormText(e.fields)}};
    if (multipart) postData["comment"] = "the parts as fields; file bytes are left out";
    request["postData"] = std::move(postData);
  }
  return request;
}

// Status 0 marks a reply that was never written. The entry still holds the type and body the
// handler made, so each use of them is guarded by the written flag.
Json Response(const JournalEntry& e) {
  const bool written = e.status != 0;
  auto headers = e.replyHeaders;
  // The journal keeps the content type apart from the other reply headers, so it is put back here,
  // in first place.
  if (written) headers.insert(headers.begin(), {"Content-Type", e.replyType});
  Json content = {{"size", static_cast<std::int64_t>(written ? e.replySize : 0)},
                  {"mimeType", written ? e.replyType : std::string("x-unknown")},
                  {"text", written ? e.reply : std::string()}};
  // The sizes stay those of the full reply: one of 100000 bytes has 65536 bytes of text, 100000 in
  // size and bodySize, and this comment.
  if (e.reply.size() < e.replySize) content["comment"] = "cut at 64 KiB";
  Json response = {{"status", e.status},
                   {"statusText", StatusText(e.status)},
                   {"httpVersion", "HTTP/1.1"},
                   {"cookies", Cookies(e.replyHeaders, "Set-Cookie", true)},
                   {"headers", Pairs(headers)},
                   {"content", std::move(content)},
                   {"redirectURL", ""},
                   {"headersSize", -1},
                   {"bodySize", written ? static_cast<std::int64_t>(e.replySize) : -1}};
  if (!written) response["_error"] = "no reply: a fault closed or stalled the connection";
  return response;
}

}  // namespace

// Entries keep the order they are given in, which is oldest first from the journal's List. With no
// entries the log is still complete, with an empty list.
Json HarOf(const std::vector<JournalEntry>& entries, const std::string& base) {
  Json list = Json::array();
  for (const JournalEntry& e : entries) {
    // Only the wait is measured: the request was read whole before it, and
    // the time to write the reply is not known here.
    Json entry = {{"startedDateTime", IsoTime(e.started)},
                  {"time", e.milliseconds},
                  {"request", Request(e, base)},
                  {"response", Response(e)},
                  {"cache", Json::object()},
                  {"timings", {{"send", 0}, {"wait", e.milliseconds}, {"receive", 0}}},
                  {"_account", e.account},
                  {"_faults", e.faults},
                  {"_digestMistake", e.digestMistake}};
    if (!e.digestMistake.empty()) entry["comment"] = MistakeText(e.digestMistake);
    list.push_back(std::move(entry));
  }
  return {{"log",
           {{"version", "1.2"},
            {"creator", {{"name", "gateway-sim"}, {"version", MORVIX_VERSION}}},
            {"entries", std::move(list)}}}};
}

}  // namespace gatewaysim
