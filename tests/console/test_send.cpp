// The text page's send button: what reaches the wire and what the
// simulator stores.
#include <gtest/gtest.h>

#include <QLabel>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTextDocument>

#include "ConsoleText.h"
#include "FormHelpers.h"
#include "cli/Process.h"
#include "support/RawHttpServer.h"
#include "support/SimulatorFixture.h"

namespace {

using namespace testsupport;

void SelectKind(TForm1& form, int item) {
  const char* names[] = {"RadioGroup1Item0", "RadioGroup1Item1", "RadioGroup1Item2"};
  QTest::mouseClick(Find<QRadioButton>(form, names[item]), Qt::LeftButton);
  ASSERT_TRUE(Find<QRadioButton>(form, names[item])->isChecked());
}

TEST(SendText, KindsReachTheSimulatorIntact) {
  auto simulator = StartSimulator();
  const QString message = QString::fromUtf8("HI 测试！ Tom & Jerry 1+1=2 100% #1\n第二行");
  const struct {
    int item;
    const char* kind;
    const char* linkId;
  } cases[] = {{0, "normal", ""}, {1, "long", "2000"}, {2, "push", "4000"}};

  TForm1 form(MakeGateway(simulator->BaseAddress()));
  TypeAccount(form, " 1001 ", "demo", "demo123 ");
  SetMemo(form, "edtMobs", " 13800138000,\n+8613900139000\n");
  SetMemo(form, "edtMsg", "\n  " + message + "  \n");
  SetLine(form, "edtSubNumber", " 66 ");
  for (const auto& c : cases) {
    SelectKind(form, c.item);
    Click(form, "Button1");
  }

  const auto messages = simulator->store().Messages();
  ASSERT_EQ(messages.size(), 3u);
  const QStringList entries = LogEntries(form);
  ASSERT_EQ(entries.size(), 3);
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& m = messages[i];
    EXPECT_EQ(m.kind, cases[i].kind);
    EXPECT_EQ(m.linkId, cases[i].linkId);
    // Trimmed at the ends; the inner line break travels as CR LF.
    EXPECT_EQ(m.msg, "HI 测试！ Tom & Jerry 1+1=2 100% #1\r\n第二行");
    EXPECT_EQ(m.mobs, "13800138000,\r\n+8613900139000");
    EXPECT_EQ(m.recipients, (std::vector<std::string>{"13800138000", "+8613900139000"}));
    EXPECT_EQ(m.msgFormat, "2");
    EXPECT_EQ(m.subNumber, "66");
    EXPECT_EQ(m.mmsTitle, "");
    EXPECT_EQ(m.mtLevel, "");
    EXPECT_EQ(entries[static_cast<int>(i)], QString::fromStdString("100 " + std::to_string(m.id)));
  }
}

TEST(SendText, BodyFieldsFollowTheSelectedKind) {
  RawHttpServer server(GatewayLike("0123456789abcdef0123456789abcdef", "100 1"));

  TForm1 form(MakeGateway(server.BaseAddress()));
  SetMemo(form, "edtMsg", "a\nb");
  SelectKind(form, 1);
  Click(form, "Button1");
  SelectKind(form, 0);
  Click(form, "Button1");

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_NE(requests[1].body.find("&MsgFormat=2&"), std::string::npos) << requests[1].body;
  EXPECT_NE(requests[1].body.find("&Msg=a%0D%0Ab&"), std::string::npos) << requests[1].body;
  EXPECT_TRUE(requests[1].body.ends_with("&LinkID=2000")) << requests[1].body;
  EXPECT_TRUE(requests[3].body.ends_with("&SubNumber=&LinkID=")) << requests[3].body;
}

// The Msg field of a submit's form body, as sent.
std::string MsgField(const std::string& body) {
  const std::size_t start = body.find("&Msg=");
  if (start == std::string::npos) return "(no Msg)";
  const std::size_t end = body.find('&', start + 5);
  return body.substr(start + 5, end == std::string::npos ? std::string::npos : end - start - 5);
}

