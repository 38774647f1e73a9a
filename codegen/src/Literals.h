// How a user-given text is written into a program: as a string literal that
// nothing in it can end, and as the readable text of a line comment that
// nothing in it can break out of.
#pragma once

#include <string>
#include <string_view>

#include "Codegen.h"

namespace codegen::detail {

// Whether the text is well-formed UTF-8.
bool IsUtf8(std::string_view text);

// The text as a string literal of the language, quotes included: Python and
// Node '...', Java, Go and PHP "...", shell $'...'. Line breaks and every
// other control character, the line and paragraph separators, the byte-order
// mark and the bidirectional controls are written as escapes; quotes,
// backslashes and (PHP) "$" are escaped. Java gets every character outside
// ASCII as \uXXXX (its compiler reads the file in the locale's charset), the
// shell the UTF-8 bytes of those it escapes as \xNN. The text must be
// well-formed UTF-8; the shell's has no NUL (bash cannot hold one).
std::string Quote(Language language, std::string_view text);

// The text made safe for the rest of a line comment: backslashes doubled,
// control characters and the characters above written as \r, \n, \t, \xNN
// or \uXXXX, and PHP's "?>" (which ends a comment there) as "?\x3e".
std::string CommentText(Language language, std::string_view text);

// The bytes percent-encoded the way the gateway's form values are (only
// letters, digits and ! $ ' ( ) * , - . / : ; ? @ stay as they are), so that
// every standard percent decoder gives them back.
std::string PercentEncoded(std::string_view bytes);

}  // namespace codegen::detail
