// Each kind of result, rendered by both fronts: what the command line prints
// (stdout, stderr, exit code, the JSON fields of the submit) and what the
// window's log and status bar get. The results are read by compose from
// replies written out here; the texts expected are the fronts' own, as a
// user sees them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CommandLog.h"
#include "Results.h"
#include "support/CapturedStreams.h"

namespace {

using testsupport::CapturedStreams;
using UntTavrel::Outcome;

// Builds a reply by hand, with no gateway or network involved. The code is stored as given and not
// read out of the text, so a case has to keep the two in step, as "203 wrong password" with "203".
// The address stays at its default unless At() sets it.
UntTavrel::Reply Reply(Outcome outcome, std::string text, std::string code, bool requestSent) {
  UntTavrel::Reply reply;
  reply.outcome = outcome;
  reply.text = std::move(text);
  reply.code = std::move(code);
  reply.requestSent = requestSent;
  return reply;
}

// Wraps a Reply(...) inside a table entry and adds the address, so that only the cases that need
// one spell it out.
UntTavrel::Reply At(UntTavrel::Reply reply, std::string address) {
  reply.address = std::move(address);
  return reply;
}

// Picks the compose reader and the pair of front functions that Render puts a reply through.
enum class Command { Send, Reports, Incoming };

// What one reply became in both fronts: out, err, exitCode and document come from the command
// line, log, note and failure from the window.
struct Rendered {
  std::string out, err;
  int exitCode = 0;
  cli::Json document;
  std::vector<std::pair<bool, QString>> log;  // stamped, text
  QString note;
  QString failure;
};

// Reads the reply once through compose and hands that same result to both fronts, so a difference
// between them comes from their rendering and not from two readings of the reply.
Rendered Render(Command command, const UntTavrel::Reply& reply) {
  Rendered r;
  // Made before the switch because each Show function is given this document as an argument.
  r.document = cli::Document("x", reply, 0, "http://127.0.0.1:9");
  // Declared outside the block below because the log lines, note and failure are taken from it
  // after the capture has ended.
  CommandOutcome outcome;
  {
    // Lives only to the end of this block, so Out() and Err() have to be read before the closing
    // brace. The console calls run inside it too: anything they printed would turn up in the
    // expected out or err.
    CapturedStreams streams;
    switch (command) {
      case Command::Send: {
        const compose::SendResult result = compose::ReadSubmitReply(reply);
        r.exitCode = cli::ShowSend(result, r.document, false);
        outcome = console::TextOutcome(result);
        break;
      }
      case Command::Reports: {
        const compose::ReportsResult result = compose::ReadReportsReply(reply);
        r.exitCode = cli::ShowReports(result, r.document, false);
        outcome = console::ReportsOutcome(result);
        break;
      }
      case Command::Incoming: {
        // The only one of the three readers here that needs a code page. The "incoming" case
        // expects %E6%97%A9 to come out as 早, the UTF-8 reading of those bytes.
        const compose::IncomingResult result =
            compose::ReadIncomingReply(reply, UntTavrel::CodePage::BuildDefault());
        r.exitCode = cli::ShowIncoming(result, r.document, false);
        outcome = console::IncomingOutcome(result);
        break;
      }
    }
    r.out = streams.Out();
    r.err = streams.Err();
  }
  // Flattened into pairs so that the table can write the expected lines as plain brace lists.
  for (const LogLine& line : console::LogLines(outcome))
    r.log.emplace_back(line.stamped, line.text);
  r.note = outcome.note;
  r.failure = outcome.failure;
  return r;
}

// The second stderr line of a submit that left without a reply, whether it timed out or was
// cancelled. Neither an HTTP status nor a query whose request was sent gets it. Being a char
// array, it needs a std::string on its left in the table to be joined with +.
constexpr char kSentNoReply[] =
    "morvix: sent, no reply: the gateway may have accepted it; check the reports before sending "
    "again\n";

// Exit codes across the table: 0 for a full success, 1 for a refusal, even of some recipients
// only, 3 for a transport failure or HTTP status, and 130 for a cancel.
TEST(Rendering, EachKindOfResultThroughBothFronts) {
  // Expected as the note only after a transport failure of a sent submit. A submit cancelled after
  // sending carries a similar warning in its log line instead, and its note stays empty.
  const QString mayBeAccepted = QStringLiteral(
      "消息已发出但没有收到回复，网关可能已接受这条消息：再次发送前请先查看状态报告");
  const struct {
    const char* name;
    Command command;
    UntTavrel::Reply reply;
    // Exact bytes. Output ends in one line feed whether or not the reply did, and CR LF is printed
    // as LF. In the "incoming" case an empty field shows as "-", and the line feed decoded from
    // %0A shows as a backslash and an n, which keeps the message on one line.
    std::string out, err;
    int exitCode;
    // Each line feed of the reply gains a CR, so "100 1\n" becomes "100 1\r\n". One that comes
    // from decoding %0A does not: the same case expects a bare "\n" between 早 and a.
    std::vector<std::pair<bool, QString>> log;
    QString note;
    // Empty for a partial refusal and for a cancel, although both give a nonzero exit code.
    QString failure;  // the status bar's reason, in red
  } cases[] = {
      {"success",
       Command::Send,
       Reply(Outcome::Replied, "100 42", "100", true),
       "100 42\n",
       "",
       0,
       {{true, "100 42"}},
       "",
       ""},
      {"refusal",
       Command::Send,
       Reply(Outcome::Replied, "203 wrong password\n", "203", true),
       "203 wrong password\n",
       "",
       1,
       {{true, "203 wrong password\r\n"}},
       "",
       QStringLiteral("网关拒绝：203 wrong password")},
      {"partly refused",
       Command::Send,
       Reply(Outcome::Replied, "100 7\r\n13800000004|303 refused number\r\n", "100", true),
       "100 7\n13800000004|303 refused number\n",
       "morvix: accepted for some recipients and refused for others\n",
       1,
       // The reply rule: its CR LF becomes CR CR LF.
       {{true, "100 7\r\r\n13800000004|303 refused number\r\r\n"}},
       "",
       ""},
      {"sent with no reply",
       Command::Send,
       Reply(Outcome::Transport, "Operation timed out after 30000 milliseconds", "", true),
       "",
       std::string("morvix: transport failure: Operation timed out after 30000 milliseconds\n") +
           kSentNoReply,
       3,
       {{true, "Operation timed out after 30000 milliseconds"}},
       mayBeAccepted,
       QStringLiteral("传输失败：Operation timed out after 30000 milliseconds")},
      {"transport failure",
       Command::Send,
       Reply(Outcome::Transport, "Failed to connect to 127.0.0.1 port 9: Connection refused", "",
             false),
       "",
       "morvix: transport failure: Failed to connect to 127.0.0.1 port 9: Connection refused\n",
       3,
       {{true, "Failed to connect to 127.0.0.1 port 9: Connection refused"}},
       "",
       QStringLiteral("传输失败：Failed to connect to 127.0.0.1 port 9: Connection refused")},
      {"HTTP status",
       Command::Send,
       Reply(Outcome::HttpError, "HTTP/1.1 503 Service Unavailable", "", true),
       "",
       "morvix: HTTP error: HTTP/1.1 503 Service Unavailable\n",
       3,
       {{true, "HTTP/1.1 503 Service Unavailable"}},
       "",
       QStringLiteral("HTTP 错误：HTTP/1.1 503 Service Unavailable")},
      {"HTTP status, and the address that answered it",
       Command::Reports,
       At(Reply(Outcome::HttpError, "HTTP/1.1 404 Not Found", "", true),
          "http://127.0.0.1:9/wrong/sms/getMD5str/"),
       "",
       "morvix: HTTP error: HTTP/1.1 404 Not Found from http://127.0.0.1:9/wrong/sms/getMD5str/\n",
       3,
       {{true, "HTTP/1.1 404 Not Found"}},  // the log keeps the status line
       "",
       QStringLiteral(
           "HTTP 错误：HTTP/1.1 404 Not Found（http://127.0.0.1:9/wrong/sms/getMD5str/）")},
      {"a transport failure's address goes to the document only",
       Command::Send,
       At(Reply(Outcome::Transport, "Failed to connect to 127.0.0.1 port 9: Connection refused", "",
                false),
          "http://127.0.0.1:9/sms/getMD5str/"),
       "",
       "morvix: transport failure: Failed to connect to 127.0.0.1 port 9: Connection refused\n",
       3,
       {{true, "Failed to connect to 127.0.0.1 port 9: Connection refused"}},
       "",
       QStringLiteral("传输失败：Failed to connect to 127.0.0.1 port 9: Connection refused")},
      {"cancelled before sending",
       Command::Send,
       Reply(Outcome::Cancelled, "Cancelled", "", false),
       "",
       "morvix: interrupted\n",
       130,
       {{true, QStringLiteral("已取消")}},
       "",
       ""},
      {"cancelled after sending",
       Command::Send,
       Reply(Outcome::Cancelled, "Cancelled", "", true),
       "",
       std::string("morvix: interrupted\n") + kSentNoReply,
       130,
       {{true, QStringLiteral("已取消：消息已发出，网关可能已接受这条消息。再次发送前请先查看状态"
                              "报告。")}},
       "",
       ""},
      {"reports",
       Command::Reports,
       Reply(Outcome::Replied, "100 1\n5|13800138000|DELIVRD|2024-05-01 10:00:00", "100", true),
       "100 1\n2024-05-01 10:00:00  message 5  13800138000  DELIVRD\n",
       "",
       0,
       {{true, "100 1\r\n5|13800138000|DELIVRD|2024-05-01 10:00:00"}},
       "",
       ""},
      {"reports refused",
       Command::Reports,
       Reply(Outcome::Replied, "203 wrong password", "203", true),
       "203 wrong password\n",
       "",
       1,
       {{true, "203 wrong password"}},
       "",
       QStringLiteral("网关拒绝：203 wrong password")},
      {"a query that is not sent again",
       Command::Reports,
       Reply(Outcome::Transport, "Operation timed out", "", true),
       "",
       "morvix: transport failure: Operation timed out\n",
       3,
       {{true, "Operation timed out"}},
       "",
       QStringLiteral("传输失败：Operation timed out")},
      {"incoming",
       Command::Incoming,
       Reply(Outcome::Replied, "100 1\n13800138000||2024-05-01 10:00:00|%E6%97%A9%0Aa", "100",
             true),
       "100 1\n2024-05-01 10:00:00  13800138000  -  早\\na\n",
       "",
       0,
       {{true, QStringLiteral("100 1\r\n13800138000||2024-05-01 10:00:00|早\na")}},
       "",
       ""},
      {"incoming cancelled",
       Command::Incoming,
       Reply(Outcome::Cancelled, "Cancelled", "", true),
       "",
       "morvix: interrupted\n",
       130,
       {{true, QStringLiteral("已取消")}},
       "",
       ""},
  };
  for (const auto& c : cases) {
    const Rendered r = Render(c.command, c.reply);
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(r.exitCode, c.exitCode) << c.name;
    // Fatal, unlike the checks around it: the loop below indexes both lists by the size of one. A
    // mismatch ends the whole test, so later cases do not run.
    ASSERT_EQ(r.log.size(), c.log.size()) << c.name;
    for (std::size_t i = 0; i < r.log.size(); ++i) {
      EXPECT_EQ(r.log[i].first, c.log[i].first) << c.name;
      // Compared as UTF-8 std::string so that a failure prints readable text.
      EXPECT_EQ(r.log[i].second.toStdString(), c.log[i].second.toStdString()) << c.name;
    }
    EXPECT_EQ(r.note.toStdString(), c.note.toStdString()) << c.name;
    EXPECT_EQ(r.failure.toStdString(), c.failure.toStdString()) << c.name;
  }
}

// The JSON fields of a submit: the id, the refusals, whether it was partial.
TEST(Rendering, TheSubmitsFieldsInTheCommandLinesDocument) {
  // The first line gives the id 7. The second splits at "|" into the mobile and the rest, and the
  // rest at its first space into code 303 and "refused number".
  const Rendered partly =
      Render(Command::Send,
             Reply(Outcome::Replied, "100 7\r\n13800000004|303 refused number\r\n", "100", true));
  // The id is a JSON string, not a number.
  EXPECT_EQ(partly.document["message_id"], "7");
  EXPECT_EQ(partly.document["partial"], true);
  // Stops here if the record is absent, since the lines below index element 0.
  ASSERT_EQ(partly.document["records"].size(), 1u);
  EXPECT_EQ(partly.document["records"][0]["mobile"], "13800000004");
  EXPECT_EQ(partly.document["records"][0]["code"], "303");
  EXPECT_EQ(partly.document["records"][0]["text"], "refused number");

  // The request did leave, as request_sent shows, but no reply came to read: the id and the
  // records are null, while partial is a plain false.
  const Rendered unsent =
      Render(Command::Send, Reply(Outcome::Transport, "Operation timed out", "", true));
  EXPECT_TRUE(unsent.document["message_id"].is_null());
  EXPECT_TRUE(unsent.document["records"].is_null());
  EXPECT_EQ(unsent.document["partial"], false);
  EXPECT_EQ(unsent.document["request_sent"], true);
  // Null although Render passes a gateway address to cli::Document: this field follows the reply's
  // own address, which was not set here.
  EXPECT_TRUE(unsent.document["address"].is_null());

  // With an address set, the document keeps it in its own field and leaves the text as the bare
  // status line, where stderr joins the two with "from".
  const Rendered notFound =
      Render(Command::Send, At(Reply(Outcome::HttpError, "HTTP/1.1 404 Not Found", "", false),
                               "http://127.0.0.1:9/wrong/sms/getMD5str/"));
  EXPECT_EQ(notFound.document["address"], "http://127.0.0.1:9/wrong/sms/getMD5str/");
  EXPECT_EQ(notFound.document["text"], "HTTP/1.1 404 Not Found");
}

}  // namespace