// The window sends what its box holds: a no-break space and a U+2028 line
// separator stay themselves (the code page has neither, so each arrives as
// "?"), as morvix sends them for the same text. Expected values from
// Python: text.strip(<=0x20).encode("cp936", "replace"), "?" left as it is
// in a form value, CR LF as %0D%0A.
TEST(SendText, SendsWhatTheBoxHoldsAsMorvixDoes) {
  const struct {
    const char* name;
    const char* text;
    const char* msg;
  } cases[] = {
      {"a no-break space", "Hi\u00A0there", "Hi?there"},
      {"a line separator", "a\u2028b", "a?b"},
      {"both at the ends", "\u2028Hi\u00A0there\u2028", "?Hi?there?"},
      {"a line break", "a\nb", "a%0D%0Ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpServer server(GatewayLike("0123456789abcdef0123456789abcdef", "100 1"));
    TForm1 form(MakeGateway(server.BaseAddress()));
    TypeAccount(form, "1001", "demo", "pw");
    SetMemo(form, "edtMobs", "13800138000");
    SetMemo(form, "edtMsg", QString::fromUtf8(c.text));
    Click(form, "Button1");
    ASSERT_EQ(server.Requests().size(), 2u);
    const std::string window = MsgField(server.Requests()[1].body);
    EXPECT_EQ(window, c.msg);
#ifdef MORVIX_CLI
    // No journal: the home named is not there, and nothing is to be made in it.
    Child morvix(MORVIX_CLI, {"--no-journal", "send", "--to", "13800138000", "--text", c.text},
                 {{"PATH", "/usr/bin:/bin"},
                  {"HOME", "/nonexistent"},
                  {"MORVIX_GATEWAY", server.BaseAddress()},
                  {"MORVIX_CORP", "1001"},
                  {"MORVIX_LOGIN", "demo"},
                  {"MORVIX_PASSWORD", "pw"},
                  {"NO_PROXY", "*"}});
    const Finished done = morvix.Wait();
    ASSERT_EQ(server.Requests().size(), 4u) << done.err;
    // The same challenge: the same digest, so the whole body is the same.
    EXPECT_EQ(server.Requests()[3].body, server.Requests()[1].body);
#endif
  }
}

// Shift+Enter breaks a line as Enter does, in each multi-line box; the box
// would otherwise hold a U+2028 that is sent as "?".
TEST(Keyboard, ShiftEnterBreaksALineLikeEnter) {
  TForm1 form;
  form.show();
  const struct {
    const char* box;
    int page;
  } boxes[] = {{"edtMobs", 0}, {"edtMsg", 0}, {"edtText", 1}};
  for (const auto& [name, page] : boxes) {
    Find<QTabWidget>(form, "PageControl1")->setCurrentIndex(page);
    auto* box = Find<QPlainTextEdit>(form, name);
    box->clear();
    box->setFocus();
    QTest::keyClicks(box, "a");
    QTest::keyClick(box, Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClicks(box, "b");
    QTest::keyClick(box, Qt::Key_Enter, Qt::ShiftModifier | Qt::KeypadModifier);
    QTest::keyClicks(box, "c");
    QTest::keyClick(box, Qt::Key_Return);
    QTest::keyClicks(box, "d");
    EXPECT_EQ(BoxText(*box), "a\nb\nc\nd") << name;
    EXPECT_EQ(box->document()->blockCount(), 4) << name;
    EXPECT_FALSE(box->document()->toRawText().contains(QChar::LineSeparator)) << name;
  }
}

TEST(SendText, EmptyFieldsAreSentAndTheRefusalLogged) {
  auto simulator = StartSimulator();
  TForm1 form(MakeGateway(simulator->BaseAddress()));
  SetMemo(form, "edtMsg", "");
  Click(form, "Button1");
  EXPECT_EQ(LogEntries(form), QStringList{"201 unknown CorpID"});
  EXPECT_TRUE(simulator->store().Messages().empty());
}

}  // namespace

// ---- the live check below the send button ---------------------------------

namespace {

TEST(LiveCheck, SaysWhatTheTextCostsAndWhatWillNotArrive) {
  // Units and parts by the GSM 03.38 and UCS-2 rules: 160 septets or 70
  // UTF-16 units in one part; U+1F600 is two UTF-16 units, and CP936 has no
  // code for it while GB18030 has one for every code point.
  const struct {
    const char* codePage;
    const char* text;
    const char* label;
    bool red;
    const char* tip;  // part of the tool tip; "" for none
  } cases[] = {
      {"CP936", "HI 😀", "GSM-7 · 4 个字符 · 1 条 · 本条还可 156 个 · 1 个字符无法发送", true,
       "😀  U+1F600  第 4 个字符"},
      {"GB18030", "HI 😀", "UCS-2 · 4 个字符 · 1 条 · 本条还可 65 个", false, ""},
      {"CP936", "HI 测试！", "UCS-2 · 6 个字符 · 1 条 · 本条还可 64 个", false, "测"},
      {"CP936", "", "GSM-7 · 0 个字符 · 1 条 · 本条还可 160 个", false, ""},
  };
  for (const auto& c : cases) {
    UntTavrel::GatewaySettings settings;
    settings.codePage = c.codePage;
    TForm1 form(MakeGateway("http://127.0.0.1:9", settings));
    SetMemo(form, "edtMsg", QString::fromUtf8(c.text));
    auto* label = Find<QLabel>(form, "Label15");
    EXPECT_EQ(label->text(), QString::fromUtf8(c.label)) << c.codePage << " " << c.text;
    EXPECT_EQ(label->palette().color(QPalette::WindowText) == QColor(Qt::red), c.red)
        << c.codePage << " " << c.text;
    EXPECT_TRUE(label->toolTip().contains(QString::fromUtf8(c.tip)))
        << c.codePage << " " << c.text << ": " << label->toolTip().toStdString();
    if (!c.red) {
      EXPECT_FALSE(label->toolTip().contains(QString::fromUtf8("无法携带")))
          << label->toolTip().toStdString();
    }
  }
}

TEST(LiveCheck, FollowsTheTyping) {
  TForm1 form;
  form.show();
  auto* box = Find<QPlainTextEdit>(form, "edtMsg");
  box->clear();
  box->setFocus();
  QTest::keyClicks(box, "hello");
  EXPECT_EQ(Find<QLabel>(form, "Label15")->text(),
            QString::fromUtf8("GSM-7 · 5 个字符 · 1 条 · 本条还可 155 个"));
  // 161 septets take two parts of 153: 145 left in the second.
  box->setPlainText(QString(161, u'a'));
  EXPECT_EQ(Find<QLabel>(form, "Label15")->text(),
            QString::fromUtf8("GSM-7 · 161 个字符 · 2 条 · 本条还可 145 个"));
  EXPECT_TRUE(
      Find<QLabel>(form, "Label15")->toolTip().contains(QString::fromUtf8("普通短信只能一条")));
}

}  // namespace
