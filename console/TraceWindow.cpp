/*
 * Keeps traced exchanges in a bounded deque and shows, copies and saves them. AddCommand splits a
 * command's entries into exchanges and rebuilds the list; a change of row or of the unfold box
 * runs ShowSelected, which renders the chosen exchange. Row n of lstExchanges stands for
 * exchanges_[n], and ShowSelected, CopyAsCurl and CopyAsProgram rely on that, so code that changes
 * one must change the other. The copy buttons work on the selected exchange, the save buttons on
 * every one kept, and folding touches only the text shown.
 */
#include "TraceWindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QFile>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSplitter>
#include <QStatusBar>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include "TraceHar.h"

namespace {

// Cuts a body to `limit` bytes without splitting a UTF-8 sequence; gives
// how many bytes were folded away.
std::size_t Fold(std::string& body, std::size_t limit) {
  // A body of exactly the limit stays whole; past here body[cut] is a valid index even at cut ==
  // limit.
  if (body.size() <= limit) return 0;
  // Continuation bytes have the form 10xxxxxx, so the cut steps back to the first byte of the
  // character it falls in. With limit 2048 and a three-byte character at bytes 2047 to 2049 it
  // moves from 2048 to 2047, and the whole character is folded.
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
  const std::size_t folded = body.size() - cut;
  body.resize(cut);
  return folded;
}

QString FoldNote(std::size_t folded) {
  return QStringLiteral("  … 已折叠 %1 字节（勾选“显示完整内容”展开）\n").arg(folded);
}

// The path of a request's address ("/sms/putMt/").
QString PathOf(const std::string& url) { return QUrl(QString::fromStdString(url)).path(); }

}  // namespace

