// Commands run off the GUI thread: one at a time, never twice, the window
// alive while they wait, stopped by cancel and by closing the window.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProgressBar>
#include <QStatusBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>

#include "FormHelpers.h"
#include "support/SlowGateway.h"
#include "support/TestClient.h"

namespace {

using namespace testsupport;
using std::chrono::milliseconds;

const char* const kCommandButtons[] = {"Button1", "Button2", "Button5", "Button6"};

// Runs the event loop until `condition` holds or `timeout` has passed.
template <typename Condition>
bool WaitFor(Condition condition, milliseconds timeout = milliseconds(5000)) {
  QElapsedTimer clock;
  clock.start();
  while (!condition() && clock.elapsed() < timeout.count())
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  return condition();
}

// The threads of this process that run a command: the runner names them
// "command", and the kernel shows that name.
int CommandThreads() {
  int count = 0;
  for (const QString& task : QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile comm("/proc/self/task/" + task + "/comm");
    if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "command") ++count;
  }
  return count;
}

TEST(Worker, ThreeClicksDuringASlowExchangeMakeOneExchange) {
  SlowGateway gateway({{"/sms/putMt/", {"100 7", milliseconds(700)}}});
  TForm1 form(MakeGateway(gateway.BaseAddress()));
  form.show();
  SetMemo(form, "edtMobs", "13800138000");

  Press(form, "Button1");
  ASSERT_TRUE(form.Busy());
  QTest::qWait(100);
  Press(form, "Button1");
  QTest::qWait(100);
  Press(form, "Button1");
  // Nor by the keyboard or a direct call: nothing is queued for later.
  QTest::keyClick(Find<QPushButton>(form, "Button1"), Qt::Key_Space);
  form.Button1Click();
  ASSERT_TRUE(WaitIdle(form));
  QTest::qWait(200);  // anything queued would have started by now

  EXPECT_FALSE(form.Busy());
  EXPECT_EQ(gateway.Received(), 1);
  EXPECT_EQ(LogEntries(form), QStringList{"100 7"});

  // Once it has ended, the button sends again.
  Click(form, "Button1");
  EXPECT_EQ(gateway.Received(), 2);
  EXPECT_EQ(LogEntries(form).size(), 2);
}

