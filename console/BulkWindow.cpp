/*
 * Turns a sheet of numbers into a bulk run and shows how it stands. The sheet's bytes are read
 * into sheet_, the choices on the form turn that into plan_ and a plan file beside the sheet, and
 * Send locks that file and runs its plan through the CommandRunner, with progress queued back to
 * the window's thread. A saved plan can also be opened directly, and then there is no sheet_ and
 * the form's choices do not apply. plan_, planPath_ and stale_ together decide whether a send may
 * start. What became of each row is read back from the journal under the plan's id, so a run of
 * the same plan made elsewhere shows here too.
 */
#include "BulkWindow.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStatusBar>
#include <QTableView>
#include <QVBoxLayout>
#include <algorithm>

#include "ConsoleText.h"
#include "Text.h"
#include "bulk/Status.h"

namespace {

namespace bulk = compose::bulk;
using journal::PlanRowState;

const QString kRunName = QStringLiteral("批量发送");
// How long the run gives the requests in flight after a cancel, as the
// window says it.
constexpr int kCancelGraceSeconds = 3;
// How often the journal's data_version is asked while the window is shown.
constexpr std::chrono::milliseconds kPollInterval{1000};

// The std::string texts from compose are UTF-8, which fromStdString expects, so Chinese column
// names and messages come through whole.
QString FromUtf8(const std::string& text) { return QString::fromStdString(text); }

// The first entry of cmbEncoding. ReadSheetAgain knows it by its index 0, so it has to be added
// before the known encodings.
QString AutoEncoding() { return QStringLiteral("自动识别"); }

// Why the run stopped, as the window says it; "" when it finished.
QString EndingText(const bulk::RunResult& result) {
  using Ending = bulk::RunResult::Ending;
  // The run's own message is put in brackets or after a colon for every ending but Finished and
  // Cancelled, which need no reason.
  const QString why = FromUtf8(result.message);
  switch (result.ending) {
    case Ending::Finished:
      return {};
    case Ending::Cancelled:
      return QStringLiteral("已取消");
    case Ending::AccountRefused:
      return QStringLiteral("网关拒绝了账号，发送已停止（%1）").arg(why);
    case Ending::Throttled:
      return QStringLiteral("网关一直限流，发送已停止（%1）").arg(why);
    case Ending::Transport:
      return QStringLiteral("无法连接网关，发送已停止（%1）").arg(why);
    case Ending::Failed:
      return QStringLiteral("发送记录无法写入，发送已停止：%1").arg(why);
    case Ending::NotStarted:
      return QStringLiteral("没有开始发送：%1").arg(why);
  }
  // Reached only by a value that is none of the enumerators. The switch has no default, so a
  // compiler can warn when a new ending is added and not handled.
  return why;
}

}  // namespace

