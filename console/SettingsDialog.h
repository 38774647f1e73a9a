// The settings dialog: the gateway's address, code page, time-outs, proxy
// and TLS, whether the account's ID and login name are remembered, whether
// the trace window records the exchanges, and the journal: on or off, the
// overdue time, where its file is, and "清除记录…".
// A value is accepted only when the gateway library accepts it: a refusal
// is shown in the dialog with the library's own message, and the dialog
// stays open.
#pragma once

#include <QDialog>
#include <memory>
#include <optional>

#include "Gateway.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QSpinBox;

class SettingsDialog : public QDialog {
  Q_OBJECT

 public:
  struct Values {
    UntTavrel::GatewaySettings gateway;  // insecure: for this run only
    bool rememberAccount = false;
    bool recordTrace = true;  // the trace window records from start-up
    bool journal = true;      // the journal keeps what is sent and fetched
    int overdueMinutes = 60;  // pending longer than this reads as overdue
  };

  // `journalFile`: where the journal is, shown; "" when it is off (or
  // chosen off for the run).
  explicit SettingsDialog(const Values& values, QWidget* parent = nullptr,
                          const QString& journalFile = {});
  ~SettingsDialog() override;

  // The values as shown now.
  Values Current() const;
  // After Accepted: the values and the gateway made from them.
  const Values& AcceptedValues() const { return accepted_; }
  const std::optional<UntTavrel::Gateway>& AcceptedGateway() const { return gateway_; }

  // Checks the values as the library would; accepts the dialog when they
  // pass, shows the refusal otherwise.
  void accept() override;

 signals:
  // "清除记录…" was pressed; the window asks first.
  void ClearJournalRequested();

 private:
  QLineEdit* edtAddress;
  QComboBox* cmbCodePage;
  QSpinBox* spnConnect;
  QSpinBox* spnStall;
  QSpinBox* spnMaxTime;
  QLineEdit* edtProxy;
  QLineEdit* edtCaFile;
  QCheckBox* chkInsecure;
  QCheckBox* chkRemember;
  QCheckBox* chkRecordTrace;
  QCheckBox* chkJournal;
  QSpinBox* spnOverdue;
  QLabel* lblJournalFile;
  QLabel* lblError;
  Values accepted_;
  std::optional<UntTavrel::Gateway> gateway_;
};
