// The gateway and the account a command talks to, from the common options:
// the gateway made (and its settings checked) once, the credentials read
// with the password from its three ways.
#pragma once

#include <optional>

#include "Gateway.h"
#include "Interrupt.h"

namespace cli {

struct CommonOptions;

class GatewayAccount {
 public:
  GatewayAccount(const CommonOptions& options, const Interrupt& interrupt);

  // The gateway of --gateway and the other settings; throws UsageError
  // naming a refused setting.
  const UntTavrel::Gateway& Gateway();
  // --corp, --login and the password; throws UsageError when one is missing.
  UntTavrel::Credentials Account();
  // --corp and --login alone (the password left empty and not read); throws
  // UsageError when one is missing.
  UntTavrel::Credentials Names() const;

 private:
  const CommonOptions& options_;
  const Interrupt& interrupt_;
  std::optional<UntTavrel::Gateway> gateway_;
};

}  // namespace cli
