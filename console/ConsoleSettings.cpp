/*
 * Loads and saves the console's settings as an INI file and works out the gateway settings for one
 * start. LoadSettings and SaveSettings share the keys below, so a field has to be handled in both
 * to survive a restart. ReadStartOptions begins with the stored values and lets the environment,
 * then the command line, replace the address; it writes nothing back to the file.
 */
#include "ConsoleSettings.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

namespace console {

namespace {

// Keys of the settings file.
constexpr char kAddress[] = "gateway/address";
constexpr char kCodePage[] = "gateway/codePage";
constexpr char kConnectTimeout[] = "gateway/connectTimeoutMs";
constexpr char kStallTimeout[] = "gateway/stallTimeoutMs";
constexpr char kMaxTime[] = "gateway/maxTimeMs";
constexpr char kProxy[] = "gateway/proxy";
constexpr char kCaFile[] = "gateway/caFile";
constexpr char kRemember[] = "account/remember";
constexpr char kCorpId[] = "account/corpId";
constexpr char kLoginName[] = "account/loginName";
constexpr char kLastFolder[] = "window/lastFolder";
constexpr char kRecordTrace[] = "trace/record";
constexpr char kJournal[] = "journal/record";
constexpr char kOverdue[] = "journal/overdueMinutes";

// A missing, non-numeric or negative value gives the fallback, while zero is accepted: "0" yields
// 0 ms, but "-5" and "abc" yield the fallback.
std::chrono::milliseconds ReadMs(const QSettings& file, const char* key,
                                 std::chrono::milliseconds fallback) {
  bool ok = false;
  const qlonglong value = file.value(QString::fromLatin1(key)).toLongLong(&ok);
  return ok && value >= 0 ? std::chrono::milliseconds(value) : fallback;
}

// A missing key gives an empty string.
std::string ReadText(const QSettings& file, const char* key) {
  return file.value(QString::fromLatin1(key)).toString().toStdString();
}

}  // namespace

// Compares field by field, so a new stored field has to be added here too, or a change to it would
// go unnoticed. The gateway's `insecure` flag is neither compared nor saved.
bool operator==(const StoredSettings& a, const StoredSettings& b) {
  const auto& x = a.gateway;
  const auto& y = b.gateway;
  return x.baseAddress == y.baseAddress && x.codePage == y.codePage &&
         x.connectTimeout == y.connectTimeout && x.stallTimeout == y.stallTimeout &&
         x.maxTime == y.maxTime && x.maxRedirects == y.maxRedirects && x.caFile == y.caFile &&
         x.proxy == y.proxy && a.rememberAccount == b.rememberAccount &&
         a.recordTrace == b.recordTrace && a.journal == b.journal &&
         a.overdueMinutes == b.overdueMinutes && a.corpId == b.corpId &&
         a.loginName == b.loginName && a.lastFolder == b.lastFolder;
}

QString SettingsFilePath() {
  // GenericConfigLocation follows $XDG_CONFIG_HOME (else ~/.config), read
  // afresh on each call.
  const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
  return QDir(base).filePath(
      QStringLiteral("%1/%2.conf")
          .arg(QString::fromLatin1(kOrganisation), QString::fromLatin1(kApplication)));
}

StoredSettings LoadSettings(const QString& path) {
  StoredSettings stored;
  // Without a file the defaults of StoredSettings stand, all of them. With a file, an absent text
  // key sets its field to an empty string.
  if (!QFileInfo::exists(path)) return stored;
  const QSettings file(path, QSettings::IniFormat);
  UntTavrel::GatewaySettings& g = stored.gateway;
  g.baseAddress = ReadText(file, kAddress);
  g.codePage = ReadText(file, kCodePage);
  // The field's own default is handed in as the fallback, so a bad entry leaves the timeout as it
  // was.
  g.connectTimeout = ReadMs(file, kConnectTimeout, g.connectTimeout);
  g.stallTimeout = ReadMs(file, kStallTimeout, g.stallTimeout);
  g.maxTime = ReadMs(file, kMaxTime, g.maxTime);
  g.proxy = ReadText(file, kProxy);
  g.caFile = ReadText(file, kCaFile);
  stored.rememberAccount = file.value(QString::fromLatin1(kRemember), false).toBool();
  // The account fields are read only when remembering is on; values left in a file edited by hand
  // are ignored otherwise.
  if (stored.rememberAccount) {
    stored.corpId = file.value(QString::fromLatin1(kCorpId)).toString();
    stored.loginName = file.value(QString::fromLatin1(kLoginName)).toString();
  }
  stored.lastFolder = file.value(QString::fromLatin1(kLastFolder)).toString();
  // Tracing and the journal count as on when their keys are absent.
  stored.recordTrace = file.value(QString::fromLatin1(kRecordTrace), true).toBool();
  stored.journal = file.value(QString::fromLatin1(kJournal), true).toBool();
  bool ok = false;
  const int overdue = file.value(QString::fromLatin1(kOverdue)).toInt(&ok);
  // Zero is refused here, unlike for the timeouts: an entry of 0, -1 or "x" keeps the default
  // number of minutes.
  if (ok && overdue > 0) stored.overdueMinutes = overdue;
  return stored;
}

bool SaveSettings(const QString& path, const StoredSettings& settings, QString* error) {
  // mkpath also succeeds when the folder is already there, so this fails only if it cannot be
  // made.
  if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
    if (error) *error = QStringLiteral("无法创建 %1 所在的文件夹").arg(path);
    return false;
  }
  QSettings file(path, QSettings::IniFormat);
  // Starts from an empty set, so keys not written below vanish from the file. This is what removes
  // an ID and login name saved earlier once remembering is switched off.
  file.clear();
  const UntTavrel::GatewaySettings& g = settings.gateway;
  file.setValue(QString::fromLatin1(kAddress), QString::fromStdString(g.baseAddress));
  file.setValue(QString::fromLatin1(kCodePage), QString::fromStdString(g.codePage));
  file.setValue(QString::fromLatin1(kConnectTimeout),
                static_cast<qlonglong>(g.connectTimeout.count()));
  file.setValue(QString::fromLatin1(kStallTimeout), static_cast<qlonglong>(g.stallTimeout.count()));
  file.setValue(QString::fromLatin1(kMaxTime), static_cast<qlonglong>(g.maxTime.count()));
  file.setValue(QString::fromLatin1(kProxy), QString::fromStdString(g.proxy));
  file.setValue(QString::fromLatin1(kCaFile), QString::fromStdString(g.caFile));
  file.setValue(QString::fromLatin1(kRemember), settings.rememberAccount);
  if (settings.rememberAccount) {
    file.setValue(QString::fromLatin1(kCorpId), settings.corpId);
    file.setValue(QString::fromLatin1(kLoginName), settings.loginName);
  }
  // An empty folder leaves no key, which loads as an empty string again.
  if (!settings.lastFolder.isEmpty())
    file.setValue(QString::fromLatin1(kLastFolder), settings.lastFolder);
  file.setValue(QString::fromLatin1(kRecordTrace), settings.recordTrace);
  file.setValue(QString::fromLatin1(kJournal), settings.journal);
  file.setValue(QString::fromLatin1(kOverdue), settings.overdueMinutes);
  // Forces the write now, so that status() can report a failure; left to the destructor, it would
  // come too late to tell the caller.
  file.sync();
  if (file.status() != QSettings::NoError) {
    if (error) *error = QStringLiteral("无法写入 %1").arg(path);
    return false;
  }
  return true;
}

