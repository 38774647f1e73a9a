// What a terminal is given of text from outside (UntTavrel::ForTerminal,
// which morvix and gateway-sim ctl both call): line feeds, tabs and CR LF
// as they are; C0, DEL, C1 and the bidirectional controls shown escaped as
// the -v trace shows them; their neighbours and malformed or cut UTF-8
// left alone. The expected forms are written by hand (a C1 control is
// C2 xx in UTF-8).
#include <gtest/gtest.h>

#include <string>

#include "TerminalText.h"

namespace {

TEST(TerminalText, ControlCharactersAreShownEscaped) {
  const struct {
    std::string text, shown;
  } cases[] = {
      {"plain 中文 text", "plain 中文 text"},
      {"a\nb\tc\r\nd", "a\nb\tc\r\nd"},
      {"\x1b]0;owned\x07\x1b[2J", "\\x1B]0;owned\\x07\\x1B[2J"},
      {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7F"},
      {"over\rwrite", "over\\rwrite"},
      {"ends in CR\r", "ends in CR\\r"},
      {"lone\rcr\r", "lone\\rcr\\r"},
      {"csi \xc2\x9b"
       "2J, nel \xc2\x85, nbsp \xc2\xa0",
       "csi \\u009B2J, nel \\u0085, nbsp \xc2\xa0"},
      {"csi \xc2\x9b"
       "2J nbsp \xc2\xa0 cut \xc2",
       "csi \\u009B2J nbsp \xc2\xa0 cut \xc2"},
      {"lone \xc2", "lone \xc2"},
      {"malformed \xff\x9b", "malformed \xff\x9b"},
      // The bidirectional controls (E2 80 AA..AE, E2 81 A6..A9), each end
      // of both runs; their neighbours U+2029 and U+206A, a cut E2 80, and
      // a mark (U+200F) that reorders nothing after it stay as they are.
      {"pay \xe2\x80\xae"
       "0001\xe2\x80\xac now",
       "pay \\u202E0001\\u202C now"},
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xad", "\\u202A\\u202B\\u202D"},
      {"\xe2\x81\xa6x\xe2\x81\xa7y\xe2\x81\xa8z\xe2\x81\xa9", "\\u2066x\\u2067y\\u2068z\\u2069"},
      {"\xe2\x80\xaa\xe2\x80\xae|\xe2\x81\xa6\xe2\x81\xa9", "\\u202A\\u202E|\\u2066\\u2069"},
      {"\xe2\x80\xa9 \xe2\x81\xaa \xe2\x80\x8f", "\xe2\x80\xa9 \xe2\x81\xaa \xe2\x80\x8f"},
      {"\xe2\x80\xa9 \xe2\x81\xaa \xe2\x80\x8f \xe2\x80",
       "\xe2\x80\xa9 \xe2\x81\xaa \xe2\x80\x8f \xe2\x80"},
      {"cut \xe2\x80", "cut \xe2\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(UntTavrel::ForTerminal(c.text), c.shown) << c.text;
}

}  // namespace
