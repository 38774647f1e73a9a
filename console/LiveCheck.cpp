#include "LiveCheck.h"

namespace {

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
      lines << QStringLiteral("%1：%2").arg(PartName(part.kind), Size(*part.size));
    }
  }
  for (const compose::PreflightProblem& problem : report.problems)
    lines << QString::fromStdString(problem.message);
  label.toolTip = lines.join(u'\n');
  return label;
}
