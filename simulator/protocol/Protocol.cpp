#include "protocol/Protocol.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "MessageCheck.h"
#include "UntTavrel.h"
#include "http/MultipartForm.h"
#include "http/Wire.h"
#include "protocol/Replies.h"
#include "protocol/SentText.h"

namespace gatewaysim {
namespace {

constexpr char kPlayTimeKey[] = "[播放时间]=";

// The largest frame description read: it is read whole into memory, and it
// holds a play-time line and at most three references, while an upload may
// be as large as --max-body lets a request be.
constexpr std::int64_t kMaxFrameDescriptionBytes = 64 * 1024;

// Recipients from Mobs: split on commas and line breaks, trimmed, empties
// dropped, each checked, at most `limit` of them.
std::vector<std::string> SplitRecipients(const std::string& mobs, std::size_t limit) {
  std::vector<std::string> numbers;
  std::size_t start = 0;
  while (start <= mobs.size()) {
    std::size_t end = mobs.find_first_of(",\r\n", start);
    if (end == std::string::npos) end = mobs.size();
    const std::string number(Trim(std::string_view(mobs).substr(start, end - start)));
    if (!number.empty()) {
      if (!IsMobileNumber(number)) throw Refusal{kRefusedNumber, "refused number: " + number};
      if (numbers.size() == limit) {
        throw Refusal{kInvalidField,
                      "invalid field Mobs: more than " + std::to_string(limit) + " recipients"};
      }
      numbers.push_back(number);
    }
    start = end + 1;
  }
  if (numbers.empty()) throw Refusal{kInvalidField, "invalid field Mobs: no recipient"};
  return numbers;
}

std::string KindOfLinkId(const std::string& linkId) {
  if (linkId.empty()) return "normal";
  if (linkId == "2000") return "long";
  if (linkId == "3000") return "multimedia";
  if (linkId == "4000") return "push";
  throw Refusal{kUnknownKind, "unknown message kind: LinkID " + linkId};
}

// The last path component of a client's file name, reduced to characters
// that are safe in a path and an address.
std::string SanitisedName(std::string_view fileName) {
  const std::size_t slash = fileName.find_last_of("/\\");
  const std::string_view base = slash == std::string::npos ? fileName : fileName.substr(slash + 1);
  std::string name;
  for (char c : base) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '-' || c == '_';
    name.push_back(safe ? c : '_');
  }
  while (!name.empty() && name.front() == '.') name.erase(name.begin());
  if (name.size() > 100) name.erase(0, name.size() - 100);
  return name.empty() ? "file" : name;
}

// Lines of a text, split at CR LF or LF.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string current;
  for (char c : text) {
    if (c == '\n') {
      if (!current.empty() && current.back() == '\r') current.pop_back();
      lines.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) lines.push_back(current);
  return lines;
}

std::string ElementKind(const std::optional<StoredUpload>& upload, const std::string& reference) {
  const std::string type = upload ? upload->contentType : std::string();
  if (type.rfind("text/", 0) == 0) return "text";
  if (type.rfind("audio/", 0) == 0) return "sound";
  if (!upload) {
    const std::size_t dot = reference.find_last_of('.');
    const std::string ext = dot == std::string::npos ? "" : reference.substr(dot + 1);
    if (ext == "txt") return "text";
    if (ext == "mid" || ext == "midi" || ext == "amr" || ext == "mp3" || ext == "wav")
      return "sound";
  }
  return "picture";
}

HttpResponse TextReply(std::string body) {
  HttpResponse response;
  response.body = std::move(body);
  return response;
}

}  // namespace

std::string CookieValue(std::string_view header, std::string_view name) {
  std::size_t pos = 0;
  while (pos < header.size()) {
    std::size_t end = header.find(';', pos);
    if (end == std::string_view::npos) end = header.size();
    const std::string_view pair = Trim(header.substr(pos, end - pos));
    const std::size_t equals = pair.find('=');
    if (equals != std::string_view::npos && pair.substr(0, equals) == name) {
      return std::string(pair.substr(equals + 1));
    }
    pos = end + 1;
  }
  return {};
}

