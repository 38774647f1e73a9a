// The four gateway operations, each one exchange: challenge, digest, request.
// The gateway's settings are checked in Settings.cpp, its proxy chosen in
// Proxy.cpp.
#include "Ascii.h"
#include "GatewayImpl.h"
#include "HttpExchange.h"
#include "Multipart.h"

namespace UntTavrel {

namespace {

using detail::ExchangeFailure;
using detail::FillTemplate;
using detail::GatewayExchange;

constexpr char kFormContentType[] = "application/x-www-form-urlencoded";
// Given to the exchange before a boundary exists; the header value with the boundary is passed to
// PostStream separately.
constexpr char kMultipartContentType[] = "multipart/form-data";

// The run of digits a gateway reply starts with ("100", "203").
std::string LeadingCode(std::string_view text) {
  // Stops at the first character that is not an ASCII digit: "203 abc" gives "203", while "abc"
  // and an empty reply give "".
  std::size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
  return std::string(text.substr(0, n));
}

// Both halves travel together because the final request sends them both: the gateway needs the
// challenge back to check the digest made from it.
struct Challenge {
  std::string md5str;  // exactly as the gateway sent it
  std::string digest;  // of the raw credentials with it
};

// `thenSubmit`: the request that follows acts on the gateway (a submit, an
// upload) and must not be sent twice.
Challenge FetchChallenge(GatewayExchange& exchange, const std::string& address,
                         const Credentials& account, bool thenSubmit = false) {
  // The challenge has to arrive first, as it is an input of the digest. A failure here leaves by
  // exception, so the operation never gets to build its own request.
  Challenge challenge;
  challenge.md5str = exchange.GetChallenge(address, thenSubmit);
  challenge.digest =
      MakePasswordDigest(account.CorpID, account.LoginName, account.Password, challenge.md5str);
  // The explanation works the digest out again step by step, so it is made only when someone
  // listens.
  if (WireObserver* observer = exchange.observer()) {
    observer->OnDigest(ExplainDigest(account, challenge.md5str));
  }
  return challenge;
}

// The operation's own request, once the caller's hook lets it go: a failure
// says whether it had gone out whole.
template <typename Request>
std::string FinalRequest(GatewayExchange& exchange, Request&& request) {
  // Kept outside the try: a refusal thrown by the hook must not pass through the catch below,
  // where LastRequestSent could still describe the challenge request.
  exchange.BeforeRequest();  // a refusal: nothing of this request was sent
  try {
    return request();
  } catch (ExchangeFailure& failure) {
    // Caught by reference, so the bare throw passes on this same object with the mark set.
    // Exceptions of other types go by unmarked.
    failure.SetRequestSent(exchange.LastRequestSent());
    throw;
  }
}

}  // namespace

// The views point at string literals and stay valid for the whole run. The return after the switch
// answers for a value outside the enumerators.
std::string_view OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::Replied:
      return "replied";
    case Outcome::HttpError:
      return "http-error";
    case Outcome::Transport:
      return "transport";
    case Outcome::LocalFailure:
      return "local-failure";
    case Outcome::Cancelled:
      return "cancelled";
  }
  return "unknown";
}

// Built like OutcomeName: one literal for each enumerator, and "unknown" for a value that is none
// of them.
std::string_view TransportKindName(TransportKind kind) {
  switch (kind) {
    case TransportKind::None:
      return "none";
    case TransportKind::Refused:
      return "refused";
    case TransportKind::NameNotFound:
      return "name-not-found";
    case TransportKind::ConnectTimeout:
      return "connect-timeout";
    case TransportKind::Tls:
      return "tls";
    case TransportKind::Proxy:
      return "proxy";
    case TransportKind::StallTimeout:
      return "stall-timeout";
    case TransportKind::Other:
      return "other";
  }
  return "unknown";
}

