/*
 * Gives the outcome of an exchange its exit code, its JSON form and its words on stderr. ExitFor,
 * ReplyFields and ExplainFailure each work from the same Reply, and TraceJson reuses ReplyFields
 * so that a trace's end carries the same fields as a result. Text bound for JSON is made UTF-8 by
 * JsonText; ForStdout and ForStderr check their descriptor on each call and adapt the text only
 * for a terminal.
 */
#include "Output.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "Replies.h"
#include "Text.h"

namespace cli {

std::string SpacedHex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (unsigned char c : bytes) {
    // The space goes before each byte but the first, so n bytes give 3n - 1 characters: bytes 0A
    // FF become "0a ff".
    if (!out.empty()) out.push_back(' ');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0F]);
  }
  return out;
}

namespace {

bool IsUtf8(std::string_view bytes) { return compose::ValidUtf8(bytes) == bytes; }

void Body(Json& into, const std::string& body, std::uint64_t omitted) {
  into["body"] = JsonText(body);
  // JsonText replaces malformed bytes, so the body alone would lose them; the hex keeps the exact
  // bytes. The key is present only in that case.
  if (!IsUtf8(body)) into["body_hex"] = SpacedHex(body);
  into["body_omitted"] = omitted;
}

}  // namespace

// The numbers repeat those of ExitCode in Errors.h, so a change there has to be made here too.
int ExitFor(const UntTavrel::Reply& reply) {
  switch (reply.outcome) {
    case UntTavrel::Outcome::Replied:
      return compose::IsSuccessCode(reply.code) ? 0 : 1;
    case UntTavrel::Outcome::HttpError:
    case UntTavrel::Outcome::Transport:
      return 3;
    case UntTavrel::Outcome::LocalFailure:
      return 4;
    case UntTavrel::Outcome::Cancelled:
      break;
  }
  // Reached by a cancelled exchange, and by an outcome value outside the enumeration.
  return 130;
}

std::string JsonText(std::string_view bytes) { return compose::ValidUtf8(bytes); }

Json ReplyFields(const UntTavrel::Reply& reply) {
  Json j;
  j["outcome"] = std::string(UntTavrel::OutcomeName(reply.outcome));
  j["code"] = reply.code.empty() ? Json(nullptr) : Json(reply.code);
  j["text"] = JsonText(reply.text);
  j["request_sent"] = reply.requestSent;
  j["http_status"] = reply.httpStatus;
  j["curl_code"] = reply.curlCode;
  j["address"] = reply.address.empty() ? Json(nullptr) : Json(JsonText(reply.address));
  return j;
}

// Entries keep the order they were recorded in. Each object carries a "kind" that tells a reader
// which other keys to expect.
Json TraceJson(const std::vector<UntTavrel::TraceEntry>& entries) {
  using Kind = UntTavrel::TraceEntry::Kind;
  Json list = Json::array();
  for (const auto& e : entries) {
    Json j;
    switch (e.kind) {
      case Kind::Digest:
        j["kind"] = "digest";
        j["corp_id"] = JsonText(e.digest.corpId);
        j["login"] = JsonText(e.digest.hashedLogin);  // the bytes hashed
        j["login_typed"] = JsonText(e.digest.upperLogin);
        j["warnings"] = e.digest.warnings;
        // Fixed words instead of values, so neither the password nor the first stage reaches the
        // output. The keys stay to show that both take part.
        j["password"] = "(hidden)";
        j["first_stage"] = "(hidden)";
        j["challenge"] = JsonText(e.digest.md5str);
        j["challenge_hex"] = e.digest.md5strHex;
        j["digest"] = e.digest.digest;
        break;
      case Kind::Request:
        j["kind"] = "request";
        j["method"] = e.request.method;
        j["url"] = JsonText(e.request.url);
        j["head"] = JsonText(e.request.head);
        Body(j, e.request.body, e.request.bodyOmitted);
        j["insecure"] = e.request.insecure;
        j["proxy"] = JsonText(e.request.proxy);
        break;
      case Kind::Reply:
        j["kind"] = "reply";
        j["status_line"] = JsonText(e.reply.statusLine);
        j["head"] = JsonText(e.reply.head);
        Body(j, e.reply.body, e.reply.bodyOmitted);
        j["charset"] = JsonText(e.reply.charset);
        j["text"] = JsonText(e.reply.text);
        break;
      case Kind::Timings:
        j["kind"] = "timings";
        j["name_lookup_ms"] = e.timings.nameLookup;
        j["connect_ms"] = e.timings.connect;
        j["tls_ms"] = e.timings.tls;
        j["first_byte_ms"] = e.timings.firstByte;
        j["total_ms"] = e.timings.total;
        j["redirects"] = e.timings.redirects;
        break;
      case Kind::End:
        // Replaces the whole object, so the kind must be set afterwards or it would be lost. It is
        // therefore the last key here and the first in the other kinds.
        j = ReplyFields(e.end);
        j["kind"] = "end";
        break;
    }
    list.push_back(std::move(j));
  }
  return list;
}

