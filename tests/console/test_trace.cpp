// The trace window: one entry per exchange as it crossed the wire, secrets
// hidden, long bodies folded, copy as curl and as a program, the last 50
// kept, off until opened.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QListWidget>
#include <filesystem>
#include <fstream>

#include "FormHelpers.h"
#include "ScriptedModal.h"
#include "TraceWindow.h"
#include "cli/Process.h"
#include "support/RawHttpServer.h"
#include "support/SimulatorFixture.h"
#include "support/TestClient.h"

namespace {

using namespace testsupport;

// md5hex("1001" + "DEMO" + "s3cret-Pw"), the digest's first stage, from
// `printf '%s' 1001DEMOs3cret-Pw | md5sum`.
constexpr char kFirstStage[] = "957d92311143909cd0aa45f473e58997";

TEST(TraceView, ShowsEachExchangeWithItsSecretsHidden) {
  RawHttpServer server(GatewayLike("0123456789abcdef0123456789abcdef", "100 42"));
  TForm1 form(MakeGateway(server.BaseAddress()));
  TypeAccount(form, "1001", "demo", "s3cret-Pw");
  form.ShowTrace();
  TraceWindow* trace = form.Trace();
  EXPECT_TRUE(trace->Recording());
  Click(form, "Button1");
  Click(form, "Button6");

  ASSERT_EQ(trace->Exchanges().size(), 2u);
  EXPECT_EQ(trace->Exchanges()[0].command, "发送短信");
  trace->SelectLast();
  const QString report = trace->ShownText();
  EXPECT_TRUE(report.contains("> GET /sms/getReport/?CorpID=1001&LoginName=demo"))
      << report.toStdString();
  EXPECT_TRUE(report.contains("password     (hidden)")) << report.toStdString();
  EXPECT_FALSE(report.contains("s3cret-Pw"));
  EXPECT_FALSE(report.contains(kFirstStage));
  // The submit's request and reply with their line ends visible.
  const auto& submit = trace->Exchanges()[0];
  QString shown;
  for (const auto& e : submit.entries)
    if (e.kind == UntTavrel::TraceEntry::Kind::Request)
      shown += QString::fromStdString(e.request.head);
  EXPECT_TRUE(shown.contains("POST /sms/putMt/ HTTP/1.1\r\n")) << shown.toStdString();

  // Copy as curl: the selected exchange's requests as command lines.
  trace->findChild<QPushButton*>("btnCurl")->click();
  const QString curl = QApplication::clipboard()->text();
  EXPECT_TRUE(curl.contains("curl -X GET")) << curl.toStdString();
  EXPECT_TRUE(curl.contains("/sms/getReport/")) << curl.toStdString();
  EXPECT_FALSE(curl.contains("s3cret-Pw"));
}

// A proxy's credentials from the environment reach neither the trace shown
// nor the curl commands copied from it.
TEST(TraceView, HidesTheProxysCredentials) {
  RawHttpServer proxy(GatewayLike("0123456789abcdef0123456789abcdef", "100 1"));
  const std::string port = proxy.BaseAddress().substr(proxy.BaseAddress().rfind(':') + 1);
  ::setenv("http_proxy", ("http://proxyuser:pr0xy-s3cret@127.0.0.1:" + port).c_str(), 1);
  ::setenv("no_proxy", "", 1);
  TForm1 form(MakeGateway("http://gateway.invalid"));
  TypeAccount(form, "1001", "demo", "s3cret-Pw");
  form.ShowTrace();
  TraceWindow* trace = form.Trace();
  Click(form, "Button6");
  ::unsetenv("http_proxy");
  ::unsetenv("no_proxy");
  ASSERT_EQ(proxy.Requests().size(), 2u);  // the report went through the proxy
  trace->SelectLast();
  const QString shown = trace->ShownText();
  EXPECT_TRUE(shown.contains("* through proxy http://(hidden)@127.0.0.1:")) << shown.toStdString();
  trace->findChild<QPushButton*>("btnCurl")->click();
  const QString curl = QApplication::clipboard()->text();
  EXPECT_TRUE(curl.contains("/sms/getReport/")) << curl.toStdString();
  // printf 'proxyuser:pr0xy-s3cret' | base64
  for (const char* secret : {"pr0xy-s3cret", "proxyuser", "cHJveHl1c2VyOnByMHh5LXMzY3JldA=="}) {
    EXPECT_FALSE(shown.contains(secret)) << secret;
    EXPECT_FALSE(curl.contains(secret)) << secret;
  }
}

// The failure that made the user open the trace window is already in it:
// recording starts with the window, secrets hidden as always.
TEST(TraceView, RecordsFromStartUpBeforeItIsOpened) {
  RawHttpServer server(GatewayLike("0123456789abcdef0123456789abcdef", "203 wrong password"));
  TForm1 form(MakeGateway(server.BaseAddress()));
  TypeAccount(form, "1001", "demo", "s3cret-Pw");
  TraceWindow* trace = form.Trace();
  EXPECT_TRUE(trace->Recording());
  // Empty and recording: it does not ask to tick the ticked box.
  const QString placeholder = trace->findChild<QPlainTextEdit*>("txtTrace")->placeholderText();
  EXPECT_FALSE(placeholder.contains(QString::fromUtf8("勾选"))) << placeholder.toStdString();

  Click(form, "Button6");
  EXPECT_FALSE(trace->isVisible());
  form.ShowTrace();
  ASSERT_EQ(trace->Exchanges().size(), 1u);
  EXPECT_EQ(trace->Exchanges()[0].command, "接收状态报告");
  const QString shown = trace->ShownText();
  EXPECT_TRUE(shown.contains("  203 wrong password\n")) << shown.toStdString();
  EXPECT_TRUE(shown.contains("password     (hidden)")) << shown.toStdString();
  EXPECT_FALSE(shown.contains("s3cret-Pw"));
  EXPECT_FALSE(shown.contains(kFirstStage));

  // Copy as curl says so in the trace window's status bar.
  EXPECT_EQ(trace->StatusText(), "");
  trace->findChild<QPushButton*>("btnCurl")->click();
  EXPECT_EQ(trace->StatusText(), QString::fromUtf8("已复制 2 条 curl 命令到剪贴板"));
  EXPECT_EQ(QApplication::clipboard()->text().count("\ncurl "), 2)
      << QApplication::clipboard()->text().toStdString();
}

TEST(TraceView, FoldsLongBodiesAndKeepsTheLastFifty) {
  RawHttpServer server(
      GatewayLike("0123456789abcdef0123456789abcdef", "100 1\n" + std::string(10000, 'r')));
  TForm1 form(MakeGateway(server.BaseAddress()));
  form.ShowTrace();
  TraceWindow* trace = form.Trace();
  Click(form, "Button6");
  trace->SelectLast();
  const QString folded = trace->ShownText();
  EXPECT_TRUE(folded.contains("已折叠")) << folded.right(300).toStdString();
  EXPECT_FALSE(folded.contains(QString(3000, u'r')));
  trace->findChild<QCheckBox*>("chkUnfold")->setChecked(true);
  EXPECT_TRUE(trace->ShownText().contains(QString(9990, u'r')));
  EXPECT_FALSE(trace->ShownText().contains("已折叠"));

  // One command's trace of 60 exchanges: the oldest go past 50.
  std::vector<UntTavrel::TraceEntry> entries;
  for (int i = 0; i < 60; ++i) {
    UntTavrel::TraceEntry request;
    request.kind = UntTavrel::TraceEntry::Kind::Request;
    request.request.url = "http://h/sms/n" + std::to_string(i) + "/";
    UntTavrel::TraceEntry end;
    end.kind = UntTavrel::TraceEntry::Kind::End;
    entries.push_back(request);
    entries.push_back(end);
  }
  trace->AddCommand("many", entries);
  ASSERT_EQ(trace->Exchanges().size(), TraceWindow::kKept);
  EXPECT_EQ(trace->Exchanges().front().entries[0].request.url, "http://h/sms/n10/");
  EXPECT_EQ(trace->Exchanges().back().entries[0].request.url, "http://h/sms/n59/");
}

// A command's trace of `count` exchanges, numbered from `first`: each a
// request for /sms/nK/ and its end.
std::vector<UntTavrel::TraceEntry> Numbered(int first, int count) {
  std::vector<UntTavrel::TraceEntry> entries;
  for (int i = first; i < first + count; ++i) {
    UntTavrel::TraceEntry request;
    request.kind = UntTavrel::TraceEntry::Kind::Request;
    request.request.url = "http://h/sms/n" + std::to_string(i) + "/";
    request.request.head = "GET /sms/n" + std::to_string(i) + "/ HTTP/1.1\r\n";
    UntTavrel::TraceEntry end;
    end.kind = UntTavrel::TraceEntry::Kind::End;
    entries.push_back(request);
    entries.push_back(end);
  }
  return entries;
}

// When a command adds exchanges, an older exchange being read stays
// selected and shown (its row moves up by the rows dropped past 50); with the
// newest selected, the new newest is.
TEST(TraceView, KeepsTheExchangeBeingReadWhenMoreArrive) {
  struct Case {
    const char* name;
    int before;    // exchanges already listed
    int selected;  // the row the user picks
    int added;     // exchanges the next command adds
    int expected;  // the exchange selected afterwards
  };
  const Case cases[] = {
      {"an older row", 5, 1, 1, 1},
      {"an older row, with several added", 5, 0, 3, 0},
      {"an older row of a full list, rows dropped in front", 50, 10, 3, 10},
      {"the newest row", 5, 4, 1, 5},
      {"the newest row of a full list", 50, 49, 2, 51},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TraceWindow trace;
    auto* list = trace.findChild<QListWidget*>("lstExchanges");
    ASSERT_NE(list, nullptr);
    trace.AddCommand("earlier", Numbered(0, c.before));
    list->setCurrentRow(c.selected);
    const QString title = list->currentItem()->text();
    ASSERT_TRUE(trace.ShownText().contains(QStringLiteral("GET /sms/n%1/").arg(c.selected)));

    trace.AddCommand("later", Numbered(c.before, c.added));

    const int total = c.before + c.added;
    const int dropped = total > 50 ? total - 50 : 0;
    ASSERT_EQ(list->count(), total - dropped);
    const QString shown = trace.ShownText();
    EXPECT_TRUE(shown.contains(QStringLiteral("GET /sms/n%1/ HTTP/1.1").arg(c.expected)))
        << shown.toStdString();
    const int row = list->currentRow();
    EXPECT_EQ(row, c.expected - dropped);
    if (row != c.expected - dropped) continue;
    EXPECT_EQ(trace.Exchanges()[static_cast<std::size_t>(row)].entries[0].request.url,
              "http://h/sms/n" + std::to_string(c.expected) + "/");
    if (c.expected == c.selected) {
      EXPECT_EQ(list->currentItem()->text(), title);
    }
  }
}

// "复制为程序…" copies the selected exchange as a program that sends it
// again with a challenge of its own: saved and run, it gets 100, and the
// simulator keeps the message a second time, the text as typed.
TEST(TraceView, CopiesTheSelectedExchangeAsAProgramThatRuns) {
  auto simulator = StartSimulator();
  TForm1 form(MakeGateway(simulator->BaseAddress()));
  TypeAccount(form, "1001", "demo", "demo123");
  SetMemo(form, "edtMobs", "13800138000");
  SetMemo(form, "edtMsg", QString::fromUtf8("会议改到三点 & 5€ \"q\""));
  Click(form, "Button1");
  TraceWindow* trace = form.Trace();
  ASSERT_EQ(trace->Exchanges().size(), 1u);
  trace->SelectLast();

  QAction* python = trace->findChild<QAction*>("actProgram_python");
  ASSERT_NE(python, nullptr);
  python->trigger();
  const std::string source = QApplication::clipboard()->text().toStdString();
  EXPECT_EQ(source.rfind("#!/usr/bin/env python3\n", 0), 0u) << source;
  EXPECT_EQ(source.find("demo123"), std::string::npos);
  EXPECT_EQ(trace->StatusText(),
            QString::fromUtf8("已复制 Python 3 程序到剪贴板：保存为 morvix-send.py，设置 "
                              "MORVIX_PASSWORD 后运行"));

  const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                     ("morvix-trace-" + std::to_string(::getpid()) + ".py");
  std::ofstream(file, std::ios::binary) << source;
  Child child("/usr/bin/python3", {file.string()},
              {{"PATH", "/usr/bin:/bin"}, {"MORVIX_PASSWORD", "demo123"}});
  const Finished finished = child.Wait();
  std::filesystem::remove(file);
  EXPECT_EQ(finished.exitCode, 0) << finished.err;
  EXPECT_EQ(finished.out.rfind("100 ", 0), 0u) << finished.out << finished.err;
  const auto messages = simulator->store().Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].msg, "会议改到三点 & 5€ \"q\"");
  EXPECT_EQ(messages[1].mobs, "13800138000");
}