// The widgets are made and filled first and the signals connected last: adding the first item to a
// combo box already emits currentIndexChanged, which would otherwise call ReadSheetAgain or
// ChoicesChanged on a half-built window. With Qt::Window it is a window of its own, although its
// parent still owns it.
BulkWindow::BulkWindow(Source source, QWidget* parent)
    : QWidget(parent, Qt::Window), source_(std::move(source)) {
  setObjectName(QStringLiteral("BulkWindow"));
  setWindowTitle(QStringLiteral("批量发送"));
  resize(860, 640);

  edtBulkFile = new QLineEdit(this);
  edtBulkFile->setObjectName(QStringLiteral("edtBulkFile"));
  edtBulkFile->setReadOnly(true);
  edtBulkFile->setPlaceholderText(QStringLiteral("CSV 或 TSV 文件，第一行是列名"));
  btnBulkFile = new QPushButton(QStringLiteral("选择文件…"), this);
  btnBulkFile->setObjectName(QStringLiteral("btnBulkFile"));
  btnOpenPlan = new QPushButton(QStringLiteral("打开计划…"), this);
  btnOpenPlan->setObjectName(QStringLiteral("btnOpenPlan"));
  btnOpenPlan->setToolTip(QStringLiteral("打开以前生成的计划文件，继续发送还没有发出的行"));

  cmbEncoding = new QComboBox(this);
  cmbEncoding->setObjectName(QStringLiteral("cmbEncoding"));
  cmbEncoding->addItem(AutoEncoding());
  for (const std::string& name : bulk::KnownEncodings()) cmbEncoding->addItem(FromUtf8(name));
  lblEncoding = new QLabel(this);
  lblEncoding->setObjectName(QStringLiteral("lblEncoding"));
  lblColumns = new QLabel(this);
  lblColumns->setObjectName(QStringLiteral("lblColumns"));
  lblColumns->setWordWrap(true);

  cmbNumberColumn = new QComboBox(this);
  cmbNumberColumn->setObjectName(QStringLiteral("cmbNumberColumn"));
  cmbNumberColumn->setMinimumContentsLength(12);

  rbTemplate = new QRadioButton(QStringLiteral("模板"), this);
  rbTemplate->setObjectName(QStringLiteral("rbTemplate"));
  rbTemplate->setChecked(true);
  rbTextColumn = new QRadioButton(QStringLiteral("内容列"), this);
  rbTextColumn->setObjectName(QStringLiteral("rbTextColumn"));
  auto* textSource = new QButtonGroup(this);
  textSource->addButton(rbTemplate);
  textSource->addButton(rbTextColumn);
  cmbTextColumn = new QComboBox(this);
  cmbTextColumn->setObjectName(QStringLiteral("cmbTextColumn"));
  cmbTextColumn->setMinimumContentsLength(12);
  cmbTextColumn->setEnabled(false);

  edtTemplate = new QPlainTextEdit(this);
  edtTemplate->setObjectName(QStringLiteral("edtTemplate"));
  edtTemplate->setPlaceholderText(
      QStringLiteral("例如：{姓名}您好，您的订单{订单号}今天发货。{{ 和 }} 表示花括号"));
  edtTemplate->setTabChangesFocus(true);
  edtTemplate->setFixedHeight(edtTemplate->fontMetrics().lineSpacing() * 3 + 12);
  btnPlaceholder = new QPushButton(QStringLiteral("插入列"), this);
  btnPlaceholder->setObjectName(QStringLiteral("btnPlaceholder"));
  btnPlaceholder->setToolTip(QStringLiteral("在光标处插入 {列名}，发送时换成每一行这一列的内容"));
  mnuPlaceholders = new QMenu(btnPlaceholder);
  mnuPlaceholders->setObjectName(QStringLiteral("mnuPlaceholders"));
  btnPlaceholder->setMenu(mnuPlaceholders);

  cmbKind = new QComboBox(this);
  cmbKind->setObjectName(QStringLiteral("cmbKind"));
  // The kind is kept as the item's data and MakePlan casts it back to TextKind, so the labels and
  // their order can change without changing what is sent.
  cmbKind->addItem(QStringLiteral("普通短信"), static_cast<int>(compose::TextKind::Normal));
  cmbKind->addItem(QStringLiteral("长短信"), static_cast<int>(compose::TextKind::Long));
  cmbKind->addItem(QStringLiteral("推送短信"), static_cast<int>(compose::TextKind::Push));
  spnBatch = new QSpinBox(this);
  spnBatch->setObjectName(QStringLiteral("spnBatch"));
  // The lower limit of 1 matters to MakePlan, which casts the value to std::size_t as the batch
  // size.
  spnBatch->setRange(1, 10000);
  spnBatch->setValue(100);
  spnBatch->setSuffix(QStringLiteral(" 个号码"));
  spnBatch->setToolTip(QStringLiteral("内容相同的行合并提交，每次最多这么多号码"));
  btnPlan = new QPushButton(QStringLiteral("生成计划"), this);
  btnPlan->setObjectName(QStringLiteral("btnPlan"));
  btnPlan->setToolTip(QStringLiteral("检查每一行并计算条数；不发送任何消息"));
  btnPlan->setEnabled(false);

  tblPlan = new QTableView(this);
  tblPlan->setObjectName(QStringLiteral("tblPlan"));
  // The model is a member of the window and the view does not own it.
  tblPlan->setModel(&model_);
  tblPlan->setSelectionBehavior(QAbstractItemView::SelectRows);
  tblPlan->setEditTriggers(QAbstractItemView::NoEditTriggers);
  tblPlan->setWordWrap(false);
  tblPlan->verticalHeader()->hide();
  // Rows of one fixed height: the view never measures 100,000 of them.
  tblPlan->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  tblPlan->verticalHeader()->setDefaultSectionSize(tblPlan->fontMetrics().height() + 6);
  tblPlan->horizontalHeader()->setStretchLastSection(true);
  tblPlan->setColumnWidth(console::BulkPlanModel::kRow, 50);
  tblPlan->setColumnWidth(console::BulkPlanModel::kNumber, 110);
  tblPlan->setColumnWidth(console::BulkPlanModel::kText, 220);
  tblPlan->setColumnWidth(console::BulkPlanModel::kEncoding, 60);
  tblPlan->setColumnWidth(console::BulkPlanModel::kParts, 40);
  tblPlan->setColumnWidth(console::BulkPlanModel::kProblem, 80);

  lblTotals = new QLabel(this);
  lblTotals->setObjectName(QStringLiteral("lblTotals"));
  lblTotals->setWordWrap(true);
  lblTotals->setTextInteractionFlags(Qt::TextSelectableByMouse);
  lblRows = new QLabel(this);
  lblRows->setObjectName(QStringLiteral("lblRows"));
  lblUncertain = new QLabel(this);
  lblUncertain->setObjectName(QStringLiteral("lblUncertain"));
  lblUncertain->setWordWrap(true);
  QPalette red = lblUncertain->palette();
  red.setColor(QPalette::WindowText, Qt::red);
  lblUncertain->setPalette(red);

  pbBulk = new QProgressBar(this);
  pbBulk->setObjectName(QStringLiteral("pbBulk"));
  // A range of 0 to 1 at value 0 draws an empty bar. A range of 0 to 0 would draw Qt's moving busy
  // bar, which SetRunning uses on purpose.
  pbBulk->setRange(0, 1);
  pbBulk->setValue(0);
  pbBulk->setFormat(QString());
  btnSend = new QPushButton(QStringLiteral("发送"), this);
  btnSend->setObjectName(QStringLiteral("btnSend"));
  btnSend->setEnabled(false);
  btnCancel = new QPushButton(QStringLiteral("取消"), this);
  btnCancel->setObjectName(QStringLiteral("btnCancel"));
  btnCancel->setEnabled(false);
  for (QPushButton* b : {btnBulkFile, btnOpenPlan, btnPlaceholder, btnPlan, btnSend, btnCancel})
    b->setAutoDefault(false);

  stbBulk = new QStatusBar(this);
  stbBulk->setObjectName(QStringLiteral("stbBulk"));
  stbBulk->setSizeGripEnabled(false);

  auto* fileRow = new QHBoxLayout;
  fileRow->addWidget(edtBulkFile, 1);
  fileRow->addWidget(btnBulkFile);
  fileRow->addWidget(btnOpenPlan);
  auto* encodingRow = new QHBoxLayout;
  encodingRow->addWidget(cmbEncoding);
  encodingRow->addWidget(lblEncoding, 1);
  auto* textRow = new QHBoxLayout;
  textRow->addWidget(rbTemplate);
  textRow->addWidget(rbTextColumn);
  textRow->addWidget(cmbTextColumn);
  textRow->addStretch(1);
  auto* templateRow = new QHBoxLayout;
  templateRow->addWidget(edtTemplate, 1);
  templateRow->addWidget(btnPlaceholder, 0, Qt::AlignTop);
  auto* kindRow = new QHBoxLayout;
  kindRow->addWidget(cmbKind);
  kindRow->addWidget(new QLabel(QStringLiteral("每次提交最多"), this));
  kindRow->addWidget(spnBatch);
  kindRow->addStretch(1);
  kindRow->addWidget(btnPlan);
  auto* form = new QFormLayout;
  form->addRow(QStringLiteral("文件"), fileRow);
  form->addRow(QStringLiteral("编码"), encodingRow);
  form->addRow(QStringLiteral("列"), lblColumns);
  form->addRow(QStringLiteral("号码列"), cmbNumberColumn);
  form->addRow(QStringLiteral("内容"), textRow);
  form->addRow(QString(), templateRow);
  form->addRow(QStringLiteral("类型"), kindRow);
  auto* sendRow = new QHBoxLayout;
  sendRow->addWidget(pbBulk, 1);
  sendRow->addWidget(btnSend);
  sendRow->addWidget(btnCancel);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(tblPlan, 1);
  layout->addWidget(lblTotals);
  layout->addWidget(lblRows);
  layout->addWidget(lblUncertain);
  layout->addLayout(sendRow);
  layout->addWidget(stbBulk);

  connect(btnBulkFile, &QPushButton::clicked, this, &BulkWindow::ChooseSheet);
  connect(btnOpenPlan, &QPushButton::clicked, this, &BulkWindow::ChoosePlan);
  poll_.setInterval(kPollInterval);
  connect(&poll_, &QTimer::timeout, this, &BulkWindow::PollJournal);
  connect(cmbEncoding, &QComboBox::currentIndexChanged, this, &BulkWindow::ReadSheetAgain);
  // The text comes either from the template or from a column, so the controls of the other source
  // are turned off. SetRunning repeats this rule when it unlocks the form; change both together.
  connect(rbTextColumn, &QRadioButton::toggled, this, [this](bool column) {
    cmbTextColumn->setEnabled(column);
    edtTemplate->setEnabled(!column);
    btnPlaceholder->setEnabled(!column);
  });
  connect(mnuPlaceholders, &QMenu::triggered, this,
          [this](QAction* action) { InsertPlaceholder(action->data().toString()); });
  // These signals also come from ShowColumns while it refills the boxes. That does no harm because
  // its callers have dropped plan_ or sheet_ by then, and ChoicesChanged returns when either is
  // missing.
  connect(cmbNumberColumn, &QComboBox::currentIndexChanged, this, &BulkWindow::ChoicesChanged);
  connect(cmbTextColumn, &QComboBox::currentIndexChanged, this, &BulkWindow::ChoicesChanged);
  connect(cmbKind, &QComboBox::currentIndexChanged, this, &BulkWindow::ChoicesChanged);
  connect(spnBatch, &QSpinBox::valueChanged, this, &BulkWindow::ChoicesChanged);
  connect(rbTextColumn, &QRadioButton::toggled, this, &BulkWindow::ChoicesChanged);
  connect(edtTemplate, &QPlainTextEdit::textChanged, this, &BulkWindow::ChoicesChanged);
  connect(btnPlan, &QPushButton::clicked, this, &BulkWindow::MakePlan);
  connect(btnSend, &QPushButton::clicked, this, &BulkWindow::Send);
  connect(btnCancel, &QPushButton::clicked, this, &BulkWindow::Cancel);
  connect(&runner_, &CommandRunner::Finished, this, &BulkWindow::OnRunEnded);
  // The lock and the journal are let go first, then the form is unlocked, and ReadStates comes
  // after SetRunning because SetRunning turns the send button off and ReadStates decides whether
  // it comes on again.
  connect(&runner_, &CommandRunner::Failed, this, [this](const QString& message) {
    locked_.reset();
    journal_.reset();
    SetRunning(false);
    ShowStatus(QStringLiteral("批量发送失败：%1").arg(message), true);
    ReadStates();
    emit RunEnded();
  });
}

