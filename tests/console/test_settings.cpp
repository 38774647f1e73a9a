// The settings: the dialog checks with the library's rules, a change is
// stored in the user's configuration folder, the password and the TLS
// opt-out never are, and the gateway for a run can be given at start.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QSpinBox>
#include <QTemporaryDir>

#include "ConsoleSettings.h"
#include "FormHelpers.h"
#include "ScriptedModal.h"
#include "TraceWindow.h"
#include "support/RawHttpServer.h"
#include "support/TestClient.h"

namespace {

using namespace testsupport;

// A configuration folder of its own for one test: $XDG_CONFIG_HOME points
// into a temporary directory while it lives.
class TemporaryConfigHome {
 public:
  TemporaryConfigHome()
      : saved_(qgetenv("XDG_CONFIG_HOME")), had_(qEnvironmentVariableIsSet("XDG_CONFIG_HOME")) {
    qputenv("XDG_CONFIG_HOME", dir_.path().toUtf8());
  }
  ~TemporaryConfigHome() {
    if (had_) {
      qputenv("XDG_CONFIG_HOME", saved_);
    } else {
      qunsetenv("XDG_CONFIG_HOME");
    }
  }
  QString path() const { return dir_.path(); }

 private:
  QTemporaryDir dir_;
  QByteArray saved_;
  bool had_;
};

QByteArray ReadAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Fills the dialog the way a user would and presses OK.
struct DialogInput {
  QString address;
  QString codePage;
  int connectSeconds = 0;  // 0: leave
  bool insecure = false;
  bool remember = false;
  bool record = true;  // the trace records
};

std::function<bool(QDialog&)> Answer(const DialogInput& input, QString* refusal = nullptr) {
  return [input, refusal](QDialog& dialog) {
    if (!input.address.isNull()) dialog.findChild<QLineEdit*>("edtAddress")->setText(input.address);
    if (!input.codePage.isNull())
      dialog.findChild<QComboBox*>("cmbCodePage")->setCurrentText(input.codePage);
    if (input.connectSeconds > 0)
      dialog.findChild<QSpinBox*>("spnConnect")->setValue(input.connectSeconds);
    dialog.findChild<QCheckBox*>("chkInsecure")->setChecked(input.insecure);
    dialog.findChild<QCheckBox*>("chkRemember")->setChecked(input.remember);
    dialog.findChild<QCheckBox*>("chkRecordTrace")->setChecked(input.record);
    dialog.accept();
    if (refusal) {
      auto* error = dialog.findChild<QLabel*>("lblError");
      *refusal = error->isVisibleTo(&dialog) ? error->text() : QString();
    }
    return dialog.result() == QDialog::Accepted;
  };
}

// The form answered by `modal` and keeping its settings in `file`, starting
// from what the file holds.
void UseModalAndSettings(TForm1& form, ScriptedModal& modal, const QString& file) {
  form.UseModal(modal);
  form.UseSettingsFile(file, console::LoadSettings(file));
}

TEST(Settings, RoundTripWithoutThePassword) {
  TemporaryConfigHome home;
  ScriptedModal modal;
  const QString file = console::SettingsFilePath();
  EXPECT_EQ(file, home.path() + "/morvix/morvix-console.conf");

  {
    TForm1 form;
    UseModalAndSettings(form, modal, file);
    TypeAccount(form, " 1001 ", "demo", "Pa55-secret-word");
    EXPECT_FALSE(QFile::exists(file));  // nothing written at start

    modal.SetNextDialogAnswer(Answer({"http://127.0.0.1:9911/", "GB18030", 7, true, true}));
    form.ShowSettings();
    EXPECT_EQ(form.Gateway().BaseAddress(), "http://127.0.0.1:9911");
    EXPECT_EQ(form.Gateway().CodePage().Name(), "GB18030");
    EXPECT_TRUE(form.Gateway().Settings().insecure);  // for this run
    EXPECT_EQ(form.windowTitle(), "Morvix通信协议示例 — 127.0.0.1");
    ASSERT_TRUE(QFile::exists(file));
    form.close();  // the remembered account is brought up to date
  }

  const QByteArray stored = ReadAll(file);
  EXPECT_FALSE(stored.contains("Pa55-secret-word")) << stored.toStdString();
  EXPECT_FALSE(stored.contains("assword")) << stored.toStdString();
  EXPECT_FALSE(stored.contains("insecure")) << stored.toStdString();
  EXPECT_TRUE(stored.contains("http://127.0.0.1:9911")) << stored.toStdString();

  const console::StoredSettings loaded = console::LoadSettings(file);
  EXPECT_EQ(loaded.gateway.baseAddress, "http://127.0.0.1:9911");
  EXPECT_EQ(loaded.gateway.codePage, "GB18030");
  EXPECT_EQ(loaded.gateway.connectTimeout, std::chrono::seconds(7));
  EXPECT_EQ(loaded.gateway.stallTimeout, std::chrono::seconds(30));
  EXPECT_FALSE(loaded.gateway.insecure);
  EXPECT_TRUE(loaded.rememberAccount);
  EXPECT_EQ(loaded.corpId, "1001");
  EXPECT_EQ(loaded.loginName, "demo");

  // The next run starts with them: the account filled in, the password not.
  TForm1 next(MakeGateway(loaded.gateway.baseAddress, loaded.gateway));
  next.UseModal(modal);
  next.UseSettingsFile(file, loaded);
  EXPECT_EQ(Find<QLineEdit>(next, "edtCorpID")->text(), "1001");
  EXPECT_EQ(Find<QLineEdit>(next, "edtLoginName")->text(), "demo");
  EXPECT_EQ(Find<QLineEdit>(next, "edtPassword")->text(), "");
  EXPECT_FALSE(next.Gateway().Settings().insecure);

  // Forgetting the account removes it from the file.
  modal.SetNextDialogAnswer(Answer({QString(), QString(), 0, false, false}));
  next.ShowSettings();
  EXPECT_FALSE(ReadAll(file).contains("1001")) << ReadAll(file).toStdString();
  EXPECT_FALSE(console::LoadSettings(file).rememberAccount);
}

TEST(Settings, NothingIsWrittenUntilASettingChanges) {
  TemporaryConfigHome home;
  ScriptedModal modal;
  const QString file = console::SettingsFilePath();
  TForm1 form;
  UseModalAndSettings(form, modal, file);
  // OK with nothing changed, then with only the TLS opt-out.
  modal.SetNextDialogAnswer(Answer({}));
  form.ShowSettings();
  EXPECT_FALSE(QFile::exists(file));
  modal.SetNextDialogAnswer(Answer({QString(), QString(), 0, true, false}));
  form.ShowSettings();
  EXPECT_TRUE(form.Gateway().Settings().insecure);
  EXPECT_FALSE(QFile::exists(file));
  // A file picked (the folder last used changes) and the file dialog
  // built and gone: still nothing, neither ours nor the toolkit's.
  modal.SetNextFileName(QStringLiteral("/tmp/pictures/a.png"));
  Click(form, "Button3");
  form.OpenDialog();
  form.close();
  EXPECT_FALSE(QFile::exists(file));
}

TEST(Settings, NothingOfTheToolkitIsWrittenEither) {
  TemporaryConfigHome home;
  {
    TForm1 form;
    form.OpenDialog()->setDirectory(QDir::tempPath());
  }  // a file dialog writes its history when it goes
  EXPECT_TRUE(QDir(home.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty())
      << QDir(home.path())
             .entryList(QDir::NoDotAndDotDot | QDir::AllEntries)
             .join(",")
             .toStdString();
}

TEST(Settings, TheFolderLastUsedIsKeptOnceSettingsAreStored) {
  TemporaryConfigHome home;
  ScriptedModal modal;
  const QString file = console::SettingsFilePath();
  {
    TForm1 form;
    UseModalAndSettings(form, modal, file);
    modal.SetNextDialogAnswer(Answer({QString(), QString(), 20}));
    form.ShowSettings();  // a change: the file exists from now on
    modal.SetNextFileName(QStringLiteral("/tmp/pictures/a.png"));
    Click(form, "Button3");
    form.close();
  }
  EXPECT_EQ(console::LoadSettings(file).lastFolder, "/tmp/pictures");
  TForm1 next;
  next.UseSettingsFile(file, console::LoadSettings(file));
  EXPECT_EQ(next.LastFolder(), "/tmp/pictures");
}

// Recording the trace is on from start-up; the settings dialog or the trace
// window's own box turns it off, and the choice is kept for the next run.
TEST(Settings, TraceRecordingIsTurnedOffAndStaysOff) {
  RawHttpServer server(GatewayLike("0123456789abcdef0123456789abcdef", "100 1"));
  const struct {
    const char* name;
    bool byDialog;  // else by the trace window's "记录"
  } cases[] = {{"the settings dialog", true}, {"the trace window", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryConfigHome home;
    ScriptedModal modal;
    const QString file = console::SettingsFilePath();
    {
      TForm1 form(MakeGateway(server.BaseAddress()));
      UseModalAndSettings(form, modal, file);
      ASSERT_TRUE(form.Trace()->Recording());
      if (c.byDialog) {
        DialogInput off;
        off.record = false;
        modal.SetNextDialogAnswer(Answer(off));
        form.ShowSettings();
      } else {
        form.Trace()->findChild<QCheckBox*>("chkRecord")->click();
      }
      EXPECT_FALSE(form.Trace()->Recording());
      Click(form, "Button6");
      EXPECT_TRUE(form.Trace()->Exchanges().empty());
      EXPECT_EQ(LogEntries(form), QStringList{"100 1"});
    }
    EXPECT_FALSE(console::LoadSettings(file).recordTrace);
    TForm1 next(MakeGateway(server.BaseAddress()));
    next.UseSettingsFile(file, console::LoadSettings(file));
    EXPECT_FALSE(next.Trace()->Recording());
    const QString placeholder =
        next.Trace()->findChild<QPlainTextEdit*>("txtTrace")->placeholderText();
    EXPECT_TRUE(placeholder.contains(QString::fromUtf8("勾选“记录”"))) << placeholder.toStdString();
    EXPECT_EQ(modal.Unanswered(), 0);
  }
}

TEST(Settings, ABadValueIsRefusedInTheDialogWithTheLibrarysMessage) {
  TemporaryConfigHome home;
  ScriptedModal modal;
  const QString file = console::SettingsFilePath();
  TForm1 form;
  UseModalAndSettings(form, modal, file);
  const std::string before = form.Gateway().BaseAddress();
  const struct {
    DialogInput input;
    const char* refusal;
  } cases[] = {
      {{"ftp://gw.example.com", QString()},
       "gateway address \"ftp://gw.example.com\": must start with http:// or https://"},
      {{"http://gw.example.com:0", QString()},
       "gateway address \"http://gw.example.com:0\": has a port that is not a number from 1 to "
       "65535"},
      {{QString(), "NO-SUCH-PAGE"}, "code page \"NO-SUCH-PAGE\": iconv does not know it"},
  };
  for (const auto& c : cases) {
    QString refusal;
    modal.SetNextDialogAnswer(Answer(c.input, &refusal));
    form.ShowSettings();
    EXPECT_EQ(refusal, QString::fromUtf8(c.refusal));
    EXPECT_EQ(form.Gateway().BaseAddress(), before);
  }
  EXPECT_FALSE(QFile::exists(file));
}

TEST(Settings, AnAddressGivenForTheRunIsNotStored) {
  TemporaryConfigHome home;
  ScriptedModal modal;
  const QString file = console::SettingsFilePath();
  console::StoredSettings stored;
  stored.gateway.baseAddress = "http://127.0.0.1:8001";
  ASSERT_TRUE(console::SaveSettings(file, stored));
  QString error;
  const auto options = console::ReadStartOptions(
      console::LoadSettings(file), {"--gateway", "http://127.0.0.1:8002"}, QString(), &error);
  ASSERT_TRUE(options) << error.toStdString();

  TForm1 form(MakeGateway(options->gateway.baseAddress, options->gateway));
  form.UseModal(modal);
  form.UseSettingsFile(file, console::LoadSettings(file), options->runAddress);
  EXPECT_EQ(form.Gateway().BaseAddress(), "http://127.0.0.1:8002");
  // Another setting changed: stored, with the stored address kept.
  modal.SetNextDialogAnswer(Answer({QString(), QString(), 9}));
  form.ShowSettings();
  const console::StoredSettings after = console::LoadSettings(file);
  EXPECT_EQ(after.gateway.connectTimeout, std::chrono::seconds(9));
  EXPECT_EQ(after.gateway.baseAddress, "http://127.0.0.1:8001");
}

TEST(StartOptions, TheGatewayForOneRun) {
  console::StoredSettings stored;
  stored.gateway.baseAddress = "http://stored.example.com";
  const struct {
    QStringList arguments;
    QString environment;
    const char* address;  // the run's address; nullptr: refused
    const char* refusal;  // part of the message
  } cases[] = {
      {{}, "", "http://stored.example.com", ""},
      {{"--gateway", "http://127.0.0.1:9000/"}, "", "http://127.0.0.1:9000/", ""},
      {{"--gateway=https://[::1]:8443"}, "", "https://[::1]:8443", ""},
      {{}, "http://env.example.com:81", "http://env.example.com:81", ""},
      {{"--gateway", "http://arg.example.com"},
       "http://env.example.com",
       "http://arg.example.com",
       ""},
      {{"--gateway"}, "", nullptr, "--gateway needs an address"},
      {{"--gateway", "gw.example.com"},
       "",
       nullptr,
       "--gateway: gateway address \"gw.example.com\": must start with http:// or https://"},
      {{"--gateway="}, "", nullptr, "--gateway: the address is empty"},
      {{},
       "http://user:pw@gw.example.com",
       nullptr,
       "MORVIX_GATEWAY: gateway address \"http://user:pw@gw.example.com\": must not hold a user "
       "name or password"},
      {{"--verbose"}, "", nullptr, "unknown argument \"--verbose\""},
  };
  for (const auto& c : cases) {
    QString error;
    const auto options = console::ReadStartOptions(stored, c.arguments, c.environment, &error);
    const std::string name =
        c.arguments.join(' ').toStdString() + " / " + c.environment.toStdString();
    if (c.address == nullptr) {
      EXPECT_FALSE(options) << name;
      EXPECT_TRUE(error.contains(QString::fromUtf8(c.refusal)))
          << name << ": " << error.toStdString();
    } else {
      ASSERT_TRUE(options) << name << ": " << error.toStdString();
      EXPECT_EQ(options->gateway.baseAddress, c.address) << name;
    }
  }
}

}  // namespace
