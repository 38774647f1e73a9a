// What the window remembers between runs, and the gateway it starts with.
//
// The settings live in one INI file in the user's configuration folder
// ($XDG_CONFIG_HOME, else ~/.config: morvix/morvix-console.conf), written
// only when the user changes a setting. The password is never in it, nor
// the TLS opt-out, which lasts for the run it was chosen in.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>

#include "Gateway.h"

namespace console {

inline constexpr char kOrganisation[] = "morvix";
inline constexpr char kApplication[] = "morvix-console";

struct StoredSettings {
  // Everything but `insecure`, which is never stored.
  UntTavrel::GatewaySettings gateway;
  bool rememberAccount = false;
  // The trace window records the last exchanges in memory from start-up.
  bool recordTrace = true;
  // The journal keeps what is sent and fetched; a pending recipient reads
  // as overdue after this many minutes.
  bool journal = true;
  int overdueMinutes = 60;
  QString corpId;     // only when rememberAccount
  QString loginName;  // only when rememberAccount
  // The folder the file dialogs start in; kept only once the file exists
  // (the user has changed a setting).
  QString lastFolder;
};

bool operator==(const StoredSettings& a, const StoredSettings& b);

// The settings file of the user this process runs as.
QString SettingsFilePath();

// The stored settings, or the defaults (the build's gateway, nothing
// remembered) when the file is absent. A value that cannot be read keeps
// its default.
StoredSettings LoadSettings(const QString& path);

// Writes the settings (never a password or the TLS opt-out); false with a
// message when the file cannot be written.
bool SaveSettings(const QString& path, const StoredSettings& settings, QString* error = nullptr);

// Keeps the toolkit's own remembered state (the file dialog's history,
// sizes and last folder, which Qt writes to QtProject.conf when a dialog
// closes) off the disk: nothing of the window's is written there unless
// the user changes a setting or saves the log. Call once, after the
// application object is made; the window's own settings file is unaffected.
void KeepToolkitStateOffDisk();

// The gateway a run starts with: the stored settings, then MORVIX_GATEWAY,
// then --gateway URL (or --gateway=URL) from the arguments, each replacing
// the address before it for this run only.
struct StartOptions {
  UntTavrel::GatewaySettings gateway;
  // The address given for this run by the environment or the arguments;
  // "" when the stored one is used.
  std::string runAddress;
};

// Reads the arguments after the program's name. On a bad argument or
// value gives nullopt and a message that says what was wrong.
std::optional<StartOptions> ReadStartOptions(const StoredSettings& stored,
                                             const QStringList& arguments,
                                             const QString& environmentGateway, QString* error);

}  // namespace console