TraceWindow::TraceWindow(QWidget* parent) : QWidget(parent, Qt::Window) {
  setObjectName(QStringLiteral("TraceWindow"));
  setWindowTitle(QStringLiteral("通信跟踪"));
  resize(780, 700);

  chkRecord = new QCheckBox(QStringLiteral("记录"), this);
  chkRecord->setObjectName(QStringLiteral("chkRecord"));
  chkRecord->setToolTip(
      QStringLiteral("记录每个命令的通信（只保存在内存中，最近 50 次）；设置中也可关闭"));
  chkRecord->setChecked(true);
  chkUnfold = new QCheckBox(QStringLiteral("显示完整内容"), this);
  chkUnfold->setObjectName(QStringLiteral("chkUnfold"));
  btnCurl = new QPushButton(QStringLiteral("复制为 curl"), this);
  btnCurl->setObjectName(QStringLiteral("btnCurl"));
  // One entry per language; each copies the selected exchange as a program.
  btnProgram = new QToolButton(this);
  btnProgram->setObjectName(QStringLiteral("btnProgram"));
  btnProgram->setText(QStringLiteral("复制为程序…"));
  btnProgram->setToolTip(
      QStringLiteral("复制为可以再次运行的程序：它取新的挑战码，读 MORVIX_PASSWORD"));
  btnProgram->setPopupMode(QToolButton::InstantPopup);
  auto* languages = new QMenu(btnProgram);
  for (const codegen::Language language : codegen::kLanguages) {
    const std::string_view title = codegen::LanguageTitle(language);
    QAction* action =
        languages->addAction(QString::fromUtf8(title.data(), static_cast<qsizetype>(title.size())));
    const std::string_view name = codegen::LanguageName(language);
    action->setObjectName(QStringLiteral("actProgram_") +
                          QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())));
    // The language is captured by value because the loop variable is gone when the menu entry is
    // chosen.
    connect(action, &QAction::triggered, this, [this, language] { CopyAsProgram(language); });
  }
  btnProgram->setMenu(languages);
  btnSave = new QPushButton(QStringLiteral("保存…"), this);
  btnSave->setObjectName(QStringLiteral("btnSave"));
  btnSaveHar = new QPushButton(QStringLiteral("保存为 HAR…"), this);
  btnSaveHar->setObjectName(QStringLiteral("btnSaveHar"));
  btnSaveHar->setToolTip(
      QStringLiteral("保存为 HAR 文件，可在浏览器的开发者工具中打开；密码不在其中"));
  btnClear = new QPushButton(QStringLiteral("清除"), this);
  btnClear->setObjectName(QStringLiteral("btnClear"));

  lstExchanges = new QListWidget(this);
  lstExchanges->setObjectName(QStringLiteral("lstExchanges"));
  txtTrace = new QPlainTextEdit(this);
  txtTrace->setObjectName(QStringLiteral("txtTrace"));
  txtTrace->setReadOnly(true);
  txtTrace->setLineWrapMode(QPlainTextEdit::NoWrap);
  txtTrace->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));

  auto* tools = new QHBoxLayout;
  tools->addWidget(chkRecord);
  tools->addWidget(chkUnfold);
  tools->addStretch(1);
  tools->addWidget(btnCurl);
  tools->addWidget(btnProgram);
  tools->addWidget(btnSave);
  tools->addWidget(btnSaveHar);
  tools->addWidget(btnClear);

  auto* splitter = new QSplitter(Qt::Vertical, this);
  splitter->addWidget(lstExchanges);
  splitter->addWidget(txtTrace);
  splitter->setStretchFactor(0, 1);
  splitter->setStretchFactor(1, 4);
  splitter->setSizes({90, 560});

  stbTrace = new QStatusBar(this);
  stbTrace->setObjectName(QStringLiteral("stbTrace"));
  stbTrace->setSizeGripEnabled(false);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(tools);
  layout->addWidget(splitter, 1);
  layout->addWidget(stbTrace);
  // chkRecord was ticked before its signal was connected, so the first placeholder has to be set
  // by hand; it needs chkRecord and txtTrace to exist.
  ShowPlaceholder();

  connect(lstExchanges, &QListWidget::currentRowChanged, this, &TraceWindow::ShowSelected);
  connect(chkUnfold, &QCheckBox::toggled, this, &TraceWindow::ShowSelected);
  connect(chkRecord, &QCheckBox::toggled, this, &TraceWindow::ShowPlaceholder);
  // setChecked emits toggled but not clicked. Setting the box through SetRecording thus renews the
  // placeholder but does not emit RecordingChanged, which would have the main form store the
  // setting again.
  connect(chkRecord, &QCheckBox::clicked, this, &TraceWindow::RecordingChanged);
  connect(btnCurl, &QPushButton::clicked, this, &TraceWindow::CopyAsCurl);
  connect(btnSave, &QPushButton::clicked, this, &TraceWindow::Save);
  connect(btnSaveHar, &QPushButton::clicked, this, &TraceWindow::SaveAsHar);
  connect(btnClear, &QPushButton::clicked, this, &TraceWindow::Clear);
}

TraceWindow::~TraceWindow() = default;

// The tick box itself holds the state. AddCommand does not look at it: the caller decides whether
// a command is traced.
bool TraceWindow::Recording() const { return chkRecord->isChecked(); }
void TraceWindow::SetRecording(bool on) { chkRecord->setChecked(on); }
QString TraceWindow::StatusText() const { return stbTrace->currentMessage(); }

void TraceWindow::ShowPlaceholder() {
  txtTrace->setPlaceholderText(
      Recording() ? QStringLiteral("还没有通信。每个命令的请求和回复会出现在这里（最近 50 次）。")
                  : QStringLiteral("记录已关闭：勾选“记录”后，每个命令的请求和回复会出现在这里。"));
}

// Builds one list row in a pass over the entries. Should there be several requests, the last gives
// the method and path, while all timings are added up: 12.3 and 40.1 show as 52.4 ms. An exchange
// without an End entry has an empty outcome.
QString TraceWindow::Title(const Exchange& exchange) {
  QString method, path, outcome;
  double totalMs = 0;
  for (const UntTavrel::TraceEntry& e : exchange.entries) {
    if (e.kind == UntTavrel::TraceEntry::Kind::Request) {
      method = QString::fromStdString(e.request.method);
      path = PathOf(e.request.url);
    } else if (e.kind == UntTavrel::TraceEntry::Kind::Timings) {
      totalMs += e.timings.total;
    } else if (e.kind == UntTavrel::TraceEntry::Kind::End) {
      outcome =
          QString::fromUtf8(UntTavrel::OutcomeName(e.end.outcome).data(),
                            static_cast<qsizetype>(UntTavrel::OutcomeName(e.end.outcome).size()));
      if (!e.end.code.empty()) outcome += QStringLiteral(" ") + QString::fromStdString(e.end.code);
    }
  }
  // The first arg call fills %1 to %5 in one pass and leaves %6 for the number.
  return QStringLiteral("%1  %2  %3 %4  %5  %6 ms")
      .arg(exchange.when.toString(QStringLiteral("HH:mm:ss")), exchange.command, method, path,
           outcome)
      .arg(totalMs, 0, 'f', 1);
}

