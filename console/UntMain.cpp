#include "UntMain.h"

#include <QAction>
#include <QCloseEvent>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QScrollBar>
#include <QShortcut>
#include <QStatusBar>
#include <QTime>
#include <exception>

#include "ConsoleText.h"
#include "LiveCheck.h"
#include "MessageCheck.h"
#include "Multimedia.h"
#include "Preflight.h"
#include "Text.h"
#include "TraceWindow.h"
#include "UntTavrel.h"
#include "ui_UntMain.h"

namespace {

// The form's client area; the status bar sits below it.
constexpr int kFormWidth = 537;
constexpr int kFormHeight = 572;
// The distance between the log's bottom edge and the form's; it keeps it
// when the window is resized.
constexpr int kLogBottomMargin = kFormHeight - (442 + 126);

// How long a closing window waits for a cancelled command.
constexpr std::chrono::milliseconds kCloseWait{900};

const QString kCaption = QStringLiteral("Morvix通信协议示例");

// The log entries of a command that was stopped.
const QString kCancelled = QStringLiteral("已取消");
const QString kCancelledMayBeAccepted =
    QStringLiteral("已取消：消息已发出，网关可能已接受这条消息。再次发送前请先查看状态报告。");
const QString kMayBeAccepted =
    QStringLiteral("消息已发出但没有收到回复，网关可能已接受这条消息：再次发送前请先查看状态报告");

// The names of the four commands as the status bar shows them.
const QString kSendText = QStringLiteral("发送短信");
const QString kSendMultimedia = QStringLiteral("发送彩信");
const QString kReceiveMessages = QStringLiteral("接收短信");
const QString kReceiveReports = QStringLiteral("接收状态报告");

// The log save dialog's two choices of line ends.
const QString kKeepLineEnds = QStringLiteral("保留日志中的换行 CR LF (*)");
const QString kPlainLineFeeds = QStringLiteral("仅 LF 换行 (*)");

std::string Utf8(const QString& text) { return text.toStdString(); }
QString FromUtf8(const std::string& text) { return QString::fromStdString(text); }

UntTavrel::Credentials Account(const TForm1::Credentials& c) {
  return {c.CorpID, c.LoginName, c.Password};
}

const char* const kFormFontFamilies[] = {"Tahoma", "DejaVu Sans", "Noto Sans CJK SC"};

QFont FormFont(int pixelSize) {
  QFont font;
  font.setFamilies({kFormFontFamilies[0], kFormFontFamilies[1], kFormFontFamilies[2]});
  font.setPixelSize(pixelSize);
  return font;
}

QString UploadLabel(compose::MultimediaStep::Kind kind) {
  using Kind = compose::MultimediaStep::Kind;
  switch (kind) {
    case Kind::Sound:
      return QStringLiteral("上传铃声");
    case Kind::Picture:
      return QStringLiteral("上传图片");
    case Kind::Text:
      return QStringLiteral("上传文本");
    case Kind::Description:
      return QStringLiteral("上传帧描述");
    case Kind::Submit:
      break;
  }
  return {};
}

QString Seconds(qint64 ms) { return QString::number(static_cast<double>(ms) / 1000.0, 'f', 1); }

// A reply logged under the reply rule.
LogLine ReplyLine(const std::string& reply) {
  return {true, FromUtf8(compose::ExpandLineFeeds(reply))};
}

}  // namespace

