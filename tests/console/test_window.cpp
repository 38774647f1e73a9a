// The form as built, the shared text helpers, and the two receive commands.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QRegularExpression>
#include <QScrollBar>
#include <QStatusBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextLayout>
#include <QTimer>

#include "ConsoleText.h"
#include "FormHelpers.h"
#include "Multimedia.h"
#include "ResultLog.h"
#include "ScriptedModal.h"
#include "StatusBar.h"
#include "support/LoopbackServer.h"
#include "support/SimulatorFixture.h"

namespace {

using namespace testsupport;

// Builds a fresh TForm1 in nearly every test and checks it from outside: widgets are found by
// object name, then their geometry, texts, focus order or log contents are compared. The receive
// tests point the form at a loopback server with canned replies, at a port nobody listens on, or
// at the simulator, press a button and read the resulting log entries. Tests that open a menu or a
// file dialog either queue an answer in a ScriptedModal or start a one-shot timer first, because
// the opening call blocks until the menu or dialog is closed. One test changes the process-wide
// default locale and sets it back at its end.
struct ControlCase {
  const char* name;
  // In the parent widget's coordinates, as QWidget::geometry() reports it, so a control inside a
  // page or a group box counts from that container and not from the window's corner.
  QRect geometry;
  QString text;  // caption or starting text; null: not checked
};

// The first cast that fits decides; QAbstractButton covers push buttons and radio buttons alike.
// Other widgets, such as a tab widget or a group box, give a null string, which compares equal to
// an empty one, so their rows carry QString() to skip the text check.
QString TextOf(QWidget* w) {
  if (auto* label = qobject_cast<QLabel*>(w)) return label->text();
  if (auto* line = qobject_cast<QLineEdit*>(w)) return line->text();
  if (auto* memo = qobject_cast<QPlainTextEdit*>(w)) return memo->toPlainText();
  if (auto* button = qobject_cast<QAbstractButton*>(w)) return button->text();
  return {};
}

TEST(Form, ControlsHaveTheirNamesPlacesAndTexts) {
  TForm1 form;
  const ControlCase cases[] = {
      {"Label1", {10, 11, 48, 13}, "企业编号"},
      {"edtCorpID", {64, 8, 121, 21}, ""},
      {"Label2", {198, 11, 36, 13}, "登录名"},
      {"edtLoginName", {240, 8, 121, 21}, ""},
      {"Label3", {378, 11, 24, 13}, "密码"},
      {"edtPassword", {408, 8, 121, 21}, ""},
      {"Label4", {10, 48, 215, 13}, "短信接收号码 (多个号码用英文逗号分隔)"},
      {"edtMobs", {10, 67, 519, 54}, ""},
      {"Label6", {10, 127, 36, 13}, "长号码"},
      {"edtSubNumber", {52, 124, 71, 21}, ""},
      {"PageControl1", {8, 160, 527, 261}, QString()},
      {"Button5", {150, 160, 67, 21}, "收短信"},
      {"Button6", {223, 160, 82, 21}, "收状态报告"},
      {"Label12", {8, 427, 24, 13}, "结果"},
      {"Memo3", {8, 442, 521, 126}, ""},
      {"RadioGroup1", {3, 3, 271, 35}, QString()},
      {"RadioGroup1Item0", {8, 10, 86, 20}, "普通短信"},
      {"RadioGroup1Item1", {96, 10, 86, 20}, "长短信"},
      {"RadioGroup1Item2", {184, 10, 84, 20}, "PUSH短信"},
      {"Label5", {5, 54, 48, 13}, "发送内容"},
      {"edtMsg", {3, 73, 513, 64}, "HI 测试！"},
      {"Button1", {216, 143, 75, 25}, "发送"},
      {"Label11", {3, 5, 172, 19}, "第一帧(本例仅显示一帧)"},
      {"Label13", {5, 35, 48, 13}, "彩信标题"},
      {"edtMmsTitle", {59, 30, 356, 21}, "彩信测试"},
      {"Label9", {5, 60, 48, 13}, "播放时间"},
      {"edtPlayTime", {59, 57, 52, 21}, "5"},
      {"Label7", {29, 87, 24, 13}, "图片"},
      {"edtPic", {59, 84, 356, 21}, "C:\\Users\\Administrator\\Pictures\\untitled.png"},
      {"Button3", {421, 84, 95, 21}, "上传本地文件.."},
      {"Label8", {29, 114, 24, 13}, "音乐"},
      {"edtSound", {59, 111, 356, 21}, QString()},
      {"Button4", {421, 111, 95, 21}, "上传本地文件.."},
      {"Label10", {29, 141, 24, 13}, "文字"},
      {"edtText", {59, 138, 356, 54}, "早上好！"},
      {"Button2", {211, 198, 75, 25}, "发送"},
  };
  for (const ControlCase& c : cases) {
    // The search goes through all levels of children, so one flat table can hold controls of the
    // form, of both pages and of the radio group. A missing name ends the test here, since the
    // next lines use the pointer.
    QWidget* w = form.findChild<QWidget*>(QString::fromLatin1(c.name));
    ASSERT_NE(w, nullptr) << c.name;
    EXPECT_EQ(w->geometry(), c.geometry) << c.name;
    // Null and empty differ here: a row with "" demands an empty box, while a row with QString()
    // leaves the text unchecked.
    if (!c.text.isNull()) {
      EXPECT_EQ(TextOf(w), c.text) << c.name;
    }
  }
  // The caption names the gateway's host after the form's own caption.
  EXPECT_EQ(form.windowTitle(), "Morvix通信协议示例 — 127.0.0.1");
  EXPECT_EQ(TForm1(MakeGateway("https://gw.example.com:8443/api")).windowTitle(),
            "Morvix通信协议示例 — gw.example.com");
  EXPECT_EQ(Find<QLineEdit>(form, "edtPassword")->echoMode(), QLineEdit::Password);
  // The table leaves this box's text open because it depends on the gateway; what has to hold for
  // any gateway is that it counts as a web address.
  EXPECT_TRUE(compose::IsWebAddress(Find<QLineEdit>(form, "edtSound")->text().toStdString()));
  EXPECT_TRUE(Find<QRadioButton>(form, "RadioGroup1Item0")->isChecked());
  auto* tabs = Find<QTabWidget>(form, "PageControl1");
  EXPECT_EQ(tabs->currentIndex(), 0);
  EXPECT_EQ(tabs->widget(0)->objectName(), "TabSheet1");
  EXPECT_EQ(tabs->widget(1)->objectName(), "TabSheet2");
  EXPECT_EQ(tabs->tabText(0), "   发短信   ");
  EXPECT_EQ(tabs->tabText(1), "   发彩信   ");
  // The three boxes wrap at their edge and have no scroll bars; only the
  // log has both.
  for (const char* name : {"edtMobs", "edtMsg", "edtText"}) {
    auto* box = Find<QPlainTextEdit>(form, name);
    EXPECT_EQ(box->lineWrapMode(), QPlainTextEdit::WidgetWidth) << name;
    EXPECT_EQ(box->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff) << name;
    EXPECT_EQ(box->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff) << name;
  }
  EXPECT_EQ(Find<QPlainTextEdit>(form, "Memo3")->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_EQ(Find<QPlainTextEdit>(form, "Memo3")->horizontalScrollBarPolicy(),
            Qt::ScrollBarAlwaysOn);
  // The file dialog is built when it is first needed, with no filter and
  // no title.
  EXPECT_EQ(form.findChild<QFileDialog*>("OpenDialog1"), nullptr);
  // The call both creates the dialog and returns it. Finding the same pointer by name afterwards
  // shows that the dialog is a child of the form, which therefore owns it.
  QFileDialog* dialog = form.OpenDialog();
  EXPECT_EQ(form.findChild<QFileDialog*>("OpenDialog1"), dialog);
  EXPECT_EQ(dialog->windowTitle(), "");
  // Compared with a newly made dialog instead of a literal, so the check holds whatever Qt's
  // default filter list is.
  EXPECT_EQ(dialog->nameFilters(), QFileDialog(nullptr).nameFilters());
  EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFile);
}

// A text longer than its box stays in view: its lines wrap at the box's
// edge, nothing scrolls sideways, and its start is where it was.
TEST(Form, ALongTextWrapsInItsBox) {
  TForm1 form;
  form.show();
  // 17 characters repeated 20 times give 340, far more than one line of a box at most 519 pixels
  // wide can hold. The mix has Chinese characters as well as words separated by spaces.
  const QString words = QString::fromUtf8("早上好 good morning ").repeated(20);
  const struct {
    const char* name;
    int page;  // the page shown, so that the box is laid out
  } boxes[] = {{"edtMobs", 0}, {"edtMsg", 0}, {"edtText", 1}};
  for (const auto& [name, page] : boxes) {
    Find<QTabWidget>(form, "PageControl1")->setCurrentIndex(page);
    auto* box = Find<QPlainTextEdit>(form, name);
    box->setPlainText(words);
    // With the cursor at the end of the text, a box that did not wrap would scroll sideways to
    // show it, and the scroll bar's value checked below would no longer be 0.
    box->moveCursor(QTextCursor::End);
    // Lets pending layout work run, so the line count and the scroll range belong to the new text
    // and the page just shown.
    QCoreApplication::processEvents();
    EXPECT_EQ(box->horizontalScrollBar()->maximum(), 0) << name;
    const QTextBlock block = box->document()->firstBlock();
    ASSERT_NE(block.layout(), nullptr) << name;
    EXPECT_GT(block.layout()->lineCount(), 1) << name;
    EXPECT_EQ(box->horizontalScrollBar()->value(), 0) << name;
    EXPECT_EQ(box->toPlainText(), words) << name;  // wrapping adds no break
  }
}

// The sample sound is the run's gateway's, on its host and port, always as
// http:// (anything else would be taken for a local file); a sound the
// user typed stays when the gateway changes.
TEST(Form, TheSampleSoundFollowsTheGateway) {
  const struct {
    const char* gateway;
    const char* sound;
  } cases[] = {
      {"http://127.0.0.1:9911", "http://127.0.0.1:9911/samples/ring.mid"},
      {"https://gw.example.com:8443/api", "http://gw.example.com:8443/api/samples/ring.mid"},
      {"https://gw.example.com", "http://gw.example.com/samples/ring.mid"},
      {"http://[::1]:9000/", "http://[::1]:9000/samples/ring.mid"},
  };
  for (const auto& c : cases) {
    TForm1 form(MakeGateway(c.gateway));
    EXPECT_EQ(Find<QLineEdit>(form, "edtSound")->text(), c.sound) << c.gateway;
  }

  TForm1 form(MakeGateway("http://127.0.0.1:9911"));
  SettingsDialog::Values values;
  values.gateway.baseAddress = "http://127.0.0.1:8000";
  // The box still holds the sample for port 9911, untouched by the user, so it moves to port 8000
  // together with the gateway.
  form.ApplySettings(values, MakeGateway(values.gateway.baseAddress));
  EXPECT_EQ(Find<QLineEdit>(form, "edtSound")->text(), "http://127.0.0.1:8000/samples/ring.mid");
  SetLine(form, "edtSound", "/home/me/ring.amr");
  // The gateway changes again, now to port 9912. The box no longer holds the sample address, so
  // the typed path has to survive.
  form.ApplySettings(values, MakeGateway("http://127.0.0.1:9912"));
  EXPECT_EQ(Find<QLineEdit>(form, "edtSound")->text(), "/home/me/ring.amr");
}

TEST(Form, TheStatusBarSitsBelowTheForm) {
  TForm1 form;
  form.show();
  auto* bar = Find<QStatusBar>(form, "StatusBar1");
  EXPECT_EQ(form.width(), 537);
  // The log box starts at 442 and is 126 high, so it ends at 568; with a 4-pixel margin the bar
  // starts at 572.
  EXPECT_EQ(bar->y(), 572);
  // The bar's height depends on font and style, so the window's height is derived from it and not
  // written as a number.
  EXPECT_EQ(form.height(), 572 + bar->height());
  // No menu bar: nothing above the form's first row.
  EXPECT_EQ(form.findChild<QMenuBar*>(), nullptr);
  const struct {
    const char* name;
    const char* text;
  } buttons[] = {{"Button7", "取消"},
                 {"Button8", "跟踪"},
                 {"Button10", "记录"},
                 {"Button11", "批量发送…"},
                 {"Button9", "设置"}};
  for (const auto& b : buttons) {
    auto* button = Find<QPushButton>(form, b.name);
    EXPECT_EQ(button->text(), QString::fromUtf8(b.text)) << b.name;
    EXPECT_EQ(button->parentWidget(), bar) << b.name;
  }
  EXPECT_FALSE(Find<QPushButton>(form, "Button7")->isEnabled());  // nothing to cancel yet
}

// Two more buttons in the row, the progress shown: at the window's own
// width every caption still fits and the text keeps room of its own.
TEST(Form, TheStatusBarTakesMoreButtonsWithoutClipping) {
  TForm1 form;
  form.show();
  auto* bar = qobject_cast<console::StatusBar*>(Find<QStatusBar>(form, "StatusBar1"));
  ASSERT_NE(bar, nullptr);
  bar->AddButton("btnMore1", QString::fromUtf8("记录"), QString());
  bar->AddButton("btnMore2", QString::fromUtf8("批量发送…"), QString());
  Find<QProgressBar>(form, "ProgressBar1")->show();
  QCoreApplication::processEvents();
  // The window must not have grown to make room for the added buttons; in a wider window the
  // checks below would prove nothing about the normal width.
  ASSERT_EQ(form.width(), 537);
  // Right edge of the rightmost button, in the bar's own coordinates, to be compared with the
  // bar's width.
  int right = 0;
  for (QPushButton* button : bar->findChildren<QPushButton*>()) {
    EXPECT_LE(button->fontMetrics().horizontalAdvance(button->text()) + 4, button->width())
        << button->objectName().toStdString();
    right = std::max(right, button->geometry().right());
  }
  EXPECT_LE(right, bar->width());
  EXPECT_GE(Find<QLabel>(form, "Label14")->width(), 40);
}

TEST(Form, NothingCoversATabAndNoCaptionIsClipped) {
  TForm1 form;
  form.show();
  auto* tabs = Find<QTabWidget>(form, "PageControl1");
  QTabBar* bar = tabs->tabBar();
  // tabRect() is relative to the tab bar, which is itself placed inside the tab widget, so both
  // offsets are added to reach the form's coordinates. Button5 shares the tabs' row, at y 160, and
  // starts at x 150, so the second tab must end before that.
  const int tabsRight = tabs->x() + bar->x() + bar->tabRect(1).right();
  EXPECT_LT(tabsRight, Find<QPushButton>(form, "Button5")->x());
  for (int i = 0; i < 2; ++i) {
    EXPECT_GE(bar->tabRect(i).width(), bar->fontMetrics().horizontalAdvance(bar->tabText(i))) << i;
  }
  // findChildren() also returns the labels of the page that is not showing, so both pages are
  // checked without switching.
  for (QLabel* label : form.findChildren<QLabel*>()) {
    EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), label->width())
        << label->objectName().toStdString();
  }
  for (QAbstractButton* button : form.findChildren<QAbstractButton*>()) {
    // A radio button needs 20 pixels beyond its caption because its round indicator stands beside
    // the text; a push button gets by with 4. The narrowest radio button, 84 pixels wide, thus
    // leaves 64 for its caption.
    const int needed = button->fontMetrics().horizontalAdvance(button->text()) +
                       (qobject_cast<QRadioButton*>(button) ? 20 : 4);
    EXPECT_LE(needed, button->width()) << button->objectName().toStdString();
  }
}

