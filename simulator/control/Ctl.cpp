/*
 * Drives a running simulator over HTTP from the command line, one request per run. The constructor
 * declares the subcommands and binds their options to the fields of one Settings object, parsing
 * fills those fields, and Run() then looks for the subcommand that was parsed and sends its
 * request through Peer. The Answer goes to JsonOf() for the JSON addresses or to PrintReply() for
 * the form ones, and both hand failures to Failed(). Results go to stdout and complaints to
 * stderr, and the exit code tells a script which it was. The command line must be parsed between
 * construction and Chosen() or Run().
 */
#include "control/Ctl.h"

#include <httplib.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "TerminalText.h"

namespace gatewaysim {
namespace {

// Ordered: counts are printed in the order the simulator gives them.
using json = nlohmann::ordered_json;

constexpr int kDone = 0;
constexpr int kRefused = 1;
// The gap before it is code 2, bad use, which Run() returns as a plain number for an unknown count
// name.
constexpr int kUnreachable = 3;
// A test's simulator answers on loopback at once; a minute covers a reset
// that waits for the requests in progress.
constexpr std::time_t kTimeoutSeconds = 60;
// The test API's own default and most for a listing of messages.
constexpr int kListedByDefault = 1000;
// Bounds --limit at parsing and also decides whether Run() suggests a larger limit when a listing
// is cut.
constexpr int kMostListed = 10'000;

// What the simulator answered: its status and body, or why there was none.
struct Answer {
  // Stays 0 when error is set, so error is to be tested first.
  int status = 0;
  std::string body;
  std::string error;  // set: nothing came back
};

// One connection setup for all requests. Each call passes its result through Of(), so the rest of
// the code sees an Answer and no httplib types but Params.
class Peer {
 public:
  explicit Peer(const std::string& base) : client_(base) {
    client_.set_connection_timeout(kTimeoutSeconds);
    client_.set_read_timeout(kTimeoutSeconds);
  }

  Answer Get(const std::string& path, const httplib::Params& query = {}) {
    return Of(client_.Get(path, query, httplib::Headers{}));
  }
  Answer PostJson(const std::string& path, const json& body) {
    return Of(client_.Post(path, body.dump(), "application/json"));
  }
  Answer PostForm(const std::string& path, const httplib::Params& form) {
    return Of(client_.Post(path, form));
  }

 private:
  // Only a missing response counts as an error here. A 404 or 500 is still an answer, with its
  // status and body, and is judged by the callers.
  static Answer Of(const httplib::Result& result) {
    Answer answer;
    if (!result) {
      const httplib::Error error = result.error();
      // The two failures with plain wording here are connecting and reading; others keep the
      // library's own text.
      answer.error = error == httplib::Error::Connection ? "could not connect"
                     : error == httplib::Error::Read     ? "no reply"
                                                         : httplib::to_string(error);
      return answer;
    }
    answer.status = result->status;
    answer.body = result->body;
    return answer;
  }

