#include "Simulator.h"

#include <httplib.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "UntTavrel.h"
#include "Wire.h"

namespace gatewaysim {
namespace {

constexpr std::size_t kMaxPendingChallenges = 100'000;
constexpr std::size_t kWorkerThreads = 16;
constexpr char kSessionCookie[] = "MORVIXSID";
constexpr char kReplyType[] = "text/plain; charset=utf-8";
constexpr char kPlayTimeKey[] = "[播放时间]=";

// A refusal with its reply code; answered with HTTP 200 and the code.
struct Refusal {
  int code;
  std::string text;
};

double Now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string RandomHex(std::size_t bytes) {
  std::vector<unsigned char> buffer(bytes);
  if (RAND_bytes(buffer.data(), static_cast<int>(buffer.size())) != 1) {
    throw std::runtime_error("no random bytes available");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : buffer) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 0x0F]);
  }
  return hex;
}

void Reply(httplib::Response& res, int code, const std::string& text) {
  res.set_content(std::to_string(code) + (text.empty() ? "" : " " + text), kReplyType);
}

std::string CookieValue(const httplib::Request& req, const std::string& name) {
  const std::string header = req.get_header_value("Cookie");
  std::size_t pos = 0;
  while (pos < header.size()) {
    std::size_t end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    const std::string_view pair = Trim(std::string_view(header).substr(pos, end - pos));
    const std::size_t equals = pair.find('=');
    if (equals != std::string_view::npos && pair.substr(0, equals) == name) {
      return std::string(pair.substr(equals + 1));
    }
    pos = end + 1;
  }
  return {};
}

bool IsLoopback(const std::string& address) {
  return address.rfind("127.", 0) == 0 || address == "::1" || address == "::ffff:127.0.0.1";
}

