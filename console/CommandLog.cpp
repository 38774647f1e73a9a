#include "CommandLog.h"

#include "Text.h"

namespace console {

const QString kCancelled = QStringLiteral("已取消");
const QString kCancelledMayBeAccepted =
    QStringLiteral("已取消：消息已发出，网关可能已接受这条消息。再次发送前请先查看状态报告。");
const QString kMayBeAccepted =
    QStringLiteral("消息已发出但没有收到回复，网关可能已接受这条消息：再次发送前请先查看状态报告");

namespace {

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

}  // namespace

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
  if (Cancelled(result.reply)) {
    outcome.cancelled = true;
    outcome.mayHaveBeenAccepted = result.mayHaveBeenAccepted;
    return outcome;
  }
  outcome.log.push_back(ReplyLine(result.reply.text));
  if (result.mayHaveBeenAccepted) outcome.note = kMayBeAccepted;
  return outcome;
}

CommandOutcome IncomingOutcome(const compose::IncomingResult& result) {
  CommandOutcome outcome;
  if (Cancelled(result.reply)) {
    outcome.cancelled = true;
    return outcome;
  }
  outcome.log.push_back({true, FromUtf8(result.decoded)});
  return outcome;
}

CommandOutcome ReportsOutcome(const compose::ReportsResult& result) {
  CommandOutcome outcome;
  if (Cancelled(result.reply)) {
    outcome.cancelled = true;
    return outcome;
  }
  outcome.log.push_back(ReplyLine(result.reply.text));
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
    if (item.kind == compose::LogItem::Kind::Notice) {
      outcome.log.push_back({false, FromUtf8(item.text)});
    } else {
      outcome.log.push_back(ReplyLine(item.text));
    }
  }
  if (result.ending == Ending::UploadFailed && result.lastStep) {
    // The log keeps the bare notice; why it failed goes to the status bar.
    outcome.note = QStringLiteral("%1失败：%2")
                       .arg(UploadLabel(result.lastStep->kind),
                            FromUtf8(compose::TrimControlText(result.reply.text)));
  }
  if (result.ending == Ending::Submitted && result.mayHaveBeenAccepted)
    outcome.note = kMayBeAccepted;
  if (result.ending == Ending::LocalFileError) outcome.localError = FromUtf8(result.error);
  return outcome;
}

std::vector<LogLine> LogLines(const CommandOutcome& outcome) {
  std::vector<LogLine> lines = outcome.log;
  if (outcome.cancelled)
    lines.push_back({true, outcome.mayHaveBeenAccepted ? kCancelledMayBeAccepted : kCancelled});
  return lines;
}

}  // namespace console