// Form fields read in the code page, in the order sent; the first of a
// name counts. A handful of fields, found by a walk through them: a map
// cost a node of its own for each.
struct ProtocolService::Fields {
  std::vector<std::pair<std::string, std::string>> values;
  const std::string* Get(std::string_view name) const {
    for (const auto& [key, value] : values) {
      if (key == name) return &value;
    }
    return nullptr;
  }
  std::string Or(std::string_view name, std::string fallback = "") const {
    const std::string* value = Get(name);
    return value ? *value : fallback;
  }
  // The value moved out, "" when it is not there; Get finds it empty after.
  std::string Take(std::string_view name) {
    for (auto& [key, value] : values) {
      if (key == name) return std::move(value);
    }
    return {};
  }
};

ProtocolService::ProtocolService(AccountBook accounts, Store& store, const Clock& clock,
                                 UntTavrel::CodePage codePage, double reportDelaySeconds,
                                 std::shared_ptr<const Rules> rules, SubmitLimits limits)
    : accounts_(std::move(accounts)),
      store_(store),
      clock_(clock),
      codePage_(std::move(codePage)),
      reportDelaySeconds_(reportDelaySeconds),
      challenges_(clock),
      rules_(std::move(rules)),
      limits_(limits) {}

std::string ProtocolService::ReferenceFor(const StoredUpload& upload) const {
  return base_ + "/files/" + upload.token + "/" + upload.name;
}

ProtocolService::Fields ProtocolService::CodePageForm(std::string_view encoded) const {
  Fields fields{FormPairs(encoded)};
  for (auto& [name, value] : fields.values) DecodeSentInPlace(codePage_, value);
  return fields;
}

const Account& ProtocolService::Verify(const std::string* corpId, const std::string* loginName,
                                       const std::string* password, const std::string* challenge,
                                       const char* challengeField, const HttpRequest& request,
                                       bool asciiLogin) {
  if (!corpId) throw Refusal{kMissingField, "missing field CorpID"};
  if (!loginName) throw Refusal{kMissingField, "missing field LoginName"};
  if (!password) throw Refusal{kMissingField, "missing field Password"};
  if (!challenge) throw Refusal{kMissingField, std::string("missing field ") + challengeField};
  challenges_.Consume(*challenge, CookieValue(request.Header("Cookie"), kSessionCookie));
  try {
    const Account& account =
        accounts_.Verify(*corpId, *loginName, *password, *challenge, asciiLogin);
    request.findings->account = account.corpId + "/" + account.loginName;
    return account;
  } catch (const Refusal& refusal) {
    if (refusal.code == kWrongDigest) {
      request.findings->digestMistake =
          ExplainRefused(*corpId, *loginName, *password, *challenge, asciiLogin);
    }
    throw;
  }
}

// The mistake a refused digest matches, tried for each account it may be
// meant for (an upload's ASCII login may fit several); "none" if no try finds one.
std::string ProtocolService::ExplainRefused(const std::string& corpId, const std::string& loginName,
                                            const std::string& digest, const std::string& challenge,
                                            bool asciiLogin) const {
  std::vector<std::string> corpIds = accounts_.CorpIds();
  corpIds.push_back("");
  const std::vector<OtherChallenge> others = challenges_.Newest(kOtherChallengesTried, challenge);
  for (const Account* account : accounts_.Candidates(corpId, loginName, asciiLogin)) {
    // An upload's login arrives as ASCII with "?"; the client typed the account's own.
    const DigestAttempt attempt{corpId, asciiLogin ? account->loginName : loginName,
                                account->password, challenge, digest};
    const std::string mistake = ExplainDigest(attempt, others, corpIds);
    if (mistake != "none") return mistake;
  }
  return "none";
}

bool ProtocolService::IsSecret(std::string_view value, const std::string& corpId,
                               const std::string& loginName) const {
  return accounts_.IsSecret(value, corpId, loginName);
}

const Account& ProtocolService::VerifyForm(const Fields& fields, const HttpRequest& request) {
  return Verify(fields.Get("CorpID"), fields.Get("LoginName"), fields.Get("Password"),
                fields.Get("MD5str"), "MD5str", request, false);
}