  httplib::Client client_;
};

// The exit code for an answer, with what went wrong on stderr.
int Failed(const Answer& answer, const std::string& sim) {
  // Nothing came back, so there is no status or body to show, and the script gets a code of its
  // own for it.
  if (!answer.error.empty()) {
    std::cerr << "gateway-sim ctl: cannot reach " << sim << ": " << answer.error << "\n";
    return kUnreachable;
  }
  std::string why = answer.body;
  // The whole body is the message unless it is JSON with an "error" string, which then replaces
  // it. A body that is not JSON, or an "error" that is not a string, throws before `why` is
  // assigned, so the raw body is still shown.
  try {
    const json body = json::parse(answer.body);
    if (body.contains("error")) why = body["error"].get<std::string>();
  } catch (const json::exception&) {
  }
  std::cerr << "gateway-sim ctl: " << why << " (HTTP " << answer.status << ")\n";
  return kRefused;
}

// A JSON answer to print or read; nullopt (and the exit code set) when the
// simulator refused or was not there.
std::optional<json> JsonOf(const Answer& answer, const std::string& sim, int* exit) {
  // Any status but 200 counts as a refusal. `exit` is written only on this path, so a caller that
  // starts it at kDone keeps that on success.
  if (!answer.error.empty() || answer.status != 200) {
    *exit = Failed(answer, sim);
    return std::nullopt;
  }
  return json::parse(answer.body, nullptr, false);
}

// A protocol reply of the admin forms: "100 ..." is done, any other code refused.
int PrintReply(const Answer& answer, const std::string& sim) {
  // Two levels of failure: the HTTP status first, then the reply code at the start of the body,
  // since a 200 can still carry a refusal. The body is printed to stdout in both of the latter
  // cases.
  if (!answer.error.empty() || answer.status != 200) return Failed(answer, sim);
  std::cout << answer.body << "\n";
  return answer.body.rfind("100", 0) == 0 ? kDone : kRefused;
}

// Builds for example "DELIVRD 2/3 as #41 fetched" or, for a message of one part, "DELIVRD due
// 2026-12-22 10:00:05". The "due" field is read only for a report not fetched yet.
std::string ReportText(const json& r) {
  std::string text = r["status"].get<std::string>();
  if (r["parts"].get<int>() > 1) {
    text +=
        " " + std::to_string(r["part"].get<int>()) + "/" + std::to_string(r["parts"].get<int>());
  }
  // contains() has to come first: on a const json, operator[] with an absent key is undefined
  // behaviour.
  if (r.contains("reportedAs") && !r["reportedAs"].is_null()) {
    text += " as #" + std::to_string(r["reportedAs"].get<std::int64_t>());
  }
  text += r["fetched"].get<bool>() ? " fetched" : " due " + r["due"].get<std::string>();
  return text;
}

// "#3 2026-12-22 10:00:00 1001/demo long, 2 parts: text", then a line per
// recipient with its outcome and reports. What a client sent (the text, its
// account's names, a number) goes to a terminal escaped (ForTerminal), to a
// pipe or a file as its bytes.
void PrintMessages(const json& messages) {
  // Asked once, of stdout, since the whole listing goes there.
  const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  const auto sent = [terminal](const json& field) {
    const std::string text = field.get<std::string>();
    return terminal ? UntTavrel::ForTerminal(text) : text;
  };
  for (const json& m : messages) {
    const int parts = m["parts"].get<int>();
    std::cout << "#" << m["id"].get<std::int64_t>() << " " << m["created"].get<std::string>() << " "
              << sent(m["corpId"]) << "/" << sent(m["loginName"]) << " "
              << m["kind"].get<std::string>() << ", " << parts << (parts == 1 ? " part" : " parts")
              << ": " << sent(m["text"]) << "\n";
    for (const json& r : m["recipients"]) {
      std::cout << "  " << sent(r["mobile"]) << " " << r["outcome"].get<std::string>();
      // The code is read only for a refused recipient; other outcomes need not carry one.
      if (r["outcome"] == "refused") std::cout << " " << r["code"].get<int>();
      // The first report follows a colon and later ones a comma. A recipient without reports ends
      // after its outcome.
      bool first = true;
      for (const json& report : r["reports"]) {
        std::cout << (first ? ": " : ", ") << ReportText(report);
        first = false;
      }
      std::cout << "\n";
    }
  }
}

// "messages 3", "reports due 2", ...: one count a line, nested names joined.
void PrintCounts(const json& counts, const std::string& prefix = "") {
  for (const auto& [name, value] : counts.items()) {
    // Not a count, so it gets no line.
    if (name == "corp") continue;
    if (value.is_object()) {
      PrintCounts(value, prefix + name + " ");
    } else {
      std::cout << prefix << name << " " << value.dump() << "\n";
    }
  }
}

}  // namespace

// The target of the command-line options, which keep references to these fields. It lives on the
// heap behind a unique_ptr, so its address holds for as long as the Ctl does. Several subcommands
// share a field (corp, text, mobile, json), which works because exactly one subcommand is accepted
// per run.
struct Ctl::Settings {
  CLI::App* ctl = nullptr;
  std::string sim = "http://127.0.0.1:8765";
  bool json = false;
  // reset, messages, counts
  std::string corp;
  // messages
  std::string to, text, kind, since;
  int limit = kListedByDefault;
  // counts
  std::string count;
  // incoming
  std::string mobile, subNumber;
  // fault
  std::string fault;
  // Optional, so that "not given" differs from every id, 0 included.
  std::optional<int> clear;
  bool clearAll = false;
  // report
  std::int64_t message = 0;
  int part = 1;
  std::string status = "DELIVRD";
  // advance
  double seconds = 0;