TForm1::TForm1(UntTavrel::Gateway gateway, QWidget* parent)
    : QWidget(parent), gateway_(std::move(gateway)), ui(std::make_unique<Ui::TForm1>()) {
  setFont(FormFont(11));
  ui->setupUi(this);
  setObjectName(QStringLiteral("Form1"));

  QFont big = FormFont(16);
  ui->Label11->setFont(big);
  QPalette red = ui->Label11->palette();
  red.setColor(QPalette::WindowText, Qt::red);
  ui->Label11->setPalette(red);

  // Tabs drawn as buttons, compact enough that Button5 and Button6 beside
  // them cover none.
  ui->PageControl1->setStyleSheet(QStringLiteral(
      "QTabWidget::tab-bar { left: 0px; }"
      "QTabBar::tab { min-height: 17px; padding: 1px 2px; margin-right: 3px;"
      " border: 1px solid palette(mid); border-radius: 2px; background: palette(button); }"
      "QTabBar::tab:selected { background: palette(midlight); border-color: palette(dark); }"));
  ui->PageControl1->setCurrentIndex(0);
  ui->Button5->raise();
  ui->Button6->raise();
  ui->edtSound->setText(QStringLiteral(MORVIX_SAMPLE_SOUND));

  // Tab in a multi-line box moves to the next control; it never types a
  // tab character that would then be sent.
  for (QPlainTextEdit* box : {ui->edtMobs, ui->edtMsg, ui->edtText, ui->Memo3})
    box->setTabChangesFocus(true);

  ui->Memo3->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(ui->Memo3, &QWidget::customContextMenuRequested, this, &TForm1::ShowLogMenu);

  presentError_ = [this](const QString& message) {
    QMessageBox::critical(this, windowTitle(), message);
  };
  chooseFile_ = [this]() -> QString {
    QFileDialog* dialog = OpenDialog();
    if (!lastFolder_.isEmpty()) dialog->setDirectory(lastFolder_);
    if (dialog->exec() != QDialog::Accepted || dialog->selectedFiles().isEmpty()) return {};
    return dialog->selectedFiles().constFirst();
  };
  presentSettings_ = [](SettingsDialog& dialog) { return dialog.exec() == QDialog::Accepted; };
  chooseLogSave_ = [this]() -> std::optional<LogSaveChoice> {
    QFileDialog dialog(this, QStringLiteral("保存日志"), lastFolder_);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setNameFilters({kKeepLineEnds, kPlainLineFeeds});
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
    return LogSaveChoice{dialog.selectedFiles().constFirst(),
                         dialog.selectedNameFilter() == kPlainLineFeeds};
  };
  workingFileBase_ =
      QString::fromStdString(compose::WorkingFileBase(compose::ExecutableDirectory()));

  connect(ui->Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
  connect(ui->Button2, &QPushButton::clicked, this, &TForm1::Button2Click);
  connect(ui->Button3, &QPushButton::clicked, this, &TForm1::Button3Click);
  connect(ui->Button4, &QPushButton::clicked, this, &TForm1::Button4Click);
  connect(ui->Button5, &QPushButton::clicked, this, &TForm1::Button5Click);
  connect(ui->Button6, &QPushButton::clicked, this, &TForm1::Button6Click);

  BuildStatusBar();
  BuildChecks();

  connect(&runner_, &CommandRunner::Started, this, &TForm1::OnStarted);
  connect(&runner_, &CommandRunner::Progressed, this, &TForm1::OnProgress);
  connect(&runner_, &CommandRunner::Finished, this, &TForm1::OnFinished);
  connect(&runner_, &CommandRunner::Failed, this, &TForm1::OnFailed);
  elapsedTimer_.setInterval(100);
  connect(&elapsedTimer_, &QTimer::timeout, this, [this] {
    if (runner_.Busy()) {
      ShowStatus(QStringLiteral("正在%1… %2 秒%3")
                     .arg(runner_.Name(), Seconds(runner_.ElapsedMs()),
                          runner_.CancelRequested() ? QStringLiteral("（正在取消）") : QString()));
    }
  });

  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  connect(escape, &QShortcut::activated, this, &TForm1::CancelCommand);
  auto* traceKey = new QShortcut(QKeySequence(Qt::Key_F12), this);
  connect(traceKey, &QShortcut::activated, this, &TForm1::ShowTrace);
  auto* settingsKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma), this);
  connect(settingsKey, &QShortcut::activated, this, &TForm1::ShowSettings);

  UpdateTitle();

  // The form's client area is 537 x 572 with the status bar below it,
  // centred on the screen.
  resize(kFormWidth, kFormHeight + StatusBar1->sizeHint().height());
  if (const QScreen* screen = this->screen()) {
    move(screen->availableGeometry().center() - rect().center());
  }
}

