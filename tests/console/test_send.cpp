// The text page's send button: what reaches the wire and what the
// simulator stores.
#include <gtest/gtest.h>

#include <QRegularExpression>

#include "ConsoleText.h"
#include "FormHelpers.h"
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

TEST(SendText, EmptyFieldsAreSentAndTheRefusalLogged) {
  auto simulator = StartSimulator();
  TForm1 form(MakeGateway(simulator->BaseAddress()));
  SetMemo(form, "edtMsg", "");
  Click(form, "Button1");
  EXPECT_EQ(LogEntries(form), QStringList{"201 unknown CorpID"});
  EXPECT_TRUE(simulator->store().Messages().empty());
}

}  // namespace