// The frame shared by the four operations. `operation` gets a fresh exchange and returns the
// reply's text; whatever it throws is turned into a Reply by Guarded, since nothing may leave a
// noexcept function.
template <typename Operation>
Reply Gateway::Impl::Run(const CallHooks& hooks, std::string_view contentType,
                         Operation&& operation) const noexcept {
  Reply reply = detail::Guarded([&] {
    // Set by BuildDefault when the build's own settings were refused. It is tested before an
    // exchange exists, so such a gateway sends nothing and each call reports the reason.
    if (!refusal.empty()) throw ExchangeFailure(refusal, Outcome::LocalFailure);
    detail::ExchangeConfig config;
    // The config holds plain pointers. What they point to, the Impl's members and the caller's
    // hooks, outlives the exchange, which ends with this lambda.
    config.settings = &settings;
    config.proxy = &proxy;
    config.hooks = &hooks;
    GatewayExchange exchange(config, contentType);
    Reply done;
    done.text = operation(exchange);
    // Must follow the line that fills the text, from which the code is cut.
    done.code = LeadingCode(done.text);
    // Read after the operation has ended, so that it describes the final request and not the
    // challenge.
    done.httpStatus = static_cast<int>(exchange.LastStatus());
    // Reached only when the operation returned without throwing; for a failure the flag comes from
    // FinalRequest's mark.
    done.requestSent = true;
    return done;
  });
  // Placed after Guarded so that the observer also hears of failures and refusals, once for each
  // call and after the other events.
  if (hooks.observer != nullptr) hooks.observer->OnEnd(reply);
  return reply;
}

// The shortest of the operations and the pattern for the rest: fetch a challenge, fill the
// template, send. The password itself goes only into the digest, never into the URL.
Reply Gateway::GetReport(const Credentials& a, const CallHooks& hooks) const noexcept {
  const Impl& g = *impl_;
  return g.Run(hooks, kFormContentType, [&](GatewayExchange& exchange) {
    const Challenge c = FetchChallenge(exchange, g.addresses.challenge, a);
    // FillTemplate gets its values as a bare list, so their order has to agree with the template
    // in g.addresses.
    const std::string url =
        FillTemplate(g.addresses.report, {g.FormValue(a.CorpID), g.FormValue(a.LoginName),
                                          g.FormValue(c.digest), g.FormValue(c.md5str)});
    return FinalRequest(exchange, [&] { return exchange.Get(url); });
  });
}

// Works as GetReport does, with MsgFormat as a fifth value at the end of the list.
Reply Gateway::GetMo(const Credentials& a, std::string_view MsgFormat,
                     const CallHooks& hooks) const noexcept {
  const Impl& g = *impl_;
  return g.Run(hooks, kFormContentType, [&](GatewayExchange& exchange) {
    const Challenge c = FetchChallenge(exchange, g.addresses.challenge, a);
    const std::string url = FillTemplate(
        g.addresses.mo, {g.FormValue(a.CorpID), g.FormValue(a.LoginName), g.FormValue(c.digest),
                         g.FormValue(c.md5str), g.FormValue(MsgFormat)});
    return FinalRequest(exchange, [&] { return exchange.Get(url); });
  });
}

Reply Gateway::PutMt(const Credentials& a, const Submission& m,
                     const CallHooks& hooks) const noexcept {
  const Impl& g = *impl_;
  return g.Run(hooks, kFormContentType, [&](GatewayExchange& exchange) {
    // `true` because a submit follows: sending it twice could deliver the messages twice.
    const Challenge c = FetchChallenge(exchange, g.addresses.challenge, a, true);
    // Each value is already code-page bytes, escaped; the template is ASCII.
    std::string body =
        FillTemplate(g.addresses.submitBody,
                     {g.FormValue(a.CorpID), g.FormValue(a.LoginName), g.FormValue(c.digest),
                      g.FormValue(c.md5str), g.FormValue(m.MsgFormat), g.FormValue(m.Mobs),
                      g.FormValue(m.MmsTitle), g.FormValue(m.Msg), g.FormValue(m.MTLevel),
                      g.FormValue(m.SubNumber), g.FormValue(m.LinkID)});
    // The body is moved out, so this lambda can run only once; FinalRequest calls it a single
    // time.
    return FinalRequest(exchange,
                        [&] { return exchange.Post(g.addresses.submit, std::move(body)); });
  });
}

