/*
 * Runs the main form: turns its boxes into jobs for the four commands, runs one at a time and
 * shows how each ended. A command button goes through Guarded to a method that checks runner_,
 * obtains a journal, reads the boxes and calls Start; the runner's signals then lead to SetBusy,
 * OnFinished or OnFailed. The jobs capture gateway, account and fields by value, so later edits to
 * the form do not reach them. The trace, history and bulk windows are made at first use, so other
 * code tests their pointers, and ApplySettings passes changed settings to the trace and history
 * windows.
 */
#include "UntMain.h"

#include <QCloseEvent>
#include <QFileInfo>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QShortcut>
#include <QTabBar>
#include <QTime>
#include <exception>

#include "BulkWindow.h"
#include "CommandLog.h"
#include "ConsoleText.h"
#include "HistoryWindow.h"
#include "Jobs.h"
#include "LiveCheck.h"
#include "MessageCheck.h"
#include "Modal.h"
#include "Multimedia.h"
#include "Preflight.h"
#include "ResultLog.h"
#include "StatusBar.h"
#include "Text.h"
#include "TraceWindow.h"
#include "Translations.h"
#include "UntTavrel.h"
#include "WorkingFolder.h"
#include "ui_UntMain.h"

namespace {

// The form's client area; the status bar sits below it.
constexpr int kFormWidth = 537;
// The log's top at 442 and its height of 126 end at 568, so kLogBottomMargin comes to 4 pixels.
constexpr int kFormHeight = 572;
// The distance between the log's bottom edge and the form's; it keeps it
// when the window is resized.
constexpr int kLogBottomMargin = kFormHeight - (442 + 126);

// How long a closing window waits for a cancelled command.
constexpr std::chrono::milliseconds kCloseWait{900};

const QString kCaption = QStringLiteral("Morvix通信协议示例");

// The names of the four commands as the status bar shows them.
const QString kSendText = QStringLiteral("发送短信");
const QString kSendMultimedia = QStringLiteral("发送彩信");
const QString kReceiveMessages = QStringLiteral("接收短信");
const QString kReceiveReports = QStringLiteral("接收状态报告");

std::string Utf8(const QString& text) { return text.toStdString(); }
QString FromUtf8(const std::string& text) { return QString::fromStdString(text); }

const char* const kFormFontFamilies[] = {"Tahoma", "DejaVu Sans", "Noto Sans CJK SC"};

// Of the form's families, in order, those installed. A family that is not
// installed draws nothing (the next one of the list does), yet Qt asks
// fontconfig for its substitutes for every font made from the list: with
// Tahoma missing, as on most Linux desktops, that was a tenth of the
// window's start-up.
const QStringList& InstalledFormFamilies() {
  // Worked out once, at the first call, which needs the application object to exist for
  // QFontDatabase. A family installed later is not noticed until the next start.
  static const QStringList installed = [] {
    QStringList families;
    for (const char* family : kFormFontFamilies) {
      const QString name = QString::fromLatin1(family);
      if (QFontDatabase::hasFamily(name)) families << name;
    }
    return families;
  }();
  return installed;
}

QFont FormFont(int pixelSize) {
  QFont font;
  font.setFamilies(InstalledFormFamilies());
  // Pixels rather than points, because the form's geometry is in pixels and would not grow with
  // the screen's resolution.
  font.setPixelSize(pixelSize);
  return font;
}

// Shift+Enter in a multi-line box breaks the line as Enter does; the box
// would otherwise put in a U+2028 line separator, which the gateway's code
// page cannot carry.
class PlainLineBreaks : public QObject {
 public:
  using QObject::QObject;

  // Returning true swallows the key, so the box never sees it; false lets it take its usual
  // course. The cast is valid only after the type test. Key_Return is the main key and Key_Enter
  // the keypad's, so both count, and a read-only box is left alone.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
    auto* box = qobject_cast<QPlainTextEdit*>(watched);
    if (!enter || !(key->modifiers() & Qt::ShiftModifier) || box == nullptr || box->isReadOnly())
      return false;
    box->insertPlainText(QStringLiteral("\n"));
    return true;
  }
};

}  // namespace