void TraceWindow::AddCommand(const QString& command,
                             const std::vector<UntTavrel::TraceEntry>& entries,
                             const UntTavrel::GatewaySettings& gateway) {
  // The time is that of this call, not of the single request. Entries gather here until an End
  // closes the exchange: Request, Timings, End, Request, End becomes two exchanges.
  Exchange current{QDateTime::currentDateTime(), command, {}, gateway};
  for (const UntTavrel::TraceEntry& e : entries) {
    current.entries.push_back(e);
    if (e.kind == UntTavrel::TraceEntry::Kind::End) {
      exchanges_.push_back(std::move(current));
      current = Exchange{QDateTime::currentDateTime(), command, {}, gateway};
    }
  }
  // Entries after the last End, as in a trace that broke off, still make an exchange of their own.
  if (!current.entries.empty()) exchanges_.push_back(std::move(current));
  int dropped = 0;
  // Counts what falls out in front: 49 kept and 3 added make 52, so 2 are dropped and the exchange
  // in row 10 is now in row 8.
  for (; exchanges_.size() > kKept; ++dropped) exchanges_.pop_front();

  const int selected = lstExchanges->currentRow();
  // With nothing selected or the last row selected the view follows the newest exchange; any other
  // row means the user is reading an older one.
  const bool wasLast = selected < 0 || selected == lstExchanges->count() - 1;
  {
    // Rebuilt quietly: the exchange being read stays selected and shown,
    // its row moved up by the rows dropped in front.
    const QSignalBlocker quiet(lstExchanges);
    lstExchanges->clear();
    for (const Exchange& exchange : exchanges_) lstExchanges->addItem(Title(exchange));
    if (!wasLast && selected >= dropped) lstExchanges->setCurrentRow(selected - dropped);
  }
  // The rows were rebuilt with none current, so selecting the last one changes the row and,
  // signals being on again, runs ShowSelected.
  if (wasLast) {
    SelectLast();
  } else if (selected < dropped) {
    ShowSelected();  // the exchange being read is gone
  }
}

void TraceWindow::SelectLast() {
  if (lstExchanges->count() > 0) lstExchanges->setCurrentRow(lstExchanges->count() - 1);
}

QString TraceWindow::ShownText() const { return txtTrace->toPlainText(); }

void TraceWindow::ShowSelected() {
  const int row = lstExchanges->currentRow();
  // Covers no selection and also a row without an exchange, since Clear empties exchanges_ before
  // the list.
  if (row < 0 || static_cast<std::size_t>(row) >= exchanges_.size()) {
    txtTrace->clear();
    return;
  }
  const bool unfold = chkUnfold->isChecked();
  QString text;
  for (const UntTavrel::TraceEntry& entry : exchanges_[static_cast<std::size_t>(row)].entries) {
    // Folding works on a copy: the stored entry stays whole for unfolding, copying and saving. A
    // body of 5000 ASCII bytes shows 2048, and its note says 2952.
    UntTavrel::TraceEntry shown = entry;
    std::size_t folded = 0;
    if (!unfold) {
      folded += Fold(shown.request.body, kFoldedBody);
      folded += Fold(shown.reply.body, kFoldedBody);
    }
    // Rendered one entry at a time so that the note stands right after the entry it belongs to.
    text += QString::fromStdString(UntTavrel::RenderTrace({shown}));
    if (folded > 0) text += FoldNote(folded);
  }
  txtTrace->setPlainText(text);
}

