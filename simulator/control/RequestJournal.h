// The request journal: the last requests to the gateway's addresses (the
// admin, dashboard and test-API addresses are not kept), each with its
// fields as the simulator decoded them, its reply, its timing, the faults it
// met, the account it matched and, for a refused digest, the mistake it
// matches. A password or a first stage sent in any field shows as
// "(hidden)"; an upload's file bytes are left out; field values and the reply
// are cut at 64 KiB. Read by the test API as JSON and as HAR (Har.h).
//
// A request is kept as it came and read into its entry's fields only when
// the journal is next read (List, Clear): most requests are never asked
// for, and reading every one as it passed cost a tenth of an exchange.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "CodePage.h"
#include "http/Http.h"

namespace gatewaysim {

inline constexpr char kHidden[] = "(hidden)";

struct JournalField {
  std::string name;
  std::string value;  // UTF-8, read in the code page; kHidden for a secret
  bool file = false;  // a file part: its bytes are left out
  std::string fileName, contentType;
  std::size_t size = 0;  // a file part's bytes
};

struct JournalEntry {
  std::uint64_t id = 0;
  double started = 0;       // by the simulator's clock, Unix seconds
  double milliseconds = 0;  // from the request read to its reply ready, fault delays included
  std::string method, path;
  std::vector<std::pair<std::string, std::string>> headers;  // secrets hidden
  std::vector<JournalField> fields;
  std::string fieldsError;  // why the fields could not be read, when they could not
  bool fieldsCut = false;   // values cut to fit 64 KiB
  std::size_t bodySize = 0;
  int status = 0;  // the HTTP status written; 0 when a fault closed or stalled the reply
  std::string replyType;
  std::vector<std::pair<std::string, std::string>> replyHeaders;
  std::string reply;  // at most 64 KiB of it
  std::size_t replySize = 0;
  std::vector<std::string> faults;  // the faults it met, as written
  std::string corpId;               // the CorpID sent: the scope a reset clears
  std::string account;              // "CorpID/LoginName" matched; "" when none
  std::string digestMistake;        // a refused digest: the mistakes it matches
  // Set: the request, whose method, path, headers, fields, body size and
  // CorpID are read into this entry when the journal is next read; until
  // then those members are empty.
  std::shared_ptr<const HttpRequest> unread;
};

// Whether a value sent with this CorpID and login name is a secret.
using SecretCheck = std::function<bool(std::string_view value, const std::string& corpId,
                                       const std::string& loginName)>;

// The entry for one request as it arrived: its fields, headers and scope
// (id, timing and the reply left to the caller).
JournalEntry MakeJournalEntry(const HttpRequest& request, const UntTavrel::CodePage& codePage,
                              const SecretCheck& isSecret);
// The reply written into the entry, with what the handler found out.
void AddReply(JournalEntry& entry, const HttpResponse& response, const RequestFindings& findings);

class RequestJournal {
 public:
  static constexpr std::size_t kCapacity = 1000;
  static constexpr std::size_t kCut = 64u << 10;
  // The entry of a request as it arrived (MakeJournalEntry with the code
  // page and the secret check bound).
  using Reader = std::function<JournalEntry(const HttpRequest&)>;

  // `read` fills the entries kept with their request unread.
  explicit RequestJournal(Reader read = nullptr) : read_(std::move(read)) {}

  // Whether a request may be kept unread, its entry read from it later: a
  // body held whole and no larger than the cut (a body taken by a consumer,
  // or a large one, is read at once, so that it is never held).
  bool MayKeepUnread(const HttpRequest& request) const {
    return read_ && !request.consumer && request.body.size() <= kCut;
  }
  // Keeps the entry with the next id, dropping the oldest past the capacity.
  void Add(JournalEntry entry);
  // Oldest first; of one CorpID, or all for "".
  std::vector<JournalEntry> List(const std::string& corpId = "") const;
  // Drops the entries of one CorpID, or all for ""; gives how many.
  std::size_t Clear(const std::string& corpId);

 private:
  // Reads the requests of the entries still unread (under mutex_).
  void ReadAll() const;

  Reader read_;
  mutable std::mutex mutex_;
  std::uint64_t nextId_ = 1;
  mutable std::deque<JournalEntry> entries_;
};

}  // namespace gatewaysim