TForm1::~TForm1() = default;

void TForm1::BuildStatusBar() {
  StatusBar1 = new QStatusBar(this);
  StatusBar1->setObjectName(QStringLiteral("StatusBar1"));
  StatusBar1->setSizeGripEnabled(false);

  Label14 = new QLabel(StatusBar1);
  Label14->setObjectName(QStringLiteral("Label14"));
  Label14->setMinimumWidth(40);
  Label14->installEventFilter(this);
  StatusBar1->addWidget(Label14, 1);

  ProgressBar1 = new QProgressBar(StatusBar1);
  ProgressBar1->setObjectName(QStringLiteral("ProgressBar1"));
  ProgressBar1->setFixedWidth(150);
  ProgressBar1->setMaximumHeight(16);
  ProgressBar1->hide();
  StatusBar1->addPermanentWidget(ProgressBar1);

  const auto button = [this](const char* name, const QString& text, const QString& tip) {
    auto* b = new QPushButton(text, StatusBar1);
    b->setObjectName(QString::fromLatin1(name));
    b->setAutoDefault(false);
    b->setToolTip(tip);
    b->setMinimumWidth(b->fontMetrics().horizontalAdvance(text) + 16);
    StatusBar1->addPermanentWidget(b);
    return b;
  };
  Button7 = button("Button7", QStringLiteral("取消"), QStringLiteral("停止正在运行的命令 (Esc)"));
  Button7->setEnabled(false);
  Button8 = button("Button8", QStringLiteral("跟踪"), QStringLiteral("通信跟踪窗口 (F12)"));
  Button9 = button("Button9", QStringLiteral("设置"), QStringLiteral("网关设置 (Ctrl+,)"));
  connect(Button7, &QPushButton::clicked, this, &TForm1::Button7Click);
  connect(Button8, &QPushButton::clicked, this, &TForm1::Button8Click);
  connect(Button9, &QPushButton::clicked, this, &TForm1::Button9Click);

  // After every control of the form in the tab order.
  QWidget::setTabOrder(ui->Button6, Button7);
  QWidget::setTabOrder(Button7, Button8);
  QWidget::setTabOrder(Button8, Button9);
  ShowStatus(QStringLiteral("网关 %1").arg(FromUtf8(gateway_.BaseAddress())));
}

void TForm1::BuildChecks() {
  // In the free space of each page, outside the tab order (labels take no
  // focus).
  Label15 = new QLabel(ui->TabSheet1);
  Label15->setObjectName(QStringLiteral("Label15"));
  Label15->setGeometry(3, 174, 513, 16);
  Label16 = new QLabel(ui->TabSheet2);
  Label16->setObjectName(QStringLiteral("Label16"));
  Label16->setGeometry(292, 202, 224, 16);
  Label16->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  connect(ui->edtMsg, &QPlainTextEdit::textChanged, this, &TForm1::UpdateTextCheck);
  for (QLineEdit* box : {ui->edtPic, ui->edtSound})
    connect(box, &QLineEdit::textChanged, this, &TForm1::UpdatePreflight);
  connect(ui->edtText, &QPlainTextEdit::textChanged, this, &TForm1::UpdatePreflight);
  // A file may have changed while the other page was shown.
  connect(ui->PageControl1, &QTabWidget::currentChanged, this, &TForm1::UpdatePreflight);
  UpdateTextCheck();
  UpdatePreflight();
}

