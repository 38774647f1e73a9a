/*
 * Turns the results of finished commands into what the window shows: log lines, a status text and
 * the flags that go with them. The outcome builders test for cancellation first and then return
 * only flags; otherwise they fill the log, take the failure text from FailureOf and may add a
 * note. LogLines and DescribeFinished later read that CommandOutcome, so the wording of a
 * cancelled command is chosen there and not in the builders. No state is kept between calls.
 */
#include "CommandLog.h"

#include "Text.h"

namespace console {

const QString kCancelled = QStringLiteral("已取消");
const QString kCancelledMayBeAccepted =
    QStringLiteral("已取消：消息已发出，网关可能已接受这条消息。再次发送前请先查看状态报告。");
const QString kMayBeAccepted =
    QStringLiteral("消息已发出但没有收到回复，网关可能已接受这条消息：再次发送前请先查看状态报告");

namespace {

// The size is passed along so that a zero byte inside a reply does not cut the text short.
QString FromUtf8(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// A reply logged under the reply rule.
LogLine ReplyLine(const std::string& reply) {
  return {true, FromUtf8(compose::ExpandLineFeeds(reply))};
}

bool Cancelled(const UntTavrel::Reply& reply) {
  return reply.outcome == UntTavrel::Outcome::Cancelled;
}

QString TransportLabel(UntTavrel::TransportKind kind) {
  using Kind = UntTavrel::TransportKind;
  switch (kind) {
    case Kind::Refused:
      return QStringLiteral("连接被拒绝");
    case Kind::NameNotFound:
      return QStringLiteral("找不到网关主机");
    case Kind::ConnectTimeout:
      return QStringLiteral("连接超时");
    case Kind::Tls:
      return QStringLiteral("TLS 失败");
    case Kind::Proxy:
      return QStringLiteral("代理失败");
    case Kind::StallTimeout:
      return QStringLiteral("等待回复超时");
    // Both kinds without a label of their own leave the switch and get the general wording below
    // it.
    case Kind::None:
    case Kind::Other:
      break;
  }
  return QStringLiteral("传输失败");
}

// An HTTP status line with the address that answered it, as the status
// bar tells it: "HTTP/1.1 404 Not Found（http://host/sms/getMD5str/）".
QString WithAddress(const QString& text, const UntTavrel::Reply& reply) {
  // The address is added only for an HTTP error that has one; other text comes back as it was
  // given.
  if (reply.outcome != UntTavrel::Outcome::HttpError || reply.address.empty()) return text;
  return QStringLiteral("%1（%2）").arg(text, FromUtf8(reply.address));
}

}  // namespace

// An empty result means there is nothing to report, and DescribeFinished reads it as success. A
// cancelled reply also gives an empty string, so callers have to carry the cancellation in the
// outcome's flag.
QString FailureOf(const UntTavrel::Reply& reply, bool succeeded) {
  using UntTavrel::Outcome;
  const QString text = FromUtf8(compose::TrimControlText(reply.text));
  switch (reply.outcome) {
    case Outcome::Replied:
      // A reply that arrived can still be a refusal: `succeeded` decides, and an empty refusal
      // gets a placeholder so that the status never ends in a bare colon.
      if (succeeded) return {};
      return QStringLiteral("网关拒绝：%1")
          .arg(text.isEmpty() ? QStringLiteral("（空回复）") : text);
    case Outcome::HttpError:
      return QStringLiteral("HTTP 错误：%1").arg(WithAddress(text, reply));
    case Outcome::Transport:
      return QStringLiteral("%1：%2").arg(TransportLabel(reply.transport), text);
    case Outcome::LocalFailure:
      return text;
    case Outcome::Cancelled:
      break;
  }
  return {};
}

// Cancellation is tested before failure, and an empty failure counts as done. For example, 340 ms
// with no failure gives "完成（0.3 秒）".
FinishedStatus DescribeFinished(const QString& name, qint64 elapsedMs,
                                const CommandOutcome& outcome) {
  const QString seconds = QString::number(static_cast<double>(elapsedMs) / 1000.0, 'f', 1);
  FinishedStatus status;
  if (outcome.cancelled) {
    status.text = QStringLiteral("%1：已取消（%2 秒）").arg(name, seconds);
  } else if (outcome.failure.isEmpty()) {
    status.text = QStringLiteral("%1：完成（%2 秒）").arg(name, seconds);
  } else {
    // All three values go into one arg() call, so a "%1" inside the failure text is shown as it is
    // and not replaced.
    status.text = QStringLiteral("%1（%2 秒）：%3").arg(name, seconds, outcome.failure);
    status.failure = true;
  }
  // A note marks the status as a failure even when the command itself ended well, because it asks
  // the user to check something.
  if (!outcome.note.isEmpty()) {
    status.text += QStringLiteral("  ") + outcome.note;
    status.failure = true;
  }
  return status;
}

QString UploadLabel(compose::MultimediaStep::Kind kind) {
  using Kind = compose::MultimediaStep::Kind;
  switch (kind) {
    case Kind::Sound:
      return QStringLiteral("上传铃声");
    case Kind::Picture:
      return QStringLiteral("上传图片");
    case Kind::Text:
      return QStringLiteral("上传文本");
    case Kind::Description:
      return QStringLiteral("上传帧描述");
    case Kind::Submit:
      break;
  }
  return {};
}

CommandOutcome TextOutcome(const compose::SendResult& result) {
  CommandOutcome outcome;
  // The partial reply of a cancelled send is not logged. Whether the gateway may have accepted the
  // message is kept, since LogLines picks its cancel entry by it.
  if (Cancelled(result.reply)) {
    outcome.cancelled = true;
    outcome.mayHaveBeenAccepted = result.mayHaveBeenAccepted;
    return outcome;
  }
  outcome.log.push_back(ReplyLine(result.reply.text));
  outcome.failure = FailureOf(result.reply, result.succeeded);
  // The note is set apart from the failure, so a send without a reply shows both why it failed and
  // the warning against sending again.
  if (result.mayHaveBeenAccepted) outcome.note = kMayBeAccepted;
  return outcome;
}

CommandOutcome IncomingOutcome(const compose::IncomingResult& result) {
  CommandOutcome outcome;
  if (Cancelled(result.reply)) {
    outcome.cancelled = true;
    return outcome;
  }
  // The decoded text is logged in place of the raw reply, and line feeds are not expanded here as
  // ReplyLine does.
  outcome.log.push_back({true, FromUtf8(result.decoded)});
  outcome.failure = FailureOf(result.reply, result.succeeded);
  return outcome;
}

CommandOutcome ReportsOutcome(const compose::ReportsResult& result) {
  CommandOutcome outcome;
  if (Cancelled(result.reply)) {
    outcome.cancelled = true;
    return outcome;
  }
  outcome.log.push_back(ReplyLine(result.reply.text));
  outcome.failure = FailureOf(result.reply, result.succeeded);
  return outcome;
}

CommandOutcome MultimediaOutcome(const compose::MultimediaResult& result) {
  using Ending = compose::MultimediaResult::Ending;
  CommandOutcome outcome;
  if (result.ending == Ending::Cancelled) {
    // Only this command's cancel entry: no notice for the upload it
    // stopped, no text for the submit it stopped.
    outcome.cancelled = true;
    outcome.mayHaveBeenAccepted = result.mayHaveBeenAccepted;
    return outcome;
  }
  for (const compose::LogItem& item : result.log) {
    // Notices go in without a time stamp and as they are; the other items are replies and follow
    // the reply rule. The order of the result's log is kept.
    if (item.kind == compose::LogItem::Kind::Notice) {
      outcome.log.push_back({false, FromUtf8(item.text)});
    } else {
      outcome.log.push_back(ReplyLine(item.text));
    }
  }
  if (result.ending == Ending::UploadFailed && result.lastStep) {
    // The log keeps the bare notice; why it failed goes to the status bar.
    outcome.failure =
        QStringLiteral("%1失败：%2")
            .arg(UploadLabel(result.lastStep->kind),
                 WithAddress(FromUtf8(compose::TrimControlText(result.reply.text)), result.reply));
  }
  // The submit's own reply decides the failure here, since the uploads before it have already gone
  // through.
  if (result.ending == Ending::Submitted && result.submit)
    outcome.failure = FailureOf(result.submit->reply, result.submit->succeeded);
  if (result.ending == Ending::Submitted && result.mayHaveBeenAccepted)
    outcome.note = kMayBeAccepted;
  // The status bar gets a fixed short sentence, while the detailed error travels in localError for
  // the window's error display.
  if (result.ending == Ending::LocalFileError) {
    outcome.failure = QStringLiteral("工作文件无法写入");
    outcome.localError = FromUtf8(result.error);
  }
  return outcome;
}

// Works on a copy, so the outcome stays unchanged and calling this twice does not add the cancel
// entry twice.
std::vector<LogLine> LogLines(const CommandOutcome& outcome) {
  std::vector<LogLine> lines = outcome.log;
  if (outcome.cancelled)
    lines.push_back({true, outcome.mayHaveBeenAccepted ? kCancelledMayBeAccepted : kCancelled});
  return lines;
}

}  // namespace console
