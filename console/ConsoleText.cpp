#include "ConsoleText.h"

QString TrimControlText(const QString& text) {
  qsizetype start = 0;
  qsizetype end = text.size();
  while (start < end && text.at(start).unicode() <= 0x20) ++start;
  while (end > start && text.at(end - 1).unicode() <= 0x20) --end;
  return text.mid(start, end - start);
}

QString CrLfLines(const QString& text) {
  QString out;
  out.reserve(text.size() + text.size() / 16);
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text.at(i) == u'\n' && (i == 0 || text.at(i - 1) != u'\r')) out.append(u'\r');
    out.append(text.at(i));
  }
  return out;
}

std::string ExpandLineFeeds(const std::string& reply) {
  std::string out;
  out.reserve(reply.size() + reply.size() / 8);
  for (char c : reply) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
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
