/*
 * Builds the history window and keeps its two lists, the parts table and the status line in step
 * with the journal. The window owns the journal while both models hold a plain pointer to it, so
 * the models are detached before it is closed. While the window is shown, a timer looks for a new
 * data version or a pending message whose time has run out, and then reloads both lists. A reload
 * clears the list's current row, so code that reloads also calls ShowSelected.
 */
#include "HistoryWindow.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSplitter>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableView>
#include <QTableWidget>
#include <QVBoxLayout>

#include "Export.h"

namespace {

// How often the journal's data_version is asked while the window is shown.
constexpr std::chrono::milliseconds kPollInterval{1000};

QTableView* ListView(QWidget* parent, const char* name, QAbstractItemModel* model) {
  auto* view = new QTableView(parent);
  view->setObjectName(QString::fromLatin1(name));
  view->setModel(model);
  view->setSelectionBehavior(QAbstractItemView::SelectRows);
  view->setSelectionMode(QAbstractItemView::SingleSelection);
  view->setEditTriggers(QAbstractItemView::NoEditTriggers);
  view->setWordWrap(false);
  view->verticalHeader()->hide();
  // Rows of one fixed height: the view never measures 100,000 of them.
  view->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  view->verticalHeader()->setDefaultSectionSize(view->fontMetrics().height() + 6);
  // The last column takes the width left over, so the constructor sets none for it.
  view->horizontalHeader()->setStretchLastSection(true);
  return view;
}

}  // namespace

HistoryWindow::HistoryWindow(QWidget* parent) : QWidget(parent, Qt::Window) {
  setObjectName(QStringLiteral("HistoryWindow"));
  setWindowTitle(QStringLiteral("发送记录"));
  resize(860, 620);

  edtSearch = new QLineEdit(this);
  edtSearch->setObjectName(QStringLiteral("edtSearch"));
  edtSearch->setPlaceholderText(QStringLiteral("搜索号码或内容"));
  edtSearch->setClearButtonEnabled(true);
  btnExport = new QPushButton(QStringLiteral("导出 CSV…"), this);
  btnExport->setObjectName(QStringLiteral("btnExport"));
  btnExport->setAutoDefault(false);

  tblSent = ListView(this, "tblSent", &sent_);
  tblSent->setColumnWidth(console::SentModel::kTime, 140);
  tblSent->setColumnWidth(console::SentModel::kKind, 70);
  tblSent->setColumnWidth(console::SentModel::kRecipients, 170);
  tblSent->setColumnWidth(console::SentModel::kText, 200);
  tblSent->setColumnWidth(console::SentModel::kMessageId, 90);

  tblParts = new QTableWidget(0, 5, this);
  tblParts->setObjectName(QStringLiteral("tblParts"));
  tblParts->setHorizontalHeaderLabels({QStringLiteral("接收号码"), QStringLiteral("分条"),
                                       QStringLiteral("状态"), QStringLiteral("状态报告"),
                                       QStringLiteral("报告时间")});
  tblParts->setEditTriggers(QAbstractItemView::NoEditTriggers);
  tblParts->setSelectionBehavior(QAbstractItemView::SelectRows);
  tblParts->setWordWrap(false);
  tblParts->verticalHeader()->hide();
  // Rows as high as the list's, so that a long message's parts fit.
  tblParts->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  tblParts->verticalHeader()->setDefaultSectionSize(tblParts->fontMetrics().height() + 6);
  tblParts->horizontalHeader()->setStretchLastSection(true);

  auto* sentPage = new QWidget(this);
  auto* splitter = new QSplitter(Qt::Vertical, sentPage);
  splitter->addWidget(tblSent);
  splitter->addWidget(tblParts);
  splitter->setStretchFactor(0, 3);
  splitter->setStretchFactor(1, 2);
  auto* sentLayout = new QVBoxLayout(sentPage);
  sentLayout->setContentsMargins(0, 0, 0, 0);
  sentLayout->addWidget(splitter);

  tblIncoming = ListView(this, "tblIncoming", &incoming_);
  tblIncoming->setColumnWidth(console::IncomingModel::kFetched, 140);
  tblIncoming->setColumnWidth(console::IncomingModel::kFrom, 120);
  tblIncoming->setColumnWidth(console::IncomingModel::kTime, 140);

  tabHistory = new QTabWidget(this);
  tabHistory->setObjectName(QStringLiteral("tabHistory"));
  tabHistory->addTab(sentPage, QStringLiteral("已发送"));
  tabHistory->addTab(tblIncoming, QStringLiteral("已接收"));

  stbHistory = new QStatusBar(this);
  stbHistory->setObjectName(QStringLiteral("stbHistory"));
  stbHistory->setSizeGripEnabled(false);

  auto* tools = new QHBoxLayout;
  tools->addWidget(edtSearch, 1);
  tools->addWidget(btnExport);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(tools);
  layout->addWidget(tabHistory, 1);
  layout->addWidget(stbHistory);

  // Connected after ListView has set the model, because setModel() gives the view a new selection
  // model and a connection to an earlier one would hear nothing.
  connect(tblSent->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
          &HistoryWindow::ShowSelected);
  connect(edtSearch, &QLineEdit::textChanged, this, &HistoryWindow::Search);
  connect(btnExport, &QPushButton::clicked, this, &HistoryWindow::Export);
  // Connected after the tabs are added: the first addTab() changes the current tab, and ShowStatus
  // writes to stbHistory, which is made later.
  connect(tabHistory, &QTabWidget::currentChanged, this, [this] { ShowStatus(); });
  poll_.setInterval(kPollInterval);
  connect(&poll_, &QTimer::timeout, this, &HistoryWindow::PollJournal);
}