BulkWindow::~BulkWindow() {
  // The run ends (cancelled) before the plan and the journal it uses go;
  // its end is not shown, and nothing of the main window is asked.
  disconnect(&runner_, nullptr, this, nullptr);
  // The run's progress hook calls through this window from other threads, so the window must not
  // go before the run has ended. The hour is an upper limit for the wait; it returns as soon as
  // the run is over.
  if (runner_.Busy()) {
    runner_.Cancel();
    runner_.Wait(std::chrono::hours(1));
  }
  // The model keeps a plain pointer to the plan, so it is emptied before the members are
  // destroyed.
  model_.SetPlan(nullptr, {});
}

// One dialog is made at first use and shared by both choosers. It therefore keeps the last
// directory, and each caller has to set its own title and filters before showing it.
QFileDialog* BulkWindow::FileDialog() {
  if (fileDialog_ == nullptr) {
    fileDialog_ = new QFileDialog(this);
    fileDialog_->setObjectName(QStringLiteral("dlgBulkFile"));
    fileDialog_->setFileMode(QFileDialog::ExistingFile);
  }
  return fileDialog_;
}

void BulkWindow::ChooseSheet() {
  QFileDialog* dialog = FileDialog();
  dialog->setWindowTitle(QStringLiteral("选择文件"));
  dialog->setNameFilters(
      {QStringLiteral("表格文件 (*.csv *.tsv *.tab *.txt)"), QStringLiteral("所有文件 (*)")});
  const QString path = modal_->OpenFile(*dialog);
  if (!path.isEmpty()) OpenSheet(path);
}