std::string ProtocolService::VerifiedAccount(const HttpRequest& request) const noexcept {
  try {
    const Account* account = nullptr;
    if (request.method == "GET" || !MultipartBoundary(request.Header("Content-Type"))) {
      const Fields f = CodePageForm(request.method == "GET" ? request.query : request.body);
      const std::string *corp = f.Get("CorpID"), *login = f.Get("LoginName"),
                        *password = f.Get("Password"), *challenge = f.Get("MD5str");
      if (!corp || !login || !password || !challenge) return {};
      account = &accounts_.Verify(*corp, *login, *password, *challenge, false);
    } else if (const auto* form = dynamic_cast<const StreamedForm*>(request.consumer.get())) {
      const std::string *corp = form->Value("CorpID"), *login = form->Value("LoginName"),
                        *password = form->Value("Password"), *challenge = form->Value("MD5Str");
      if (form->Error() || !corp || !login || !password || !challenge) return {};
      account = &accounts_.Verify(*corp, *login, *password, *challenge, true);
    } else {
      const auto parts =
          ParseMultipart(request.body, *MultipartBoundary(request.Header("Content-Type")));
      const FormPart *corp = FindPart(parts, "CorpID"), *login = FindPart(parts, "LoginName"),
                     *password = FindPart(parts, "Password"),
                     *challenge = FindPart(parts, "MD5Str");
      if (!corp || !login || !password || !challenge) return {};
      account = &accounts_.Verify(corp->content, login->content, password->content,
                                  challenge->content, true);
    }
    return account->corpId + "/" + account->loginName;
  } catch (...) {
    // A refusal, a malformed form, or no memory: no account.
    return {};
  }
}

std::optional<StoredUpload> ProtocolService::ResolveReference(const std::string& reference,
                                                              const Account& account) {
  const std::string prefix = base_ + "/files/";
  if (reference.rfind(prefix, 0) == 0) {
    const std::string rest = reference.substr(prefix.size());
    const std::size_t slash = rest.find('/');
    auto upload = store_.FindUpload(rest.substr(0, slash), false);
    if (!upload || slash == std::string::npos || rest.substr(slash + 1) != upload->name ||
        upload->corpId != account.corpId) {
      throw Refusal{kUnknownReference, "unknown reference: " + reference};
    }
    return upload;
  }
  if (reference.rfind("http://", 0) == 0 || reference.rfind("https://", 0) == 0)
    return std::nullopt;
  throw Refusal{kUnknownReference, "unknown reference: " + reference};
}

// The frame a multimedia submit's Msg names: the uploaded description's
// play time and element references, each of which must resolve.
Frame ProtocolService::ResolveFrame(const std::string& descriptionRef, const Account& account) {
  const auto named = ResolveReference(descriptionRef, account);
  if (!named) {
    throw Refusal{kUnknownReference,
                  "unknown reference: Msg must name an uploaded frame description"};
  }
  if (named->size > kMaxFrameDescriptionBytes) {
    throw Refusal{kInvalidField, "invalid frame description: larger than " +
                                     std::to_string(kMaxFrameDescriptionBytes) + " bytes"};
  }
  const auto description = store_.FindUpload(named->token, true);
  if (!description) throw Refusal{kUnknownReference, "unknown reference: " + descriptionRef};
  const std::vector<std::string> lines = Lines(codePage_.Decode(description->data));
  if (lines.empty() || lines[0].rfind(kPlayTimeKey, 0) != 0) {
    throw Refusal{kInvalidField, "invalid frame description: no play time line"};
  }
  Frame frame;
  frame.description = descriptionRef;
  try {
    std::size_t used = 0;
    const std::string number = lines[0].substr(std::string(kPlayTimeKey).size());
    frame.playTime = std::stoll(number, &used);
    if (used != number.size()) throw std::invalid_argument("trailing text");
  } catch (const std::exception&) {
    throw Refusal{kInvalidField, "invalid frame description: play time"};
  }
  std::vector<std::string> refs;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string ref(Trim(lines[i]));
    if (!ref.empty()) refs.push_back(ref);
  }
  if (refs.empty() || refs.size() > 3) {
    throw Refusal{kInvalidField, "invalid frame description: expected 1 to 3 references"};
  }
  std::vector<std::string> kinds;
  for (const std::string& ref : refs)
    kinds.push_back(ElementKind(ResolveReference(ref, account), ref));
  if (refs.size() == 3) {
    frame.sound = refs[0];
    frame.picture = refs[1];
    frame.text = refs[2];
  } else if (refs.size() == 2 && kinds[1] == "text") {
    frame.picture = refs[0];
    frame.text = refs[1];
  } else if (refs.size() == 2) {
    frame.sound = refs[0];
    frame.picture = refs[1];
  } else {
    frame.picture = refs[0];
  }
  return frame;
}

