// What the command line prints: replies as text or JSON, the trace as JSON,
// and the exit code each kind of ending gives.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "Gateway.h"
#include "TerminalText.h"
#include "Trace.h"

namespace cli {

// Keys in the order they are written.
using Json = nlohmann::ordered_json;

// 0 a 1xx reply (compose::IsSuccessCode), 1 any other reply, 3 transport or HTTP status, 4 a local
// file, 130 cancelled.
int ExitFor(const UntTavrel::Reply& reply);

// Each byte as two hex digits, a space between bytes.
std::string SpacedHex(std::string_view bytes);

// Text that is safe in JSON: well-formed UTF-8, a malformed byte as U+FFFD.
std::string JsonText(std::string_view bytes);

// The fields every exchange reports: outcome, code, text, request_sent,
// http_status, curl_code, address (null when the reply has none).
Json ReplyFields(const UntTavrel::Reply& reply);

// The whole trace: one object per thing the observer was given. Bodies are
// text where they are UTF-8, with their bytes in hex beside when not.
Json TraceJson(const std::vector<UntTavrel::TraceEntry>& entries);

// The failure's text as the command line tells it: an HTTP status line
// followed by the address that answered it ("HTTP/1.1 404 Not Found from
// http://host/sms/getMD5str/"); any other reply's text as it stands.
std::string FailureText(const UntTavrel::Reply& reply);

// The reply's lines on stdout, one per line (ForStdout).
void PrintLines(std::string_view reply);

// A message on stderr, "morvix: " first (ForStderr).
void Complain(const std::string& message);

// What stderr gets about an exchange that did not end with a gateway reply
// (transport, HTTP status, local file, cancel), and the "may have been
// accepted" warning when `mayHaveBeenAccepted` (a submit sent, no reply).
void ExplainFailure(const UntTavrel::Reply& reply, bool mayHaveBeenAccepted);

// The JSON document on stdout.
void PrintJson(const Json& document);

// Whether stderr is a terminal; whether colour may be used on a descriptor
// (a terminal, and NO_COLOR unset or empty).
bool StderrIsTerminal();
bool ColourOn(int fd);

// Control bytes made visible: "\r", "\n", "\t", other bytes below 20 hex
// and 7F as "\xNN".
std::string Visible(std::string_view bytes);

// Text from outside as a terminal is given it (UntTavrel::ForTerminal).
using UntTavrel::ForTerminal;

// ForTerminal(text) when stdout (stderr) is a terminal; else the bytes as
// they are, for a script that reads them from a pipe or a file.
std::string ForStdout(std::string_view text);
std::string ForStderr(std::string_view text);

}  // namespace cli