TEST(TraceView, SaysWhyAnExchangeWithoutItsRequestHasNoProgram) {
  RawHttpServer server(GatewayLike("0123456789abcdef0123456789abcdef", "100 x"));
  TForm1 form(MakeGateway(server.BaseAddress()));
  TypeAccount(form, "1001", "demo", "s3cret-Pw");
  TraceWindow* trace = form.Trace();
  trace->findChild<QAction*>("actProgram_go")->trigger();
  EXPECT_EQ(trace->StatusText(), QString::fromUtf8("请先在列表中选择一次通信"));

  // A challenge only: the request never went.
  UntTavrel::TraceEntry request;
  request.kind = UntTavrel::TraceEntry::Kind::Request;
  request.request.url = server.BaseAddress() + "/sms/getMD5str/";
  UntTavrel::TraceEntry end;
  end.kind = UntTavrel::TraceEntry::Kind::End;
  trace->AddCommand("接收状态报告", {request, end});
  trace->SelectLast();
  QApplication::clipboard()->setText("before");
  trace->findChild<QAction*>("actProgram_go")->trigger();
  EXPECT_EQ(trace->StatusText(),
            QString::fromUtf8("无法生成程序：the exchange made no request of its own"));
  EXPECT_EQ(QApplication::clipboard()->text(), "before");
}

