// What each command's result becomes in the window: the lines its log gets
// and the note its status bar gets. The results are compose's; nothing here
// reads a reply.
#pragma once

#include <QString>
#include <vector>

#include "CommandRunner.h"
#include "Multimedia.h"
#include "Replies.h"

namespace console {

// The log entries of a command that was stopped.
extern const QString kCancelled;
extern const QString kCancelledMayBeAccepted;
// The status bar's note for a submit that went out and got no reply.
extern const QString kMayBeAccepted;

// What a command's result hands to the window (CommandOutcome): the reply
// as a time-stamped entry under the reply rule, or nothing but the cancel
// flag when it was cancelled.
CommandOutcome TextOutcome(const compose::SendResult& result);
CommandOutcome MultimediaOutcome(const compose::MultimediaResult& result);
// The reply as the window decodes incoming messages.
CommandOutcome IncomingOutcome(const compose::IncomingResult& result);
CommandOutcome ReportsOutcome(const compose::ReportsResult& result);

// Every line the log gets for an outcome, in order: its own lines, then
// the cancel entry when it was cancelled.
std::vector<LogLine> LogLines(const CommandOutcome& outcome);

// Why a reply is not a success, as the status bar says it: "" for a reply
// with a success code (`succeeded`, the protocol's rule); the gateway's
// refusal (its first line), the HTTP status line with the address that
// answered it, or the transport failure (its kind and curl's text)
// otherwise.
QString FailureOf(const UntTavrel::Reply& reply, bool succeeded);

// What the status bar says when a command has ended: "发送短信：完成（0.3
// 秒）" for a success code, "…：已取消（…）", or, in red, "发送短信（0.3 秒）："
// and why it failed; the note follows after two spaces.
struct FinishedStatus {
  QString text;
  bool failure = false;
};
FinishedStatus DescribeFinished(const QString& name, qint64 elapsedMs,
                                const CommandOutcome& outcome);

// "上传铃声", "上传图片", "上传文本", "上传帧描述"; "" for the submit.
QString UploadLabel(compose::MultimediaStep::Kind kind);

}  // namespace console
