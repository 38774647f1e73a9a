/*
 * Collects what happens during gateway calls and later turns it into text. The TraceRecorder
 * callbacks each copy their argument into a TraceEntry, which Keep stamps with the time and
 * appends, so the list is in the order of the calls. RenderTrace prints that list for reading, and
 * CopyAsCurl picks out the requests and writes them as curl commands. Both work on the entries
 * alone and change nothing, so they can be run on the same list repeatedly.
 */
#include "Trace.h"

#include <cctype>
#include <cstdio>

namespace UntTavrel {
namespace {

// Keeps the recorder usable when memory runs out: an entry is lost, never
// the call.
template <typename Fill>
TraceEntry Entry(TraceEntry::Kind kind, Fill&& fill) {
  // Only the part that belongs to `kind` is filled; the others keep their defaults, so readers
  // must look at `kind` first.
  TraceEntry entry;
  entry.kind = kind;
  fill(entry);
  return entry;
}

// Empty strings stand for no colour, so RenderTrace can add them everywhere without asking whether
// colour is on.
struct Colours {
  const char* request = "";
  const char* reply = "";
  const char* note = "";
  const char* bad = "";
  const char* reset = "";
};

// Bytes as readable lines: "\r" and "\n" shown where they are, other
// control bytes as \xNN; a line break after each LF.
void AppendVisible(std::string& out, std::string_view bytes, const char* prefix) {
  // The prefix is written when a line's first byte arrives, not after a break, so text ending in
  // LF gets no stray prefix at the end. "a\r\nb" with "> " gives the two lines "> a\r\n" and ">
  // b", the break shown as written escapes.
  bool lineStart = true;
  for (unsigned char c : bytes) {
    if (lineStart) {
      out += prefix;
      lineStart = false;
    }
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n\n";
      lineStart = true;
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      // Room for the four characters of "\x1b" and the closing null.
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  // Ends a last line that had no LF of its own. Empty input writes nothing at all, not even a line
  // break.
  if (!lineStart) out += "\n";
}

std::string Omitted(std::uint64_t bytes) {
  return bytes == 0 ? std::string() : "  (" + std::to_string(bytes) + " more bytes not kept)\n";
}

// A shell word in $'...' form, so that any byte survives a paste.
std::string ShellQuote(std::string_view text) {
  // An empty text counts as not plain: written bare it would vanish from the command, while $''
  // stays an empty argument.
  bool plain = !text.empty();
  for (unsigned char c : text) {
    if (!(std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '/' || c == ':' || c == '=' ||
          c == ',' || c == '@' || c == '%' || c == '+')) {
      plain = false;
      break;
    }
  }
  if (plain) return std::string(text);
  std::string out = "$'";
  for (unsigned char c : text) {
    // Inside $'...' these two would end the string or begin an escape, so each gets a backslash:
    // it's becomes $'it\'s'.
    if (c == '\'' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c >= 0x7F) {
      // Always two hex digits, the most the shell reads after \x, so a digit that follows in the
      // text is not drawn into the escape.
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out += "'";
  return out;
}

}  // namespace

// Takes the entry by value and moves it in. If the list cannot grow, the entries already kept stay
// as they were. There is no lock here, so threads sharing one recorder must take turns.
void TraceRecorder::Keep(TraceEntry entry) noexcept {
  try {
    entry.at = std::chrono::system_clock::now();
    entries_.push_back(std::move(entry));
  } catch (...) {
  }
}

// Needs its own try although Keep has one: the copy of the argument is made before Keep is
// entered, and it can throw. The four callbacks below are built the same way.
void TraceRecorder::OnDigest(const DigestSteps& steps) noexcept {
  try {
    Keep(Entry(TraceEntry::Kind::Digest, [&](TraceEntry& e) { e.digest = steps; }));
  } catch (...) {
  }
}
void TraceRecorder::OnRequest(const TracedRequest& request) noexcept {
  try {
    Keep(Entry(TraceEntry::Kind::Request, [&](TraceEntry& e) { e.request = request; }));
  } catch (...) {
  }
}
void TraceRecorder::OnReply(const TracedReply& reply) noexcept {
  try {
    Keep(Entry(TraceEntry::Kind::Reply, [&](TraceEntry& e) { e.reply = reply; }));
  } catch (...) {
  }
}
void TraceRecorder::OnTimings(const TracedTimings& timings) noexcept {
  try {
    Keep(Entry(TraceEntry::Kind::Timings, [&](TraceEntry& e) { e.timings = timings; }));
  } catch (...) {
  }
}
// The copied Reply includes failures as well, since Run reports each call's end whatever its
// outcome.
void TraceRecorder::OnEnd(const Reply& reply) noexcept {
  try {
    Keep(Entry(TraceEntry::Kind::End, [&](TraceEntry& e) { e.end = reply; }));
  } catch (...) {
  }
}

std::string RenderTrace(const std::vector<TraceEntry>& entries, bool colour) {
  Colours c;
  // The values follow the field order of Colours: request cyan, reply green, note dim, bad red,
  // then reset.
  if (colour) c = {"\x1b[36m", "\x1b[32m", "\x1b[2m", "\x1b[31m", "\x1b[0m"};
  std::string out;
  // Used for the timings line, which is written in two halves; snprintf cuts off what would not
  // fit.
  char number[192];
  for (const TraceEntry& e : entries) {
    switch (e.kind) {
      case TraceEntry::Kind::Digest:
        out += std::string(c.note) + "* digest\n";
        out += "*   CorpID       " + e.digest.corpId + "\n";
        out += "*   LOGIN        " + ShownLogin(e.digest) + "\n";
        for (const std::string& warning : e.digest.warnings) {
          out += "*   warning: " + warning + "\n";
        }
        // The first stage is hidden like the password, because it is all that is needed besides a
        // challenge to compute a valid digest.
        out += "*   password     (hidden)\n";
        out += "*   first stage  (hidden)  md5(CorpID + LOGIN + password)\n";
        out += "*   challenge    ";
        AppendVisible(out, e.digest.md5str, "");
        // AppendVisible adds no line break for an empty challenge, so it is added here to keep the
        // next field on its own line.
        if (e.digest.md5str.empty()) out += "\n";
        out += "*   bytes        " + e.digest.md5strHex + "\n";
        out += "*   digest       " + e.digest.digest + "  md5(first stage + challenge)\n";
        out += c.reset;
        break;
      case TraceEntry::Kind::Request:
        if (e.request.insecure) out += std::string(c.bad) + "* TLS verification is OFF\n" + c.reset;
        if (!e.request.proxy.empty()) out += "* through proxy " + e.request.proxy + "\n";
        out += c.request;
        // Only the head is coloured. The reset comes before the body, which is set apart by its
        // indent.
        AppendVisible(out, e.request.head, "> ");
        out += c.reset;
        AppendVisible(out, e.request.body, "  ");
        out += Omitted(e.request.bodyOmitted);
        break;
      case TraceEntry::Kind::Reply:
        out += c.reply;
        AppendVisible(out, e.reply.head, "< ");
        out += c.reset;
        AppendVisible(out, e.reply.body, "  ");
        out += Omitted(e.reply.bodyOmitted);
        // Says how the body's bytes were read as text; left out when there is neither text nor a
        // charset.
        if (!e.reply.text.empty() || !e.reply.charset.empty()) {
          out += std::string(c.note) + "* read as " +
                 (e.reply.charset.empty() ? std::string("ISO-8859-1 (no charset named)")
                                          : e.reply.charset) +
                 "\n" + c.reset;
        }
        break;
      case TraceEntry::Kind::Timings:
        std::snprintf(number, sizeof number,
                      "* look-up %.1f ms, connect %.1f ms, TLS %.1f ms, first byte %.1f ms, ",
                      e.timings.nameLookup, e.timings.connect, e.timings.tls, e.timings.firstByte);
        out += std::string(c.note) + number;
        std::snprintf(number, sizeof number, "total %.1f ms, %ld redirects\n", e.timings.total,
                      e.timings.redirects);
        out += number;
        out += c.reset;
        break;
      case TraceEntry::Kind::End:
        // A success takes the quiet note colour, anything else the bad one. A full line reads "*
        // replied 100, HTTP 200, request sent whole".
        out += std::string(e.end.Succeeded() ? c.note : c.bad) + "* " +
               std::string(OutcomeName(e.end.outcome));
        if (!e.end.code.empty()) out += " " + e.end.code;
        // Zero means there is nothing to tell, here an HTTP status and on the next line a curl
        // error, so it is not printed.
        if (e.end.httpStatus != 0) out += ", HTTP " + std::to_string(e.end.httpStatus);
        if (e.end.curlCode != 0) out += ", curl error " + std::to_string(e.end.curlCode);
        out += e.end.requestSent ? ", request sent whole" : ", request not sent whole";
        // On a failure the text is the reason. On success it is left out, as the reply's body was
        // shown already.
        if (!e.end.Succeeded()) out += ": " + e.end.text;
        out += std::string("\n") + c.reset;
        break;
    }
  }
  return out;
}

// Gives one command for each request entry, the challenge requests included, in the order they
// were kept.
std::vector<std::string> CopyAsCurl(const std::vector<TraceEntry>& entries) {
  std::vector<std::string> commands;
  for (const TraceEntry& e : entries) {
    if (e.kind != TraceEntry::Kind::Request) continue;
    const TracedRequest& r = e.request;
    std::string command =
        "# A record of what was sent, not a way to send it again: its digest and\n"
        "# challenge are single-use and the gateway refuses them a second time.\n";
    // Looks for the wording of a file part's placeholder in the kept body, so the reader knows
    // that the file's bytes are not there.
    if (r.body.find(" bytes from ") != std::string::npos)
      command += "# The file parts stand as placeholders, as the trace shows them.\n";
    command += "curl";
    if (r.insecure) command += " --insecure";
    if (!r.proxy.empty()) command += " --proxy " + ShellQuote(r.proxy);
    command += " -X " + r.method + " " + ShellQuote(r.url);
    // Each header as sent.
    std::size_t start = r.head.find("\r\n");
    // The first line break ends the request line, already covered by -X and the URL, so the loop
    // starts with the line after it.
    while (start != std::string::npos) {
      start += 2;
      const std::size_t end = r.head.find("\r\n", start);
      // Two breaks in a row are the blank line that ends the head; a line with no break after it
      // is not taken either.
      if (end == std::string::npos || end == start) break;
      const std::string line = r.head.substr(start, end - start);
      const std::string name = line.substr(0, line.find(':'));
      std::string lower = name;
      // Header names are compared in lower case, as their case carries no meaning in HTTP; the
      // line itself is written as sent.
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      // Host and Content-Length are curl's own to write, and so is
      // Proxy-Authorization, from the credentials of --proxy (hidden here).
      if (lower != "host" && lower != "content-length" && lower != "proxy-authorization")
        command += " -H " + ShellQuote(line);
      // Left on the break that ends this line; the next round steps over its two bytes.
      start = end;
    }
    // A POST with an empty body still gets the option, with $'' as its value. --data-binary is
    // used because it keeps line breaks as they are.
    if (!r.body.empty() || r.method == "POST") command += " --data-binary " + ShellQuote(r.body);
    commands.push_back(std::move(command));
  }
  return commands;
}

}  // namespace UntTavrel
