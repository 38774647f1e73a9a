/*
 * Prepares the pieces of a one-frame multimedia message: it parses the play time, builds the frame
 * description and writes content to a file on disk. The parsing and text functions depend on
 * nothing but their arguments. For files, ExecutableDirectory feeds WorkingDirectory, which merely
 * computes a path; WriteWorkingFile then creates that directory, names the file by the clock and
 * writes the encoded bytes. Bad play-time input falls back to a default, while a failure of the
 * file work is thrown as WorkingFileError.
 */
#include "MmsComposition.h"

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "UntTavrel.h"

namespace {

constexpr int kDefaultPlayTime = 8;

int HexDigit(QChar c) {
  const char16_t u = c.unicode();
  if (u >= '0' && u <= '9') return u - '0';
  if (u >= 'a' && u <= 'f') return u - 'a' + 10;
  if (u >= 'A' && u <= 'F') return u - 'A' + 10;
  return -1;
}

}  // namespace

int ReadPlayTime(const QString& text) {
  qsizetype i = 0;
  while (i < text.size() && (text.at(i) == u' ' || text.at(i) == u'\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text.at(i) == u'+' || text.at(i) == u'-')) {
    negative = text.at(i) == u'-';
    ++i;
  }
  bool hex = false;
  if (i < text.size() && text.at(i) == u'$') {
    hex = true;
    ++i;
  } else if (i < text.size() && (text.at(i) == u'x' || text.at(i) == u'X')) {
    hex = true;
    // "x10" and "$10" both mean 16. The sign comes before the prefix, so "-x10" is -16.
    ++i;
  } else if (i + 1 < text.size() && text.at(i) == u'0' &&
             (text.at(i + 1) == u'x' || text.at(i + 1) == u'X')) {
    // Two characters must remain for this prefix, so a lone "0" goes on as decimal zero.
    hex = true;
    i += 2;
  }
  // Reached with no digits left, as for "", "+", "$" or "0x".
  if (i >= text.size()) return kDefaultPlayTime;

  std::uint64_t value = 0;
  // The negative limit is one higher so that "-2147483648" can be read.
  const std::uint64_t limit = hex ? 0xFFFFFFFFull : (negative ? 2147483648ull : 2147483647ull);
  for (; i < text.size(); ++i) {
    const int digit = hex ? HexDigit(text.at(i))
                          : (text.at(i).unicode() >= '0' && text.at(i).unicode() <= '9'
                                 ? text.at(i).unicode() - '0'
                                 : -1);
    if (digit < 0) return kDefaultPlayTime;
    value = value * (hex ? 16 : 10) + static_cast<std::uint64_t>(digit);
    // Checked after every digit, so the value never exceeds 32 bits before the next multiplication
    // and cannot overflow its 64 bits.
    if (value > limit) return kDefaultPlayTime;
  }
  // Hexadecimal digits give the 32-bit pattern; the sign then applies, and
  // the result wraps to 32 bits.
  std::int64_t result = hex ? static_cast<std::int32_t>(static_cast<std::uint32_t>(value))
                            : static_cast<std::int64_t>(value);
  // Negated in 64 bits, where -2147483648 has a positive counterpart. "-$FFFFFFFF" is the pattern
  // for -1 and so ends as 1.
  if (negative) result = -result;
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(result));
}

bool IsWebAddress(const QString& text) {
  return text.left(7).toUpper() == QStringLiteral("HTTP://");
}

QString FrameDescription(int playTime, const QString& sound, const QString& picture,
                         const QString& text) {
  const QString crlf = QStringLiteral("\r\n");
  QString description = QStringLiteral("[播放时间]=") + QString::number(playTime) + crlf;
  if (!sound.isEmpty()) description += sound + crlf;
  description += picture + crlf;
  if (!text.isEmpty()) description += text + crlf;
  return description;
}

QString WorkingFileName(const QDateTime& time, const QString& extension) {
  return time.toString(QStringLiteral("yyyyMMddHHmmsszzz")) + extension;
}

QString ExecutableDirectory() {
  return QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/self/exe"))).absolutePath();
}

QString WorkingDirectory(const QString& executableDirectory) {
  // Asks about the real user's rights and creates nothing.
  if (::access(QFile::encodeName(executableDirectory).constData(), W_OK) == 0) {
    return QDir(executableDirectory).filePath(QStringLiteral("tmp"));
  }
  QString cache = qEnvironmentVariable("XDG_CACHE_HOME");
  // A relative XDG_CACHE_HOME is ignored, as if it were unset.
  if (cache.isEmpty() || !QDir::isAbsolutePath(cache))
    cache = QDir::homePath() + QStringLiteral("/.cache");
  return QDir(cache).filePath(QStringLiteral("morvix-demo/tmp"));
}

QString WriteWorkingFile(const QString& directory, const QString& extension, const QString& content,
                         const UntTavrel::CodePage& codePage) {
  const QString path =
      QDir(directory).filePath(WorkingFileName(QDateTime::currentDateTime(), extension));
  const QByteArray nativePath = QFile::encodeName(path);
  // The error code comes in as an argument, so errno is read before building the message can
  // change it.
  auto fail = [&](const char* what, int error) {
    throw WorkingFileError(std::string(what) + " \"" + path.toStdString() +
                           "\": " + std::strerror(error));
  };
  if (QFileInfo::exists(path) && std::remove(nativePath.constData()) != 0)
    fail("Cannot delete", errno);
  if (!QDir().mkpath(directory)) {
    throw WorkingFileError("Cannot create directory \"" + directory.toStdString() + "\"");
  }
  // The pointer closes the file if a later step throws.
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(nativePath.constData(), "wb"),
                                                          &std::fclose);
  if (!file) fail("Cannot create file", errno);
  const std::string bytes = codePage.Encode(content.toStdString());
  if (std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size())
    fail("Cannot write file", errno);
  // Buffered bytes may reach the disk only on closing, so its result counts as a write error.
  // Releasing first keeps the pointer from closing the file a second time.
  if (std::fclose(file.release()) != 0) fail("Cannot write file", errno);
  return path;
}
