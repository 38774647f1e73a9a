// Text from outside shown safely on a terminal; shared by morvix and
// gateway-sim ctl, which both print what a gateway or a client sent.
#pragma once

#include <string>
#include <string_view>

namespace UntTavrel {

// Text from outside (a gateway's replies, incoming messages, reports, a
// text a client sent) as a terminal is given it: line feeds, tabs and the
// CR of a CR LF kept; every other C0 control and DEL shown as "\xNN" (a
// lone CR as "\r", ESC as "\x1B"); a C1 control (U+0080 to U+009F) as
// "\u009B"; so that a message cannot retitle the window, move the cursor
// or clear the screen. The bidirectional embeddings, overrides and
// isolates (U+202A to U+202E, U+2066 to U+2069) are shown the same way
// ("\u202E"), so that none can reorder the rest of its line. Malformed
// UTF-8 is left as it is.
std::string ForTerminal(std::string_view text);

}  // namespace UntTavrel