Reply Gateway::UploadFile(const Credentials& a, std::string_view FileName,
                          const CallHooks& hooks) const noexcept {
  const Impl& g = *impl_;
  return g.Run(hooks, kMultipartContentType, [&](GatewayExchange& exchange) {
    const Challenge c = FetchChallenge(exchange, g.addresses.challenge, a, true);
    // Lives in the operation's scope because PostStream reads from it while sending; it must not
    // be destroyed before the request returns.
    detail::MultipartBody body(detail::MakeBoundary());
    body.AddText("CorpID", a.CorpID);
    body.AddText("LoginName", a.LoginName);
    // The field named Password carries the digest, as in the other operations.
    body.AddText("Password", c.digest);
    body.AddText("MD5Str", c.md5str);
    // The file is opened after the challenge was fetched but before FinalRequest. A file that
    // cannot be opened therefore ends the call with nothing of the upload sent.
    body.AddFile("F", FileName);
    // The closing line counts towards the body's size, so it has to be in place before PostStream
    // is given the body.
    body.Finish();
    return FinalRequest(exchange, [&] {
      return exchange.PostStream(g.addresses.upload, body, body.ContentType());
    });
  });
}

// ---- The free functions: the build's gateway ----------------------------------

namespace {
Credentials Account(std::string_view CorpID, std::string_view LoginName,
                    std::string_view Password) {
  return {std::string(CorpID), std::string(LoginName), std::string(Password)};
}
}  // namespace

// The free functions return the text alone: outcome, code and HTTP status are dropped, and a
// caller who needs to tell a failure from a reply has to use Gateway.
std::string GetReport(std::string_view CorpID, std::string_view LoginName,
                      std::string_view Password) {
  // The member call is noexcept, but building the gateway and copying the strings can throw; such
  // a failure gives "".
  try {
    return Gateway::BuildDefault().GetReport(Account(CorpID, LoginName, Password)).text;
  } catch (...) {
    return {};
  }
}

std::string GetMo(std::string_view CorpID, std::string_view LoginName, std::string_view Password,
                  std::string_view MsgFormat) {
  try {
    return Gateway::BuildDefault().GetMo(Account(CorpID, LoginName, Password), MsgFormat).text;
  } catch (...) {
    return {};
  }
}

std::string PutMt(std::string_view CorpID, std::string_view LoginName, std::string_view Password,
                  std::string_view MsgFormat, std::string_view Mobs, std::string_view MmsTitle,
                  std::string_view Msg, std::string_view MTLevel, std::string_view SubNumber,
                  std::string_view LinkID) {
  try {
    // Filled field by field, so the order of this function's many string parameters does not have
    // to match the order of the struct.
    Submission m;
    m.MsgFormat = MsgFormat;
    m.Mobs = Mobs;
    m.MmsTitle = MmsTitle;
    m.Msg = Msg;
    m.MTLevel = MTLevel;
    m.SubNumber = SubNumber;
    m.LinkID = LinkID;
    return Gateway::BuildDefault().PutMt(Account(CorpID, LoginName, Password), m).text;
  } catch (...) {
    return {};
  }
}

std::string UploadFile(std::string_view CorpID, std::string_view LoginName,
                       std::string_view Password, std::string_view FileName) {
  try {
    return Gateway::BuildDefault().UploadFile(Account(CorpID, LoginName, Password), FileName).text;
  } catch (...) {
    return {};
  }
}

}  // namespace UntTavrel
