// Finding the window's controls by object name and typing into them.
#pragma once

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include "UntMain.h"

namespace testsupport {

template <typename Widget>
Widget* Find(TForm1& form, const char* name) {
  auto* widget = form.findChild<Widget*>(QString::fromLatin1(name));
  EXPECT_NE(widget, nullptr) << name;
  return widget;
}

inline void SetLine(TForm1& form, const char* name, const QString& text) {
  Find<QLineEdit>(form, name)->setText(text);
}

inline void SetMemo(TForm1& form, const char* name, const QString& text) {
  Find<QPlainTextEdit>(form, name)->setPlainText(text);
}

inline void Click(TForm1& form, const char* name) {
  QTest::mouseClick(Find<QPushButton>(form, name), Qt::LeftButton);
}

inline void TypeAccount(TForm1& form, const QString& corp, const QString& login,
                        const QString& password) {
  SetLine(form, "edtCorpID", corp);
  SetLine(form, "edtLoginName", login);
  SetLine(form, "edtPassword", password);
}

// The log entries' texts: the log split at its time stamps.
inline QStringList LogEntries(const TForm1& form) {
  static const QRegularExpression stamp(QStringLiteral("\\[\\d\\d:\\d\\d:\\d\\d\\]:\r\n"));
  QStringList parts = form.LogText().split(stamp);
  if (!parts.isEmpty() && parts.first().isEmpty()) parts.removeFirst();
  for (QString& part : parts) {
    if (part.endsWith(QStringLiteral("\r\n"))) part.chop(2);
  }
  return parts;
}

}  // namespace testsupport