TEST(Form, TabOrderFollowsTheLayout) {
  TForm1 form;
  form.show();
  const QStringList page1 = {"edtCorpID", "edtLoginName", "edtPassword", "PageControl1", "edtMsg",
                             "RadioGroup1Item0", "Button1", "edtMobs", "edtSubNumber", "Memo3",
                             "Button5", "Button6",
                             // The status bar's buttons come after every control of the form.
                             "Button7", "Button8", "Button10", "Button11", "Button9"};
  QStringList seen;
  QWidget* start = Find<QLineEdit>(form, "edtCorpID");
  QWidget* w = start;
  // The focus chain is a ring, so the walk ends when it is back at the starting box. The limit of
  // 40 names is a second way out, in case a chain keeps yielding new names without passing the
  // start.
  do {
    QString name = w->objectName();
    // The tab widget takes focus through its tab bar.
    if (qobject_cast<QTabBar*>(w)) name = w->parentWidget()->objectName();
    // Leaves out what a user pressing Tab would not notice as a stop: hidden controls such as
    // those of the second page, widgets that refuse Tab, unnamed ones and Qt's internal qt_
    // helpers. The check for names already seen keeps the tab widget from being listed twice, once
    // for itself and once for its tab bar.
    if (w->isVisible() && (w->focusPolicy() & Qt::TabFocus) && !name.isEmpty() &&
        !seen.contains(name) && !name.startsWith("qt_")) {
      seen << name;
    }
    w = w->nextInFocusChain();
  } while (w != start && seen.size() < 40);
  // Radio buttons of one group: only the checked one takes Tab, the way a
  // radio group does; keep the chain's order of the rest.
  seen.removeAll("RadioGroup1Item1");
  seen.removeAll("RadioGroup1Item2");
  EXPECT_EQ(seen, page1);
}