// The order of the steps matters: the widgets of setupUi come first, then the status bar and the
// check lines, then the runner's signals and the size. The size computed at the end and
// resizeEvent both use StatusBar1, so it has to exist before the first resize event arrives.
TForm1::TForm1(UntTavrel::Gateway gateway, QWidget* parent)
    : QWidget(parent),
      gateway_(std::move(gateway)),
      ui(std::make_unique<Ui::TForm1>()),
      modal_(&console::DesktopModal()),
      journal_(qEnvironmentVariable("MORVIX_JOURNAL")) {
  // The toolkit's texts (file dialog, context menus) in Chinese like the
  // form's, once for the process.
  static const bool translated = console::InstallToolkitTranslations();
  Q_UNUSED(translated);
  setFont(FormFont(11));
  ui->setupUi(this);
  setObjectName(QStringLiteral("Form1"));

  QFont big = FormFont(16);
  ui->Label11->setFont(big);
  QPalette red = ui->Label11->palette();
  red.setColor(QPalette::WindowText, Qt::red);
  ui->Label11->setPalette(red);

  // Tabs drawn as buttons, compact enough that Button5 and Button6 beside
  // them cover none. The style sheet is the tab bar's alone: on the tab
  // widget it would restyle every widget of both pages through Qt's style
  // sheet style, a tenth of the start-up, and it gave the check line made
  // after it (Label15) the application's font instead of the form's.
  ui->PageControl1->tabBar()->setStyleSheet(QStringLiteral(
      "QTabBar::tab { min-height: 17px; padding: 1px 2px; margin-right: 3px;"
      " border: 1px solid palette(mid); border-radius: 2px; background: palette(button); }"
      "QTabBar::tab:selected { background: palette(midlight); border-color: palette(dark); }"));
  ui->PageControl1->setCurrentIndex(0);
  ui->Button5->raise();
  ui->Button6->raise();
  ui->edtSound->setText(SampleSoundAddress(gateway_.BaseAddress()));

  // Tab in a multi-line box moves to the next control; it never types a
  // tab character that would then be sent.
  for (QPlainTextEdit* box : {ui->edtMobs, ui->edtMsg, ui->edtText, ui->Memo3})
    box->setTabChangesFocus(true);
  auto* lineBreaks = new PlainLineBreaks(this);
  for (QPlainTextEdit* box : {ui->edtMobs, ui->edtMsg, ui->edtText})
    box->installEventFilter(lineBreaks);

  log_ = new console::ResultLog(ui->Memo3);
  connect(log_, &console::ResultLog::SaveRequested, this, &TForm1::SaveLog);
  workingFileBase_ =
      QString::fromStdString(console::WorkingFileBase(compose::ExecutableDirectory()));

  connect(ui->Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
  connect(ui->Button2, &QPushButton::clicked, this, &TForm1::Button2Click);
  connect(ui->Button3, &QPushButton::clicked, this, &TForm1::Button3Click);
  connect(ui->Button4, &QPushButton::clicked, this, &TForm1::Button4Click);
  connect(ui->Button5, &QPushButton::clicked, this, &TForm1::Button5Click);
  connect(ui->Button6, &QPushButton::clicked, this, &TForm1::Button6Click);

  BuildStatusBar();
  BuildChecks();
  // The trace window is made when it is first shown or first given an
  // exchange, not before the form's first paint.

  connect(&runner_, &CommandRunner::Started, this, [this] { SetBusy(true); });
  // BuildStatusBar connected the bar to the runner earlier, and Qt calls slots in the order of
  // connection: the bar's timer is stopped before OnFinished or OnFailed writes the result.
  connect(&runner_, &CommandRunner::Finished, this, &TForm1::OnFinished);
  connect(&runner_, &CommandRunner::Failed, this, &TForm1::OnFailed);

  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  connect(escape, &QShortcut::activated, this, &TForm1::CancelCommand);
  auto* traceKey = new QShortcut(QKeySequence(Qt::Key_F12), this);
  connect(traceKey, &QShortcut::activated, this, &TForm1::ShowTrace);
  auto* settingsKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma), this);
  connect(settingsKey, &QShortcut::activated, this, &TForm1::ShowSettings);
  auto* historyKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_H), this);
  connect(historyKey, &QShortcut::activated, this, &TForm1::ShowHistory);

  UpdateTitle();

  // The form's client area is 537 x 572 with the status bar below it,
  // centred on the screen.
  resize(kFormWidth, kFormHeight + StatusBar1->sizeHint().height());
  if (const QScreen* screen = this->screen()) {
    move(screen->availableGeometry().center() - rect().center());
  }
}

