// The gateway and the account a command talks to, from the common options:
// the gateway made (and its settings checked) once, the credentials read
// with the password from its three ways.
#pragma once

#include <optional>

#include "Gateway.h"
#include "Interrupt.h"

namespace cli {

struct CommonOptions;

// The account with its password, which is wiped when the value goes: a
// command holds it for as long as its exchanges need it and no longer.
// Neither copied nor moved, so that no second copy outlives it.
struct AccountWithPassword : UntTavrel::Credentials {
  AccountWithPassword(const UntTavrel::Credentials& names, std::string&& password);
  AccountWithPassword(const AccountWithPassword&) = delete;
  AccountWithPassword& operator=(const AccountWithPassword&) = delete;
  ~AccountWithPassword();
};

class GatewayAccount {
 public:
  GatewayAccount(const CommonOptions& options, const Interrupt& interrupt);

  // The gateway of --gateway and the other settings; throws UsageError
  // naming a refused setting.
  const UntTavrel::Gateway& Gateway();
  // --corp, --login and the password; throws UsageError when one is missing.
  AccountWithPassword Account();
  // --corp and --login alone (the password left empty and not read); throws
  // UsageError when one is missing.
  UntTavrel::Credentials Names() const;

 private:
  const CommonOptions& options_;
  const Interrupt& interrupt_;
  std::optional<UntTavrel::Gateway> gateway_;
};

}  // namespace cli