TEST(Form, LogFollowsTheWindowHeightOnly) {
  TForm1 form;
  form.show();
  // Both sides grow, the width from 537 to 700, so the check can tell a log that follows the
  // height from one that also follows the width.
  form.resize(700, 800);
  QCoreApplication::processEvents();
  const QRect log = Find<QPlainTextEdit>(form, "Memo3")->geometry();
  // The log keeps its 4-pixel margin above the status bar.
  const int bar = Find<QStatusBar>(form, "StatusBar1")->height();
  // Left, top and width are those of the unresized form. The height is what remains between 442
  // and the margin: a bar 22 pixels high would give 800 - 22 - 442 - 4 = 332.
  EXPECT_EQ(log, QRect(8, 442, 521, 800 - bar - 442 - 4));
  EXPECT_EQ(Find<QStatusBar>(form, "StatusBar1")->geometry(), QRect(0, 800 - bar, 700, bar));
}

TEST(ConsoleText, LogEntryAndItsDisplay) {
  // Hours, minutes and seconds are padded to two digits, and the stamp has a CR LF of its own
  // before the text. The text gets no line end from this function.
  EXPECT_EQ(FormatLogEntry(QTime(7, 5, 9), "hi"), "[07:05:09]:\r\nhi");
  EXPECT_EQ(FormatLogEntry(QTime(23, 59, 0), ""), "[23:59:00]:\r\n");
  // One line break per CR LF, CR CR LF, LF or lone CR; no stray glyphs.
  EXPECT_EQ(RenderLogText("a\r\nb\r\r\nc\nd\re"), "a\nb\nc\nd\ne");
  // Two CR CR LF sequences in a row leave one empty line between x and y. Treating each CR as a
  // break of its own would show several.
  EXPECT_EQ(RenderLogText("x\r\r\n\r\r\ny"), "x\n\ny");
}