bool IsMobileNumber(std::string_view number) {
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  if (number.size() < 5 || number.size() > 20) return false;
  for (char c : number) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Recipients from Mobs: split on commas and line breaks, trimmed, empties
// dropped, each checked.
std::vector<std::string> SplitRecipients(const std::string& mobs) {
  std::vector<std::string> numbers;
  std::string current;
  auto flush = [&] {
    const std::string number(Trim(current));
    current.clear();
    if (number.empty()) return;
    if (!IsMobileNumber(number)) throw Refusal{kRefusedNumber, "refused number: " + number};
    numbers.push_back(number);
  };
  for (char c : mobs) {
    if (c == ',' || c == '\r' || c == '\n') {
      flush();
    } else {
      current.push_back(c);
    }
  }
  flush();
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
std::string SanitisedName(const std::string& fileName) {
  const std::size_t slash = fileName.find_last_of("/\\");
  const std::string base = slash == std::string::npos ? fileName : fileName.substr(slash + 1);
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

struct PendingChallenge {
  std::string session;
  double issued = 0;
  bool used = false;
};

}  // namespace

struct Simulator::Impl {
  Options options;
  std::vector<Account> accounts;
  Store store;
  httplib::Server server;
  std::thread thread;
  int port = -1;
  std::string base;

  std::mutex challengeMutex;
  std::map<std::string, PendingChallenge> challenges;

  Impl(Options o, std::vector<Account> a)
      : options(std::move(o)), accounts(std::move(a)), store(options.databasePath) {}

  // ---- challenges and verification --------------------------------------

  std::string IssueChallenge(std::string& session) {
    const std::string challenge = RandomHex(16);
    session = RandomHex(16);
    const double now = Now();
    std::lock_guard<std::mutex> lock(challengeMutex);
    // Forget challenges long past their lifetime; keep recent ones so that a
    // late reply can still be told "expired" rather than "unknown".
    for (auto it = challenges.begin(); it != challenges.end();) {
      it = now - it->second.issued > 2 * options.challengeLifetimeSeconds ? challenges.erase(it)
                                                                          : std::next(it);
    }
    if (challenges.size() >= kMaxPendingChallenges) challenges.erase(challenges.begin());
    challenges[challenge] = PendingChallenge{session, now, false};
    return challenge;
  }

  void ConsumeChallenge(const std::string& challenge, const std::string& session) {
    if (challenge.empty()) throw Refusal{kChallengeMissing, "challenge missing"};
    std::lock_guard<std::mutex> lock(challengeMutex);
    auto it = challenges.find(challenge);
    if (it == challenges.end()) throw Refusal{kChallengeUnknown, "challenge unknown"};
    if (session.empty() || session != it->second.session) {
      throw Refusal{kChallengeNotThisSession, "challenge not issued to this session"};
    }
    if (it->second.used) throw Refusal{kChallengeReused, "challenge already used"};
    it->second.used = true;
    if (Now() - it->second.issued > options.challengeLifetimeSeconds) {
      throw Refusal{kChallengeExpired, "challenge expired"};
    }
  }

  // Checks the four credential fields; gives the account. `asciiLogin`: the
  // login name arrived as ASCII with "?" for other characters (uploads).
  const Account& Verify(const std::optional<std::string>& corpId,
                        const std::optional<std::string>& loginName,
                        const std::optional<std::string>& password,
                        const std::optional<std::string>& challenge, const char* challengeField,
                        const httplib::Request& req, bool asciiLogin) {
    if (!corpId) throw Refusal{kMissingField, "missing field CorpID"};
    if (!loginName) throw Refusal{kMissingField, "missing field LoginName"};
    if (!password) throw Refusal{kMissingField, "missing field Password"};
    if (!challenge) throw Refusal{kMissingField, std::string("missing field ") + challengeField};
    ConsumeChallenge(*challenge, CookieValue(req, kSessionCookie));

    bool corpKnown = false;
    for (const Account& account : accounts) {
      if (account.corpId != *corpId) continue;
      corpKnown = true;
      const std::string stored =
          asciiLogin ? UntTavrel::ToAsciiBytes(account.loginName) : account.loginName;
      if (!EqualsIgnoringAsciiCase(stored, *loginName)) continue;
      if (UntTavrel::MakePasswordDigest(*corpId, *loginName, account.password, *challenge) !=
          *password) {
        throw Refusal{kWrongDigest, "wrong password digest"};
      }
      return account;
    }
    throw corpKnown ? Refusal{kUnknownLogin, "unknown login name"}
                    : Refusal{kUnknownCorpId, "unknown CorpID"};
  }

  // Form fields of a query or a submit body, read in the ANSI code page.
  static FormFields AnsiForm(std::string_view encoded) {
    FormFields fields = ParseForm(encoded);
    for (auto& [name, value] : fields) value = UntTavrel::FromAnsiBytes(value);
    return fields;
  }

  static std::string QueryOf(const httplib::Request& req) {
    const std::size_t question = req.target.find('?');
    return question == std::string::npos ? std::string() : req.target.substr(question + 1);
  }

  const Account& VerifyForm(const FormFields& fields, const httplib::Request& req) {
    return Verify(Field(fields, "CorpID"), Field(fields, "LoginName"), Field(fields, "Password"),
                  Field(fields, "MD5str"), "MD5str", req, false);
  }

  // ---- references ---------------------------------------------------------

  std::string ReferenceFor(const StoredUpload& upload) const {
    return base + "/files/" + upload.token + "/" + upload.name;
  }

  // An upload of this account named by one of our own references; nullopt
  // for a web address elsewhere. Throws Refusal for anything else.
  std::optional<StoredUpload> ResolveReference(const std::string& reference, const Account& account,
                                               bool withData) {
    const std::string prefix = base + "/files/";
    if (reference.rfind(prefix, 0) == 0) {
      const std::string rest = reference.substr(prefix.size());
      const std::size_t slash = rest.find('/');
      auto upload = store.FindUpload(rest.substr(0, slash), withData);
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

  static std::string ElementKind(const std::optional<StoredUpload>& upload,
                                 const std::string& reference) {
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

  // The frame a multimedia submit's Msg names: the uploaded description's
  // play time and element references, each of which must resolve.
  Frame ResolveFrame(const std::string& descriptionRef, const Account& account) {
    auto description = ResolveReference(descriptionRef, account, true);
    if (!description) {
      throw Refusal{kUnknownReference,
                    "unknown reference: Msg must name an uploaded frame description"};
    }
    const std::vector<std::string> lines = Lines(UntTavrel::FromAnsiBytes(description->data));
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
      kinds.push_back(ElementKind(ResolveReference(ref, account, false), ref));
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

  // ---- handlers -------------------------------------------------------------

  void HandleChallenge(const httplib::Request&, httplib::Response& res) {
    std::string session;
    const std::string challenge = IssueChallenge(session);
    res.set_header("Set-Cookie",
                   std::string(kSessionCookie) + "=" + session + "; Path=/; HttpOnly");
    res.set_header("Cache-Control", "no-store");
    res.set_content(challenge, "text/plain; charset=us-ascii");
  }

  void HandleReport(const httplib::Request& req, httplib::Response& res) {
    const FormFields fields = AnsiForm(QueryOf(req));
    const Account& account = VerifyForm(fields, req);
    const auto reports = store.TakeReports(account.corpId, account.loginName, Now());
    if (reports.empty()) return Reply(res, kNothingNew, "no reports");
    std::string text = std::to_string(kOk) + " " + std::to_string(reports.size());
    for (const StatusReport& r : reports) {
      text += "\n" + std::to_string(r.messageId) + "|" + r.mobile + "|" + r.status + "|" +
              FormatTime(r.at);
    }
    res.set_content(text, kReplyType);
  }

  void HandleMo(const httplib::Request& req, httplib::Response& res) {
    const FormFields fields = AnsiForm(QueryOf(req));
    const Account& account = VerifyForm(fields, req);
    const std::string format = Field(fields, "MsgFormat").value_or("");
    const auto messages = store.TakeIncoming(account.corpId);
    if (messages.empty()) return Reply(res, kNothingNew, "no messages");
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
    res.set_content(text, kReplyType);
  }

  void HandleSubmit(const httplib::Request& req, httplib::Response& res) {
    const FormFields fields = AnsiForm(req.body);
    const Account& account = VerifyForm(fields, req);
    StoredMessage m;
    m.corpId = account.corpId;
    m.loginName = account.loginName;
    const auto mobs = Field(fields, "Mobs");
    const auto msg = Field(fields, "Msg");
    if (!mobs) throw Refusal{kMissingField, "missing field Mobs"};
    if (!msg) throw Refusal{kMissingField, "missing field Msg"};
    m.mobs = *mobs;
    m.msg = *msg;
    m.linkId = Field(fields, "LinkID").value_or("");
    m.msgFormat = Field(fields, "MsgFormat").value_or("");
    m.mmsTitle = Field(fields, "MmsTitle").value_or("");
    m.mtLevel = Field(fields, "MTLevel").value_or("");
    m.subNumber = Field(fields, "SubNumber").value_or("");
    m.kind = KindOfLinkId(m.linkId);
    m.recipients = SplitRecipients(m.mobs);
    if (m.kind == "multimedia") {
      m.frame = ResolveFrame(std::string(Trim(m.msg)), account);
    } else if (m.msg.empty()) {
      throw Refusal{kInvalidField, "invalid field Msg: empty"};
    }
    m.created = Now();
    const std::int64_t id = store.AddMessage(m, m.created + options.reportDelaySeconds);
    Reply(res, kOk, std::to_string(id));
  }

  void HandleUpload(const httplib::Request& req, httplib::Response& res) {
    if (!req.is_multipart_form_data()) {
      throw Refusal{kInvalidField, "invalid request: not multipart/form-data"};
    }
    auto part = [&](const std::string& name) -> std::optional<std::string> {
      if (!req.has_file(name)) return std::nullopt;
      return req.get_file_value(name).content;
    };
    const Account& account = Verify(part("CorpID"), part("LoginName"), part("Password"),
                                    part("MD5Str"), "MD5Str", req, true);
    if (!req.has_file("F")) throw Refusal{kNoFilePart, "no file part F"};
    const httplib::MultipartFormData file = req.get_file_value("F");
    StoredUpload upload;
    upload.token = RandomHex(16);
    upload.corpId = account.corpId;
    upload.loginName = account.loginName;
    upload.fileName = file.filename;
    upload.name = SanitisedName(file.filename);
    upload.contentType = file.content_type.empty() ? "application/octet-stream" : file.content_type;
    upload.data = file.content;
    upload.created = Now();
    store.AddUpload(upload);
    Reply(res, kOk, ReferenceFor(upload));
  }

  void HandleFile(const httplib::Request& req, httplib::Response& res) {
    auto upload = store.FindUpload(req.matches[1], true);
    if (!upload || upload->name != req.matches[2]) {
      res.status = 404;
      return Reply(res, 404, "not found");
    }
    res.set_content(upload->data, upload->contentType.c_str());
  }

  // The window's starting sound box names this short ring tone.
  void HandleSample(const httplib::Request&, httplib::Response& res) {
    // A type-0 MIDI file: one track, middle C for one beat, end of track.
    static const std::string kRingTone(
        "MThd\0\0\0\x06\0\0\0\x01\0\x60"
        "MTrk\0\0\0\x0c\0\x90\x3c\x40\x60\x80\x3c\0\0\xff\x2f\0",
        34);
    res.set_content(kRingTone, "audio/midi");
  }

  // ---- admin -------------------------------------------------------------------

  void HandleQueueMo(const httplib::Request& req, httplib::Response& res) {
    const FormFields fields = ParseForm(req.body);  // UTF-8, not the code page
    const auto corpId = Field(fields, "CorpID");
    const auto mobile = Field(fields, "Mobile");
    const auto text = Field(fields, "Text");
    if (!corpId) throw Refusal{kMissingField, "missing field CorpID"};
    if (!mobile) throw Refusal{kMissingField, "missing field Mobile"};
    if (!text) throw Refusal{kMissingField, "missing field Text"};
    if (!IsMobileNumber(*mobile)) throw Refusal{kRefusedNumber, "refused number: " + *mobile};
    IncomingMessage m;
    m.mobile = *mobile;
    m.subNumber = Field(fields, "SubNumber").value_or("");
    m.text = *text;
    m.at = Now();
    Reply(res, kOk, std::to_string(store.AddIncoming(*corpId, m)));
  }

  void HandleListMessages(const httplib::Request&, httplib::Response& res) {
    std::ostringstream json;
    json << "{\"messages\":[";
    bool first = true;
    for (const StoredMessage& m : store.Messages()) {
      json << (first ? "" : ",") << "{\"id\":" << m.id << ",\"corpId\":" << JsonString(m.corpId)
           << ",\"loginName\":" << JsonString(m.loginName) << ",\"kind\":" << JsonString(m.kind)
           << ",\"linkId\":" << JsonString(m.linkId) << ",\"msgFormat\":" << JsonString(m.msgFormat)
           << ",\"mobs\":" << JsonString(m.mobs) << ",\"recipients\":[";
      for (std::size_t i = 0; i < m.recipients.size(); ++i) {
        json << (i ? "," : "") << JsonString(m.recipients[i]);
      }
      json << "],\"mmsTitle\":" << JsonString(m.mmsTitle) << ",\"msg\":" << JsonString(m.msg)
           << ",\"mtLevel\":" << JsonString(m.mtLevel)
           << ",\"subNumber\":" << JsonString(m.subNumber)
           << ",\"created\":" << JsonString(FormatTime(m.created)) << ",\"frame\":";
      if (m.frame) {
        json << "{\"playTime\":" << m.frame->playTime << ",\"sound\":" << JsonString(m.frame->sound)
             << ",\"picture\":" << JsonString(m.frame->picture)
             << ",\"text\":" << JsonString(m.frame->text)
             << ",\"description\":" << JsonString(m.frame->description) << "}";
      } else {
        json << "null";
      }
      json << "}";
      first = false;
    }
    json << "],\"uploads\":[";
    first = true;
    for (const StoredUpload& u : store.Uploads()) {
      json << (first ? "" : ",") << "{\"reference\":" << JsonString(ReferenceFor(u))
           << ",\"corpId\":" << JsonString(u.corpId) << ",\"loginName\":" << JsonString(u.loginName)
           << ",\"fileName\":" << JsonString(u.fileName)
           << ",\"contentType\":" << JsonString(u.contentType) << ",\"size\":" << u.size
           << ",\"created\":" << JsonString(FormatTime(u.created)) << "}";
      first = false;
    }
    json << "]}";
    res.set_content(json.str(), "application/json; charset=utf-8");
  }

  // ---- routing --------------------------------------------------------------------

  using Handler = void (Impl::*)(const httplib::Request&, httplib::Response&);

  httplib::Server::Handler Wrap(Handler handler, bool adminOnly = false) {
    return [this, handler, adminOnly](const httplib::Request& req, httplib::Response& res) {
      try {
        if (adminOnly && !IsLoopback(req.remote_addr)) {
          res.status = 403;
          return Reply(res, 403, "admin addresses answer loopback clients only");
        }
        (this->*handler)(req, res);
      } catch (const Refusal& refusal) {
        Reply(res, refusal.code, refusal.text);
      } catch (const BadRequest& bad) {
        res.status = 400;
        Reply(res, 400, std::string("bad request: ") + bad.what());
      } catch (const std::exception& e) {
        res.status = 500;
        Reply(res, kInternalError, std::string("internal error: ") + e.what());
      }
    };
  }

  void Route(const char* method, const std::string& path, Handler handler, bool adminOnly = false) {
    const auto wrapped = Wrap(handler, adminOnly);
    const std::string allowed = method;
    auto refuse = [allowed](const httplib::Request&, httplib::Response& res) {
      res.status = 405;
      res.set_header("Allow", allowed);
      Reply(res, 405, "method not allowed");
    };
    const bool get = allowed == "GET";
    if (get) {
      server.Get(path, wrapped);
      server.Post(path, refuse);
    } else {
      server.Post(path, wrapped);
      server.Get(path, refuse);
    }
    server.Put(path, refuse);
    server.Delete(path, refuse);
    server.Patch(path, refuse);
  }

  void SetUpRoutes() {
    server.set_tcp_nodelay(true);
    // Address reuse for quick restarts, but no SO_REUSEPORT: a second
    // simulator on a port already in use must fail, not share it.
    server.set_socket_options([](socket_t sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server.set_payload_max_length(options.maxBodyBytes);
    // A body that never arrives (a POST without Content-Length, say) ends in
    // 400 after this long instead of holding a worker.
    server.set_read_timeout(5, 0);
    server.set_write_timeout(30, 0);
    server.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
    Route("GET", "/sms/getMD5str/", &Impl::HandleChallenge);
    Route("GET", "/sms/getReport/", &Impl::HandleReport);
    Route("GET", "/sms/getMo/", &Impl::HandleMo);
    Route("POST", "/sms/putMt/", &Impl::HandleSubmit);
    Route("POST", "/sms/FileUpLoad/", &Impl::HandleUpload);
    Route("GET", R"(/files/([0-9a-f]{32})/([A-Za-z0-9._-]+))", &Impl::HandleFile);
    Route("GET", "/samples/ring.mid", &Impl::HandleSample);
    Route("POST", "/sim/mo", &Impl::HandleQueueMo, true);
    Route("GET", "/sim/messages", &Impl::HandleListMessages, true);
    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
      if (res.body.empty()) {
        const char* text = res.status == 413   ? "request body too large"
                           : res.status == 404 ? "not found"
                           : res.status == 400 ? "bad request"
                                               : "error";
        Reply(res, res.status, text);
      }
    });
    if (options.logRequests) {
      server.set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
        RequestStart() = std::chrono::steady_clock::now();
        return httplib::Server::HandlerResponse::Unhandled;
      });
      // The path only: the query holds the digest and the challenge.
      server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
        const auto elapsed = std::chrono::steady_clock::now() - RequestStart();
        const double ms = std::chrono::duration<double, std::milli>(elapsed).count();
        std::fprintf(stderr, "%s %s %s %d %.1f ms\n", FormatTime(Now()).c_str(), req.method.c_str(),
                     req.path.c_str(), res.status, ms);
      });
    }
  }

  static std::chrono::steady_clock::time_point& RequestStart() {
    thread_local std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    return start;
  }
};

std::vector<Account> LoadAccounts(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read accounts file \"" + path + "\"");
  std::vector<Account> accounts;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    const std::string trimmed(Trim(line));
    if (trimmed.empty() || trimmed.front() == '#') continue;
    const std::size_t first = trimmed.find(',');
    const std::size_t second = first == std::string::npos ? first : trimmed.find(',', first + 1);
    if (second == std::string::npos) {
      throw std::runtime_error("accounts file \"" + path + "\" line " + std::to_string(number) +
                               ": expected CorpID,LoginName,Password");
    }
    accounts.push_back({trimmed.substr(0, first), trimmed.substr(first + 1, second - first - 1),
                        trimmed.substr(second + 1)});
  }
  return accounts;
}

Simulator::Simulator(Options options, std::vector<Account> accounts)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(accounts))) {
  impl_->SetUpRoutes();
}

Simulator::~Simulator() { Stop(); }

int Simulator::Bind() {
  Impl& s = *impl_;
  if (s.options.port == 0) {
    s.port = s.server.bind_to_any_port(s.options.host);
  } else {
    s.port = s.server.bind_to_port(s.options.host, s.options.port) ? s.options.port : -1;
  }
  if (s.port <= 0) {
    throw std::runtime_error("cannot listen on " + s.options.host + ":" +
                             std::to_string(s.options.port));
  }
  const std::string host = s.options.host == "0.0.0.0" ? "127.0.0.1" : s.options.host;
  s.base = "http://" + host + ":" + std::to_string(s.port);
  return s.port;
}

void Simulator::Run() { impl_->server.listen_after_bind(); }

void Simulator::Start() {
  Bind();
  impl_->thread = std::thread([this] { Run(); });
  while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void Simulator::Stop() {
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string Simulator::BaseAddress() const { return impl_->base; }

Store& Simulator::store() { return impl_->store; }

}  // namespace gatewaysim