namespace {

void Show(QLabel* label, const CheckLabel& check) {
  label->setText(check.text);
  label->setToolTip(check.toolTip);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText,
                   check.warning ? QColor(Qt::red)
                                 : label->parentWidget()->palette().color(QPalette::WindowText));
  label->setPalette(palette);
}

}  // namespace

void TForm1::UpdateTextCheck() {
  // The text as it is sent: line breaks as CR LF, trimmed.
  const std::string text = compose::PrepareLines(Utf8(ui->edtMsg->toPlainText()));
  Show(Label15, DescribeTextCheck(UntTavrel::CheckText(text, gateway_.CodePage())));
}

void TForm1::UpdatePreflight() {
  compose::MultimediaMessage message;
  message.sound = Utf8(ui->edtSound->text());
  message.picture = Utf8(ui->edtPic->text());
  message.text = Utf8(ui->edtText->toPlainText());
  Show(Label16, DescribePreflight(compose::CheckMultimedia(message, gateway_.CodePage())));
}

void TForm1::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const int bar = StatusBar1->sizeHint().height();
  StatusBar1->setGeometry(0, event->size().height() - bar, event->size().width(), bar);
  // The log is anchored to the left, top and bottom edges of the form.
  const QRect log = ui->Memo3->geometry();
  ui->Memo3->setGeometry(log.x(), log.y(), log.width(),
                         std::max(0, event->size().height() - bar - log.y() - kLogBottomMargin));
  ShowStatus(statusText_);
}

void TForm1::closeEvent(QCloseEvent* event) {
  if (runner_.Busy()) {
    runner_.Cancel();
    runner_.Wait(kCloseWait);
  }
  if (trace_) trace_->close();
  // What the window remembers on its own (the account when asked to, the
  // folder last used) is kept only once the user has stored a setting.
  if (!settingsPath_.isEmpty() && QFileInfo::exists(settingsPath_)) StoreSettings();
  QWidget::closeEvent(event);
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
  // The status text is elided to the width its label gets from the bar.
  if (watched == Label14 && event->type() == QEvent::Resize) ShowStatus(statusText_);
  return QWidget::eventFilter(watched, event);
}

void TForm1::UpdateTitle() {
  setWindowTitle(kCaption + QStringLiteral(" — ") + FromUtf8(gateway_.Host()));
}

void TForm1::ShowStatus(const QString& text) {
  statusText_ = text;
  Label14->setToolTip(text);
  const int width = std::max(0, Label14->width() - 2);
  Label14->setText(Label14->fontMetrics().elidedText(text, Qt::ElideRight, width));
}

TForm1::Credentials TForm1::ReadCredentials() const {
  return {compose::TrimControlText(Utf8(ui->edtCorpID->text())),
          compose::TrimControlText(Utf8(ui->edtLoginName->text())),
          compose::TrimControlText(Utf8(ui->edtPassword->text()))};
}

void TForm1::AppendLogLine(const QString& line) {
  logText_ += line + QStringLiteral("\r\n");
  ui->Memo3->appendPlainText(RenderLogText(line));
  ui->Memo3->verticalScrollBar()->setValue(ui->Memo3->verticalScrollBar()->maximum());
}

void TForm1::AppendLogEntry(const QString& text) {
  AppendLogLine(FormatLogEntry(QTime::currentTime(), text));
}

template <typename Command>
void TForm1::Guarded(Command&& command) {
  try {
    command();
  } catch (const std::exception& e) {
    presentError_(QString::fromStdString(e.what()));
  } catch (...) {
    presentError_(QStringLiteral("Unknown error"));
  }
}

void TForm1::Button1Click() {
  Guarded([this] { SendText(); });
}
void TForm1::Button2Click() {
  Guarded([this] { SendMultimedia(); });
}
void TForm1::Button3Click() {
  Guarded([this] { ChooseFileInto(ui->edtPic); });
}
void TForm1::Button4Click() {
  Guarded([this] { ChooseFileInto(ui->edtSound); });
}
void TForm1::Button5Click() {
  Guarded([this] { ReceiveMessages(); });
}
void TForm1::Button6Click() {
  Guarded([this] { ReceiveReports(); });
}
void TForm1::Button7Click() { CancelCommand(); }
void TForm1::Button8Click() { ShowTrace(); }
void TForm1::Button9Click() { ShowSettings(); }