  // Owned by the CLI::App and set in the constructor. Run() asks each whether it was parsed.
  CLI::App *reset, *messages, *counts, *incoming, *faultCommand, *report, *advance;
};

// The app keeps references into the settings and the settings keep pointers into the app, so both
// must be alive while the command line is parsed, and the app must still be there for Chosen() and
// Run().
Ctl::Ctl(CLI::App& app) : settings_(std::make_unique<Settings>()) {
  Settings& s = *settings_;
  s.ctl = app.add_subcommand("ctl", "drive a running gateway-sim from a script (its test API)");
  s.ctl->require_subcommand(1);
  // The option on the command line wins over the environment variable, which wins over the
  // default.
  s.ctl->add_option("--sim", s.sim, "the simulator's base address")
      ->envname("GATEWAY_SIM_URL")
      ->capture_default_str();
  s.ctl->footer("Example: gateway-sim ctl --sim http://127.0.0.1:8765 counts messages");

  s.reset = s.ctl->add_subcommand("reset",
                                  "clear messages, reports, incoming messages, uploads "
                                  "and the request journal (and the faults, for all)");
  s.reset->add_option("--corp", s.corp, "only this CorpID's");

  s.messages = s.ctl->add_subcommand("messages", "what was submitted, oldest first");
  s.messages->add_option("--to", s.to, "sent to this number");
  s.messages->add_option("--corp", s.corp, "of this CorpID");
  s.messages->add_option("--text", s.text, "whose text or title contains this");
  // A misspelt kind is refused at parsing, before any request is sent.
  s.messages->add_option("--kind", s.kind, "normal, long, multimedia or push")
      ->check(CLI::IsMember({"normal", "long", "multimedia", "push"}));
  s.messages->add_option("--since", s.since, "created since: Unix seconds or YYYY-MM-DD HH:MM:SS");
  s.messages->add_option("--limit", s.limit, "at most this many (1000; up to 10000)")
      ->check(CLI::Range(1, kMostListed));
  s.messages->add_flag("--json", s.json, "the test API's JSON as it came");

  s.counts = s.ctl->add_subcommand("counts",
                                   "messages, recipients, parts, reports, incoming, "
                                   "uploads");
  // A name of two words needs quotes in the shell, or a dot between the words, which Run() accepts
  // too.
  s.counts->add_option("name", s.count, "one count alone, e.g. messages or \"reports due\"");
  s.counts->add_option("--corp", s.corp, "of this CorpID");
  s.counts->add_flag("--json", s.json, "the test API's JSON as it came");

  s.incoming = s.ctl->add_subcommand("incoming", "queue an incoming message for a CorpID");
  // Required here, while the other subcommands take the same field as an optional filter.
  s.incoming->add_option("--corp", s.corp, "the CorpID it is for")->required();
  s.incoming->add_option("--mobile", s.mobile, "the number it comes from")->required();
  s.incoming->add_option("--text", s.text, "its text (UTF-8)")->required();
  s.incoming->add_option("--sub", s.subNumber, "the sub-number it was sent to");

  s.faultCommand = s.ctl->add_subcommand("fault", "add a fault, or clear one or all");
  auto* faultText =
      s.faultCommand->add_option("fault", s.fault, "PATH:ACTION[=VALUE][:next=N|:p=P]");
  auto* clear = s.faultCommand->add_flag("--clear", s.clearAll, "clear them all, or --clear-id");
  auto* clearId = s.faultCommand->add_option("--clear-id", s.clear, "clear the fault of this id");
  faultText->excludes(clear)->excludes(clearId);
  // Runs after the options are parsed and turns a bare "ctl fault" into a usage error. Without it
  // Run() would find no fault text and no id, and send the same request as --clear, wiping every
  // fault.
  s.faultCommand->callback([&s, faultText, clear, clearId] {
    if (faultText->count() + clear->count() + clearId->count() == 0) {
      throw CLI::ValidationError("fault", "give a fault, --clear or --clear-id");
    }
  });

  s.report = s.ctl->add_subcommand("report", "make a report due now");
  s.report->add_option("--message", s.message, "the message id")->required();
  s.report->add_option("--mobile", s.mobile, "the recipient")->required();
  s.report->add_option("--part", s.part, "the part")->capture_default_str();
  s.report->add_option("--status", s.status, "the status")->capture_default_str();

  s.advance = s.ctl->add_subcommand("advance", "move the simulator's clock forward");
  // --sim, and the rest of ctl's own, also after the subcommand.
  for (CLI::App* sub : {s.reset, s.messages, s.counts, s.incoming, s.faultCommand, s.report})
    sub->fallthrough();
  s.advance->fallthrough();
  // The range takes 0 but no negative number, so the clock cannot be sent backwards from here.
  s.advance->add_option("seconds", s.seconds, "seconds")
      ->required()
      ->check(CLI::Range(0.0, 31'622'400.0));
}

// Defined here, where Settings is complete: the unique_ptr cannot delete the type that the header
// only declares.
Ctl::~Ctl() = default;

bool Ctl::Chosen() const { return settings_->ctl->parsed(); }

// At most one branch runs, as one subcommand is parsed. `exit` starts as done and is changed only
// by what JsonOf() or PrintReply() make of the answer.
int Ctl::Run() const {
  const Settings& s = *settings_;
  Peer peer(s.sim);
  int exit = kDone;
  if (s.reset->parsed()) {
    // An empty object asks for a reset of everything; the "corp" key is sent only when a CorpID
    // was named.
    const json body = s.corp.empty() ? json::object() : json{{"corp", s.corp}};
    const auto reply = JsonOf(peer.PostJson("/sim/api/reset", body), s.sim, &exit);
    if (reply) std::cout << "reset " << (*reply)["reset"].get<std::string>() << "\n";
  } else if (s.messages->parsed()) {
    httplib::Params query;
    // Pairs each query name with a reference to its setting, so no string is copied until it is
    // added. Filters left empty are not sent: "--to 555" alone gives to=555 and the limit.
    for (const auto& [name, value] : {std::pair<const char*, const std::string&>{"to", s.to},
                                      {"corp", s.corp},
                                      {"text", s.text},
                                      {"kind", s.kind},
                                      {"since", s.since}}) {
      if (!value.empty()) query.emplace(name, value);
    }
    // Sent even when it is the default, so the number named in the note below is the one the
    // simulator was asked for.
    query.emplace("limit", std::to_string(s.limit));
    const Answer answer = peer.Get("/sim/api/messages", query);
    if (const auto reply = JsonOf(answer, s.sim, &exit)) {
      if (s.json) {
        // The body as received, not the parsed value written out again, so a script sees the
        // simulator's exact bytes.
        std::cout << answer.body << "\n";
      } else {
        PrintMessages((*reply)["messages"]);
      }
      // An absent "more" counts as false.
      if (reply->value("more", false)) {
        // The listing is cut: said apart from it, after it.
        const std::string first = s.limit == 1
                                      ? "the first message"
                                      : "the first " + std::to_string(s.limit) + " messages";
        // At the highest limit there is no larger one to suggest, so only the narrowing options
        // are named.
        const std::string more =
            s.limit < kMostListed ? "--limit up to " + std::to_string(kMostListed) + " lists more; "
                                  : "";
        // The note goes to stderr so that a piped listing or JSON stays free of it. The exit code
        // remains 0, so a script learns of the cut from stderr or from "more" in the JSON.
        std::cout << std::flush;
        std::cerr << "gateway-sim ctl: " << first << " only, and more match (" << more
                  << "--since, --to, --corp, --text or --kind narrow the listing)\n";
      }
    }
  } else if (s.counts->parsed()) {
    httplib::Params query;
    if (!s.corp.empty()) query.emplace("corp", s.corp);
    const Answer answer = peer.Get("/sim/api/counts", query);
    if (const auto reply = JsonOf(answer, s.sim, &exit)) {
      if (s.json) {
        std::cout << answer.body << "\n";
      } else if (s.count.empty()) {
        PrintCounts(*reply);
      } else {
        // "reports due" or "reports.due": the one number.
        json value = *reply;
        std::string rest = s.count;
        // Dots become spaces and the stream splits on whitespace, so "reports.due" and "reports
        // due" both walk to "reports" and then to "due" inside it.
        for (char& c : rest) c = c == '.' ? ' ' : c;
        std::istringstream words(rest);
        for (std::string word; words >> word;) {
          // Also catches a name that goes too deep, with a word left over once a plain number is
          // reached.
          if (!value.is_object() || !value.contains(word)) {
            std::cerr << "gateway-sim ctl: no count \"" << s.count << "\"\n";
            return 2;
          }
          // The new value is part of the old one. json's assignment takes its argument by value,
          // so the part is copied before the old value is dropped.
          value = value[word];
        }
        // A name that stops at a group prints the whole group as JSON.
        std::cout << value.dump() << "\n";
      }
    }
  } else if (s.incoming->parsed()) {
    // The field names are the ones Admin::QueueMo() looks up; its reply carries the new message's
    // id after the code.
    httplib::Params form{{"CorpID", s.corp}, {"Mobile", s.mobile}, {"Text", s.text}};
    // Left out when empty; QueueMo() then stores an empty sub-number.
    if (!s.subNumber.empty()) form.emplace("SubNumber", s.subNumber);
    exit = PrintReply(peer.PostForm("/sim/mo", form), s.sim);
  } else if (s.faultCommand->parsed()) {
    if (!s.fault.empty()) {
      exit = PrintReply(peer.PostForm("/sim/faults", {{"fault", s.fault}}), s.sim);
    } else {
      // A form without an id clears every fault; with --clear-id 7 it carries id=7 and clears that
      // one.
      httplib::Params form;
      if (s.clear) form.emplace("id", std::to_string(*s.clear));
      exit = PrintReply(peer.PostForm("/sim/faults/clear", form), s.sim);
    }
  } else if (s.report->parsed()) {
    // Part and status are always sent, as 1 and DELIVRD unless given. The line printed afterwards
    // is read from the reply, so it shows the report as the simulator holds it.
    const json body = {
        {"message", s.message}, {"mobile", s.mobile}, {"part", s.part}, {"status", s.status}};
    if (const auto reply = JsonOf(peer.PostJson("/sim/api/report", body), s.sim, &exit)) {
      const json& r = (*reply)["report"];
      std::cout << "report " << r["status"].get<std::string>() << " for #"
                << r["message"].get<std::int64_t>() << " " << r["mobile"].get<std::string>()
                << " part " << r["part"].get<int>() << ", due " << r["due"].get<std::string>()
                << "\n";
    }
  } else if (s.advance->parsed()) {
    if (const auto reply =
            JsonOf(peer.PostJson("/sim/api/clock", {{"advance", s.seconds}}), s.sim, &exit)) {
      // Both numbers come from the reply and not from the argument.
      std::cout << "clock +" << (*reply)["offset"].dump() << " s, now "
                << (*reply)["now"].get<std::string>() << "\n";
    }
  }
  return exit;
}

}  // namespace gatewaysim
