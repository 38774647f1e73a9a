#include "Text.h"

#include <optional>

#include "UntTavrel.h"

namespace compose {

namespace {

// In UTF-8 every byte of a character above U+007F is 80 hex or more, so the
// control characters at the ends can be found byte by byte.
bool IsControlOrSpace(char c) { return static_cast<unsigned char>(c) <= 0x20; }

}  // namespace

std::string TrimControlText(std::string_view text) {
  std::size_t start = 0;
  std::size_t end = text.size();
  while (start < end && IsControlOrSpace(text[start])) ++start;
  while (end > start && IsControlOrSpace(text[end - 1])) --end;
  return std::string(text.substr(start, end - start));
}

std::string CrLfLines(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  // Copied a line at a time up to each bare LF, which gets its CR: a
  // recipients field of 10,000 numbers is one line of 120,000 bytes.
  std::size_t copied = 0;
  for (std::size_t i = text.find('\n'); i != std::string_view::npos; i = text.find('\n', i + 1)) {
    if (i > 0 && text[i - 1] == '\r') continue;
    out.append(text.substr(copied, i - copied));
    out.push_back('\r');
    copied = i;  // the LF goes with the next part
  }
  out.append(text.substr(copied));
  return out;
}

std::string ExpandLineFeeds(std::string_view reply) {
  std::string out;
  out.reserve(reply.size() + reply.size() / 8);
  for (char c : reply) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

bool IsBlank(std::string_view text) { return TrimControlText(text).empty(); }

std::string PrepareLines(std::string_view text) { return TrimControlText(CrLfLines(text)); }

std::string_view LinkIdFor(TextKind kind) {
  switch (kind) {
    case TextKind::Long:
      return "2000";
    case TextKind::Push:
      return "4000";
    case TextKind::Normal:
      break;
  }
  return "";
}

UntTavrel::Submission PrepareTextSubmission(const TextMessage& message) {
  UntTavrel::Submission m;
  m.MsgFormat = "2";
  m.Mobs = PrepareLines(message.mobs);
  m.Msg = PrepareLines(message.text);
  m.MTLevel = TrimControlText(message.level);
  m.SubNumber = TrimControlText(message.subNumber);
  m.LinkID = std::string(LinkIdFor(message.kind));
  return m;
}

std::string ValidUtf8(std::string_view bytes) {
  static const std::optional<UntTavrel::CodePage> utf8 = UntTavrel::CodePage::Open("UTF-8");
  if (utf8) return utf8->Decode(bytes);
  return std::string(bytes);
}

}  // namespace compose
