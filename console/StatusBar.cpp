/*
 * Shows a runner's command in a status bar by turning its signals and a timer's ticks into label
 * text and a progress bar. After Follow, Started shows the text and starts the 100 ms timer, each
 * tick goes through ShowRunning and ShowText to Elide, and Finished or Failed stops the timer and
 * hides the progress. ShowText keeps the whole text in text_, from which Elide cuts the label's
 * line again whenever the label is resized.
 */
#include "StatusBar.h"

#include <QEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <algorithm>

#include "CommandRunner.h"

namespace console {

namespace {

QString Seconds(qint64 ms) { return QString::number(static_cast<double>(ms) / 1000.0, 'f', 1); }

}  // namespace

StatusBar::StatusBar(QWidget* parent) : QStatusBar(parent) {
  setObjectName(QStringLiteral("StatusBar1"));
  setSizeGripEnabled(false);

  Label14 = new QLabel(this);
  Label14->setObjectName(QStringLiteral("Label14"));
  // An explicit minimum lets the label shrink below its text; a QLabel otherwise asks for its
  // whole text's width.
  Label14->setMinimumWidth(40);
  Label14->installEventFilter(this);
  addWidget(Label14, 1);

  ProgressBar1 = new QProgressBar(this);
  ProgressBar1->setObjectName(QStringLiteral("ProgressBar1"));
  ProgressBar1->setFixedWidth(150);
  ProgressBar1->setMaximumHeight(16);
  ProgressBar1->hide();
  addPermanentWidget(ProgressBar1);

  elapsedTimer_.setInterval(100);
  connect(&elapsedTimer_, &QTimer::timeout, this, &StatusBar::ShowRunning);
}

QPushButton* StatusBar::AddButton(const char* objectName, const QString& caption,
                                  const QString& toolTip) {
  auto* button = new QPushButton(caption, this);
  button->setObjectName(QString::fromLatin1(objectName));
  button->setAutoDefault(false);
  button->setToolTip(toolTip);
  button->setMinimumWidth(button->fontMetrics().horizontalAdvance(caption) + 16);
  addPermanentWidget(button);
  return button;
}

void StatusBar::ShowText(const QString& text, bool failure) {
  text_ = text;
  // Ticks call this ten times a second, so the palette is touched only when the failure state
  // changes.
  if (failure != failure_) {
    failure_ = failure;
    QPalette palette = Label14->palette();
    palette.setColor(QPalette::WindowText,
                     failure ? QColor(Qt::red) : this->palette().color(QPalette::WindowText));
    Label14->setPalette(palette);
  }
  Label14->setToolTip(text);
  Elide();
}

void StatusBar::Elide() {
  // One line: a reply of several lines shows its first, cut with "…".
  QString line = text_;
  const qsizetype end = line.indexOf(QRegularExpression(QStringLiteral("[\r\n]")));
  if (end >= 0) line = line.left(end) + QStringLiteral("…");
  const int width = std::max(0, Label14->width() - 2);
  Label14->setText(Label14->fontMetrics().elidedText(line, Qt::ElideRight, width));
}

bool StatusBar::eventFilter(QObject* watched, QEvent* event) {
  // The text is elided to the width its label gets from the bar.
  if (watched == Label14 && event->type() == QEvent::Resize) Elide();
  return QStatusBar::eventFilter(watched, event);
}

void StatusBar::Follow(const CommandRunner& runner) {
  runner_ = &runner;
  connect(&runner, &CommandRunner::Started, this, [this] {
    ShowRunning();
    elapsedTimer_.start();
  });
  connect(&runner, &CommandRunner::Progressed, this, &StatusBar::ShowProgress);
  // Leaves the text as it is: the owner writes the result through ShowText.
  const auto stop = [this] {
    elapsedTimer_.stop();
    ProgressBar1->hide();
  };
  connect(&runner, &CommandRunner::Finished, this, stop);
  connect(&runner, &CommandRunner::Failed, this, stop);
}

void StatusBar::ShowRunning() {
  // Keeps a tick or call after the end from writing over the result.
  if (runner_ == nullptr || !runner_->Busy()) return;
  ShowText(QStringLiteral("正在%1… %2 秒%3")
               .arg(runner_->Name(), Seconds(runner_->ElapsedMs()),
                    runner_->CancelRequested() ? QStringLiteral("（正在取消）") : QString()));
}

void StatusBar::ShowProgress(const CommandProgress& progress) {
  if (progress.label.isEmpty()) {
    ProgressBar1->hide();
    return;
  }
  // Bytes of the current file, in KiB so that large files fit an int.
  const auto kib = [](std::uint64_t bytes) { return static_cast<int>(bytes / 1024); };
  if (progress.total > 0) {
    // A file under 1024 bytes counts 0 KiB, and the range 0 to 0 would show Qt's busy bar, so the
    // maximum is at least 1. A file of 3145728 bytes gives 0 to 3072.
    ProgressBar1->setRange(0, std::max(1, kib(progress.total)));
    ProgressBar1->setValue(kib(progress.sent));
  } else {
    ProgressBar1->setRange(0, 0);
  }
  // QString::arg leaves %p alone, and the progress bar puts the percentage there.
  ProgressBar1->setFormat(QStringLiteral("%1 %2/%3  %p%")
                              .arg(progress.label)
                              .arg(progress.upload)
                              .arg(progress.uploads));
  ProgressBar1->show();
}

}  // namespace console
