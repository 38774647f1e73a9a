// How the window shows its log: the log entry and the log's text on screen.
// The text rules the commands follow (trimming, line ends) are compose's.
#pragma once

#include <QString>
#include <QTime>

// One log entry: "[HH:NN:SS]:", CR LF, then the text.
QString FormatLogEntry(const QTime& time, const QString& text);

// What the log shows for its text: one line break for each LF, CR LF or
// CR CR LF (and a lone CR), no control glyphs.
QString RenderLogText(const QString& text);
