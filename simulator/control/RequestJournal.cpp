#include "control/RequestJournal.h"

#include <algorithm>

#include "http/RequestFields.h"
#include "http/Wire.h"
#include "protocol/SentText.h"

namespace gatewaysim {
namespace {

// Headers whose values are credentials of their own.
bool IsCredentialHeader(std::string_view name) {
  return EqualsIgnoringAsciiCase(name, "Authorization") ||
         EqualsIgnoringAsciiCase(name, "Proxy-Authorization");
}

std::string Cut(std::string_view text, std::size_t* budget, bool* cut) {
  const std::size_t kept = std::min(text.size(), *budget);
  if (kept < text.size()) *cut = true;
  *budget -= kept;
  return std::string(text.substr(0, kept));
}

}  // namespace

JournalEntry MakeJournalEntry(const HttpRequest& request, const UntTavrel::CodePage& codePage,
                              const SecretCheck& isSecret) {
  JournalEntry e;
  e.method = request.method;
  e.path = request.path;
  e.bodySize = request.BodySize();
  std::vector<SentField> sent;
  try {
    sent = RequestFields(request);
  } catch (const std::exception& error) {
    e.fieldsError = error.what();
  }
  const std::string* corp = FieldValue(sent, "CorpID");
  const std::string* login = FieldValue(sent, "LoginName");
  e.corpId = corp ? DecodeSent(codePage, *corp) : "";
  const std::string loginName = login ? DecodeSent(codePage, *login) : "";
  const auto secret = [&](std::string_view value) { return isSecret(value, e.corpId, loginName); };
  std::size_t budget = RequestJournal::kCut;
  for (const SentField& s : sent) {
    JournalField f;
    f.name = DecodeSent(codePage, s.name);
    f.file = s.file;
    f.fileName = s.fileName;
    f.contentType = s.contentType;
    f.size = s.size;
    if (!s.file) {
      // Checked as sent and as decoded: a naive client's password in either.
      const std::string decoded = DecodeSent(codePage, s.value);
      f.value = secret(s.value) || (decoded != s.value && secret(decoded))
                    ? kHidden
                    : Cut(decoded, &budget, &e.fieldsCut);
    }
    e.fields.push_back(std::move(f));
  }
  for (const auto& [name, value] : request.headers) {
    e.headers.emplace_back(name, IsCredentialHeader(name) || secret(value) ? kHidden : value);
  }
  return e;
}

void AddReply(JournalEntry& e, const HttpResponse& response, const RequestFindings& findings) {
  const bool written = !response.delivery.closeBefore && !response.delivery.stall;
  e.status = written ? response.status : 0;
  e.replyType = response.contentType;
  e.replyHeaders = response.headers;
  e.replySize = response.file ? response.file->size() : response.body.size();
  e.reply = response.body.substr(0, RequestJournal::kCut);
  e.account = findings.account;
  e.digestMistake = findings.digestMistake;
}

void RequestJournal::Add(JournalEntry entry) {
  // The entry that makes room goes after the lock is given back: it may
  // hold the last reference to its request, whose strings are freed then,
  // and the I/O threads and the commit thread all add here.
  JournalEntry dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    entry.id = nextId_++;
    entries_.push_back(std::move(entry));
    if (entries_.size() > kCapacity) {
      dropped = std::move(entries_.front());
      entries_.pop_front();
    }
  }
}

void RequestJournal::ReadAll() const {
  // An entry whose request cannot be read (no memory) goes, as it would
  // have gone unjournaled had it been read as it passed.
  std::erase_if(entries_, [this](JournalEntry& e) {
    if (!e.unread) return false;
    try {
      JournalEntry read = read_(*e.unread);
      e.method = std::move(read.method);
      e.path = std::move(read.path);
      e.headers = std::move(read.headers);
      e.fields = std::move(read.fields);
      e.fieldsError = std::move(read.fieldsError);
      e.fieldsCut = read.fieldsCut;
      e.bodySize = read.bodySize;
      e.corpId = std::move(read.corpId);
      e.unread.reset();
      return false;
    } catch (const std::exception&) {
      return true;
    }
  });
}

std::vector<JournalEntry> RequestJournal::List(const std::string& corpId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  ReadAll();
  std::vector<JournalEntry> list;
  for (const JournalEntry& e : entries_) {
    if (corpId.empty() || e.corpId == corpId) list.push_back(e);
  }
  return list;
}

std::size_t RequestJournal::Clear(const std::string& corpId) {
  std::lock_guard<std::mutex> lock(mutex_);
  ReadAll();
  const std::size_t before = entries_.size();
  std::erase_if(entries_,
                [&](const JournalEntry& e) { return corpId.empty() || e.corpId == corpId; });
  return before - entries_.size();
}

}  // namespace gatewaysim
