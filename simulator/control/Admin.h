// The admin addresses, for people and tests on this machine: queue an
// incoming message, list what was stored. Answered only to requests that a
// web page elsewhere cannot have made (see Refusal()).
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>

#include "Clock.h"
#include "http/Http.h"
#include "store/Store.h"

namespace gatewaysim {

class Admin {
 public:
  // `corpIds`: the accounts' CorpIDs, the only ones an incoming message can
  // be queued for.
  Admin(Store& store, const Clock& clock, std::set<std::string> corpIds,
        std::function<std::string(const StoredUpload&)> referenceFor)
      : store_(store),
        clock_(clock),
        corpIds_(std::move(corpIds)),
        referenceFor_(std::move(referenceFor)) {}

  // The simulator's own port, for the Origin check; set once bound.
  void SetPort(int port) { port_ = port; }

  // 403 for a request from another machine, one whose Host is not a
  // loopback name or address (a page of another site whose name was made to
  // point here), or a POST whose Origin is present and not this simulator
  // (a cross-site form). nullopt when it may go on.
  std::optional<HttpResponse> Refusal(const HttpRequest& request) const;

  // POST /sim/mo: CorpID, Mobile, Text (UTF-8), optional SubNumber. A
  // CorpID of no account is refused, as the gateway's own addresses refuse it.
  HttpResponse QueueMo(const HttpRequest& request);
  // GET /sim/messages: everything submitted and uploaded, as JSON.
  HttpResponse ListMessages(const HttpRequest& request);

 private:
  Store& store_;
  const Clock& clock_;
  std::set<std::string> corpIds_;
  std::function<std::string(const StoredUpload&)> referenceFor_;
  int port_ = 0;
};

// Whether the address text is a loopback address (127.0.0.0/8, ::1, or
// 127.x mapped into IPv6), written in full as an address.
bool IsLoopbackAddress(std::string_view address);

// Whether "HOST" or "HOST:PORT" (IPv6 in brackets) names this machine's
// loopback: localhost, a loopback address. Gives the port too (0 if absent).
bool IsLoopbackHost(std::string_view hostAndPort, int* port = nullptr);

}  // namespace gatewaysim