void BulkWindow::ChoosePlan() {
  QFileDialog* dialog = FileDialog();
  dialog->setWindowTitle(QStringLiteral("打开计划"));
  dialog->setNameFilters(
      {QStringLiteral("计划文件 (*.plan.json)"), QStringLiteral("所有文件 (*)")});
  const QString path = modal_->OpenFile(*dialog);
  if (!path.isEmpty()) OpenPlan(path);
}

void BulkWindow::OpenSheet(const QString& path) {
  if (Running()) return;
  // Made absolute because the plan's path is derived from it and must not depend on the working
  // directory.
  sheetPath_ = QFileInfo(path).absoluteFilePath();
  edtBulkFile->setText(sheetPath_);
  if (fileDialog_ != nullptr) fileDialog_->setDirectory(QFileInfo(sheetPath_).absolutePath());
  ReadSheetAgain();
}

// Also the slot for a change of encoding, which reads the same file again. The old sheet and plan
// are dropped before the file is opened, so after a failure nothing remains that could be sent
// under the new file's name. With a plan opened from a file sheetPath_ is empty, and a change of
// encoding does nothing.
void BulkWindow::ReadSheetAgain() {
  if (sheetPath_.isEmpty() || Running()) return;
  sheet_.reset();
  plan_.reset();
  planPath_.clear();
  ShowPlan();
  QFile file(sheetPath_);
  if (!file.open(QIODevice::ReadOnly)) {
    ShowColumns();
    ShowStatus(QStringLiteral("无法打开 %1：%2").arg(sheetPath_, file.errorString()), true);
    return;
  }
  const QByteArray bytes = file.readAll();
  const std::string_view view(bytes.constData(), static_cast<std::size_t>(bytes.size()));
  // Index 0 is the automatic entry. In that case the label also says that the encoding shown was
  // found and not chosen.
  const bool found = cmbEncoding->currentIndex() == 0;
  auto read = bulk::ReadSheet(view, sheetPath_.toStdString(),
                              found ? std::string() : cmbEncoding->currentText().toStdString());
  if (auto* failure = std::get_if<bulk::SheetFailure>(&read)) {
    ShowColumns();
    ShowStatus(QStringLiteral("无法读取 %1：%2").arg(sheetPath_, FromUtf8(failure->message)), true);
    return;
  }
  sheet_ = std::move(std::get<bulk::Sheet>(read));
  // Taken over the file's raw bytes, not the decoded table, so the sum identifies the file
  // whatever encoding it is read in.
  sheetSha256_ = bulk::Sha256Hex(view);
  lblEncoding->setText(
      QStringLiteral("读作 %1%2")
          .arg(FromUtf8(sheet_->encoding), found ? QStringLiteral("（自动识别）") : QString()));
  ShowColumns();
  ShowStatus(QStringLiteral("%1 行数据，%2 列")
                 .arg(sheet_->table.rows.size())
                 .arg(sheet_->table.header.size()));
}

