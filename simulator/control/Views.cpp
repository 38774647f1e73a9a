/*
 * Turns records of the store, the fault book and the journal into JSON objects with a fixed order
 * of keys. nlohmann/json finds each to_json by its argument's type, so a message brings in its
 * recipients, and they their reports, by plain assignment. The helpers build what needs more than
 * the record: links to the simulator's own files, a frame's text read back from the store, and the
 * encoding check of a message's text. Null often stands for a value that does not apply, so that
 * its key is still there.
 */
#include "control/Views.h"

#include <nlohmann/json.hpp>

#include "MessageCheck.h"
#include "UntTavrel.h"
#include "http/Wire.h"
#include "protocol/DigestCheck.h"

namespace gatewaysim {
namespace {

// Counted in bytes of the stored file, before decoding.
constexpr std::size_t kFrameTextShown = 4096;

// Whether a path is one of the simulator's own files, and stays one in a
// browser's hands: a stored file or the sample, with no backslash (read as a
// slash, "/\host/x" is another host's address).
bool IsOwnFilePath(std::string_view path) {
  return (path.starts_with("/files/") || path == "/samples/ring.mid") &&
         path.find('\\') == std::string_view::npos;
}

// An empty reference gives null. An address elsewhere gives an object whose path and type stay "",
// which is how FrameText later finds nothing to read for it.
Json Element(const std::string& reference, const std::string& base) {
  if (reference.empty()) return nullptr;
  Json element = {{"reference", reference}, {"path", ""}, {"type", ""}};
  // The simulator's own files are shown from this origin; other addresses,
  // its own included, are named, never fetched.
  if (!base.empty() && reference.rfind(base + "/", 0) == 0 &&
      IsOwnFilePath(std::string_view(reference).substr(base.size()))) {
    // The base ends before its slash, so the path keeps its leading "/". The test for an empty
    // base above matters: "" + "/" would match a bare "/files/T/N" and take it for a link under
    // the base.
    const std::string path = reference.substr(base.size());
    element["path"] = path;
    element["type"] = UntTavrel::ContentTypeFor(path);
  }
  return element;
}

std::string FrameText(Store& store, const std::string& path, const UntTavrel::CodePage& codePage) {
  // /files/TOKEN/NAME
  if (path.rfind("/files/", 0) != 0) return {};
  // 7 is the length of "/files/". From "/files/T/a.txt" this leaves "T/a.txt", and the token is
  // what comes before the next slash, "T".
  const std::string rest = path.substr(7);
  // Only the bytes shown are read, however large the file.
  std::string shown;
  if (!store.ReadUploadPiece(rest.substr(0, rest.find('/')), 0, kFrameTextShown, shown)) return {};
  return codePage.Decode(shown);
}

// Whether a view read back only the first characters of the text.
bool TextCut(const StoredMessage& m) {
  // A textBytes of 300 with 200 bytes in msg is a cut text; equal numbers mean it is whole.
  return static_cast<std::int64_t>(m.msg.size()) < m.textBytes;
}

Json Check(const StoredMessage& m, const UntTavrel::CodePage& codePage) {
  // A text cut to its bound cannot be checked.
  if (m.kind == "multimedia" || TextCut(m)) return nullptr;
  const UntTavrel::TextCheck check = UntTavrel::CheckText(m.msg, codePage);
  std::string notCarried;
  for (const auto& c : check.notCarried) notCarried += c.character;
  // The part count here is worked out from the text, by the rule for the message's kind; it is
  // separate from the stored m.parts, which the message view shows as its own field.
  return {{"encoding", UntTavrel::EncodingName(check.encoding)},
          {"characters", check.characters},
          {"parts", m.kind == "long" ? check.longParts : check.parts},
          {"fitsOnePart", check.normalFitsOnePart},
          {"notCarried", notCarried}};
}

Json FrameOf(const Frame& frame, const ViewContext& context) {
  Json text = Element(frame.text, context.base);
  // A frame without text has null here, and must keep it: operator[] on a null Json would turn it
  // into an object. For an address elsewhere the path is "", so the content is "" too.
  if (text.is_object()) text["content"] = FrameText(context.store, text["path"], context.codePage);
  return {{"playTime", frame.playTime},
          {"picture", Element(frame.picture, context.base)},
          {"sound", Element(frame.sound, context.base)},
          {"text", std::move(text)},
          {"description", Element(frame.description, context.base)}};
}

}  // namespace

void to_json(Json& j, const PlannedReport& r) {
  // The reported id is shown only for an orphan; for other reports reportedAs is null.
  j = {{"status", r.status},   {"due", FormatTime(r.due)},
       {"part", r.part},       {"parts", r.parts},
       {"fetched", r.fetched}, {"reportedAs", r.orphan ? Json(r.reportedId) : Json(nullptr)}};
}

void to_json(Json& j, const RecipientOutcome& o) {
  j = {{"mobile", o.mobile}, {"outcome", o.outcome},         {"code", o.code},
       {"reason", o.text},   {"reportCount", o.reportCount}, {"reports", o.reports}};
}

void to_json(Json& j, const MessageView& view) {
  const StoredMessage& m = view.message;
  // The text of a multimedia message is blanked, but textBytes and textCut still come from the
  // record. The frame is dereferenced only when there is one.
  j = {{"id", m.id},
       {"created", FormatTime(m.created)},
       {"corpId", m.corpId},
       {"loginName", m.loginName},
       {"kind", m.kind},
       {"linkId", m.linkId},
       {"subNumber", m.subNumber},
       {"title", m.mmsTitle},
       {"parts", m.parts},
       {"text", m.kind == "multimedia" ? std::string() : m.msg},
       {"textBytes", m.textBytes},
       {"textCut", TextCut(m)},
       {"check", Check(m, view.context.codePage)},
       {"recipientCount", m.recipientCount},
       {"recipients", m.outcomes},
       {"frame", m.frame ? FrameOf(*m.frame, view.context) : Json(nullptr)}};
}

void to_json(Json& j, const UploadView& view) {
  const StoredUpload& u = view.upload;
  // The same shape that IsOwnFilePath accepts and FrameText takes the token from; a change here
  // must be made there too.
  const std::string path = "/files/" + u.token + "/" + u.name;
  // Worked out from the stored name, not from the type the client sent, which is shown apart as
  // sentAs. A name that maps to application/octet-stream is marked as an attachment.
  const std::string served = UntTavrel::ContentTypeFor(u.name);
  j = {{"reference", view.base + path},
       {"path", path},
       {"name", u.name},
       {"fileName", u.fileName},
       {"sentAs", u.contentType},
       {"servedAs", served},
       {"attachment", served == "application/octet-stream"},
       {"size", u.size},
       {"corpId", u.corpId},
       {"loginName", u.loginName},
       {"created", FormatTime(u.created)}};
}

void to_json(Json& j, const IncomingRecord& r) {
  j = {{"id", r.message.id},         {"corpId", r.corpId},
       {"mobile", r.message.mobile}, {"subNumber", r.message.subNumber},
       {"text", r.message.text},     {"created", FormatTime(r.message.at)},
       {"fetched", r.fetched}};
}

void to_json(Json& j, const FaultBook::Entry& e) {
  j = {{"id", e.id}, {"fault", e.fault.Text()}, {"remaining", e.remaining}, {"fired", e.fired}};
}

void to_json(Json& j, const JournalEntry& e) {
  Json fields = Json::object();
  for (const JournalField& f : e.fields) {
    // Keeps the first of a repeated name: for a=1 and then a=2 it shows "1". Without this line the
    // last would win.
    if (fields.contains(f.name)) continue;
    if (f.file) {
      fields[f.name] = {{"fileName", f.fileName}, {"contentType", f.contentType}, {"size", f.size}};
    } else {
      fields[f.name] = f.value;
    }
  }
  // Stays null unless a refused digest matched a known mistake.
  Json digest = nullptr;
  if (!e.digestMistake.empty()) {
    digest = {{"mistakes", e.digestMistake}, {"explanation", MistakeText(e.digestMistake)}};
  }
  // "time" and "started" are the same moment, once as formatted text and once as the raw number.
  j = {{"id", e.id},
       {"time", FormatTime(e.started)},
       {"started", e.started},
       {"method", e.method},
       {"path", e.path},
       {"fields", std::move(fields)},
       {"fieldsError", e.fieldsError.empty() ? Json(nullptr) : Json(e.fieldsError)},
       {"status", e.status},
       {"replyType", e.replyType},
       {"reply", e.reply},
       {"replySize", e.replySize},
       {"milliseconds", e.milliseconds},
       {"faults", e.faults},
       {"account", e.account.empty() ? Json(nullptr) : Json(e.account)},
       {"digest", std::move(digest)}};
}

}  // namespace gatewaysim
