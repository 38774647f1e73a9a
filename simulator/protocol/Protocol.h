// The gateway's protocol as the simulator answers it: challenges, the
// credential check, the two queries, submits, uploads and the files they
// stored. Each handler takes a whole request and gives its reply, or throws
// Refusal (a reply code), BadRequest (400) or StoreFull.
#pragma once

#include <exception>
#include <memory>
#include <string>

#include "Clock.h"
#include "CodePage.h"
#include "http/Http.h"
#include "protocol/Accounts.h"
#include "protocol/Challenges.h"
#include "protocol/Rules.h"
#include "store/Store.h"

namespace gatewaysim {

inline constexpr char kSessionCookie[] = "MORVIXSID";

// What one submit may plan: each part of each recipient is a report.
struct SubmitLimits {
  std::size_t maxRecipients = 10'000;
  std::size_t maxParts = 255;  // of a long message
};

class ProtocolService {
 public:
  // `rules` decide each recipient's outcome.
  ProtocolService(AccountBook accounts, Store& store, const Clock& clock,
                  UntTavrel::CodePage codePage, double reportDelaySeconds,
                  std::shared_ptr<const Rules> rules, SubmitLimits limits = {});

  // The base of the references uploads answer with; set once the address
  // is known, before the first request.
  void SetBaseAddress(std::string base) { base_ = std::move(base); }
  // "BASE/files/TOKEN/NAME".
  std::string ReferenceFor(const StoredUpload& upload) const;

  HttpResponse Challenge(const HttpRequest& request, ChallengeIssue how = ChallengeIssue::kFresh);
  HttpResponse Report(const HttpRequest& request);
  HttpResponse Mo(const HttpRequest& request);
  // Answered once the message is committed, from the store's thread; a
  // refusal is thrown at once.
  void Submit(const HttpRequest& request, Respond respond);
  // An upload's body as it arrives: its file part goes into the store
  // block by block (StreamedForm); null for a body that is not multipart.
  std::shared_ptr<BodyConsumer> UploadConsumer(const HttpRequest& head);
  // The upload, from the body its consumer took (or from a body read
  // whole): stored and answered with its reference.
  HttpResponse Upload(const HttpRequest& request);
  // GET /files/TOKEN/NAME.
  HttpResponse File(const HttpRequest& request);
  HttpResponse Sample(const HttpRequest& request);

  // The account a request's credentials verify as, "CorpID/LoginName",
  // without using up its challenge; "" when they verify as none. A throttle
  // counts only these, so requests that claim a new account each time grow
  // nothing.
  std::string VerifiedAccount(const HttpRequest& request) const noexcept;

  const ChallengeBook& challenges() const { return challenges_; }

  // Whether a value a request sent is a password or a first stage
  // (AccountBook::IsSecret): what the simulator keeps shows it as "(hidden)".
  bool IsSecret(std::string_view value, const std::string& corpId,
                const std::string& loginName) const;

  // The newest challenges a refused digest is tried against.
  static constexpr std::size_t kOtherChallengesTried = 64;

 private:
  struct Fields;
  const Account& Verify(const std::string* corpId, const std::string* loginName,
                        const std::string* password, const std::string* challenge,
                        const char* challengeField, const HttpRequest& request, bool asciiLogin);
  std::string ExplainRefused(const std::string& corpId, const std::string& loginName,
                             const std::string& digest, const std::string& challenge,
                             bool asciiLogin) const;
  Fields CodePageForm(std::string_view encoded) const;
  const Account& VerifyForm(const Fields& fields, const HttpRequest& request);
  // The upload a reference names (without its bytes); nullopt for a web
  // address; a Refusal for anything else.
  std::optional<StoredUpload> ResolveReference(const std::string& reference,
                                               const Account& account);
  Frame ResolveFrame(const std::string& descriptionRef, const Account& account);

  AccountBook accounts_;
  Store& store_;
  const Clock& clock_;
  UntTavrel::CodePage codePage_;
  double reportDelaySeconds_;
  ChallengeBook challenges_;
  std::string base_;
  std::shared_ptr<const Rules> rules_;
  SubmitLimits limits_;
};

// The reply for what a handler threw: a Refusal's code, 400 for BadRequest,
// the store-full code for StoreFull, 500 for anything else.
HttpResponse FailureReply(std::exception_ptr error) noexcept;

// The value of one cookie of a Cookie header; "" when it is not there.
std::string CookieValue(std::string_view header, std::string_view name);

}  // namespace gatewaysim