void BulkWindow::ShowColumns() {
  // Remembered before clear() empties the boxes, so that reading the same file in another
  // encoding, or a similar file, keeps the user's columns.
  const QString number = cmbNumberColumn->currentText();
  const QString text = cmbTextColumn->currentText();
  cmbNumberColumn->clear();
  cmbTextColumn->clear();
  mnuPlaceholders->clear();
  if (!sheet_) {
    lblEncoding->clear();
    lblColumns->clear();
    btnPlan->setEnabled(false);
    return;
  }
  // Every name goes into both boxes, blank ones too, so an item's index is the column's index in
  // the header. The index from FindNumberColumn below relies on that. When neither the old choice
  // nor a likely name is found, the first column stays selected.
  const std::vector<std::string>& header = sheet_->table.header;
  lblColumns->setText(FromUtf8(bulk::ColumnList(header)));
  for (const std::string& name : header) {
    const QString column = FromUtf8(name);
    cmbNumberColumn->addItem(column);
    cmbTextColumn->addItem(column);
    // A name with a brace in it cannot be written as a placeholder.
    if (column.trimmed().isEmpty() || column.contains(QLatin1Char('{')) ||
        column.contains(QLatin1Char('}')))
      continue;
    // The name is trimmed for the placeholder: a header " 姓名 " gives {姓名}. The bare name travels
    // in the action's data, since a menu may treat an "&" in the visible text as a shortcut mark.
    QAction* action = mnuPlaceholders->addAction(QStringLiteral("{%1}").arg(column.trimmed()));
    action->setData(column.trimmed());
  }
  // The column chosen before when the file has it, else the first named like
  // a number column.
  if (const int kept = cmbNumberColumn->findText(number); kept >= 0) {
    cmbNumberColumn->setCurrentIndex(kept);
  } else if (const auto found = bulk::FindNumberColumn(header)) {
    cmbNumberColumn->setCurrentIndex(static_cast<int>(*found));
  }
  if (const int kept = cmbTextColumn->findText(text); kept >= 0)
    cmbTextColumn->setCurrentIndex(kept);
  btnPlan->setEnabled(true);
}

void BulkWindow::InsertPlaceholder(const QString& column) {
  // Replaces the selected text if there is some. The insertion emits textChanged, so a plan
  // already made becomes stale just as with typing.
  edtTemplate->insertPlainText(QStringLiteral("{%1}").arg(column));
  edtTemplate->setFocus();
}

void BulkWindow::ChoicesChanged() {
  // Only a plan of the sheet read here follows its choices; an opened one
  // is sent as its file says.
  if (!plan_ || !sheet_ || Running() || stale_) return;
  // Stays set until a plan is made or opened, even if the choice is put back as it was. While it
  // is set, ReadStates keeps the send button off and Send returns, so rows are not sent with
  // choices other than those on the form.
  stale_ = true;
  btnSend->setEnabled(false);
  ShowStatus(QStringLiteral("选择已改动：发送前请重新“生成计划”"));
}

// Works on the sheet already in memory and sends nothing. If the sheet cannot be planned, the plan
// shown before stays, with its stale_ mark as it was.
void BulkWindow::MakePlan() {
  if (!sheet_ || Running()) return;
  bulk::SheetChoice choice;
  choice.numberColumn = cmbNumberColumn->currentText().toStdString();
  if (rbTextColumn->isChecked()) {
    choice.textColumn = cmbTextColumn->currentText().toStdString();
  } else {
    choice.templateText = BoxText(*edtTemplate).toStdString();
  }
  // One copy of the gateway gives both the address and the code page, so the settings written into
  // the plan and the code page used to check its texts agree.
  const UntTavrel::Gateway gateway = source_.gateway();
  const UntTavrel::Credentials account = source_.account();
  bulk::PlanSettings settings;
  settings.gateway = gateway.BaseAddress();
  settings.corpId = account.CorpID;
  settings.loginName = account.LoginName;
  settings.codePage = gateway.CodePage().Name();
  settings.kind = static_cast<compose::TextKind>(cmbKind->currentData().toInt());
  settings.batch = static_cast<std::size_t>(spnBatch->value());
  auto planned = bulk::PlanSheet(*sheet_, choice, sheetPath_.toStdString(), sheetSha256_, settings,
                                 gateway.CodePage());
  if (auto* failure = std::get_if<bulk::SheetFailure>(&planned)) {
    ShowStatus(QStringLiteral("无法生成计划：%1").arg(FromUtf8(failure->message)), true);
    return;
  }
  plan_ = std::make_unique<bulk::Plan>(std::move(std::get<bulk::Plan>(planned)));
  stale_ = false;
  // Beside the sheet, with the ending ChoosePlan filters for: "list.csv" gives
  // "list.csv.plan.json".
  planPath_ = sheetPath_ + QStringLiteral(".plan.json");
  // The same plan made again (the same file and choices) has the same id:
  // its file is left as it is, so that a run of it elsewhere keeps its file.
  const std::string id = bulk::PlanId(*plan_);
  bool same = false;
  // A file that is missing, unreadable or no plan counts as different and is written anew. The
  // QFile lives only as long as this if statement, so it is closed before WritePlanFile writes to
  // the same path.
  if (QFile existing(planPath_); existing.open(QIODevice::ReadOnly)) {
    const QByteArray text = existing.readAll();
    auto read = bulk::ReadPlanFile(std::string_view(text.constData(), text.size()));
    same =
        std::holds_alternative<bulk::Plan>(read) && bulk::PlanId(std::get<bulk::Plan>(read)) == id;
  }
  if (!same) {
    // WritePlanFile returns the reason it failed, or an empty text on success. After a failure the
    // plan is still shown for its figures, but the path is cleared, and Send returns without one.
    // The button is turned off after ShowPlan because ReadStates, called from there, may turn it
    // on.
    if (const std::string why = bulk::WritePlanFile(planPath_.toStdString(), *plan_);
        !why.empty()) {
      ShowPlan();
      planPath_.clear();
      btnSend->setEnabled(false);
      ShowStatus(QStringLiteral("计划无法保存：%1").arg(FromUtf8(why)), true);
      return;
    }
  }
  ShowPlan();
  ShowStatus(QStringLiteral("计划已保存到 %1").arg(planPath_));
}