std::string FailureText(const UntTavrel::Reply& reply) {
  // Only an HTTP error with a known address gets the address added; otherwise the text would end
  // in a bare " from ".
  if (reply.outcome != UntTavrel::Outcome::HttpError || reply.address.empty()) return reply.text;
  return reply.text + " from " + reply.address;
}

void PrintLines(std::string_view reply) {
  for (const std::string& line : compose::ReplyLines(reply)) std::cout << ForStdout(line) << "\n";
}

void Complain(const std::string& message) { std::cerr << "morvix: " << ForStderr(message) << "\n"; }

void ExplainFailure(const UntTavrel::Reply& reply, bool mayHaveBeenAccepted) {
  using UntTavrel::Outcome;
  switch (reply.outcome) {
    case Outcome::Replied:
      // Returns at once, so the warning below is never given after a gateway reply, whatever the
      // caller passed.
      return;
    case Outcome::HttpError:
      Complain("HTTP error: " + FailureText(reply));
      break;
    case Outcome::Transport:
      Complain("transport failure: " + reply.text);
      break;
    case Outcome::LocalFailure:
      Complain(reply.text);
      break;
    case Outcome::Cancelled:
      Complain("interrupted");
      break;
  }
  if (mayHaveBeenAccepted) {
    Complain(
        "sent, no reply: the gateway may have accepted it; check the reports before sending "
        "again");
  }
}

// With its default settings dump throws on a string that is not UTF-8, so outside text has to go
// through JsonText before it gets here.
void PrintJson(const Json& document) { std::cout << document.dump(2) << "\n"; }

bool StderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

bool ColourOn(int fd) {
  const char* noColour = std::getenv("NO_COLOR");
  // Asked for each descriptor, so sending stdout to a file does not take the colour from stderr.
  return ::isatty(fd) == 1 && (noColour == nullptr || noColour[0] == '\0');
}

namespace {

// One control byte as Visible shows it.
void AppendEscaped(std::string& out, unsigned char c) {
  if (c == '\r') {
    out += "\\r";
  } else if (c == '\n') {
    out += "\\n";
  } else if (c == '\t') {
    out += "\\t";
  } else {
    char escape[8];
    // The value is one byte, so the result is four characters and a terminator, well within the
    // buffer: 1B gives "\x1B".
    std::snprintf(escape, sizeof escape, "\\x%02X", c);
    out += escape;
  }
}

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

}  // namespace

// Bytes from 80 hex up pass unchanged, which leaves UTF-8 characters whole.
std::string Visible(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (IsControl(c)) {
      AppendEscaped(out, c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string ForStdout(std::string_view text) {
  return ::isatty(STDOUT_FILENO) == 1 ? ForTerminal(text) : std::string(text);
}

std::string ForStderr(std::string_view text) {
  return ::isatty(STDERR_FILENO) == 1 ? ForTerminal(text) : std::string(text);
}

}  // namespace cli