QFileDialog* TForm1::OpenDialog() {
  if (OpenDialog1 == nullptr) {
    OpenDialog1 = new QFileDialog(this);
    OpenDialog1->setObjectName(QStringLiteral("OpenDialog1"));
    OpenDialog1->setFileMode(QFileDialog::ExistingFile);
    OpenDialog1->setWindowTitle(QString());
  }
  return OpenDialog1;
}

void TForm1::ChooseFileInto(QLineEdit* edit) {
  const QString path = chooseFile_();
  if (path.isEmpty()) return;
  edit->setText(path);
  lastFolder_ = QFileInfo(path).absolutePath();
}

// ---- running commands -----------------------------------------------------

void TForm1::Start(const QString& name, CommandRunner::Job job) {
  const bool traced = trace_ != nullptr && trace_->Recording();
  runner_.Run(name, std::move(job), traced);
}

void TForm1::SetBusy(bool busy) {
  QWidget* focused = focusWidget();
  const bool commandFocused = focused == ui->Button1 || focused == ui->Button2 ||
                              focused == ui->Button5 || focused == ui->Button6;
  if (busy && commandFocused) {
    // A disabled button gives its focus away; park it on the window, where
    // keys do nothing, rather than on the next box, where a second Space
    // or Enter would type into it.
    focusBefore_ = focused;
    setFocus(Qt::OtherFocusReason);
  }
  for (QPushButton* b : {ui->Button1, ui->Button2, ui->Button5, ui->Button6}) b->setEnabled(!busy);
  Button7->setEnabled(busy);
  if (busy) {
    setCursor(Qt::BusyCursor);
    elapsedTimer_.start();
  } else {
    unsetCursor();
    elapsedTimer_.stop();
    ProgressBar1->hide();
    if (focusBefore_ != nullptr && focusWidget() == this) focusBefore_->setFocus();
    focusBefore_ = nullptr;
  }
}

void TForm1::OnStarted(const QString& name) {
  SetBusy(true);
  ShowStatus(QStringLiteral("正在%1… 0.0 秒").arg(name));
}

void TForm1::OnProgress(const CommandProgress& progress) {
  if (progress.label.isEmpty()) {
    ProgressBar1->hide();
    return;
  }
  // Bytes of the current file, in KiB so that large files fit an int.
  const auto kib = [](std::uint64_t bytes) { return static_cast<int>(bytes / 1024); };
  if (progress.total > 0) {
    ProgressBar1->setRange(0, std::max(1, kib(progress.total)));
    ProgressBar1->setValue(kib(progress.sent));
  } else {
    ProgressBar1->setRange(0, 0);
  }
  ProgressBar1->setFormat(QStringLiteral("%1 %2/%3  %p%")
                              .arg(progress.label)
                              .arg(progress.upload)
                              .arg(progress.uploads));
  ProgressBar1->show();
}

void TForm1::CancelCommand() {
  if (!runner_.Busy()) return;
  runner_.Cancel();
  ShowStatus(QStringLiteral("正在%1… %2 秒（正在取消）")
                 .arg(runner_.Name(), Seconds(runner_.ElapsedMs())));
}