void TraceWindow::CopyAsCurl() {
  const int row = lstExchanges->currentRow();
  if (row < 0 || static_cast<std::size_t>(row) >= exchanges_.size()) {
    stbTrace->showMessage(QStringLiteral("请先在列表中选择一次通信"));
    return;
  }
  const std::vector<std::string> commands =
      UntTavrel::CopyAsCurl(exchanges_[static_cast<std::size_t>(row)].entries);
  QString text;
  for (const std::string& command : commands) text += QString::fromStdString(command) + u'\n';
  QApplication::clipboard()->setText(text);
  stbTrace->showMessage(QStringLiteral("已复制 %1 条 curl 命令到剪贴板").arg(commands.size()));
}

void TraceWindow::CopyAsProgram(codegen::Language language) {
  const int row = lstExchanges->currentRow();
  if (row < 0 || static_cast<std::size_t>(row) >= exchanges_.size()) {
    stbTrace->showMessage(QStringLiteral("请先在列表中选择一次通信"));
    return;
  }
  const Exchange& exchange = exchanges_[static_cast<std::size_t>(row)];
  std::string why;
  // Two steps can refuse: reading the command back from the entries, which gives why, and
  // generating the program, which gives its refusal. Either way the clipboard keeps what it had.
  const auto traced = codegen::CommandOfExchange(exchange.entries, exchange.gateway, &why);
  codegen::Program program;
  if (traced) program = codegen::Generate(language, traced->target, traced->command);
  if (!traced || !program.Made()) {
    stbTrace->showMessage(QStringLiteral("无法生成程序：") +
                          QString::fromStdString(traced ? program.refusal : why));
    return;
  }
  QApplication::clipboard()->setText(QString::fromStdString(program.source));
  const std::string_view title = codegen::LanguageTitle(language);
  stbTrace->showMessage(
      QStringLiteral("已复制 %1 程序到剪贴板：保存为 %2，设置 MORVIX_PASSWORD 后运行")
          .arg(QString::fromUtf8(title.data(), static_cast<qsizetype>(title.size())),
               QString::fromStdString(program.fileName)));
}

void TraceWindow::Save() {
  // No choice or an empty path means nothing is written. Otherwise all kept exchanges go out,
  // oldest first, with whole bodies.
  const std::optional<console::SaveChoice> choice =
      modal_->SaveFile(this, QStringLiteral("保存跟踪"), QString(), {});
  if (!choice || choice->path.isEmpty()) return;
  const QString& path = choice->path;
  QString text;
  for (const Exchange& exchange : exchanges_) {
    text += QStringLiteral("=== ") + Title(exchange) + QStringLiteral("\n");
    text += QString::fromStdString(UntTavrel::RenderTrace(exchange.entries));
  }
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text.toUtf8()) < 0) {
    modal_->ShowError(this, file.errorString());
  }
}

void TraceWindow::SaveAsHar() {
  const QString filter = QStringLiteral("HAR 文件 (*.har)");
  const std::optional<console::SaveChoice> choice =
      modal_->SaveFile(this, QStringLiteral("保存为 HAR"), QString(), {filter});
  if (!choice || choice->path.isEmpty()) return;
  const QString path = console::WithFilterSuffix(choice->path, filter);
  std::vector<UntTavrel::TraceEntry> entries;
  for (const Exchange& exchange : exchanges_)
    entries.insert(entries.end(), exchange.entries.begin(), exchange.entries.end());
  // The fields' values read in the code page of the newest exchange's gateway.
  std::optional<UntTavrel::CodePage> codePage;
  // back() needs a non-empty deque; with no exchange, or when Open gives no code page, the default
  // page is used.
  if (!exchanges_.empty()) codePage = UntTavrel::CodePage::Open(exchanges_.back().gateway.codePage);
  const std::string har =
      compose::TraceAsHar(entries, codePage ? *codePage : UntTavrel::CodePage::BuildDefault(),
                          "morvix-console", MORVIX_VERSION);
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
      file.write(har.data(), static_cast<qint64>(har.size())) < 0) {
    modal_->ShowError(this, file.errorString());
    return;
  }
  stbTrace->showMessage(QStringLiteral("已保存 %1 次通信为 HAR").arg(exchanges_.size()));
}

void TraceWindow::Clear() {
  exchanges_.clear();
  lstExchanges->clear();
  txtTrace->clear();
}