TForm1::~TForm1() {
  // The bulk window's run uses this window's journal: it ends (cancelled)
  // while the journal is still here.
  delete bulk_;
}

// AddButton places each button to the right of the one before, so the calls give the order on
// screen: Button7, 8, 10, 11, then 9.
void TForm1::BuildStatusBar() {
  StatusBar1 = new console::StatusBar(this);
  StatusBar1->Follow(runner_);
  Button7 = StatusBar1->AddButton("Button7", QStringLiteral("取消"),
                                  QStringLiteral("停止正在运行的命令 (Esc)"));
  Button7->setEnabled(false);
  Button8 = StatusBar1->AddButton("Button8", QStringLiteral("跟踪"),
                                  QStringLiteral("通信跟踪窗口 (F12)"));
  Button10 = StatusBar1->AddButton("Button10", QStringLiteral("记录"),
                                   QStringLiteral("发送记录和状态报告 (Ctrl+H)"));
  Button11 = StatusBar1->AddButton("Button11", QStringLiteral("批量发送…"),
                                   QStringLiteral("把表格文件的每一行作为一条短信发送"));
  Button9 =
      StatusBar1->AddButton("Button9", QStringLiteral("设置"), QStringLiteral("网关设置 (Ctrl+,)"));
  connect(Button7, &QPushButton::clicked, this, &TForm1::Button7Click);
  connect(Button8, &QPushButton::clicked, this, &TForm1::Button8Click);
  connect(Button9, &QPushButton::clicked, this, &TForm1::Button9Click);
  connect(Button10, &QPushButton::clicked, this, &TForm1::Button10Click);
  connect(Button11, &QPushButton::clicked, this, &TForm1::Button11Click);

  // After every control of the form in the tab order.
  QWidget::setTabOrder(ui->Button6, Button7);
  // Each call puts its second widget right behind its first, so the chain has to be built from
  // front to back; it follows the order on screen.
  QWidget::setTabOrder(Button7, Button8);
  QWidget::setTabOrder(Button8, Button10);
  QWidget::setTabOrder(Button10, Button11);
  QWidget::setTabOrder(Button11, Button9);
  StatusBar1->ShowText(QStringLiteral("网关 %1").arg(FromUtf8(gateway_.BaseAddress())));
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
  // No box has changed since the connections were made, so both lines are filled once by hand.
  UpdateTextCheck();
  UpdatePreflight();
}

namespace {

// The normal colour comes from the parent's palette, because the label's own may still hold the
// red of an earlier warning. Setting the palette each time makes the call independent of what was
// shown before.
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
  const std::string text = compose::PrepareLines(Utf8(BoxText(*ui->edtMsg)));
  Show(Label15, DescribeTextCheck(UntTavrel::CheckText(text, gateway_.CodePage())));
}

void TForm1::UpdatePreflight() {
  // Only the sound, picture and text are filled in; the numbers, title and playing time keep their
  // defaults. Runs at every change of those three boxes and when the page changes.
  compose::MultimediaMessage message;
  message.sound = Utf8(ui->edtSound->text());
  message.picture = Utf8(ui->edtPic->text());
  message.text = Utf8(BoxText(*ui->edtText));
  Show(Label16, DescribePreflight(compose::CheckMultimedia(message, gateway_.CodePage())));
}

void TForm1::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // With a window 700 high and a bar of 22, a log at y 442 gets 700 - 22 - 442 - 4 = 232 pixels.
  // The width stays as designed, and a window too low gives height 0 instead of a negative one.
  const int bar = StatusBar1->sizeHint().height();
  StatusBar1->setGeometry(0, event->size().height() - bar, event->size().width(), bar);
  // The log is anchored to the left, top and bottom edges of the form.
  const QRect log = ui->Memo3->geometry();
  ui->Memo3->setGeometry(log.x(), log.y(), log.width(),
                         std::max(0, event->size().height() - bar - log.y() - kLogBottomMargin));
}

void TForm1::closeEvent(QCloseEvent* event) {
  // Cancels first and then waits for kCloseWait at the longest, so the window does not hang on a
  // slow gateway; the bulk run further down gets its own wait, which makes 1.8 seconds for the
  // two. Closing goes on whether or not they ended in time.
  if (runner_.Busy()) {
    runner_.Cancel();
    runner_.Wait(kCloseWait);
  }
  if (trace_) trace_->close();
  if (bulk_ != nullptr && bulk_->Running()) {
    bulk_->Cancel();
    bulk_->Wait(kCloseWait);
  }
  if (const auto error = settings_.StoreOnClose(gateway_.Settings(), ShownAccount()))
    StatusBar1->ShowText(QStringLiteral("设置未能保存：%1").arg(*error));
  QWidget::closeEvent(event);
}