void TForm1::OnFinished(const CommandOutcome& outcome) {
  const QString name = runner_.Name();
  const qint64 elapsed = runner_.ElapsedMs();
  for (const LogLine& line : outcome.log) {
    if (line.stamped) {
      AppendLogEntry(line.text);
    } else {
      AppendLogLine(line.text);
    }
  }
  if (outcome.cancelled)
    AppendLogEntry(outcome.mayHaveBeenAccepted ? kCancelledMayBeAccepted : kCancelled);
  if (trace_ != nullptr && !outcome.trace.empty()) trace_->AddCommand(name, outcome.trace);

  QString status = outcome.cancelled ? QStringLiteral("%1：已取消（%2 秒）")
                                     : QStringLiteral("%1：完成（%2 秒）");
  status = status.arg(name, Seconds(elapsed));
  if (!outcome.note.isEmpty()) status += QStringLiteral("  ") + outcome.note;
  SetBusy(false);
  ShowStatus(status);
  if (!outcome.localError.isEmpty()) presentError_(outcome.localError);
}

void TForm1::OnFailed(const QString& message) {
  SetBusy(false);
  ShowStatus(QStringLiteral("%1：失败").arg(runner_.Name()));
  presentError_(message);
}

// ---- the four commands ----------------------------------------------------

// Incoming messages: the reply's LFs become CR LF, then its ANSI bytes are
// percent-decoded and read as UTF-8.
void TForm1::ReceiveMessages() {
  if (runner_.Busy()) return;
  const UntTavrel::Credentials account = Account(ReadCredentials());
  Start(kReceiveMessages, [gateway = gateway_, account](CommandRunner::Context& context) {
    CommandOutcome outcome;
    const UntTavrel::Reply reply = gateway.GetMo(account, "2", context.Hooks());
    if (reply.outcome == UntTavrel::Outcome::Cancelled) {
      outcome.cancelled = true;
      return outcome;
    }
    const std::string decoded = compose::DecodeIncoming(gateway.CodePage(), reply.text);
    outcome.log.push_back(
        {true, QString::fromUtf8(decoded.data(), static_cast<qsizetype>(decoded.size()))});
    return outcome;
  });
}

void TForm1::ReceiveReports() {
  if (runner_.Busy()) return;
  const UntTavrel::Credentials account = Account(ReadCredentials());
  Start(kReceiveReports, [gateway = gateway_, account](CommandRunner::Context& context) {
    CommandOutcome outcome;
    const UntTavrel::Reply reply = gateway.GetReport(account, context.Hooks());
    if (reply.outcome == UntTavrel::Outcome::Cancelled) {
      outcome.cancelled = true;
      return outcome;
    }
    outcome.log.push_back(ReplyLine(reply.text));
    return outcome;
  });
}

void TForm1::SendText() {
  if (runner_.Busy()) return;
  const UntTavrel::Credentials account = Account(ReadCredentials());
  compose::TextMessage message;
  message.mobs = Utf8(ui->edtMobs->toPlainText());
  message.text = Utf8(ui->edtMsg->toPlainText());
  message.subNumber = Utf8(ui->edtSubNumber->text());
  if (ui->RadioGroup1Item1->isChecked()) message.kind = compose::TextKind::Long;
  if (ui->RadioGroup1Item2->isChecked()) message.kind = compose::TextKind::Push;
  const UntTavrel::Submission submission = compose::PrepareTextSubmission(message);
  Start(kSendText, [gateway = gateway_, account, submission](CommandRunner::Context& context) {
    CommandOutcome outcome;
    const UntTavrel::Reply reply = gateway.PutMt(account, submission, context.Hooks());
    if (reply.outcome == UntTavrel::Outcome::Cancelled) {
      outcome.cancelled = true;
      outcome.mayHaveBeenAccepted = reply.MayHaveBeenAccepted();
      return outcome;
    }
    outcome.log.push_back(ReplyLine(reply.text));
    if (reply.MayHaveBeenAccepted()) outcome.note = kMayBeAccepted;
    return outcome;
  });
}

