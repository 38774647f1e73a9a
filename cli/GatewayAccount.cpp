/*
 * Builds the gateway and the credentials from the common options when a command asks for them. The
 * gateway is made once and kept, while the names and the password are read again on each call. The
 * options and the interrupt are held by reference, so both must outlive the object.
 */
#include "GatewayAccount.h"

#include <cmath>
#include <cstdint>

#include "Errors.h"
#include "Password.h"
#include "Session.h"
#include "Text.h"

namespace cli {

namespace {

std::chrono::milliseconds Milliseconds(double seconds) {
  // Rounds to the nearest millisecond where a plain cast would cut: 0.0017 s gives 2 ms, not 1.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(seconds * 1000.0)));
}

}  // namespace

GatewayAccount::GatewayAccount(const CommonOptions& options, const Interrupt& interrupt)
    : options_(options), interrupt_(interrupt) {}

const UntTavrel::Gateway& GatewayAccount::Gateway() {
  if (gateway_) return *gateway_;
  UntTavrel::GatewaySettings settings;
  settings.baseAddress = options_.gateway;
  settings.codePage = options_.codePage;
  settings.connectTimeout = Milliseconds(options_.connectTimeout);
  settings.stallTimeout = Milliseconds(options_.stallTimeout);
  settings.maxTime = Milliseconds(options_.maxTime);
  settings.caFile = options_.cacert;
  settings.insecure = options_.insecure;
  settings.proxy = options_.proxy;
  std::string error;
  gateway_ = UntTavrel::Gateway::Make(settings, &error);
  if (!gateway_) throw UsageError(error);
  return *gateway_;
}

UntTavrel::Credentials GatewayAccount::Names() const {
  UntTavrel::Credentials account;
  // Trimmed before the tests below, so a name that trimming leaves empty counts as missing.
  account.CorpID = compose::TrimControlText(options_.corp);
  account.LoginName = compose::TrimControlText(options_.login);
  if (account.CorpID.empty()) throw UsageError("no account: give --corp ID or set MORVIX_CORP");
  if (account.LoginName.empty())
    throw UsageError("no login name: give --login NAME or set MORVIX_LOGIN");
  return account;
}

AccountWithPassword::AccountWithPassword(const UntTavrel::Credentials& names,
                                         std::string&& password)
    : UntTavrel::Credentials{names.CorpID, names.LoginName, std::move(password)} {}

// Runs before the base part is destroyed, while the string still owns its bytes.
AccountWithPassword::~AccountWithPassword() { WipeSecret(Password); }

AccountWithPassword GatewayAccount::Account() {
  const UntTavrel::Credentials names = Names();
  // Names() has already thrown if a name is missing, so nobody is asked for a password in vain.
  // The value is built directly in the caller's object, which a type that cannot be moved needs.
  return AccountWithPassword(
      names, ReadPassword({options_.passwordFile,
                           "Password for " + names.LoginName + " at " + names.CorpID + ": "},
                          interrupt_));
}

}  // namespace cli
