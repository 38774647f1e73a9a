/*
 * Builds the settings form, reads it back and lets it close only with values the gateway library
 * accepts. The constructor fills the fields from a Values, and Current turns them back into one,
 * with times passing through whole seconds. OK leads to accept, which tries to make a Gateway from
 * the current values: a refusal goes into the red error label, while success stores the checked
 * values and the gateway for the caller. Until then the accepted values are defaults and the
 * accepted gateway is empty. Clearing the journal is just passed on as a signal.
 */
#include "SettingsDialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace {

QSpinBox* Seconds(QWidget* parent, const char* name, int minimum, int maximum) {
  auto* box = new QSpinBox(parent);
  box->setObjectName(QString::fromLatin1(name));
  // The range is set here, before the callers set a value, because a spin box forces its value
  // into the range it has then, 0 to 99 by default.
  box->setRange(minimum, maximum);
  box->setSuffix(QStringLiteral(" 秒"));
  return box;
}

// 1500 ms becomes 2 and 1 ms becomes 1, so a short time-out does not turn into 0, which spnMaxTime
// shows as no limit. Exactly 0 stays 0.
int ToSeconds(std::chrono::milliseconds value) {
  // Whole seconds, rounded up, as the stall limit is applied.
  return static_cast<int>((value.count() + 999) / 1000);
}

}  // namespace

SettingsDialog::SettingsDialog(const Values& values, QWidget* parent, const QString& journalFile)
    : QDialog(parent) {
  setObjectName(QStringLiteral("SettingsDialog"));
  setWindowTitle(QStringLiteral("设置"));

  edtAddress = new QLineEdit(QString::fromStdString(values.gateway.baseAddress), this);
  edtAddress->setObjectName(QStringLiteral("edtAddress"));
  edtAddress->setPlaceholderText(QStringLiteral("http://host:port"));
  edtAddress->setMinimumWidth(300);

  cmbCodePage = new QComboBox(this);
  cmbCodePage->setObjectName(QStringLiteral("cmbCodePage"));
  // Editable, so a code page outside the list can be shown and typed; accept leaves it to the
  // library to judge the name.
  cmbCodePage->setEditable(true);
  cmbCodePage->addItems({QStringLiteral("CP936"), QStringLiteral("GB18030"), QStringLiteral("GBK"),
                         QStringLiteral("UTF-8")});
  cmbCodePage->setCurrentText(QString::fromStdString(values.gateway.codePage));

  spnConnect = Seconds(this, "spnConnect", 1, 600);
  spnConnect->setValue(ToSeconds(values.gateway.connectTimeout));
  spnStall = Seconds(this, "spnStall", 1, 3600);
  spnStall->setValue(ToSeconds(values.gateway.stallTimeout));
  spnMaxTime = Seconds(this, "spnMaxTime", 0, 86400);
  // A spin box shows this text at its minimum, so it stands for 0 only as long as the range starts
  // there.
  spnMaxTime->setSpecialValueText(QStringLiteral("不限"));
  spnMaxTime->setValue(ToSeconds(values.gateway.maxTime));

  edtProxy = new QLineEdit(QString::fromStdString(values.gateway.proxy), this);
  edtProxy->setObjectName(QStringLiteral("edtProxy"));
  edtProxy->setPlaceholderText(QStringLiteral("留空：按环境变量；none：不用代理"));

  edtCaFile = new QLineEdit(QString::fromStdString(values.gateway.caFile), this);
  edtCaFile->setObjectName(QStringLiteral("edtCaFile"));
  edtCaFile->setPlaceholderText(QStringLiteral("留空：系统证书"));
  auto* browse = new QPushButton(QStringLiteral("浏览…"), this);
  browse->setObjectName(QStringLiteral("btnCaFile"));
  // Push buttons in a dialog are auto-default unless told otherwise; turning it off keeps Enter in
  // a field from opening the file dialog.
  browse->setAutoDefault(false);
  connect(browse, &QPushButton::clicked, this, [this] {
    const QString file = QFileDialog::getOpenFileName(this, QString(), edtCaFile->text());
    // Cancelling gives an empty name, and the path already in the field is kept.
    if (!file.isEmpty()) edtCaFile->setText(file);
  });
  auto* caRow = new QHBoxLayout;
  caRow->addWidget(edtCaFile, 1);
  caRow->addWidget(browse);

  chkInsecure = new QCheckBox(QStringLiteral("不验证 TLS 证书（仅本次运行，不保存）"), this);
  chkInsecure->setObjectName(QStringLiteral("chkInsecure"));
  chkInsecure->setChecked(values.gateway.insecure);
  chkRemember = new QCheckBox(QStringLiteral("记住企业编号和登录名（从不保存密码）"), this);
  chkRemember->setObjectName(QStringLiteral("chkRemember"));
  chkRemember->setChecked(values.rememberAccount);
  chkRecordTrace = new QCheckBox(QStringLiteral("记录通信跟踪（最近 50 次，只在内存中）"), this);
  chkRecordTrace->setObjectName(QStringLiteral("chkRecordTrace"));
  chkRecordTrace->setChecked(values.recordTrace);

  chkJournal = new QCheckBox(QStringLiteral("保存发送记录（短信内容和号码，只在本机）"), this);
  chkJournal->setObjectName(QStringLiteral("chkJournal"));
  chkJournal->setChecked(values.journal);
  spnOverdue = new QSpinBox(this);
  spnOverdue->setObjectName(QStringLiteral("spnOverdue"));
  // Up to seven days, 10080 minutes. Like the other ranges it must come before setValue, or 120
  // would be cut to 99.
  spnOverdue->setRange(1, 7 * 24 * 60);
  spnOverdue->setSuffix(QStringLiteral(" 分钟"));
  spnOverdue->setValue(values.overdueMinutes);
  spnOverdue->setToolTip(QStringLiteral("等待状态报告超过这么久的号码显示为“已超时”"));
  lblJournalFile =
      new QLabel(journalFile.isEmpty() ? QStringLiteral("（未使用）") : journalFile, this);
  lblJournalFile->setObjectName(QStringLiteral("lblJournalFile"));
  lblJournalFile->setTextInteractionFlags(Qt::TextSelectableByMouse);
  lblJournalFile->setWordWrap(true);
  auto* clear = new QPushButton(QStringLiteral("清除记录…"), this);
  clear->setObjectName(QStringLiteral("btnClearJournal"));
  clear->setAutoDefault(false);
  // With no journal file there is nothing to clear, so the button is disabled.
  clear->setEnabled(!journalFile.isEmpty());
  // One signal is connected to the other; the dialog itself deletes nothing and stays open.
  connect(clear, &QPushButton::clicked, this, &SettingsDialog::ClearJournalRequested);
  auto* journalRow = new QHBoxLayout;
  journalRow->addWidget(lblJournalFile, 1);
  journalRow->addWidget(clear);

  lblError = new QLabel(this);
  lblError->setObjectName(QStringLiteral("lblError"));
  lblError->setWordWrap(true);
  // This is a copy of the label's palette, so it has to be set back to take effect.
  QPalette red = lblError->palette();
  red.setColor(QPalette::WindowText, Qt::red);
  lblError->setPalette(red);
  lblError->hide();

  auto* form = new QFormLayout;
  form->addRow(QStringLiteral("网关地址"), edtAddress);
  form->addRow(QStringLiteral("代码页"), cmbCodePage);
  form->addRow(QStringLiteral("连接超时"), spnConnect);
  form->addRow(QStringLiteral("无数据超时"), spnStall);
  form->addRow(QStringLiteral("单次传输上限"), spnMaxTime);
  form->addRow(QStringLiteral("代理"), edtProxy);
  form->addRow(QStringLiteral("CA 证书文件"), caRow);
  form->addRow(QString(), chkInsecure);
  form->addRow(QString(), chkRemember);
  form->addRow(QString(), chkRecordTrace);
  form->addRow(QString(), chkJournal);
  form->addRow(QStringLiteral("报告超时"), spnOverdue);
  form->addRow(QStringLiteral("记录文件"), journalRow);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("确定"));
  buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("取消"));
  // Goes to the accept below and not straight to QDialog's, so OK cannot skip the check.
  connect(buttons, &QDialogButtonBox::accepted, this, &SettingsDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &SettingsDialog::reject);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(lblError);
  layout->addWidget(buttons);
}