HttpResponse ProtocolService::Challenge(const HttpRequest&, ChallengeIssue how) {
  const std::string session = RandomHex(16);
  HttpResponse response;
  response.body = challenges_.Issue(session, how);
  response.contentType = "text/plain; charset=us-ascii";
  response.headers.emplace_back("Set-Cookie",
                                std::string(kSessionCookie) + "=" + session + "; Path=/; HttpOnly");
  response.headers.emplace_back("Cache-Control", "no-store");
  return response;
}

HttpResponse ProtocolService::Report(const HttpRequest& request) {
  const Fields fields = CodePageForm(request.query);
  const Account& account = VerifyForm(fields, request);
  const auto reports = store_.TakeReports(account.corpId, account.loginName, clock_.Now());
  if (reports.empty()) return HttpResponse::Reply(kNothingNew, "no reports");
  std::string text = std::to_string(kOk) + " " + std::to_string(reports.size());
  for (const StatusReport& r : reports) {
    // Appended piece by piece: g++ 12 warns falsely (-Wrestrict, GCC bug 105329)
    // on "literal" + std::string in optimised builds.
    text.append("\n")
        .append(std::to_string(r.messageId))
        .append("|")
        .append(r.mobile)
        .append("|")
        .append(r.status)
        .append("|")
        .append(FormatTime(r.at));
    // A message sent in parts has a report per part: "|PART/PARTS".
    if (r.parts > 1) text += "|" + std::to_string(r.part) + "/" + std::to_string(r.parts);
  }
  return TextReply(std::move(text));
}

HttpResponse ProtocolService::Mo(const HttpRequest& request) {
  const Fields fields = CodePageForm(request.query);
  const Account& account = VerifyForm(fields, request);
  const std::string format = fields.Or("MsgFormat");
  const auto messages = store_.TakeIncoming(account.corpId);
  if (messages.empty()) return HttpResponse::Reply(kNothingNew, "no messages");
  std::string text = std::to_string(kOk) + " " + std::to_string(messages.size());
  for (const IncomingMessage& m : messages) {
    std::string body;
    if (format == "2") {
      // Percent-encoded UTF-8: "|" and line breaks never appear raw, and
      // "+" travels as %2B.
      body = UntTavrel::EncodeFormValue(m.text);
    } else {
      for (char c : m.text) body.push_back(c == '|' || c == '\r' || c == '\n' ? ' ' : c);
    }
    text += "\n" + m.mobile + "|" + UntTavrel::EncodeFormValue(m.subNumber) + "|" +
            FormatTime(m.at) + "|" + body;
  }
  return TextReply(std::move(text));
}

