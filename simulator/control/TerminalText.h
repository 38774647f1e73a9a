#pragma once

#include <string>
#include <string_view>

namespace gatewaysim {

// Text that any client sent (a message's text, a title) as a terminal is
// given it by `gateway-sim ctl`: line feeds, tabs and the CR of a CR LF
// kept; every other C0 control and DEL shown as "\xNN" (a lone CR as
// "\r"), a C1 control (U+0080 to U+009F) and the bidirectional
// embeddings, overrides and isolates (U+202A to U+202E, U+2066 to U+2069)
// as "\u202E", so that a message can neither retitle the window, move the
// cursor nor reorder the rest of its line. Malformed UTF-8 stays as it is.
//
// morvix has the same function in cli/, but the simulator may use only the
// client library's public headers, and the client library has no such
// helper: hence this short copy of the behaviour.
std::string ForTerminal(std::string_view text);

}  // namespace gatewaysim