HistoryWindow::~HistoryWindow() {
  // The models hold a pointer to the journal: they let go of it first.
  sent_.SetJournal(nullptr);
  incoming_.SetJournal(nullptr);
}

void HistoryWindow::UseJournal(const std::filesystem::path& file) {
  // Both models drop their rows and pointer before journal_ is reset; otherwise they would point
  // at a destroyed journal.
  sent_.SetJournal(nullptr);
  incoming_.SetJournal(nullptr);
  journal_.reset();
  journalError_.clear();
  // -1 stands for a version not read. If DataVersion() fails below, the next poll that gets
  // another value reloads the lists.
  dataVersion_ = -1;
  if (file.empty()) {
    journalError_ = QStringLiteral("记录已关闭");
  } else if (auto opened = journal::Journal::Open(file)) {
    journal_.emplace(std::move(*opened));
    // Read before the rows: a write that lands between the two then shows as a changed version at
    // the next poll, instead of being taken as already shown.
    if (auto version = journal_->DataVersion()) dataVersion_ = *version;
    sent_.SetJournal(&*journal_);
    incoming_.SetJournal(&*journal_);
  } else {
    journalError_ = QString::fromStdString(opened.error());
  }
  ShowSelected();
  ShowStatus();
}

void HistoryWindow::SetOverdue(std::chrono::milliseconds overdue) {
  sent_.SetOverdue(overdue);
  ShowSelected();
}

void HistoryWindow::Refresh() {
  if (!journal_) return;
  const QModelIndex current = tblSent->currentIndex();
  // The entry is remembered by its id because rows shift: after three new messages the one in row
  // 2 stands in row 5. 0 means that nothing was selected.
  const std::int64_t selected = current.isValid() ? sent_.MessageAt(current.row()).journalId : 0;
  sent_.Reload();
  incoming_.Reload();
  if (auto version = journal_->DataVersion()) dataVersion_ = *version;
  if (selected != 0) SelectJournalEntry(selected);
  // Needed even when nothing is selected again: a model reset clears the current row without a
  // signal, and the parts of the old message would stay.
  ShowSelected();
  ShowStatus();
}

void HistoryWindow::SelectJournalEntry(std::int64_t journalId) {
  const int row = sent_.RowOf(journalId);
  // An entry outside the rows read leaves the current row as it is; setting one fills the parts
  // table through currentRowChanged.
  if (row >= 0) tblSent->setCurrentIndex(sent_.index(row, 0));
}

void HistoryWindow::PollJournal() {
  if (!journal_) return;
  const auto version = journal_->DataVersion();
  // "Overdue" is a matter of time, not of a write: a message shown as
  // pending is read again once it has waited longer than the overdue time.
  const auto overdue = sent_.NextOverdue();
  // A version that could not be read does not force a refresh, but the overdue check still runs.
  if ((version && *version != dataVersion_) || (overdue && sent_.Now() >= *overdue)) Refresh();
}

void HistoryWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Catches up at once on what changed while the window was hidden and not polling, instead of a
  // second later.
  PollJournal();
  poll_.start();
}

void HistoryWindow::hideEvent(QHideEvent* event) {
  poll_.stop();
  QWidget::hideEvent(event);
}

void HistoryWindow::Search() {
  sent_.SetSearch(edtSearch->text());
  incoming_.SetSearch(edtSearch->text());
  ShowSelected();
  ShowStatus();
}

