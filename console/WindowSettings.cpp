/*
 * Keeps the current choices apart from stored_, the picture of the settings file, and writes only
 * when the two differ or the file is missing. Use loads both; Apply and StoreOnClose go through
 * Store, which builds the full record with Current and saves it. In their results nullopt covers
 * both a successful write and nothing to write, while a string is the error.
 */
#include "WindowSettings.h"

#include <QFileInfo>

namespace console {

void WindowSettings::Use(const QString& path, const StoredSettings& stored,
                         const std::string& runAddress) {
  path_ = path;
  stored_ = stored;
  runAddress_ = runAddress;
  rememberAccount_ = stored.rememberAccount;
  recordTrace_ = stored.recordTrace;
  journal_ = stored.journal;
  overdueMinutes_ = stored.overdueMinutes;
  // An empty stored folder leaves the present one in place.
  if (!stored_.lastFolder.isEmpty()) lastFolder_ = stored_.lastFolder;
}

SettingsDialog::Values WindowSettings::DialogValues(
    const UntTavrel::GatewaySettings& gateway) const {
  SettingsDialog::Values values;
  values.gateway = gateway;
  values.gateway.insecure = insecure_;
  values.rememberAccount = rememberAccount_;
  values.recordTrace = recordTrace_;
  values.journal = journal_;
  values.overdueMinutes = overdueMinutes_;
  return values;
}

StoredSettings WindowSettings::Choices(const UntTavrel::GatewaySettings& gateway) const {
  StoredSettings choices;
  choices.gateway = gateway;
  // Cleared so that the opt-out neither reaches the file nor counts as a change in Apply.
  choices.gateway.insecure = false;
  choices.rememberAccount = rememberAccount_;
  choices.recordTrace = recordTrace_;
  choices.journal = journal_;
  choices.overdueMinutes = overdueMinutes_;
  return choices;
}

StoredSettings WindowSettings::Current(const UntTavrel::GatewaySettings& gateway,
                                       const ShownAccount& account) const {
  StoredSettings current = Choices(gateway);
  // An address given for this run only is not stored: the stored one stays.
  if (!runAddress_.empty() && current.gateway.baseAddress == runAddress_)
    current.gateway.baseAddress = stored_.gateway.baseAddress;
  current.lastFolder = lastFolder_;
  // When remembering is off both fields stay empty, so the next write removes an account stored
  // earlier.
  if (current.rememberAccount) {
    current.corpId = account.corpId;
    current.loginName = account.loginName;
  }
  return current;
}

std::optional<QString> WindowSettings::Apply(const SettingsDialog::Values& values,
                                             const UntTavrel::GatewaySettings& before,
                                             const UntTavrel::GatewaySettings& after,
                                             const ShownAccount& account) {
  // Must be taken before the assignments below, since Choices reads the members they overwrite.
  const StoredSettings choicesBefore = Choices(before);
  insecure_ = values.gateway.insecure;
  rememberAccount_ = values.rememberAccount;
  recordTrace_ = values.recordTrace;
  journal_ = values.journal;
  overdueMinutes_ = values.overdueMinutes;

  // Only a change is stored; the TLS opt-out alone changes nothing on disk.
  if (choicesBefore == Choices(after) || path_.isEmpty()) return std::nullopt;
  return Store(after, account);
}

std::optional<QString> WindowSettings::StoreOnClose(const UntTavrel::GatewaySettings& gateway,
                                                    const ShownAccount& account) {
  // Closing never creates the file; only a changed choice in Apply does.
  if (path_.isEmpty() || !QFileInfo::exists(path_)) return std::nullopt;
  return Store(gateway, account);
}

std::optional<QString> WindowSettings::Store(const UntTavrel::GatewaySettings& gateway,
                                             const ShownAccount& account) {
  const StoredSettings current = Current(gateway, account);
  if (QFileInfo::exists(path_) && current == stored_) return std::nullopt;
  QString error;
  if (!SaveSettings(path_, current, &error)) return error;
  // Updated only after a successful save, so a failed write still differs from stored_ and is
  // tried again at the next Store.
  stored_ = current;
  return std::nullopt;
}

}  // namespace console