TEST(Form, LogEntriesAreAppendedAsLines) {
  TForm1 form;
  // An entry gets a time stamp and a closing CR LF, while AppendLogLine adds its text without a
  // stamp. LogText() keeps the CR CR LF as it came; the break is simplified just for display.
  form.AppendLogEntry("first\r\r\nsecond");
  form.AppendLogLine("上传图片失败");
  static const QRegularExpression expected(
      QStringLiteral("^\\[\\d\\d:\\d\\d:\\d\\d\\]:\r\nfirst\r\r\nsecond\r\n上传图片失败\r\n$"));
  EXPECT_TRUE(expected.match(form.LogText()).hasMatch()) << form.LogText().toStdString();
  const QString shown = Find<QPlainTextEdit>(form, "Memo3")->toPlainText();
  // The display does not end in an empty line, although the stored text ends with CR LF.
  EXPECT_TRUE(shown.endsWith("]:\nfirst\nsecond\n上传图片失败")) << shown.toStdString();
  EXPECT_FALSE(shown.contains(u'\r'));
}

// ---- receive commands against a recording peer -----------------------------

class ReceiveTest : public ::testing::Test {
 protected:
  // The routes are set up before the server starts, and the gateway is made after it, since the
  // address to use comes from the running server. Each command asks for the challenge first and
  // then sends its own request.
  void StartPeer(std::string moReply, std::string reportReply) {
    moReply_ = std::move(moReply);
    reportReply_ = std::move(reportReply);
    server_.server().Get("/sms/getMD5str/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("0123456789abcdef0123456789abcdef", "text/plain");
    });
    server_.server().Get("/sms/getMo/", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(moReply_, "text/plain; charset=utf-8");
    });
    server_.server().Get("/sms/getReport/",
                         [this](const httplib::Request&, httplib::Response& res) {
                           res.set_content(reportReply_, "text/plain; charset=utf-8");
                         });
    server_.Start();
    gateway_.emplace(MakeGateway(server_.BaseAddress()));
  }
  LoopbackServer server_;
  // Optional because it can be filled in only once the server has an address.
  std::optional<UntTavrel::Gateway> gateway_;
  std::string moReply_, reportReply_;
};