void TForm1::UpdateTitle() {
  setWindowTitle(kCaption + QStringLiteral(" — ") + FromUtf8(gateway_.Host()));
}

QString TForm1::StatusText() const { return StatusBar1->Text(); }

// Only the address is kept, so the modal must outlive the form's use of it. Windows that exist get
// it here, later ones get modal_ when they are made.
void TForm1::UseModal(console::Modal& modal) {
  modal_ = &modal;
  if (trace_) trace_->UseModal(modal);
  if (history_) history_->UseModal(modal);
  if (bulk_) bulk_->UseModal(modal);
}

void TForm1::ShowError(const QString& message) { modal_->ShowError(this, message); }

UntTavrel::Credentials TForm1::ReadCredentials() const {
  return {compose::TrimControlText(Utf8(ui->edtCorpID->text())),
          compose::TrimControlText(Utf8(ui->edtLoginName->text())),
          compose::TrimControlText(Utf8(ui->edtPassword->text()))};
}

const QString& TForm1::LogText() const { return log_->Text(); }

void TForm1::AppendLogLine(const QString& line) { log_->AppendLine(line); }

void TForm1::AppendLogEntry(const QString& text) {
  AppendLogLine(FormatLogEntry(QTime::currentTime(), text));
}

// An exception must not leave a slot and enter Qt's event loop, which does not support that. This
// covers the work up to the start of a job; a failure that the runner reports later arrives in
// OnFailed.
template <typename Command>
void TForm1::Guarded(Command&& command) {
  try {
    command();
  } catch (const std::exception& e) {
    ShowError(QString::fromStdString(e.what()));
  } catch (...) {
    ShowError(QStringLiteral("未知错误"));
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
void TForm1::Button10Click() { ShowHistory(); }
void TForm1::Button11Click() { ShowBulk(); }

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
  QFileDialog* dialog = OpenDialog();
  if (!settings_.LastFolder().isEmpty()) dialog->setDirectory(settings_.LastFolder());
  const QString path = modal_->OpenFile(*dialog);
  // An empty path is a dialog closed without a choice: box and folder stay as they were.
  if (path.isEmpty()) return;
  // The new text fires textChanged, so UpdatePreflight checks the chosen file without a call here.
  edit->setText(path);
  settings_.SetLastFolder(QFileInfo(path).absolutePath());
}

// ---- running commands -----------------------------------------------------

void TForm1::Start(const QString& name, CommandRunner::Job job) {
  // Until the trace window exists, its 记录 box is the stored setting.
  const bool traced = trace_ != nullptr ? trace_->Recording() : settings_.RecordTrace();
  // Tracing is settled once, at the start; ticking the box during a run counts for the next
  // command.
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
  } else {
    unsetCursor();
    // Gives the focus back only when it is still parked on the window; a user who has moved to a
    // box meanwhile stays there. The buttons are enabled above first, as a disabled one takes no
    // focus.
    if (focusBefore_ != nullptr && focusWidget() == this) focusBefore_->setFocus();
    focusBefore_ = nullptr;
  }
}

void TForm1::CancelCommand() {
  if (!runner_.Busy()) return;
  // Only asks for the stop: the buttons return when the runner reports the end. The call below
  // shows the request at once instead of at the next tick.
  runner_.Cancel();
  StatusBar1->ShowRunning();
}