QString HistoryWindow::StatusText() const { return stbHistory->currentMessage(); }

void HistoryWindow::ShowStatus() {
  // Nothing to export with the journal off, nor from the incoming list.
  btnExport->setEnabled(journal_.has_value() && tabHistory->currentIndex() == 0);
  // The first text that applies wins: why no journal is open, then why the sent list could not be
  // read, then the count.
  if (!journalError_.isEmpty()) {
    stbHistory->showMessage(journalError_);
  } else if (!sent_.Error().isEmpty()) {
    stbHistory->showMessage(sent_.Error());
  } else {
    // A full page leaves canFetchMore() true, so 100 rows read as "至少 100 条发送记录" even when there
    // are no more; 40 rows read as "40 条发送记录".
    stbHistory->showMessage(QStringLiteral("%1%2 条发送记录")
                                .arg(sent_.canFetchMore({}) ? QStringLiteral("至少 ") : QString())
                                .arg(sent_.rowCount()));
  }
}

void HistoryWindow::ShowSelected() {
  tblParts->setRowCount(0);
  const QModelIndex current = tblSent->currentIndex();
  if (!current.isValid() || current.row() >= sent_.rowCount()) return;
  const journal::MessageView& m = sent_.MessageAt(current.row());
  int row = 0;
  for (const journal::RecipientView& r : m.recipients) {
    // A recipient without parts still gets a row, made from one default PartView.
    const auto parts = r.parts.empty() ? std::vector<journal::PartView>{{}} : r.parts;
    for (const journal::PartView& p : parts) {
      tblParts->insertRow(row);
      // A single part gets no label; part 2 of 3 reads "2/3".
      const QString part =
          r.parts.size() > 1 ? QStringLiteral("%1/%2").arg(p.part).arg(r.parts.size()) : QString();
      // A refused number's part says the refusal's code and text.
      const QString word =
          r.state == journal::RecipientState::Refused
              ? QString::fromStdString(r.refusalCode + " " + r.refusalText).trimmed()
              : QString::fromStdString(p.statusWord);
      // The overdue mark belongs to the recipient, so it is applied only to the parts still
      // pending: with one of two parts delivered, the rows read 送达 and 已超时.
      const bool overdue = r.overdue && p.state == journal::RecipientState::Pending;
      const QString cells[] = {QString::fromStdString(r.mobile), part,
                               console::RecipientStateText(p.state, overdue), word,
                               QString::fromStdString(p.reportTime)};
      // setItem() hands the item to the table, which deletes it when ShowSelected sets the row
      // count to 0.
      for (int c = 0; c < 5; ++c) tblParts->setItem(row, c, new QTableWidgetItem(cells[c]));
      ++row;
    }
  }
}

QStringList HistoryWindow::ShownParts() const {
  QStringList rows;
  for (int r = 0; r < tblParts->rowCount(); ++r) {
    QStringList cells;
    for (int c = 0; c < tblParts->columnCount(); ++c) {
      cells << (tblParts->item(r, c) ? tblParts->item(r, c)->text() : QString());
    }
    rows << cells.join(QLatin1Char('|'));
  }
  return rows;
}

void HistoryWindow::Export() {
  const QString filter = QStringLiteral("CSV 文件 (*.csv)");
  const std::optional<console::SaveChoice> choice =
      modal_->SaveFile(this, QStringLiteral("导出 CSV"), QString(), {filter});
  if (!choice || choice->path.isEmpty()) return;
  const QString path = console::WithFilterSuffix(choice->path, filter);
  // Reads the journal again for all matches of the current search, so the file also holds messages
  // the list has not scrolled to.
  const auto messages = sent_.AllMatching();
  if (!messages) {
    modal_->ShowError(this, QString::fromStdString(messages.error()));
    return;
  }
  // For a spreadsheet program: the byte-order mark, and no cell run as a
  // formula.
  const journal::CsvOptions options{true};
  std::string csv = journal::SentCsvHeader(options);
  std::size_t rows = 0;
  for (const journal::MessageView& m : *messages) {
    csv += journal::SentCsvRows(m, options);
    // Counts recipients, not messages: one message to three numbers adds 3.
    rows += m.recipients.size();
  }
  const std::string error = journal::WritePrivateFile(path.toStdString(), csv);
  if (!error.empty()) {
    modal_->ShowError(this, QString::fromStdString(error));
    return;
  }
  stbHistory->showMessage(QStringLiteral("已导出 %1 行到 %2").arg(rows).arg(path));
}
