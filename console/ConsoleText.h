// How the window shows its log: the log entry and the log's text on screen.
// The text rules the commands follow (trimming, line ends) are compose's.
#pragma once

#include <QString>
#include <QTime>
#include <string>

class QPlainTextEdit;

// One log entry: "[HH:NN:SS]:", CR LF, then the text.
QString FormatLogEntry(const QTime& time, const QString& text);

// What a multi-line box holds, as it is sent: every character as typed (a
// no-break space, a U+2028 line separator), and LF for each line break the
// box made. toPlainText() is not that: it turns U+00A0 into a space and
// U+2028 into a line feed.
QString BoxText(const QPlainTextEdit& box);

// The sample ring tone beside the gateway at `baseAddress`: its host, port
// and path, always as http:// (a text that does not begin with "http://"
// is taken for a local file), and "/samples/ring.mid".
QString SampleSoundAddress(const std::string& baseAddress);

// What the log shows for its text: one line break for each LF, CR LF or
// CR CR LF (and a lone CR), no control glyphs.
QString RenderLogText(const QString& text);