void KeepToolkitStateOffDisk() {
  // Qt's own user-scope settings go to a folder that cannot exist (below a
  // device file), so their writes fail quietly and nothing is read back.
  const QString nowhere = QStringLiteral("/dev/null/morvix-console");
  // setPath does not affect QSettings objects that already exist, so this has to run before they
  // are created. Load and save name their file outright and are not redirected.
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, nowhere);
  QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, nowhere);
}

// Gives nothing on a bad argument or address, with the reason in `error` if the caller passed one.
// When --gateway is repeated the last one wins, and it also overrides the environment.
std::optional<StartOptions> ReadStartOptions(const StoredSettings& stored,
                                             const QStringList& arguments,
                                             const QString& environmentGateway, QString* error) {
  StartOptions options;
  options.gateway = stored.gateway;
  // Reset on every start, whatever the stored settings hold.
  options.gateway.insecure = false;
  QString address;
  QString from;
  // An empty environment value counts as unset, whereas an empty --gateway= is refused further
  // down.
  if (!environmentGateway.isEmpty()) {
    address = environmentGateway;
    from = QStringLiteral("MORVIX_GATEWAY");
  }
  for (qsizetype i = 0; i < arguments.size(); ++i) {
    const QString& argument = arguments[i];
    if (argument == QStringLiteral("--gateway")) {
      if (i + 1 >= arguments.size()) {
        if (error)
          *error =
              QStringLiteral("--gateway needs an address, e.g. --gateway http://127.0.0.1:8765");
        return std::nullopt;
      }
      // Steps over the value so that the loop does not take it for an unknown argument.
      address = arguments[++i];
      from = QStringLiteral("--gateway");
    } else if (argument.startsWith(QStringLiteral("--gateway="))) {
      address = argument.mid(10);
      from = QStringLiteral("--gateway");
    } else {
      if (error) {
        *error = QStringLiteral("unknown argument \"%1\"; see --help").arg(argument);
      }
      return std::nullopt;
    }
  }
  // `from` tells whether an address was given at all, even an empty one, and names its source in
  // the messages.
  if (!from.isEmpty()) {
    if (address.isEmpty()) {
      if (error) *error = QStringLiteral("%1: the address is empty").arg(from);
      return std::nullopt;
    }
    options.gateway.baseAddress = address.toStdString();
    std::string why;
    // The gateway made here is dropped; only whether it could be made, and why not, matters.
    if (!UntTavrel::Gateway::Make(options.gateway, &why)) {
      if (error) *error = from + QStringLiteral(": ") + QString::fromStdString(why);
      return std::nullopt;
    }
    // Set only when the address was overridden for this run; with the stored address alone it
    // keeps its initial value.
    options.runAddress = options.gateway.baseAddress;
  }
  return options;
}

}  // namespace console
