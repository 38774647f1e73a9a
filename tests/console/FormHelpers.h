// Finding the window's controls by object name and typing into them.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <chrono>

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

// Runs the event loop until the window's command has finished and its
// results are in the log; false when it has not after `timeout`.
inline bool WaitIdle(TForm1& form, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  QElapsedTimer clock;
  clock.start();
  while (form.Busy() && clock.elapsed() < timeout.count()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return !form.Busy();
}

// A press on the button, without waiting for the command it starts.
inline void Press(TForm1& form, const char* name) {
  QTest::mouseClick(Find<QPushButton>(form, name), Qt::LeftButton);
}

// A press on the button, and the command it starts run to its end.
inline void Click(TForm1& form, const char* name) {
  Press(form, name);
  EXPECT_TRUE(WaitIdle(form)) << name;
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