void TForm1::OnFinished(const CommandOutcome& outcome) {
  const QString name = runner_.Name();
  const qint64 elapsed = runner_.ElapsedMs();
  for (const LogLine& line : console::LogLines(outcome)) {
    if (line.stamped) {
      AppendLogEntry(line.text);
    } else {
      AppendLogLine(line.text);
    }
  }
  // Trace() makes the window if need be but does not show it; a command without a trace makes
  // none.
  if (!outcome.trace.empty()) Trace()->AddCommand(name, outcome.trace, gateway_.Settings());

  console::FinishedStatus status = console::DescribeFinished(name, elapsed, outcome);
  // The form is usable again before AfterFailure or ShowError can put up a dialog.
  SetBusy(false);
  if (!outcome.journalError.isEmpty()) {
    status.text +=
        QStringLiteral("；") +
        journal_.AfterFailure(outcome.journalError, outcome.journalStopped, this, *modal_);
    status.failure = true;
  }
  StatusBar1->ShowText(status.text, status.failure);
  // A hidden history window is skipped because ShowHistory refreshes it before showing.
  if (history_ != nullptr && history_->isVisible()) history_->Refresh();
  // Reports fetched: the bulk window's rows show their delivery.
  if (bulk_ != nullptr && bulk_->isVisible()) bulk_->Refresh();
  // Comes last, so the log, the trace and the status are already up to date while the message is
  // open.
  if (!outcome.localError.isEmpty()) ShowError(outcome.localError);
}

void TForm1::OnFailed(const QString& message) {
  SetBusy(false);
  StatusBar1->ShowText(QStringLiteral("%1：失败").arg(runner_.Name()), true);
  ShowError(message);
}

// ---- the four commands ----------------------------------------------------

// Incoming messages: the reply's LFs become CR LF, then its ANSI bytes are
// percent-decoded and read as UTF-8.
void TForm1::ReceiveMessages() {
  // Checked first, so that a second start neither asks for a journal nor reads the boxes. All four
  // commands follow the same steps from here: journal, account, job, Start.
  if (runner_.Busy()) return;
  const auto journal = JournalForCommand();
  if (!journal) return;
  const UntTavrel::Credentials account = ReadCredentials();
  // The lambda shares ownership of the journal, so the raw pointer it hands to the job stays valid
  // for the whole run even if journal_ lets its own go.
  Start(kReceiveMessages,
        [gateway = gateway_, account, journal = *journal](CommandRunner::Context& context) {
          compose::FetchJob job;
          job.hooks = context.Hooks();
          job.journal = journal.get();
          const compose::IncomingResult result = compose::FetchIncoming(gateway, account, job);
          return console::NoteJournal(console::IncomingOutcome(result), result.journalError);
        });
}

void TForm1::ReceiveReports() {
  if (runner_.Busy()) return;
  const auto journal = JournalForCommand();
  if (!journal) return;
  const UntTavrel::Credentials account = ReadCredentials();
  Start(kReceiveReports,
        [gateway = gateway_, account, journal = *journal](CommandRunner::Context& context) {
          compose::FetchJob job;
          job.hooks = context.Hooks();
          job.journal = journal.get();
          const compose::ReportsResult result = compose::FetchReports(gateway, account, job);
          return console::NoteJournal(console::ReportsOutcome(result), result.journalError);
        });
}

void TForm1::SendText() {
  if (runner_.Busy()) return;
  const auto journal = JournalForCommand();
  if (!journal) return;
  const UntTavrel::Credentials account = ReadCredentials();
  compose::TextJob job;
  job.message.mobs = Utf8(BoxText(*ui->edtMobs));
  job.message.text = Utf8(BoxText(*ui->edtMsg));
  job.message.subNumber = Utf8(ui->edtSubNumber->text());
  // With neither of these two buttons checked, kind keeps the default of TextJob.
  if (ui->RadioGroup1Item1->isChecked()) job.message.kind = compose::TextKind::Long;
  if (ui->RadioGroup1Item2->isChecked()) job.message.kind = compose::TextKind::Push;
  // The lambda is mutable because hooks and journal are filled into the captured job only when it
  // runs: the context exists only then.
  Start(kSendText, [gateway = gateway_, account, journal = *journal,
                    job = std::move(job)](CommandRunner::Context& context) mutable {
    job.hooks = context.Hooks();
    job.journal = journal.get();
    const compose::SendResult result = compose::SendText(gateway, account, job);
    // The last argument is true when the request never left, so OnFinished can tell a send that
    // was stopped from one that went out but was not recorded.
    return console::NoteJournal(console::TextOutcome(result), result.journalError,
                                !result.reply.requestSent);
  });
}