TEST_F(ReceiveTest, IncomingMessagesAreDecodedForTheLog) {
  StartPeer("100 1\n138|%E4%BD%A0%E5%A5%BD+1%0Aend|%ZZ\r\nlast", "");
  TForm1 form(*gateway_);
  // The blanks and the tab around the values are trimmed off, while those inside stay: "  10 01\t"
  // is sent as "10 01".
  TypeAccount(form, "  10 01\t", " demo ", " pass word ");
  Click(form, "Button5");

  const auto requests = server_.Requests();
  // One request for the challenge and one for the messages; the index 1 used below is the second
  // of them.
  ASSERT_EQ(requests.size(), 2u);
  // Computed from the trimmed values and the challenge served by the peer, so a form that hashed
  // the password with its outer blanks would not match.
  const std::string digest = UntTavrel::MakePasswordDigest("10 01", "demo", "pass word",
                                                           "0123456789abcdef0123456789abcdef");
  // The inner space goes out as %20 and not as "+", and the order of the parameters is part of the
  // check.
  EXPECT_EQ(requests[1].target, "/sms/getMo/?CorpID=10%2001&LoginName=demo&Password=" + digest +
                                    "&MD5str=0123456789abcdef0123456789abcdef&MsgFormat=2");
  // LF -> CR LF first, then decoding: "+" stays, an encoded LF is a lone LF,
  // a bad escape is kept, the reply's own CR LF becomes CR CR LF.
  const QStringList entries = LogEntries(form);
  ASSERT_EQ(entries.size(), 1);
  EXPECT_EQ(entries[0], QString::fromUtf8("100 1\r\n138|你好+1\nend|%ZZ\r\r\nlast"));
}

