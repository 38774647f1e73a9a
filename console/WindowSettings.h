// What the window remembers between runs, and what a change in the settings
// dialog does to it: which values last for the run only (the TLS opt-out,
// an address given with --gateway or MORVIX_GATEWAY), and when the settings
// file is written (only for a change of a stored value, and at close once
// the file exists).
#pragma once

#include <QString>
#include <optional>
#include <string>

#include "ConsoleSettings.h"
#include "Gateway.h"
#include "SettingsDialog.h"

namespace console {

// The account fields the window shows, for remembering.
struct ShownAccount {
  QString corpId;
  QString loginName;
};

class WindowSettings {
 public:
  // `path`: the settings file ("" none: a change lasts for the run);
  // `stored`: what it held at start; `runAddress`: the address given for
  // this run, which a stored change leaves out.
  void Use(const QString& path, const StoredSettings& stored, const std::string& runAddress);

  // What the file holds (or held at start).
  const StoredSettings& Stored() const { return stored_; }
  bool RememberAccount() const { return rememberAccount_; }
  bool RecordTrace() const { return recordTrace_; }
  bool Journal() const { return journal_; }
  int OverdueMinutes() const { return overdueMinutes_; }
  bool Insecure() const { return insecure_; }
  // The folder the file dialogs start in.
  const QString& LastFolder() const { return lastFolder_; }
  void SetLastFolder(const QString& folder) { lastFolder_ = folder; }

  // The dialog's starting values with the window's gateway.
  SettingsDialog::Values DialogValues(const UntTavrel::GatewaySettings& gateway) const;

  // Takes the values the dialog accepted, the window's gateway having gone
  // from `before` to `after`. Writes the file when a stored value changed;
  // gives why it could not be written when it could not.
  std::optional<QString> Apply(const SettingsDialog::Values& values,
                               const UntTavrel::GatewaySettings& before,
                               const UntTavrel::GatewaySettings& after,
                               const ShownAccount& account);

  // At close: what the window remembers on its own (the account when asked
  // to, the folder last used), kept only once the file exists.
  std::optional<QString> StoreOnClose(const UntTavrel::GatewaySettings& gateway,
                                      const ShownAccount& account);

 private:
  // The gateway (without its TLS opt-out) and the window's choices now, as
  // the file stores them; no account and no folder.
  StoredSettings Choices(const UntTavrel::GatewaySettings& gateway) const;
  StoredSettings Current(const UntTavrel::GatewaySettings& gateway,
                         const ShownAccount& account) const;
  std::optional<QString> Store(const UntTavrel::GatewaySettings& gateway,
                               const ShownAccount& account);

  QString path_;
  StoredSettings stored_;
  // The choices now, stored with the next write.
  bool rememberAccount_ = false;
  bool recordTrace_ = true;
  bool journal_ = true;
  int overdueMinutes_ = 60;
  std::string runAddress_;
  bool insecure_ = false;
  QString lastFolder_;
};

}  // namespace console
