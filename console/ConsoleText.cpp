#include "ConsoleText.h"

#include <QPlainTextEdit>
#include <QTextDocument>
#include <QUrl>

QString SampleSoundAddress(const std::string& baseAddress) {
  const QUrl base(QString::fromStdString(baseAddress));
  QUrl sample;
  sample.setScheme(QStringLiteral("http"));
  sample.setHost(base.host());
  sample.setPort(base.port());
  sample.setPath(base.path() + QStringLiteral("/samples/ring.mid"));
  return sample.toString();
}

QString BoxText(const QPlainTextEdit& box) {
  // The raw text separates the box's lines with U+2029, the one character
  // a typed or pasted text cannot leave in it (it becomes a line break).
  QString text = box.document()->toRawText();
  text.replace(QChar::ParagraphSeparator, u'\n');
  return text;
}

QString FormatLogEntry(const QTime& time, const QString& text) {
  return QStringLiteral("[") + time.toString(QStringLiteral("HH:mm:ss")) +
         QStringLiteral("]:\r\n") + text;
}

QString RenderLogText(const QString& text) {
  QString shown;
  shown.reserve(text.size());
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text.at(i);
    if (c == u'\r') {
      // A run of CRs ending in LF is one line end; so is a lone CR.
      qsizetype j = i;
      while (j < text.size() && text.at(j) == u'\r') ++j;
      shown.append(u'\n');
      i = (j < text.size() && text.at(j) == u'\n') ? j : j - 1;
    } else {
      shown.append(c);
    }
  }
  return shown;
}