TEST_F(ReceiveTest, MalformedUtf8BecomesReplacementCharacters) {
  // %FF can never occur in UTF-8, and %E4%BD is the start of a three-byte character whose last
  // byte is missing.
  StartPeer("%FF%E4%BD", "");
  TForm1 form(*gateway_);
  Click(form, "Button5");
  const QStringList entries = LogEntries(form);
  ASSERT_EQ(entries.size(), 1);
  // Just the first character is checked, so the test does not depend on how many replacement
  // characters stand for the broken bytes.
  EXPECT_TRUE(entries[0].startsWith(QChar(0xFFFD))) << entries[0].toStdString();
  EXPECT_FALSE(entries[0].contains(u'%'));
}

TEST_F(ReceiveTest, StatusReportsKeepTheLineEndRule) {
  StartPeer("", "100 2\n1|138|DELIVRD\r\n2|139|DELIVRD");
  TForm1 form(*gateway_);
  Click(form, "Button6");  // every field empty: still an exchange and an entry
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // rfind() with position 0 tests for a prefix. The digest that follows "Password=" is left out of
  // the comparison.
  EXPECT_EQ(requests[1].target.rfind("/sms/getReport/?CorpID=&LoginName=&Password=", 0), 0u)
      << requests[1].target;
  EXPECT_EQ(LogEntries(form), QStringList{"100 2\r\n1|138|DELIVRD\r\r\n2|139|DELIVRD"});
}

TEST(Receive, FailureMessagesAreLoggedToo) {
  // Nothing listens on this port, so the exchange fails at the connection and the failure text
  // takes the place of a reply in the log.
  TForm1 form(MakeGateway("http://127.0.0.1:" + std::to_string(UnusedLoopbackPort())));

  Click(form, "Button6");
  Click(form, "Button5");
  const QStringList entries = LogEntries(form);
  ASSERT_EQ(entries.size(), 2);
  EXPECT_TRUE(entries[0].startsWith("Failed to connect")) << entries[0].toStdString();
  EXPECT_TRUE(entries[1].startsWith("Failed to connect")) << entries[1].toStdString();
}

// ---- against the simulator --------------------------------------------------

TEST(ReceiveFromSimulator, QueuedMessagesReportsAndRefusals) {
  auto simulator = StartSimulator();
  httplib::Client admin(simulator->BaseAddress());
  // A true result means that a response arrived, not which status it had. That the message was
  // really queued shows later, in the first log entry.
  ASSERT_TRUE(admin.Post(
      "/sim/mo",
      "CorpID=1001&Mobile=13800138000&Text=" + UntTavrel::EncodeFormValue("早上好 1+1\n第二行"),
      "application/x-www-form-urlencoded"));
  // Submits a message to 13900139000 so that the simulator has a status report to hand out; the
  // code 100 at the start of the reply means it was accepted.
  ASSERT_EQ(
      ClientFor(*simulator)
          .PutMt(kDemoCorp, kDemoLogin, kDemoPassword, "2", "13900139000", "", "x", "", "", "")
          .substr(0, 3),
      "100");

  TForm1 form(MakeGateway(simulator->BaseAddress()));
  TypeAccount(form, kDemoCorp, kDemoLogin, kDemoPassword);
  Click(form, "Button5");
  Click(form, "Button6");
  // Spoils the password after the two good exchanges, so the third entry shows how a refusal is
  // logged.
  SetLine(form, "edtPassword", "wrong");
  Click(form, "Button6");

  const QStringList entries = LogEntries(form);
  ASSERT_EQ(entries.size(), 3);
  EXPECT_TRUE(entries[0].startsWith("100 1\r\n13800138000||")) << entries[0].toStdString();
  // The plus sign and the line feed inside the text come back unchanged after form encoding on the
  // way in and percent-decoding on the way out. The line feed stays a lone LF because it is
  // decoded after the line ends were converted.
  EXPECT_TRUE(entries[0].endsWith(QString::fromUtf8("|早上好 1+1\n第二行")))
      << entries[0].toStdString();
  EXPECT_TRUE(entries[1].startsWith("100 1\r\n")) << entries[1].toStdString();
  EXPECT_TRUE(entries[1].contains("|13900139000|DELIVRD|")) << entries[1].toStdString();
  EXPECT_EQ(entries[2], "203 wrong password digest");
}

}  // namespace