void BulkWindow::OpenPlan(const QString& path) {
  if (Running()) return;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    ShowStatus(QStringLiteral("无法打开 %1：%2").arg(path, file.errorString()), true);
    return;
  }
  const QByteArray text = file.readAll();
  // Nothing of the window is changed until the file has been read as a plan, so a wrong file
  // leaves the current sheet or plan in place.
  auto read = bulk::ReadPlanFile(std::string_view(text.constData(), text.size()));
  if (auto* failure = std::get_if<bulk::ReadPlanFailure>(&read)) {
    ShowStatus(QStringLiteral("不是可用的计划：%1：%2").arg(path, FromUtf8(failure->message)),
               true);
    return;
  }
  // Goes before ShowColumns, which then empties the boxes and labels and turns off btnPlan. The
  // labels are filled from the plan's own input further down, so that has to come after this call.
  sheet_.reset();
  sheetPath_.clear();
  ShowColumns();
  plan_ = std::make_unique<bulk::Plan>(std::move(std::get<bulk::Plan>(read)));
  stale_ = false;
  planPath_ = QFileInfo(path).absoluteFilePath();
  const bulk::PlanInput& input = plan_->input;
  edtBulkFile->setText(FromUtf8(input.file));
  lblEncoding->setText(QStringLiteral("读作 %1").arg(FromUtf8(input.encoding)));
  // The two-argument arg() fills both places at once. A template or column name that itself
  // contains "%2" is shown as written, where chained calls would substitute into it.
  lblColumns->setText(input.textSource == "template"
                          ? QStringLiteral("计划：号码列 “%1”，内容来自模板 %2")
                                .arg(FromUtf8(input.numberColumn), FromUtf8(input.text))
                          : QStringLiteral("计划：号码列 “%1”，内容列 “%2”")
                                .arg(FromUtf8(input.numberColumn), FromUtf8(input.text)));
  ShowPlan();
  ShowStatus(QStringLiteral("已打开计划 %1").arg(planPath_));
}

// ForCommand can give nothing at all or an empty journal pointer. Here both become null, since a
// caller that only shows states treats them alike; Send tells them apart.
std::shared_ptr<journal::Journal> BulkWindow::OpenJournal() {
  if (source_.journal == nullptr || !source_.journal->Enabled()) return nullptr;
  const auto journal = source_.journal->ForCommand(this, *modal_);
  return journal ? *journal : nullptr;
}

// Has to be called after each change of plan_, because the model holds a plain pointer to it. The
// rows first get the states they have without a journal, and ReadStates then puts in what the
// journal knows.
void BulkWindow::ShowPlan() {
  lblTotals->setText(plan_ ? console::PlanTotalsText(bulk::Totals(*plan_)) : QString());
  model_.SetPlan(plan_.get(), plan_ ? bulk::StatusOf(*plan_, {}) : std::vector<bulk::RowStatus>());
  pbBulk->setRange(0, 1);
  pbBulk->setValue(0);
  pbBulk->setFormat(QString());
  ReadStates();
}

void BulkWindow::ReadStates() {
  lblRows->clear();
  lblUncertain->clear();
  btnSend->setText(QStringLiteral("发送"));
  if (!plan_) {
    btnSend->setEnabled(false);
    return;
  }
  std::vector<journal::PlanRowView> views;
  bool known = false;
  // During a run the journal the run already holds is used, so none is opened a second time.
  if (const auto journal = Running() ? journal_ : OpenJournal()) {
    if (auto rows = journal->PlanRows(bulk::PlanId(*plan_))) {
      views = std::move(*rows);
      known = !views.empty();
    } else {
      ShowStatus(QStringLiteral("无法读取发送记录：%1").arg(FromUtf8(rows.error())), true);
    }
  } else {
    lblRows->setText(QStringLiteral("发送记录已关闭：批量发送需要它"));
  }
  std::vector<bulk::RowStatus> status = bulk::StatusOf(*plan_, views);
  const bulk::RowCounts counts = bulk::CountStatus(status);
  model_.SetStatus(std::move(status));
  if (known)
    lblRows->setText(QStringLiteral("这个计划已发送过：%1").arg(console::RowCountsText(counts)));
  if (counts.uncertain > 0) {
    lblUncertain->setText(
        QStringLiteral("%1 行已发出但没有收到回复（结果不明），网关可能已接受：这些行不会再次发送。"
                       "请在“记录”中按号码查看它们的状态报告。")
            .arg(counts.uncertain));
  }
  // Rows marked as sending count as still to be sent, while uncertain ones do not and are not
  // offered again. With 12 accepted, 1 uncertain, 5 planned and 1 sending, left is 6 and the
  // button reads 继续发送. With left at 0 it is off.
  const std::size_t left = counts.planned + counts.sending;
  const bool started = counts.accepted + counts.refused + counts.uncertain > 0;
  if (known && started && left > 0) btnSend->setText(QStringLiteral("继续发送"));
  // The one place that turns the send button on. A journal that is switched off does not keep it
  // off: Send then explains why it cannot go ahead.
  btnSend->setEnabled(!Running() && !stale_ && left > 0);
  if (known && left == 0 && !Running())
    lblRows->setText(lblRows->text() + QStringLiteral("；没有待发送的行"));
}