void TForm1::SendMultimedia() {
  if (runner_.Busy()) return;
  const auto journal = JournalForCommand();
  if (!journal) return;
  const UntTavrel::Credentials account = ReadCredentials();
  compose::MultimediaJob job;
  job.message.mobs = Utf8(BoxText(*ui->edtMobs));
  job.message.title = Utf8(ui->edtMmsTitle->text());
  job.message.playTime = Utf8(ui->edtPlayTime->text());
  job.message.sound = Utf8(ui->edtSound->text());
  job.message.picture = Utf8(ui->edtPic->text());
  job.message.text = Utf8(BoxText(*ui->edtText));
  job.message.subNumber = Utf8(ui->edtSubNumber->text());
  job.workingFiles.directory = console::WorkingDirectory(Utf8(workingFileBase_));
  Start(kSendMultimedia, [gateway = gateway_, account, journal = *journal,
                          job = std::move(job)](CommandRunner::Context& context) mutable {
    job.hooks = context.Hooks();
    job.journal = journal.get();
    job.onStep = [&context](const compose::MultimediaStep& step) {
      context.Step(console::UploadLabel(step.kind), step.upload, step.uploads);
    };
    const compose::MultimediaResult result = compose::SendMultimedia(gateway, account, job);
    // When there is a submit, its own journal error counts; without one the overall result's does,
    // and stopped stays false.
    const std::string& journalError =
        result.submit ? result.submit->journalError : result.journalError;
    const bool stopped = result.submit && !result.submit->reply.requestSent;
    return console::NoteJournal(console::MultimediaOutcome(result), journalError, stopped);
  });
}

// ---- trace, settings, log -------------------------------------------------

TraceWindow* TForm1::Trace() {
  if (trace_ == nullptr) {
    trace_ = new TraceWindow(this);
    trace_->UseModal(*modal_);
    // The title takes in the form's title, host included, so ApplySettings sets it again after
    // UpdateTitle.
    trace_->setWindowTitle(QStringLiteral("通信跟踪 — ") + windowTitle());
    trace_->SetRecording(settings_.RecordTrace());
    connect(trace_, &TraceWindow::RecordingChanged, this, &TForm1::SetTraceRecording);
  }
  return trace_;
}

void TForm1::ShowTrace() {
  TraceWindow* trace = Trace();
  trace->show();
  trace->raise();
  trace->activateWindow();
}

HistoryWindow* TForm1::History() {
  if (history_ == nullptr) {
    history_ = new HistoryWindow(this);
    history_->UseModal(*modal_);
    history_->SetOverdue(std::chrono::minutes(settings_.OverdueMinutes()));
    history_->UseJournal(journal_.File());
  }
  return history_;
}

void TForm1::ShowHistory() {
  HistoryWindow* history = History();
  history->Refresh();
  history->show();
  history->raise();
  history->activateWindow();
}

BulkWindow* TForm1::Bulk() {
  if (bulk_ == nullptr) {
    BulkWindow::Source source;
    // The callbacks read the gateway and the account boxes when the bulk window asks, so a change
    // after the window was made counts. The journal is a plain pointer to a member, which is why
    // ~TForm1 deletes bulk_ first.
    source.gateway = [this] { return gateway_; };
    source.account = [this] { return ReadCredentials(); };
    source.journal = &journal_;
    bulk_ = new BulkWindow(std::move(source), this);
    bulk_->UseModal(*modal_);
    connect(bulk_, &BulkWindow::RunEnded, this, [this] {
      if (history_ != nullptr && history_->isVisible()) history_->Refresh();
    });
  }
  return bulk_;
}

void TForm1::ShowBulk() {
  BulkWindow* bulk = Bulk();
  bulk->show();
  bulk->raise();
  bulk->activateWindow();
}

// An empty optional means that the command must not start. The callers test only the optional and
// pass the pointer inside it on as it is.
std::optional<std::shared_ptr<journal::Journal>> TForm1::JournalForCommand() {
  return journal_.ForCommand(this, *modal_);
}

void TForm1::ClearJournal() {
  // Asked for from the settings dialog, this acts at once: closing that dialog without accepting
  // does not bring the records back.
  if (!modal_->Confirm(this,
                       QStringLiteral("删除发送记录中的全部消息和状态报告吗？此操作无法撤销。")))
    return;
  const QString error = journal_.Clear();
  if (!error.isEmpty()) {
    ShowError(error);
    return;
  }
  if (history_ != nullptr) history_->Refresh();
  StatusBar1->ShowText(QStringLiteral("发送记录已清除"));
}