// 保存为 HAR…: every exchange kept, as a HAR file a browser opens; the
// password and the first stage are not in it.
TEST(TraceView, SavesEveryExchangeAsHar) {
  RawHttpServer server(GatewayLike("0123456789abcdef0123456789abcdef", "100 42"));
  TForm1 form(MakeGateway(server.BaseAddress()));
  ScriptedModal modal;
  form.UseModal(modal);
  TypeAccount(form, "1001", "demo", "s3cret-Pw");
  form.ShowTrace();
  Click(form, "Button1");
  Click(form, "Button6");
  TraceWindow* trace = form.Trace();
  ASSERT_EQ(trace->Exchanges().size(), 2u);

  const auto path = std::filesystem::temp_directory_path() /
                    ("morvix-trace-" + std::to_string(::getpid()) + ".har");
  modal.SetNextSaveFile(QString::fromStdString(path.string()));
  trace->findChild<QPushButton*>("btnSaveHar")->click();
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(path);
  EXPECT_EQ(text.find("s3cret-Pw"), std::string::npos);
  EXPECT_EQ(text.find(kFirstStage), std::string::npos);
  const QJsonObject log =
      QJsonDocument::fromJson(QByteArray::fromStdString(text)).object().value("log").toObject();
  EXPECT_EQ(log.value("version").toString(), "1.2");
  EXPECT_EQ(log.value("creator").toObject().value("name").toString(), "morvix-console");
  const QJsonArray entries = log.value("entries").toArray();
  // Each command: the challenge, then its own request.
  ASSERT_EQ(entries.size(), 4);
  QStringList methods;
  for (const auto& entry : entries)
    methods << entry.toObject().value("request").toObject().value("method").toString();
  EXPECT_EQ(methods, (QStringList{"GET", "POST", "GET", "GET"}));
  const QJsonObject submit = entries[1].toObject();
  EXPECT_EQ(submit.value("_digest").toObject().value("password").toString(), "(hidden)");
  EXPECT_EQ(submit.value("response").toObject().value("content").toObject().value("text"),
            "100 42");
  EXPECT_EQ(trace->StatusText(), "已保存 2 次通信为 HAR");
  EXPECT_EQ(modal.Unanswered(), 0);
}

}  // namespace