void BulkWindow::Refresh() {
  if (!Running()) ReadStates();
}

void BulkWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // What was fetched while the window was hidden.
  Refresh();
  // Started on show and stopped on hide, so a hidden window does not ask the journal; Refresh
  // above makes up for what was missed.
  poll_.start();
}

void BulkWindow::hideEvent(QHideEvent* event) {
  poll_.stop();
  QWidget::hideEvent(event);
}

// Notices what others write to the journal, such as status reports or a run elsewhere, without
// reading all the rows on each tick: they are read again only when the version number has changed.
void BulkWindow::PollJournal() {
  if (!plan_ || Running() || source_.journal == nullptr || !source_.journal->Enabled()) return;
  const std::filesystem::path file = source_.journal->File();
  // Opened anew when the settings point to another file. The version kept belongs to the old
  // connection, so it is set to -1 to make the first answer count as a change. If opening fails,
  // the next tick tries again.
  if (!watch_ || watchedFile_ != file) {
    // Opened quietly: a journal that cannot be opened is asked about when
    // it is used, not every second.
    auto opened = journal::Journal::Open(file);
    if (!opened) return;
    watch_.emplace(std::move(*opened));
    watchedFile_ = file;
    dataVersion_ = -1;
  }
  const auto version = watch_->DataVersion();
  if (!version || *version == dataVersion_) return;
  dataVersion_ = *version;
  ReadStates();
}

void BulkWindow::Refuse(const QString& message) {
  // The same words stay in the status line after the dialog is closed.
  ShowStatus(message, true);
  modal_->ShowError(this, message);
}

void BulkWindow::Send() {
  // Each check below returns before locked_ or journal_ is set, so a refused send leaves the
  // window as it was and the lock taken here goes with the local variables.
  if (Running() || !plan_ || planPath_.isEmpty() || stale_) return;
  if (source_.journal == nullptr || !source_.journal->Enabled()) {
    Refuse(QStringLiteral("发送记录已关闭，不能批量发送：发送记录记下每一行是否已经发出，"
                          "中断后再发送时才不会重复发送。%1")
               .arg(source_.journal != nullptr && source_.journal->FixedForRun()
                        ? QStringLiteral("（MORVIX_JOURNAL=off 关闭了本次运行的发送记录）")
                        : QStringLiteral("请在“设置”中勾选“保存发送记录”后再试。")));
    return;
  }
  const auto opened = source_.journal->ForCommand(this, *modal_);
  if (!opened) return;
  // Nothing from ForCommand ends the send quietly above; a null journal is told to the user,
  // because a run without one could not record which rows have gone out.
  if (!*opened) {
    Refuse(QStringLiteral("发送记录无法使用，不能批量发送"));
    return;
  }
  auto locked = bulk::LockPlanFile(planPath_.toStdString());
  if (auto* refusal = std::get_if<bulk::PlanRefusal>(&locked)) {
    Refuse(refusal->kind == bulk::PlanRefusal::Kind::Locked
               ? QStringLiteral("这个计划正在别处发送（morvix bulk run 或另一个窗口），"
                                "请等它结束：%1")
                     .arg(FromUtf8(refusal->message))
               : QStringLiteral("无法使用计划文件：%1").arg(FromUtf8(refusal->message)));
    return;
  }
  auto held = std::make_shared<bulk::LockedPlan>(std::move(std::get<bulk::LockedPlan>(locked)));
  // What is sent is the plan LockPlanFile read from the file, not plan_. Comparing the ids after
  // taking the lock makes sure that it is the plan the user sees in the table.
  if (held->id != bulk::PlanId(*plan_)) {
    Refuse(QStringLiteral("计划文件 %1 已被改动（例如又用 morvix bulk plan 生成过）："
                          "请重新生成或打开计划")
               .arg(planPath_));
    return;
  }

  locked_ = held;
  journal_ = *opened;
  result_ = std::make_shared<bulk::RunResult>();
  SetRunning(true);
  // The job keeps its own copies of the gateway and account, so settings changed during the run do
  // not reach it. It shares the lock, the journal and the result with the window, which keeps the
  // plain pointer given to job.journal valid while the run works.
  runner_.Run(
      kRunName,
      [this, held, journal = journal_, result = result_, gateway = source_.gateway(),
       account = source_.account()](CommandRunner::Context& context) {
        bulk::RunJob job;
        job.hooks = context.Hooks();
        job.journal = journal.get();
        job.planId = held->id;
        job.cancelGrace = std::chrono::seconds(kCancelGraceSeconds);
        // Called on the run's threads: the figures go to the window's thread.
        job.progress = [this](const bulk::RunProgress& progress) {
          QMetaObject::invokeMethod(
              this, [this, progress] { ShowProgress(progress); }, Qt::QueuedConnection);
        };
        *result = bulk::RunPlan(gateway, account, held->plan, job);
        // How the run went is in *result, written before this return and read by OnRunEnded once
        // the runner has finished.
        return CommandOutcome{};
      },
      false);
  ShowStatus(QStringLiteral("正在发送…"));
}

