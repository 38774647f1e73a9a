#include "UntMain.h"

#include <QMessageBox>
#include <QResizeEvent>
#include <QScreen>
#include <QScrollBar>
#include <QTime>
#include <exception>

#include "ConsoleText.h"
#include "Multimedia.h"
#include "Text.h"
#include "UntTavrel.h"
#include "ui_UntMain.h"

namespace {

// The distance between the log's bottom edge and the window's; it keeps it
// when the window is resized.
constexpr int kLogBottomMargin = 572 - (442 + 126);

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

  OpenDialog1 = new QFileDialog(this);
  OpenDialog1->setObjectName(QStringLiteral("OpenDialog1"));
  OpenDialog1->setFileMode(QFileDialog::ExistingFile);
  OpenDialog1->setWindowTitle(QString());

  presentError_ = [this](const QString& message) {
    QMessageBox::critical(this, windowTitle(), message);
  };
  chooseFile_ = [this]() -> QString {
    if (OpenDialog1->exec() != QDialog::Accepted || OpenDialog1->selectedFiles().isEmpty())
      return {};
    return OpenDialog1->selectedFiles().constFirst();
  };
  workingFileBase_ = QString::fromStdString(compose::ExecutableDirectory());

  connect(ui->Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
  connect(ui->Button2, &QPushButton::clicked, this, &TForm1::Button2Click);
  connect(ui->Button3, &QPushButton::clicked, this, &TForm1::Button3Click);
  connect(ui->Button4, &QPushButton::clicked, this, &TForm1::Button4Click);
  connect(ui->Button5, &QPushButton::clicked, this, &TForm1::Button5Click);
  connect(ui->Button6, &QPushButton::clicked, this, &TForm1::Button6Click);

  // The client area is 537 x 572, centred on the screen.
  resize(537, 572);
  if (const QScreen* screen = this->screen()) {
    move(screen->availableGeometry().center() - rect().center());
  }
}

TForm1::~TForm1() = default;

void TForm1::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The log is anchored to the left, top and bottom edges.
  const QRect log = ui->Memo3->geometry();
  ui->Memo3->setGeometry(log.x(), log.y(), log.width(),
                         std::max(0, event->size().height() - log.y() - kLogBottomMargin));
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

void TForm1::LogReply(const std::string& reply) {
  AppendLogEntry(FromUtf8(compose::ExpandLineFeeds(reply)));
}

void TForm1::LogItems(const std::vector<compose::LogItem>& items) {
  for (const compose::LogItem& item : items) {
    if (item.kind == compose::LogItem::Kind::Notice) {
      AppendLogLine(FromUtf8(item.text));
    } else {
      LogReply(item.text);
    }
  }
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

void TForm1::ChooseFileInto(QLineEdit* edit) {
  const QString path = chooseFile_();
  if (!path.isEmpty()) edit->setText(path);
}

// Incoming messages: the reply's LFs become CR LF, then its ANSI bytes are
// percent-decoded and read as UTF-8.
void TForm1::ReceiveMessages() {
  const Credentials c = ReadCredentials();
  const std::string reply = gateway_.GetMo(Account(c), "2").text;
  const std::string decoded = compose::DecodeIncoming(gateway_.CodePage(), reply);
  AppendLogEntry(QString::fromUtf8(decoded.data(), static_cast<qsizetype>(decoded.size())));
}

void TForm1::ReceiveReports() {
  const Credentials c = ReadCredentials();
  LogReply(gateway_.GetReport(Account(c)).text);
}

void TForm1::SendText() {
  const Credentials c = ReadCredentials();
  compose::TextMessage message;
  message.mobs = Utf8(ui->edtMobs->toPlainText());
  message.text = Utf8(ui->edtMsg->toPlainText());
  message.subNumber = Utf8(ui->edtSubNumber->text());
  if (ui->RadioGroup1Item1->isChecked()) message.kind = compose::TextKind::Long;
  if (ui->RadioGroup1Item2->isChecked()) message.kind = compose::TextKind::Push;
  LogReply(gateway_.PutMt(Account(c), compose::PrepareTextSubmission(message)).text);
}

void TForm1::SendMultimedia() {
  const Credentials c = ReadCredentials();
  compose::MultimediaJob job;
  job.message.mobs = Utf8(ui->edtMobs->toPlainText());
  job.message.title = Utf8(ui->edtMmsTitle->text());
  job.message.playTime = Utf8(ui->edtPlayTime->text());
  job.message.sound = Utf8(ui->edtSound->text());
  job.message.picture = Utf8(ui->edtPic->text());
  job.message.text = Utf8(ui->edtText->toPlainText());
  job.message.subNumber = Utf8(ui->edtSubNumber->text());
  job.workingFiles.directory = compose::WorkingDirectory(Utf8(workingFileBase_));
  const compose::MultimediaResult result = compose::SendMultimedia(gateway_, Account(c), job);
  LogItems(result.log);
  if (result.ending == compose::MultimediaResult::Ending::LocalFileError)
    presentError_(FromUtf8(result.error));
}
