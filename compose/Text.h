// Text rules shared by every front end: trimming, line ends and the text
// message as it is submitted. (Replies are read in Replies.h.)
// Texts are UTF-8 std::string.
#pragma once

#include <string>
#include <string_view>

#include "Gateway.h"

namespace compose {

// Removes every leading and trailing character whose code is 20 hex or less
// (space, tab, CR, LF and the other control characters). Characters above
// that (U+3000 included) stay.
std::string TrimControlText(std::string_view text);

// Whether nothing is left of the text once trimmed so: a blank field.
bool IsBlank(std::string_view text);

// The text with every LF that does not already follow a CR preceded by one:
// line breaks as CR LF, the way the commands send them.
std::string CrLfLines(std::string_view text);

// The reply rule: every LF becomes CR LF, an LF that already follows a CR
// included (so CR LF becomes CR CR LF).
std::string ExpandLineFeeds(std::string_view reply);

// A multi-line field as it is sent: line breaks as CR LF, then trimmed.
std::string PrepareLines(std::string_view text);

// The three kinds of text message and the LinkID each travels with.
enum class TextKind { Normal, Long, Push };
std::string_view LinkIdFor(TextKind kind);  // "", "2000", "4000"

// A text message as typed: recipients and text as multi-line fields, the
// sub-number and level as single lines.
struct TextMessage {
  std::string mobs;
  std::string text;
  std::string subNumber;
  std::string level;  // MTLevel; the window sends it empty
  TextKind kind = TextKind::Normal;
};

// The submit it becomes: recipients and text by PrepareLines, the
// sub-number and level trimmed, MsgFormat "2", the kind's LinkID.
UntTavrel::Submission PrepareTextSubmission(const TextMessage& message);

// The text with each byte that is not part of well-formed UTF-8 replaced by
// U+FFFD.
std::string ValidUtf8(std::string_view bytes);

}  // namespace compose