void BulkWindow::Cancel() {
  if (!Running()) return;
  // Only asks the run to stop. The window stays locked until Finished arrives, and the button is
  // turned off so that the request is made once.
  runner_.Cancel();
  btnCancel->setEnabled(false);
  ShowStatus(QStringLiteral("正在取消：已发出的请求等待回复，最多 %1 秒").arg(kCancelGraceSeconds));
}

void BulkWindow::ShowProgress(const bulk::RunProgress& p) {
  // Progress is queued, so a late call can arrive after the run has ended; it must not write over
  // the final figures.
  if (!Running()) return;
  // At least 1, because with no rows to send a range of 0 to 0 would show the busy bar.
  pbBulk->setRange(0, static_cast<int>(std::max<std::size_t>(p.rowsToSend, 1)));
  pbBulk->setValue(static_cast<int>(p.rowsDone));
  pbBulk->setFormat(QStringLiteral("%1/%2 行，%3/%4 条")
                        .arg(p.rowsDone)
                        .arg(p.rowsToSend)
                        .arg(p.partsDone)
                        .arg(p.partsToSend));
  // These count the present run, whereas ReadStates puts the whole plan's counts in the same label
  // once the run is over.
  lblRows->setText(QStringLiteral("本次：已接受 %1，被拒 %2，结果不明 %3")
                       .arg(p.accepted)
                       .arg(p.refused)
                       .arg(p.uncertain));
}

void BulkWindow::OnRunEnded() {
  // Moving leaves result_ empty, so one run's result cannot be shown for a later one.
  const std::shared_ptr<bulk::RunResult> result = std::move(result_);
  // The plan's lock goes with the run.
  locked_.reset();
  SetRunning(false);
  // After SetRunning, which leaves the send button off, and before the final message, so that
  // message is the one that stays in the status line.
  ReadStates();
  journal_.reset();
  if (result) {
    const bulk::RowCounts& rows = result->rows;
    const QString ending = EndingText(*result);
    QString text = QStringLiteral("%1：本次发送 %2 行（%3 条）；%4")
                       .arg(ending.isEmpty() ? QStringLiteral("发送完成") : ending)
                       .arg(result->rowsSent)
                       .arg(result->partsSent)
                       .arg(console::RowCountsText(rows));
    // Adds the hint to continue when rows are left, except when the run did not start at all.
    if (rows.planned + rows.sending > 0 && result->ending != bulk::RunResult::Ending::NotStarted)
      text += QStringLiteral("；按“继续发送”发送其余的行");
    // Shown in red even for a run that finished, if rows were refused or are uncertain, so that
    // they are not overlooked.
    ShowStatus(text, !ending.isEmpty() || rows.refused > 0 || rows.uncertain > 0);
  }
  emit RunEnded();
}

void BulkWindow::SetRunning(bool running) {
  for (QWidget* w :
       std::initializer_list<QWidget*>{btnBulkFile, btnOpenPlan, cmbEncoding, cmbNumberColumn,
                                       rbTemplate, rbTextColumn, cmbKind, spnBatch})
    w->setEnabled(!running);
  // A plan can be made only from a sheet; with an opened plan the button stays off after the run
  // as well.
  btnPlan->setEnabled(!running && sheet_.has_value());
  const bool column = rbTextColumn->isChecked();
  cmbTextColumn->setEnabled(!running && column);
  edtTemplate->setEnabled(!running && !column);
  btnPlaceholder->setEnabled(!running && !column);
  btnCancel->setEnabled(running);
  // Off in both directions. When a run ends, the caller has to call ReadStates to turn it on if
  // rows are left.
  btnSend->setEnabled(false);
  if (running) {
    pbBulk->setRange(0, 0);  // busy until the first figures come
    pbBulk->setFormat(QString());
  }
}

void BulkWindow::ShowStatus(const QString& text, bool failure) {
  // The bar keeps its palette between messages, so an ordinary message has to take the window's
  // own colour back after a red one. Without a timeout the text stays until the next.
  QPalette palette = stbBulk->palette();
  palette.setColor(QPalette::WindowText,
                   failure ? QColor(Qt::red) : this->palette().color(QPalette::WindowText));
  stbBulk->setPalette(palette);
  stbBulk->showMessage(text);
}

QString BulkWindow::StatusText() const { return stbBulk->currentMessage(); }