void TForm1::SendMultimedia() {
  if (runner_.Busy()) return;
  const UntTavrel::Credentials account = Account(ReadCredentials());
  compose::MultimediaJob job;
  job.message.mobs = Utf8(ui->edtMobs->toPlainText());
  job.message.title = Utf8(ui->edtMmsTitle->text());
  job.message.playTime = Utf8(ui->edtPlayTime->text());
  job.message.sound = Utf8(ui->edtSound->text());
  job.message.picture = Utf8(ui->edtPic->text());
  job.message.text = Utf8(ui->edtText->toPlainText());
  job.message.subNumber = Utf8(ui->edtSubNumber->text());
  job.workingFiles.directory = compose::WorkingDirectory(Utf8(workingFileBase_));
  Start(kSendMultimedia, [gateway = gateway_, account,
                          job = std::move(job)](CommandRunner::Context& context) mutable {
    using Ending = compose::MultimediaResult::Ending;
    job.hooks = context.Hooks();
    job.onStep = [&context](const compose::MultimediaStep& step) {
      context.Step(UploadLabel(step.kind), step.upload, step.uploads);
    };
    const compose::MultimediaResult result = compose::SendMultimedia(gateway, account, job);

    CommandOutcome outcome;
    if (result.ending == Ending::Cancelled) {
      // Only this command's cancel entry: no notice for the upload it
      // stopped, no text for the submit it stopped.
      outcome.cancelled = true;
      const bool submitted = !result.steps.empty() &&
                             result.steps.back().step.kind == compose::MultimediaStep::Kind::Submit;
      outcome.mayHaveBeenAccepted = submitted && result.steps.back().reply.MayHaveBeenAccepted();
      return outcome;
    }
    for (const compose::LogItem& item : result.log) {
      if (item.kind == compose::LogItem::Kind::Notice) {
        outcome.log.push_back({false, FromUtf8(item.text)});
      } else {
        outcome.log.push_back(ReplyLine(item.text));
      }
    }
    if (result.ending == Ending::UploadFailed && !result.steps.empty()) {
      // The log keeps the bare notice; why it failed goes to the status bar.
      const compose::MultimediaResult::Exchange& failed = result.steps.back();
      outcome.note = QStringLiteral("%1失败：%2")
                         .arg(UploadLabel(failed.step.kind),
                              FromUtf8(compose::TrimControlText(failed.reply.text)));
    }
    if (result.ending == Ending::Submitted && !result.steps.empty() &&
        result.steps.back().reply.MayHaveBeenAccepted())
      outcome.note = kMayBeAccepted;
    if (result.ending == Ending::LocalFileError) outcome.localError = FromUtf8(result.error);
    return outcome;
  });
}

// ---- trace, settings, log -------------------------------------------------

TraceWindow* TForm1::Trace() {
  if (trace_ == nullptr) {
    trace_ = new TraceWindow(this);
    trace_->setWindowTitle(QStringLiteral("通信跟踪 — ") + windowTitle());
  }
  return trace_;
}

void TForm1::ShowTrace() {
  TraceWindow* trace = Trace();
  if (!trace->isVisible()) trace->SetRecording(true);
  trace->show();
  trace->raise();
  trace->activateWindow();
}

void TForm1::ShowSettings() {
  SettingsDialog::Values values;
  values.gateway = gateway_.Settings();
  values.gateway.insecure = insecure_;
  values.rememberAccount = stored_.rememberAccount;
  SettingsDialog dialog(values, this);
  if (!presentSettings_(dialog)) return;
  if (dialog.AcceptedGateway()) ApplySettings(dialog.AcceptedValues(), *dialog.AcceptedGateway());
}

console::StoredSettings TForm1::CurrentStoredSettings() const {
  console::StoredSettings current;
  current.gateway = gateway_.Settings();
  current.gateway.insecure = false;
  // An address given for this run only is not stored: the stored one stays.
  if (!runAddress_.empty() && current.gateway.baseAddress == runAddress_)
    current.gateway.baseAddress = stored_.gateway.baseAddress;
  current.rememberAccount = stored_.rememberAccount;
  current.lastFolder = lastFolder_;
  if (current.rememberAccount) {
    current.corpId = ui->edtCorpID->text().trimmed();
    current.loginName = ui->edtLoginName->text().trimmed();
  }
  return current;
}