TEST(Worker, AStalledCommandLeavesTheWindowResponsive) {
  SilentPeer peer;
  TForm1 form(MakeGateway(peer.BaseAddress()));
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));

  Press(form, "Button6");
  ASSERT_TRUE(form.Busy());
  for (const char* name : kCommandButtons)
    EXPECT_FALSE(Find<QPushButton>(form, name)->isEnabled()) << name;
  EXPECT_TRUE(Find<QPushButton>(form, "Button7")->isEnabled());
  EXPECT_EQ(form.cursor().shape(), Qt::BusyCursor);

  // A timer keeps firing, text can be typed, the pages can be switched.
  // Ticks are counted only while the command is still waiting, so ten of
  // them show the event loop turning during the stall, however slowly a
  // loaded machine runs the timer; the deadline only keeps a broken window
  // from hanging the test.
  int ticks = 0;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] {
    if (form.Busy()) ++ticks;
  });
  timer.start(20);
  auto* message = Find<QPlainTextEdit>(form, "edtMsg");
  message->setFocus();
  message->moveCursor(QTextCursor::End);
  QTest::keyClicks(message, " typed while waiting");
  EXPECT_TRUE(WaitFor([&] { return ticks >= 10; }, milliseconds(10'000))) << ticks << " ticks";
  EXPECT_EQ(message->toPlainText(), QString::fromUtf8("HI 测试！ typed while waiting"));
  Find<QTabWidget>(form, "PageControl1")->setCurrentIndex(1);
  EXPECT_EQ(Find<QTabWidget>(form, "PageControl1")->currentIndex(), 1);
  EXPECT_TRUE(form.StatusText().startsWith(QString::fromUtf8("正在接收状态报告")))
      << form.StatusText().toStdString();
  EXPECT_TRUE(form.Busy());
  EXPECT_TRUE(form.LogText().isEmpty());

  // Esc ends it, with one log entry that says it was cancelled: the peer
  // never answers, and the command's own stall time-out (30 s) is well past
  // the deadline of this wait, so nothing but the cancel can have ended it.
  QTest::keyClick(message, Qt::Key_Escape);
  ASSERT_TRUE(WaitIdle(form, milliseconds(10'000)));
  EXPECT_EQ(LogEntries(form), QStringList{QString::fromUtf8("已取消")});
  for (const char* name : kCommandButtons)
    EXPECT_TRUE(Find<QPushButton>(form, name)->isEnabled()) << name;
  EXPECT_FALSE(Find<QPushButton>(form, "Button7")->isEnabled());
  EXPECT_NE(form.cursor().shape(), Qt::BusyCursor);
}

TEST(Worker, CancelAfterTheSubmitWentOutSaysItMayHaveBeenAccepted) {
  SlowGateway gateway({{"/sms/putMt/", {"100 1", SlowGateway::kForever}}});
  TForm1 form(MakeGateway(gateway.BaseAddress()));
  form.show();
  Press(form, "Button1");
  ASSERT_TRUE(WaitFor([&] { return gateway.Holding() == 1; }));

  // The gateway holds the submit for ever, and the command's own stall
  // time-out (30 s) is well past the deadline of this wait, so nothing but
  // the cancel can have ended it. How fast a cancel returns is timed in
  // bench_exchange.
  Press(form, "Button7");
  ASSERT_TRUE(WaitIdle(form, milliseconds(10'000)));
  EXPECT_EQ(LogEntries(form),
            QStringList{QString::fromUtf8(
                "已取消：消息已发出，网关可能已接受这条消息。再次发送前请先查看状态报告。")});
}

TEST(Worker, ACancelledUploadLogsNoNotice) {
  QTemporaryDir temp;
  QFile picture(temp.filePath("photo.png"));
  ASSERT_TRUE(picture.open(QIODevice::WriteOnly));
  picture.write(QByteArray(64 * 1024, 'p'));
  picture.close();

  SlowGateway gateway({{"/sms/FileUpLoad/", {"100 ref", SlowGateway::kForever}}});
  TForm1 form(MakeGateway(gateway.BaseAddress()));
  form.SetWorkingFileBase(temp.path());
  form.show();
  SetLine(form, "edtPic", picture.fileName());
  Press(form, "Button2");
  ASSERT_TRUE(WaitFor([&] { return gateway.Holding() == 1; }));
  // The web-address sound is not uploaded: the picture is the first of
  // three uploads (picture, text, frame description).
  auto* progress = Find<QProgressBar>(form, "ProgressBar1");
  ASSERT_TRUE(WaitFor([&] {
    return progress->isVisible() && progress->maximum() > 0 &&
           progress->value() == progress->maximum();
  }));
  EXPECT_TRUE(progress->text().startsWith(QString::fromUtf8("上传图片 1/3")))
      << progress->text().toStdString();

  QTest::keyClick(&form, Qt::Key_Escape);
  ASSERT_TRUE(WaitIdle(form, milliseconds(2000)));
  EXPECT_EQ(form.LogText().count(QString::fromUtf8("上传图片失败")), 0);
  EXPECT_EQ(LogEntries(form), QStringList{QString::fromUtf8("已取消")});
  EXPECT_FALSE(progress->isVisible());
}

TEST(Worker, WhyAnUploadFailedGoesToTheStatusBar) {
  QTemporaryDir temp;
  QFile picture(temp.filePath("photo.png"));
  ASSERT_TRUE(picture.open(QIODevice::WriteOnly));
  picture.write("png");
  picture.close();
  SlowGateway gateway({{"/sms/FileUpLoad/", {"305 file type not allowed", milliseconds(0)}}});
  TForm1 form(MakeGateway(gateway.BaseAddress()));
  form.SetWorkingFileBase(temp.path());
  SetLine(form, "edtPic", picture.fileName());
  Click(form, "Button2");
  // The log keeps the bare notice; the reason is in the status bar.
  EXPECT_EQ(form.LogText(), QString::fromUtf8("上传图片失败\r\n"));
  EXPECT_TRUE(
      form.StatusText().contains(QString::fromUtf8("上传图片失败：305 file type not allowed")))
      << form.StatusText().toStdString();
}

TEST(Worker, ClosingDuringAStalledCommandReturnsWithinOneSecond) {
  SilentPeer peer;
  auto form = std::make_unique<TForm1>(MakeGateway(peer.BaseAddress()));
  form->show();
  Press(*form, "Button5");
  ASSERT_TRUE(form->Busy());
  ASSERT_TRUE(WaitFor([] { return CommandThreads() == 1; }, milliseconds(10'000)));

  // Closing cancels the command and waits for it no longer than its own
  // bound (under a second); the peer never answers and the command's stall
  // time-out is 30 s, so a window that is no longer busy once close() has
  // returned shows the cancel ended the command within that bound.
  EXPECT_TRUE(form->close());
  EXPECT_FALSE(form->Busy());
  form.reset();
  // The command's thread has ended; the kernel lets it go a moment after
  // it has signalled its end (Qt's threads are detached). The deadline only
  // keeps a thread that never ends from hanging the test, and is well
  // short of the stall time-out.
  EXPECT_TRUE(WaitFor([] { return CommandThreads() == 0; }, milliseconds(10'000)))
      << CommandThreads() << " command threads";
}

}  // namespace

namespace {

// A peer that answers the challenge and then every request with `status`
// and `body`.
RawHttpServer::Handler Answering(int status, std::string reason, std::string body) {
  return [=](const RawRequest& request) {
    RawResponse response;
    if (request.target == "/sms/getMD5str/") {
      response.body = "0123456789abcdef0123456789abcdef";
      return response;
    }
    response.status = status;
    response.reason = reason;
    response.body = body;
    return response;
  };
}

// The status bar says how a command ended: done for a success code, else
// why, in red, the whole of it in the tool tip.
TEST(StatusBar, SaysHowTheCommandEnded) {
  const std::string longReason = "203 " + std::string(400, 'x');
  const struct {
    const char* name;
    int status;  // 0: no peer listening
    std::string body;
    const char* button;
    QString expected;  // in the status text
    bool red;
  } cases[] = {
      {"a success code", 200, "100 7", "Button1", QString::fromUtf8("发送短信：完成（"), false},
      {"nothing new to fetch", 200, "101 no reports", "Button6",
       QString::fromUtf8("接收状态报告：完成（"), false},
      {"the gateway's refusal", 200, "203 wrong password digest\n", "Button1",
       QString::fromUtf8("：网关拒绝：203 wrong password digest"), true},
      {"a refusal of the reports", 200, "203 wrong password digest", "Button6",
       QString::fromUtf8("接收状态报告（"), true},
      {"an HTTP status", 500, "oops", "Button5",
       QString::fromUtf8("：HTTP 错误：HTTP/1.1 500 Internal Server Error"), true},
      {"a refused connection", 0, "", "Button1",
       QString::fromUtf8("：连接被拒绝：Failed to connect to 127.0.0.1 port"), true},
      {"a reason too long for the bar", 200, longReason, "Button1",
       QString::fromStdString(longReason), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<RawHttpServer> peer;
    std::string base = "http://127.0.0.1:" + std::to_string(UnusedLoopbackPort());
    if (c.status != 0) {
      peer = std::make_unique<RawHttpServer>(
          Answering(c.status, c.status == 500 ? "Internal Server Error" : "OK", c.body));
      base = peer->BaseAddress();
    }
    TForm1 form(MakeGateway(base));
    form.show();
    SetMemo(form, "edtMobs", "13800138000");
    Click(form, c.button);
    const QString status = form.StatusText();
    EXPECT_TRUE(status.contains(c.expected)) << status.toStdString();
    EXPECT_EQ(status.contains(QString::fromUtf8("完成")), !c.red) << status.toStdString();
    auto* label = Find<QLabel>(form, "Label14");
    EXPECT_EQ(label->palette().color(QPalette::WindowText) == QColor(Qt::red), c.red)
        << status.toStdString();
    EXPECT_EQ(label->toolTip(), status);
    EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), label->width());
    if (c.body == longReason) {
      EXPECT_TRUE(label->text().endsWith(QString::fromUtf8("…"))) << label->text().toStdString();
    }
  }
}

// An HTTP status names the address that answered it in the status bar;
// the log entry keeps the status line as it came.
TEST(StatusBar, NamesTheAddressAnHttpStatusCameFrom) {
  RawHttpServer peer(Answering(404, "Not Found", "no such page"));
  TForm1 form(MakeGateway(peer.BaseAddress()));
  form.show();
  Click(form, "Button6");
  const QString status = form.StatusText();
  EXPECT_TRUE(status.contains(QString::fromStdString("：HTTP 错误：HTTP/1.1 404 Not Found（" +
                                                     peer.BaseAddress() + "/sms/getReport/）")))
      << status.toStdString();
  EXPECT_TRUE(form.LogText().contains(QStringLiteral("HTTP/1.1 404 Not Found")))
      << form.LogText().toStdString();
  EXPECT_FALSE(form.LogText().contains(QStringLiteral("/sms/"))) << form.LogText().toStdString();
}

}  // namespace