void ProtocolService::Submit(const HttpRequest& request, Respond respond) {
  Fields fields = CodePageForm(request.body);
  const Account& account = VerifyForm(fields, request);
  StoredMessage m;
  m.corpId = account.corpId;
  m.loginName = account.loginName;
  if (!fields.Get("Mobs")) throw Refusal{kMissingField, "missing field Mobs"};
  if (!fields.Get("Msg")) throw Refusal{kMissingField, "missing field Msg"};
  // Verified: the values move into the message rather than being copied.
  m.mobs = fields.Take("Mobs");
  m.msg = fields.Take("Msg");
  m.linkId = fields.Take("LinkID");
  m.msgFormat = fields.Take("MsgFormat");
  m.mmsTitle = fields.Take("MmsTitle");
  m.mtLevel = fields.Take("MTLevel");
  m.subNumber = fields.Take("SubNumber");
  m.kind = KindOfLinkId(m.linkId);
  m.recipients = SplitRecipients(m.mobs, limits_.maxRecipients);
  if (m.kind == "multimedia") {
    m.frame = ResolveFrame(std::string(Trim(m.msg)), account);
  } else if (m.msg.empty()) {
    throw Refusal{kInvalidField, "invalid field Msg: empty"};
  }
  m.created = clock_.Now();
  std::string refusedLines;
  // A long message is reported part by part, in the parts its text takes.
  const std::size_t parts = m.kind == "long" ? UntTavrel::CheckText(m.msg, codePage_).longParts : 1;
  if (parts > limits_.maxParts) {
    throw Refusal{kInvalidField,
                  "invalid field Msg: more than " + std::to_string(limits_.maxParts) + " parts"};
  }
  m.parts = static_cast<int>(parts);
  m.outcomes = rules_->Plan(m.recipients, m.parts, m.created, reportDelaySeconds_);
  const RecipientOutcome* firstRefused = nullptr;
  std::size_t refused = 0;
  for (const RecipientOutcome& o : m.outcomes) {
    if (o.outcome != "refused") continue;
    if (!firstRefused) firstRefused = &o;
    ++refused;
    refusedLines += "\n" + o.mobile + "|" + std::to_string(o.code) + "|" + o.text;
  }
  if (firstRefused && refused == m.outcomes.size()) {
    throw Refusal{firstRefused->code, firstRefused->text + ": " + firstRefused->mobile};
  }
  // Answered after the commit that holds it: an acknowledged submit is kept.
  // The reply is made on the connection's thread: the commit thread only
  // hands each outcome there, and goes on to the next commit.
  store_.AddMessage(std::move(m),
                    [respond = std::move(respond), refusedLines = std::move(refusedLines)](
                        std::int64_t id, std::exception_ptr error) mutable {
                      std::move(respond).Later([refusedLines = std::move(refusedLines), id, error] {
                        if (error) return FailureReply(error);
                        // Accepted for some: "100 <id>", then a line per refused recipient.
                        return HttpResponse::Reply(kOk, std::to_string(id) + refusedLines);
                      });
                    });
}

HttpResponse FailureReply(std::exception_ptr error) noexcept {
  try {
    try {
      std::rethrow_exception(error);
    } catch (const Refusal& refusal) {
      return HttpResponse::Reply(refusal.code, refusal.text);
    } catch (const BadRequest& bad) {
      return HttpResponse::Reply(400, std::string("bad request: ") + bad.what(), 400);
    } catch (const StoreFull&) {
      return HttpResponse::Reply(kStoreFull, "store full: nothing was stored");
    } catch (const std::exception& e) {
      return HttpResponse::Reply(kInternalError, std::string("internal error: ") + e.what(), 500);
    } catch (...) {
      return HttpResponse::Reply(kInternalError, "internal error", 500);
    }
  } catch (...) {
    // Out of memory for the reply itself.
    HttpResponse response;
    response.status = 500;
    return response;
  }
}

namespace {

// An upload's file part, written to the store as it arrives.
class UploadSink : public FilePartSink {
 public:
  explicit UploadSink(std::unique_ptr<Store::PendingUpload> pending)
      : pending_(std::move(pending)) {}
  void Write(std::string_view bytes) override { pending_->Write(bytes); }
  Store::PendingUpload& pending() { return *pending_; }

 private:
  std::unique_ptr<Store::PendingUpload> pending_;
};

}  // namespace

std::shared_ptr<BodyConsumer> ProtocolService::UploadConsumer(const HttpRequest& head) {
  const std::string contentType = head.Header("Content-Type");  // the boundary is a view into it
  const auto boundary = MultipartBoundary(contentType);
  if (!boundary) return nullptr;
  // The token drawn here names the file; nothing the client sent does.
  return std::make_shared<StreamedForm>(
      *boundary, "F", std::make_unique<UploadSink>(store_.BeginUpload(RandomHex(16))));
}