SettingsDialog::~SettingsDialog() = default;

// Reads the fields without checking them; text is trimmed, so a pasted address with a trailing
// space is still usable. A time that was 1500 ms when the dialog opened comes back as 2000 ms even
// if untouched.
SettingsDialog::Values SettingsDialog::Current() const {
  Values values;
  UntTavrel::GatewaySettings& g = values.gateway;
  g.baseAddress = edtAddress->text().trimmed().toStdString();
  g.codePage = cmbCodePage->currentText().trimmed().toStdString();
  g.connectTimeout = std::chrono::seconds(spnConnect->value());
  g.stallTimeout = std::chrono::seconds(spnStall->value());
  g.maxTime = std::chrono::seconds(spnMaxTime->value());
  g.proxy = edtProxy->text().trimmed().toStdString();
  g.caFile = edtCaFile->text().trimmed().toStdString();
  g.insecure = chkInsecure->isChecked();
  values.rememberAccount = chkRemember->isChecked();
  values.recordTrace = chkRecordTrace->isChecked();
  values.journal = chkJournal->isChecked();
  values.overdueMinutes = spnOverdue->value();
  return values;
}

void SettingsDialog::accept() {
  Values values = Current();
  std::string error;
  // Returns an empty result and fills in error when the values are refused.
  auto gateway = UntTavrel::Gateway::Make(values.gateway, &error);
  if (!gateway) {
    lblError->setText(QString::fromStdString(error));
    lblError->show();
    // QDialog::accept is not reached, which keeps the dialog open with the user's input. Results
    // from an earlier acceptance are not touched.
    return;
  }
  // Keep the values as the library checked them (the address without its
  // trailing "/", the code page's name filled in).
  const bool insecure = values.gateway.insecure;
  values.gateway = gateway->Settings();
  // Settings() replaced the whole gateway part, so the check box's choice is put back from the
  // copy taken before.
  values.gateway.insecure = insecure;
  accepted_ = values;
  // Moved only after its settings were read above.
  gateway_ = std::move(gateway);
  lblError->hide();
  // Comes last, because it closes the dialog and signals acceptance, and whoever reacts may read
  // the accepted values and gateway at once.
  QDialog::accept();
}
