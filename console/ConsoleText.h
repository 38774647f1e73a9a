// Text rules shared by the window's commands: trimming, the reply line-end
// rule, the log entry, and how the log's text is shown.
#pragma once

#include <QString>
#include <QTime>
#include <string>

// Removes every leading and trailing character whose code is 20 hex or less
// (space, tab, CR, LF and the other control characters).
QString TrimControlText(const QString& text);

// A multi-line edit's text with its line breaks as CR LF, the way the
// window's commands send them.
QString CrLfLines(const QString& text);

// The reply rule: every LF becomes CR LF, an LF that already follows a CR
// included (so CR LF becomes CR CR LF).
std::string ExpandLineFeeds(const std::string& reply);

// One log entry: "[HH:NN:SS]:", CR LF, then the text.
QString FormatLogEntry(const QTime& time, const QString& text);

// What the log shows for its text: one line break for each LF, CR LF or
// CR CR LF (and a lone CR), no control glyphs.
QString RenderLogText(const QString& text);
