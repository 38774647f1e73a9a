/*
 * Puts the results of two finished checks into words for a label: a short line, a tool tip and a
 * warning flag. The counts, sizes and problems arrive ready in the TextCheck or PreflightReport;
 * this code picks sentences for them and keeps no state between calls. DescribePreflight passes
 * each problem through ProblemText, which finds the part concerned and, for an unreadable one,
 * looks at the file system again. Both describers collect tool tip lines in a list and join them
 * at the end, so an empty list gives an empty tool tip.
 */
#include "LiveCheck.h"

#include <QFileInfo>

namespace {

// Whole multiples of 1024 drop the decimal: 307200 gives "300 KB", 12595 gives "12.3 KB", and 1023
// is still shown in bytes.
QString Size(std::uint64_t bytes) {
  if (bytes < 1024) return QStringLiteral("%1 字节").arg(bytes);
  if (bytes % 1024 == 0) return QStringLiteral("%1 KB").arg(bytes / 1024);
  return QStringLiteral("%1 KB").arg(static_cast<double>(bytes) / 1024.0, 0, 'f', 1);
}

QString PartName(compose::MultimediaStep::Kind kind) {
  using Kind = compose::MultimediaStep::Kind;
  switch (kind) {
    case Kind::Sound:
      return QStringLiteral("音乐");
    case Kind::Picture:
      return QStringLiteral("图片");
    case Kind::Text:
      return QStringLiteral("文字");
    default:
      break;
  }
  return {};
}

// Why a local file cannot be read, as the file system says it now.
QString UnreadableReason(const QString& path) {
  const QFileInfo file(path);
  // Existence is asked first because a missing path also fails the later tests. A file that passes
  // them all by now gets the general read error.
  if (!file.exists()) return QStringLiteral("文件不存在");
  if (file.isDir()) return QStringLiteral("这是一个文件夹");
  if (!file.isFile()) return QStringLiteral("不是普通文件");
  if (!file.isReadable()) return QStringLiteral("没有读取权限");
  return QStringLiteral("读取出错");
}

// One problem in a sentence; compose's own message is for the command line.
QString ProblemText(const compose::PreflightReport& report,
                    const compose::PreflightProblem& problem) {
  using Kind = compose::PreflightProblem::Kind;
  // The budget concerns the whole message, so this is answered before a part is looked up; the
  // same case in the switch below is never reached.
  if (problem.kind == Kind::OverBudget)
    return QStringLiteral("整条彩信 %1，超出 %2 的限制")
        .arg(Size(report.total), Size(report.budget));
  const compose::PreflightPart* part = nullptr;
  // A problem carries its part's step name, not its kind, so each kind is turned into its name to
  // compare. With no match the library's own message is used.
  for (const compose::PreflightPart& p : report.parts)
    if (compose::StepName(p.kind) == problem.part) part = &p;
  if (part == nullptr) return QString::fromStdString(problem.message);
  const QString name = PartName(part->kind);
  const QString source = QString::fromStdString(part->source);
  switch (problem.kind) {
    case Kind::Unreadable:
      // All three texts go into one arg call, which fills the places in a single pass, so a "%1"
      // inside a file name stays as it is.
      return QStringLiteral("%1“%2”无法读取：%3").arg(name, source, UnreadableReason(source));
    case Kind::UnknownType:
      return QStringLiteral("%1“%2”的扩展名上传时不认识，将作为 application/octet-stream 发送")
          .arg(name, source);
    case Kind::TypeMismatch:
      return QStringLiteral("%1“%2”按扩展名是 %3，但文件开头%4")
          .arg(name, source, QString::fromStdString(part->contentType),
               part->detectedType.empty()
                   ? QStringLiteral("不是这里认识的图片类型")
                   : QStringLiteral("是 %1").arg(QString::fromStdString(part->detectedType)));
    case Kind::OverBudget:
      break;
  }
  return QString::fromStdString(problem.message);
}

}  // namespace

CheckLabel DescribeTextCheck(const UntTavrel::TextCheck& check) {
  CheckLabel label;
  label.text = QStringLiteral("%1 · %2 个字符 · %3 条 · 本条还可 %4 个")
                   .arg(QString::fromLatin1(UntTavrel::EncodingName(check.encoding)))
                   .arg(check.characters)
                   .arg(check.parts)
                   .arg(check.left);
  QStringList lines;
  if (!check.notCarried.empty()) {
    // Only characters that cannot be carried set the warning; being forced to UCS-2 or needing a
    // long message just adds lines to the tool tip.
    label.warning = true;
    label.text += QStringLiteral(" · %1 个字符无法发送").arg(check.notCarried.size());
    lines << QStringLiteral("代码页 %1 无法携带这些字符，网关将收到“?”：")
                 .arg(QString::fromStdString(check.codePage));
    for (const UntTavrel::CheckedCharacter& c : check.notCarried) {
      lines << QStringLiteral("  %1  %2  第 %3 个字符")
                   .arg(QString::fromStdString(c.character),
                        QString::fromStdString(UntTavrel::CodePointLabel(c.codePoint)))
                   .arg(c.index + 1);
    }
  }
  if (!check.forcesUcs2.empty()) {
    QStringList characters;
    for (const UntTavrel::CheckedCharacter& c : check.forcesUcs2) {
      // Tested before adding, so ten characters are listed in full and an eleventh becomes "…".
      if (characters.size() == 10) {
        characters << QStringLiteral("…");
        break;
      }
      characters << QString::fromStdString(c.character);
    }
    lines << QStringLiteral("这些字符使整条短信按 UCS-2 发送：%1").arg(characters.join(u' '));
  }
  if (!check.normalFitsOnePart)
    lines << QStringLiteral("普通短信只能一条；长短信需 %1 条").arg(check.longParts);
  label.toolTip = lines.join(u'\n');
  return label;
}

CheckLabel DescribePreflight(const compose::PreflightReport& report) {
  CheckLabel label;
  label.text = QStringLiteral("大小 %1 / %2").arg(Size(report.total), Size(report.budget));
  label.warning = !report.Ok();
  QStringList lines;
  for (const compose::PreflightPart& part : report.parts) {
    if (part.webAddress) {
      lines << QStringLiteral("%1：网址，不上传，不计大小").arg(PartName(part.kind));
    } else if (part.size) {
      // The test is whether a size is present, so a part of 0 bytes is still listed, and one with
      // no size gets no line here.
      lines << QStringLiteral("%1：%2").arg(PartName(part.kind), Size(*part.size));
    }
  }
  for (const compose::PreflightProblem& problem : report.problems)
    lines << ProblemText(report, problem);
  label.toolTip = lines.join(u'\n');
  return label;
}