void TForm1::ApplySettings(const SettingsDialog::Values& values,
                           const UntTavrel::Gateway& gateway) {
  const UntTavrel::GatewaySettings before = gateway_.Settings();
  const bool rememberBefore = stored_.rememberAccount;
  gateway_ = gateway;
  insecure_ = values.gateway.insecure;
  stored_.rememberAccount = values.rememberAccount;
  UpdateTitle();
  UpdateTextCheck();
  UpdatePreflight();
  if (trace_) trace_->setWindowTitle(QStringLiteral("通信跟踪 — ") + windowTitle());
  ShowStatus(QStringLiteral("网关 %1%2")
                 .arg(FromUtf8(gateway_.BaseAddress()),
                      insecure_ ? QStringLiteral("（不验证 TLS 证书）") : QString()));

  // Only a change is stored; the TLS opt-out alone changes nothing on disk.
  console::StoredSettings a;
  a.gateway = before;
  a.gateway.insecure = false;
  a.rememberAccount = rememberBefore;
  console::StoredSettings b;
  b.gateway = gateway_.Settings();
  b.gateway.insecure = false;
  b.rememberAccount = stored_.rememberAccount;
  if (!(a == b) && !settingsPath_.isEmpty()) StoreSettings();
}

void TForm1::UseSettingsFile(const QString& path, const console::StoredSettings& stored,
                             const std::string& runAddress) {
  settingsPath_ = path;
  stored_ = stored;
  runAddress_ = runAddress;
  if (!stored_.lastFolder.isEmpty()) lastFolder_ = stored_.lastFolder;
  if (stored_.rememberAccount) {
    ui->edtCorpID->setText(stored_.corpId);
    ui->edtLoginName->setText(stored_.loginName);
  }
}

void TForm1::StoreSettings() {
  const console::StoredSettings current = CurrentStoredSettings();
  if (QFileInfo::exists(settingsPath_) && current == stored_) return;
  QString error;
  if (!console::SaveSettings(settingsPath_, current, &error)) {
    ShowStatus(QStringLiteral("设置未能保存：%1").arg(error));
    return;
  }
  stored_ = current;
}

QString TForm1::LogTextWithLineFeeds() const { return RenderLogText(logText_); }

void TForm1::ShowLogMenu(const QPoint& position) {
  std::unique_ptr<QMenu> menu(ui->Memo3->createStandardContextMenu());
  menu->addSeparator();
  QAction* save = menu->addAction(QStringLiteral("保存日志…"));
  save->setObjectName(QStringLiteral("actSaveLog"));
  QAction* clear = menu->addAction(QStringLiteral("清除"));
  clear->setObjectName(QStringLiteral("actClearLog"));
  save->setEnabled(!logText_.isEmpty());
  connect(save, &QAction::triggered, this, &TForm1::SaveLog);
  connect(clear, &QAction::triggered, this, &TForm1::ClearLog);
  menu->exec(ui->Memo3->viewport()->mapToGlobal(position));
}

void TForm1::SaveLog() {
  const std::optional<LogSaveChoice> choice = chooseLogSave_();
  if (!choice || choice->path.isEmpty()) return;
  const QString text = choice->plainLineFeeds ? LogTextWithLineFeeds() : logText_;
  QFile file(choice->path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text.toUtf8()) < 0) {
    presentError_(QStringLiteral("%1: %2").arg(choice->path, file.errorString()));
    return;
  }
  lastFolder_ = QFileInfo(choice->path).absolutePath();
  ShowStatus(QStringLiteral("日志已保存到 %1").arg(choice->path));
}

void TForm1::ClearLog() {
  logText_.clear();
  ui->Memo3->clear();
}