void TForm1::ShowSettings() {
  SettingsDialog dialog(settings_.DialogValues(gateway_.Settings()), this,
                        QString::fromStdString(journal_.File().string()));
  connect(&dialog, &SettingsDialog::ClearJournalRequested, this, &TForm1::ClearJournal);
  if (!modal_->Exec(dialog)) return;
  if (dialog.AcceptedGateway()) ApplySettings(dialog.AcceptedValues(), *dialog.AcceptedGateway());
}

console::ShownAccount TForm1::ShownAccount() const {
  // The password is left out, so StoreOnClose and Apply get none from here.
  return {ui->edtCorpID->text().trimmed(), ui->edtLoginName->text().trimmed()};
}

void TForm1::ApplySettings(const SettingsDialog::Values& values,
                           const UntTavrel::Gateway& gateway) {
  // Kept before gateway_ is replaced: the sample sound is compared with the old address, and Apply
  // gets both the old and the new settings. A running job goes on with the gateway it captured.
  const UntTavrel::GatewaySettings before = gateway_.Settings();
  // The sample sound follows the gateway; a sound the user chose stays.
  if (ui->edtSound->text() == SampleSoundAddress(before.baseAddress))
    ui->edtSound->setText(SampleSoundAddress(gateway.BaseAddress()));
  gateway_ = gateway;
  const std::optional<QString> error =
      settings_.Apply(values, before, gateway_.Settings(), ShownAccount());
  // The title comes first because the trace window's is built from it. The checks are repeated for
  // the new code page; the preflight that setText set off above still used the old gateway.
  UpdateTitle();
  UpdateTextCheck();
  UpdatePreflight();
  if (trace_) {
    trace_->setWindowTitle(QStringLiteral("通信跟踪 — ") + windowTitle());
    trace_->SetRecording(settings_.RecordTrace());
  }
  ApplyJournalSettings();
  StatusBar1->ShowText(
      QStringLiteral("网关 %1%2")
          .arg(FromUtf8(gateway_.BaseAddress()),
               settings_.Insecure() ? QStringLiteral("（不验证 TLS 证书）") : QString()));
  // Replaces the text just shown. The new gateway stays in use although the settings were not
  // stored.
  if (error) StatusBar1->ShowText(QStringLiteral("设置未能保存：%1").arg(*error));
}

void TForm1::ApplyJournalSettings() {
  // Taken before SetEnabled, which may change the file; the history window is given a file only
  // when it differs.
  const std::filesystem::path before = journal_.File();
  journal_.SetEnabled(settings_.Journal());
  if (history_ == nullptr) return;
  history_->SetOverdue(std::chrono::minutes(settings_.OverdueMinutes()));
  if (journal_.File() != before) history_->UseJournal(journal_.File());
}

void TForm1::UseSettingsFile(const QString& path, const console::StoredSettings& stored,
                             const std::string& runAddress) {
  // Comes first, since the lines below read the stored values back through settings_.
  settings_.Use(path, stored, runAddress);
  ApplyJournalSettings();
  if (trace_) trace_->SetRecording(settings_.RecordTrace());
  // Without a remembered account the boxes stay as they are, and the password box is never filled
  // from here.
  if (stored.rememberAccount) {
    ui->edtCorpID->setText(stored.corpId);
    ui->edtLoginName->setText(stored.loginName);
  }
}

// "记录" in the trace window: the same setting as the settings dialog's.
void TForm1::SetTraceRecording(bool on) {
  // Starts from all current values so that only recordTrace changes; the same gateway settings are
  // passed as old and new, as the gateway is untouched.
  SettingsDialog::Values values = settings_.DialogValues(gateway_.Settings());
  values.recordTrace = on;
  if (const auto error =
          settings_.Apply(values, gateway_.Settings(), gateway_.Settings(), ShownAccount()))
    StatusBar1->ShowText(QStringLiteral("设置未能保存：%1").arg(*error));
}

QString TForm1::LogTextWithLineFeeds() const { return log_->TextWithLineFeeds(); }

void TForm1::SaveLog() {
  const std::optional<QString> saved = log_->Save(*modal_, settings_.LastFolder());
  // Nothing was saved, so neither folder nor status changes. Otherwise the log's folder becomes
  // the one that the picture and sound dialog opens in.
  if (!saved) return;
  settings_.SetLastFolder(QFileInfo(*saved).absolutePath());
  StatusBar1->ShowText(QStringLiteral("日志已保存到 %1").arg(*saved));
}

void TForm1::ClearLog() { log_->Clear(); }