// ---- the log's menu, the keyboard, the file dialog ------------------------

namespace {

// Opened without the Text flag, so Qt leaves CR LF alone and the line ends can be checked byte for
// byte. A file that cannot be opened gives an empty array, which fails the match in the caller.
QByteArray ReadBytes(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

TEST(Log, SavedWithItsOwnLineEndsOrPlainLineFeeds) {
  QTemporaryDir temp;
  ScriptedModal modal;
  TForm1 form;
  // From here on the form takes its answers from the script and not from a real dialog, so no
  // window blocks the test.
  form.UseModal(modal);
  form.AppendLogEntry("100 2\r\r\n1|138|DELIVRD");
  form.AppendLogLine("上传图片失败");
  const struct {
    bool plain;
    const char* file;
  } cases[] = {{false, "kept.txt"}, {true, "plain.txt"}};
  for (const auto& c : cases) {
    const QString path = temp.filePath(c.file);
    // The answer to the next save question is a path together with a filter, and the filter picked
    // decides which line ends are written.
    modal.SetNextSaveFile(path, c.plain ? console::ResultLog::PlainLineFeedsFilter()
                                        : console::ResultLog::KeepLineEndsFilter());
    form.SaveLog();
    const QByteArray saved = ReadBytes(path);
    // UTF-8, the stamp's own line end, the reply's CR CR LF, a bare line.
    static const QRegularExpression kept(QString::fromUtf8(
        "^\\[\\d\\d:\\d\\d:\\d\\d\\]:\r\n100 2\r\r\n1\\|138\\|DELIVRD\r\n上传图片失败\r\n$"));
    static const QRegularExpression plain(QString::fromUtf8(
        "^\\[\\d\\d:\\d\\d:\\d\\d\\]:\n100 2\n1\\|138\\|DELIVRD\n上传图片失败\n$"));
    // In the plain file the stamp's CR LF and the reply's CR CR LF each become a single LF, so
    // "100 2\r\r\n1|138" is saved as "100 2\n1|138".
    EXPECT_TRUE((c.plain ? plain : kept).match(QString::fromUtf8(saved)).hasMatch())
        << c.file << ": " << saved.toStdString();
    EXPECT_EQ(form.LastFolder(), temp.path());
  }
}

TEST(Log, ItsMenuSavesAndClears) {
  TForm1 form;
  form.show();
  form.AppendLogEntry("100 1");
  auto* log = Find<QPlainTextEdit>(form, "Memo3");
  QStringList items;
  // The menu is modal: read it and pick "清除" once it is up.
  QTimer::singleShot(50, [&] {
    // Runs inside the menu's own event loop. The timer is started before the signal below because
    // that call does not return until the menu has closed. With no menu up, the list stays empty
    // and the checks on it fail.
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (menu == nullptr) return;
    for (QAction* action : menu->actions())
      if (!action->isSeparator()) items << action->text();
    // Found by object name and not by caption, so a reworded caption would not make this step miss
    // the action.
    for (QAction* action : menu->actions())
      if (action->objectName() == "actClearLog") action->trigger();
    // Ends the menu's event loop, which lets the emit below return.
    menu->close();
  });
  // Asks for the menu directly, without a simulated right click. By the next line the menu has
  // been read, used and closed.
  emit log->customContextMenuRequested(QPoint(10, 10));
  EXPECT_TRUE(items.contains("保存日志…")) << items.join(",").toStdString();
  EXPECT_TRUE(items.contains("清除")) << items.join(",").toStdString();
  // The standard items stay (copying the log among them).
  EXPECT_GT(items.size(), 2);
  EXPECT_TRUE(form.LogText().isEmpty());
  EXPECT_TRUE(log->toPlainText().isEmpty());
  // Clearing must leave the log usable: the new entry is the only one found, with nothing left
  // over from before.
  form.AppendLogEntry("after");
  EXPECT_EQ(LogEntries(form), QStringList{"after"});
}

TEST(Keyboard, TabInAMultiLineBoxMovesToTheNextControl) {
  TForm1 form;
  form.show();
  const struct {
    const char* box;
    const char* next;
  } cases[] = {{"edtMsg", "RadioGroup1Item0"}, {"edtMobs", "edtSubNumber"}};
  for (const auto& c : cases) {
    auto* box = Find<QPlainTextEdit>(form, c.box);
    const QString before = box->toPlainText();
    box->setFocus();
    QTest::keyClick(box, Qt::Key_Tab);
    EXPECT_EQ(box->toPlainText(), before) << c.box;
    EXPECT_FALSE(box->toPlainText().contains(u'\t')) << c.box;
    // The form's focusWidget() gives the child that last received the focus even if the window is
    // not the active one, so the test does not depend on the window manager.
    EXPECT_EQ(form.focusWidget()->objectName(), c.next) << c.box;
  }
}

// The toolkit's own texts are Chinese like the form's, whatever the
// locale: the log's standard menu items and the file dialog. Expected texts
// from Qt's Simplified Chinese catalogue (qtbase_zh_CN.qm).
TEST(Chinese, TheToolkitsTextsToo) {
  // Set before the form is built, so Chinese texts cannot be explained by a Chinese locale on the
  // machine running the test.
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  TForm1 form;
  form.show();
  QStringList items;
  std::unique_ptr<QMenu> menu(Find<QPlainTextEdit>(form, "Memo3")->createStandardContextMenu());
  // Cuts off the shortcut that Qt puts after a tab in the item's text, so that "Ctrl" is not taken
  // for an untranslated word below.
  for (QAction* action : menu->actions())
    if (!action->isSeparator()) items << action->text().section(u'\t', 0, 0);
  for (const char* item : {"复制(&C)", "粘贴(&P)", "全选"})
    EXPECT_TRUE(items.contains(QString::fromUtf8(item))) << items.join(",").toStdString();
  // Two Latin letters in a row mark an untranslated text; a single one is allowed, since mnemonics
  // such as (&C) contain it.
  for (const QString& item : items)
    EXPECT_FALSE(item.contains(QRegularExpression("[A-Za-z]{2}"))) << item.toStdString();

  QFileDialog* dialog = form.OpenDialog();
  // Forces the dialog made of Qt's own widgets. A platform's native dialog would offer no child
  // labels or buttons to look up.
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  dialog->show();
  auto* lookIn = dialog->findChild<QLabel*>("lookInLabel");
  ASSERT_NE(lookIn, nullptr);
  EXPECT_EQ(lookIn->text(), QString::fromUtf8("查找范围："));
  QStringList buttons;
  for (QPushButton* button : dialog->findChildren<QPushButton*>()) buttons << button->text();
  EXPECT_TRUE(buttons.contains(QString::fromUtf8("打开(&O)"))) << buttons.join(",").toStdString();
  EXPECT_TRUE(buttons.contains(QString::fromUtf8("取消"))) << buttons.join(",").toStdString();
  dialog->hide();
  // The default locale is shared by the whole process, so it is set back for the tests that
  // follow.
  QLocale::setDefault(QLocale::system());
}

TEST(FileDialog, StartsInTheFolderLastUsed) {
  QTemporaryDir temp;
  ASSERT_TRUE(QDir(temp.path()).mkdir("logs"));
  ScriptedModal modal;
  TForm1 form;  // its own file dialog, not a test's answer
  form.show();
  // A folder used last: where the log was saved.
  form.UseModal(modal);
  modal.SetNextSaveFile(temp.filePath("logs/a.txt"));
  form.AppendLogEntry("x");
  form.SaveLog();
  // Back to real dialogs, so that the button below opens the form's own file dialog. The folder
  // remembered from the save must outlast the switch.
  form.UseModal(console::DesktopModal());
  ASSERT_EQ(form.LastFolder(), temp.filePath("logs"));

  QString startedIn;
  QString title;
  // Started before the click, which blocks while the dialog is open. The callback notes the folder
  // and the title, then rejects the dialog so that the click can return.
  QTimer::singleShot(100, [&] {
    auto* dialog = form.findChild<QFileDialog*>("OpenDialog1");
    if (dialog == nullptr) return;
    startedIn = dialog->directory().absolutePath();
    title = dialog->windowTitle();
    dialog->reject();
  });
  Click(form, "Button3");
  EXPECT_EQ(startedIn, temp.filePath("logs"));
  EXPECT_EQ(title, "");
  // Cancelled: the picture box keeps its text.
  EXPECT_EQ(Find<QLineEdit>(form, "edtPic")->text(),
            "C:\\Users\\Administrator\\Pictures\\untitled.png");
}