HttpResponse ProtocolService::Upload(const HttpRequest& request) {
  std::shared_ptr<BodyConsumer> consumer = request.consumer;
  if (!consumer) {
    // A body read whole (the front gave it no consumer): the same reader.
    consumer = UploadConsumer(request);
    if (!consumer) throw Refusal{kInvalidField, "invalid request: not multipart/form-data"};
    consumer->Consume(request.body);
    consumer->Finish();
  }
  auto* form = dynamic_cast<StreamedForm*>(consumer.get());
  if (!form) throw Refusal{kInvalidField, "invalid request: not multipart/form-data"};
  if (form->Error()) std::rethrow_exception(form->Error());
  const Account& account =
      Verify(form->Value("CorpID"), form->Value("LoginName"), form->Value("Password"),
             form->Value("MD5Str"), "MD5Str", request, true);
  const StreamedForm::Part* file = form->FilePart();
  if (!file) throw Refusal{kNoFilePart, "no file part F"};
  if (form->SinkError()) std::rethrow_exception(form->SinkError());
  auto& sink = static_cast<UploadSink&>(*form->sink());
  StoredUpload upload;
  upload.token = sink.pending().token();
  upload.corpId = account.corpId;
  upload.loginName = account.loginName;
  upload.fileName = file->fileName;
  upload.name = SanitisedName(file->fileName);
  upload.contentType = file->contentType.empty() ? "application/octet-stream" : file->contentType;
  upload.created = clock_.Now();
  // The bytes are in the store already; the row that names them is
  // committed before the reply.
  store_.AddUpload(upload, sink.pending());
  return HttpResponse::Reply(kOk, ReferenceFor(upload));
}

namespace {

// A stored file's bytes, read from the store a piece at a time as the
// reply is written.
class StoredFile : public ReplyBody {
 public:
  StoredFile(Store& store, std::string token, std::int64_t size)
      : store_(store), token_(std::move(token)), size_(static_cast<std::uint64_t>(size)) {}
  std::uint64_t size() const override { return size_; }
  bool Read(std::uint64_t offset, std::size_t length, std::string& out) override {
    return store_.ReadUploadPiece(token_, offset, length, out);
  }

 private:
  Store& store_;
  const std::string token_;
  const std::uint64_t size_;
};

}  // namespace

HttpResponse ProtocolService::File(const HttpRequest& request) {
  // /files/TOKEN/NAME
  const std::string_view rest = std::string_view(request.path).substr(7);
  const std::size_t slash = rest.find('/');
  const std::string token(rest.substr(0, slash));
  std::optional<StoredUpload> upload;
  if (slash != std::string_view::npos && token.size() == 32 &&
      token.find_first_not_of("0123456789abcdef") == std::string::npos) {
    upload = store_.FindUpload(token, false);
  }
  if (!upload || upload->name != rest.substr(slash + 1)) {
    return HttpResponse::Reply(404, "not found", 404);
  }
  // Only the types of the client's own table are served as themselves; a
  // stored page or script comes back as a download, never as content of
  // this origin.
  HttpResponse response;
  response.contentType = UntTavrel::ContentTypeFor(upload->name);
  if (response.contentType == "application/octet-stream") {
    response.headers.emplace_back("Content-Disposition",
                                  "attachment; filename=\"" + upload->name + "\"");
  }
  response.file = std::make_shared<StoredFile>(store_, token, upload->size);
  return response;
}

// The window's starting sound box names this short ring tone.
HttpResponse ProtocolService::Sample(const HttpRequest&) {
  // A type-0 MIDI file: one track, middle C for one beat, end of track.
  static const std::string kRingTone(
      "MThd\0\0\0\x06\0\0\0\x01\0\x60"
      "MTrk\0\0\0\x0c\0\x90\x3c\x40\x60\x80\x3c\0\0\xff\x2f\0",
      34);
  HttpResponse response;
  response.contentType = "audio/midi";
  response.body = kRingTone;
  return response;
}

}  // namespace gatewaysim
