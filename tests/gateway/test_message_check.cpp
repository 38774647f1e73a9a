// The pre-send text check. Expected figures are worked out by hand from the
// handset rules (GSM 03.38: 160 septets in one part, 153 per part when split,
// extension characters two septets and never split; UCS-2: 70 units in one
// part, 67 per part, a surrogate pair never split). Code-page byte counts
// and read-back texts come from iconv(1) (-t CP936, GB18030, CP1258).
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "CodePage.h"
#include "MessageCheck.h"

namespace {

using UntTavrel::CheckText;
using UntTavrel::CodePage;

std::string Repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out.append(piece);
  return out;
}

// n Chinese characters, 测试测试...
std::string Han(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.append(i % 2 == 0 ? "测" : "试");
  return out;
}

// The listing of Han(n) placed at code-point index `first`: "i:测:U+6D4B ...".
std::string HanListing(std::size_t first, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (!out.empty()) out.push_back(' ');
    out += std::to_string(first + i) + (i % 2 == 0 ? ":测:U+6D4B" : ":试:U+8BD5");
  }
  return out;
}

std::string Join(std::initializer_list<std::string> pieces) {
  std::string out;
  for (const auto& p : pieces) {
    if (p.empty()) continue;
    if (!out.empty()) out.push_back(' ');
    out += p;
  }
  return out;
}

std::string Listing(const std::vector<UntTavrel::CheckedCharacter>& list) {
  std::string out;
  for (const auto& c : list) {
    if (!out.empty()) out.push_back(' ');
    out +=
        std::to_string(c.index) + ":" + c.character + ":" + UntTavrel::CodePointLabel(c.codePoint);
  }
  return out;
}

struct CheckCase {
  const char* name;
  std::string text;
  const char* codePage;
  std::size_t characters;
  const char* encoding;
  std::size_t units;
  std::size_t parts;
  std::size_t left;
  std::vector<std::size_t> partStarts;
  std::size_t codePageBytes;
  std::string notCarried;  // "index:char:U+XXXX ..."
  std::string forcesUcs2;
  std::string received;
};

TEST(CheckText, GivesTheFiguresOfEachCase) {
  const std::string ascii160 = Repeat("0123456789", 16);
  const std::string euroAtPartTwoEnd = Repeat("a", 153) + Repeat("b", 152) + "€abc";
  const std::string emojiAt67 = Han(66) + "😀" + Han(10);
  const std::string apostrophe = "It’s" + Repeat(" sent", 28) + " done!";  // 150 characters
  const std::string apostropheAsQuestion = "It?s" + Repeat(" sent", 28) + " done!";
  // Columns: name, text, code page; characters, encoding, units, parts, left,
  // part starts, code-page bytes; not carried, forcing UCS-2, read back.
  // clang-format off
  const CheckCase cases[] = {
      {"empty text: one empty part", "", "CP936",
       0, "GSM-7", 0, 1, 160, {0}, 0, "", "", ""},
      {"ASCII at 160: one full part", ascii160, "CP936",
       160, "GSM-7", 160, 1, 0, {0}, 160, "", "", ascii160},
      {"ASCII at 161: two parts of 153 and 8", ascii160 + "x", "CP936",
       161, "GSM-7", 161, 2, 145, {0, 153}, 161, "", "", ascii160 + "x"},
      {"extension character at 160 septets still one part", Repeat("a", 158) + "€", "CP936",
       159, "GSM-7", 160, 1, 0, {0}, 159, "", "", Repeat("a", 158) + "€"},
      {"extension character at 161 septets splits", Repeat("a", 159) + "€", "CP936",
       160, "GSM-7", 161, 2, 145, {0, 153}, 160, "", "", Repeat("a", 159) + "€"},
      // Part two holds 152 septets; the escape pair of € would be its 153rd
      // and 154th, so € starts part three.
      {"extension character at the end of part two moves whole to part three",
       euroAtPartTwoEnd, "CP936",
       309, "GSM-7", 310, 3, 148, {0, 153, 305}, 309, "", "", euroAtPartTwoEnd},
      {"70 Chinese characters: one part", Han(70), "CP936",
       70, "UCS-2", 70, 1, 0, {0}, 140, "", HanListing(0, 70), Han(70)},
      {"71 Chinese characters: 67 and 4", Han(71), "CP936",
       71, "UCS-2", 71, 2, 63, {0, 67}, 142, "", HanListing(0, 71), Han(71)},
      // Units 66 + 2 + 10: the emoji's pair would be units 67 and 68 of part
      // one, so it starts part two.
      {"emoji straddling unit 67 moves whole to part two", emojiAt67, "GB18030",
       77, "UCS-2", 78, 2, 55, {0, 66}, 156, "",
       Join({HanListing(0, 66), "66:😀:U+1F600", HanListing(67, 10)}), emojiAt67},
      // CP936 has no emoji: the gateway gets "?", one unit, and part one
      // takes 67 characters.
      {"same text under CP936: the emoji arrives as ?", emojiAt67, "CP936",
       77, "UCS-2", 77, 2, 57, {0, 67}, 153, "66:😀:U+1F600",
       Join({HanListing(0, 66), HanListing(67, 10)}), Han(66) + "?" + Han(10)},
      // Without the apostrophe these 150 characters are one GSM-7 part.
      {"one curly apostrophe in ASCII: three UCS-2 parts", apostrophe, "CP936",
       150, "UCS-2", 150, 3, 51, {0, 67, 134}, 151, "", "2:’:U+2019", apostrophe},
      {"curly quotes around a word", "He said “hi”", "CP936",
       12, "UCS-2", 12, 1, 58, {0}, 14, "", "8:“:U+201C 11:”:U+201D", "He said “hi”"},
      {"CP936 cannot carry an emoji or Korean", "Hi 😀 안녕", "CP936",
       7, "GSM-7", 7, 1, 153, {0}, 7, "3:😀:U+1F600 5:안:U+C548 6:녕:U+B155", "", "Hi ? ??"},
      {"GB18030 carries them", "Hi 😀 안녕", "GB18030",
       7, "UCS-2", 8, 1, 62, {0}, 16, "", "3:😀:U+1F600 5:안:U+C548 6:녕:U+B155", "Hi 😀 안녕"},
      {"the apostrophe lost under ISO-8859-1 leaves GSM-7", apostrophe, "ISO-8859-1",
       150, "GSM-7", 150, 1, 10, {0}, 150, "2:’:U+2019", "", apostropheAsQuestion},
      {"GSM letters outside ASCII and three extension characters", "Ça va {ok} €5", "GB18030",
       13, "GSM-7", 16, 1, 144, {0}, 17, "", "", "Ça va {ok} €5"},
      {"a GSM letter CP936 lacks arrives as ?", "Ça va", "CP936",
       5, "GSM-7", 5, 1, 155, {0}, 5, "0:Ç:U+00C7", "", "?a va"},
      {"tab and backtick are outside the GSM alphabet", "a\tb`", "CP936",
       4, "UCS-2", 4, 1, 66, {0}, 4, "", "1:\t:U+0009 3:`:U+0060", "a\tb`"},
      {"line breaks are GSM-7, one septet each", "a\r\nb", "CP936",
       4, "GSM-7", 4, 1, 156, {0}, 4, "", "", "a\r\nb"},
      // A stray byte, then the first two bytes of 测 cut short: three U+FFFD.
      {"malformed UTF-8: one U+FFFD per byte, sent as ?", "ab\xFF" "c\xE6\xB5", "CP936",
       6, "GSM-7", 6, 1, 154, {0}, 6, "2:\uFFFD:U+FFFD 4:\uFFFD:U+FFFD 5:\uFFFD:U+FFFD", "",
       "ab?c??"},
      {"malformed UTF-8 is not carried even by UTF-8", "a\xC0\x80", "UTF-8",
       3, "GSM-7", 3, 1, 157, {0}, 3, "1:\uFFFD:U+FFFD 2:\uFFFD:U+FFFD", "", "a??"},
      // CP1258 reads a letter and a combining accent back as one character,
      // so the read-back text is a character shorter than the typed one.
      {"a code page that composes on the way back", "Ca\u0301fe 😀", "CP1258",
       7, "UCS-2", 7, 1, 63, {0}, 7, "6:😀:U+1F600", "2:\u0301:U+0301", "C\u00E1fe ?"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto codePage = CodePage::Open(c.codePage);
    ASSERT_TRUE(codePage.has_value()) << c.codePage;
    const auto check = CheckText(c.text, *codePage);
    EXPECT_EQ(check.characters, c.characters);
    EXPECT_STREQ(UntTavrel::EncodingName(check.encoding), c.encoding);
    EXPECT_EQ(check.units, c.units);
    EXPECT_EQ(check.parts, c.parts);
    EXPECT_EQ(check.left, c.left);
    EXPECT_EQ(check.partStarts, c.partStarts);
    EXPECT_EQ(check.codePage, c.codePage);
    EXPECT_EQ(check.codePageBytes, c.codePageBytes);
    EXPECT_EQ(check.bytes.size(), c.codePageBytes);
    EXPECT_EQ(Listing(check.notCarried), c.notCarried);
    EXPECT_EQ(Listing(check.forcesUcs2), c.forcesUcs2);
    EXPECT_EQ(check.received, c.received);
    EXPECT_EQ(check.normalFitsOnePart, c.parts == 1);
    EXPECT_EQ(check.longParts, c.parts);
  }
}

TEST(CheckText, SendsExactlyWhatTheCodePageGives) {
  // 测试 and “” in CP936 (iconv -t CP936): b2e2 cad4 a1b0 a1b1; the emoji is "?".
  const auto cp936 = CodePage::Open("CP936");
  ASSERT_TRUE(cp936.has_value());
  EXPECT_EQ(CheckText("测试“😀”", *cp936).bytes, "\xb2\xe2\xca\xd4\xa1\xb0?\xa1\xb1");
}

// The check converts by its own faster route; what it reports must still be
// byte for byte what the send path gives (CodePage::Encode) and what the
// gateway reads back (CodePage::Decode), stateful code pages included.
TEST(CheckText, BytesAndReadBackAreThoseOfTheSendPath) {
  const char* const codePages[] = {"CP936",       "GB18030",     "UTF-8",  "ISO-8859-1", "CP1258",
                                   "BIG5",        "SHIFT_JIS",   "EUC-KR", "CP1252",     "UTF-16",
                                   "ISO-2022-JP", "ISO-2022-KR", "UTF-7",  "IBM037"};
  const std::string texts[] = {
      "",
      "?",
      "Hi 😀 안녕 测试 “x” ü € ½",
      "日本語のテキスト、カタカナ。",
      "ends with what few carry 😀",
      "ab\xFF"
      "c\xE6\xB5",
      "Ca\u0301fe\r\nna\u0303o",
      // Long enough to cross the converters' buffers several times.
      Repeat("测试 abc 😀 日本 안 ", 150),
  };
  for (const char* name : codePages) {
    const auto codePage = CodePage::Open(name);
    ASSERT_TRUE(codePage.has_value()) << name;
    for (const auto& text : texts) {
      SCOPED_TRACE(std::string(name) + ": " + text.substr(0, 40));
      const auto check = CheckText(text, *codePage);
      const std::string sent = codePage->Encode(text);
      EXPECT_EQ(check.bytes, sent);
      EXPECT_EQ(check.received, codePage->Decode(sent));
    }
  }
}

// The default alphabet as the standard lays it out, positions 0x00 to 0x7F
// with the escape (0x1B) left out; then the extension table.
TEST(CheckText, CountsTheGsmAlphabetAsTheStandardDoes) {
  const char* const basic[] = {
      "@", "£", "$",  "¥", "è", "é", "ù", "ì", "ò", "Ç", "\n", "Ø", "ø", "\r", "Å", "å",  // 0x00
      "Δ", "_", "Φ",  "Γ", "Λ", "Ω", "Π", "Ψ", "Σ", "Θ", "Ξ",  "Æ", "æ", "ß",  "É",       // 0x10
      " ", "!", "\"", "#", "¤", "%", "&", "'", "(", ")", "*",  "+", ",", "-",  ".", "/",  // 0x20
      "0", "1", "2",  "3", "4", "5", "6", "7", "8", "9", ":",  ";", "<", "=",  ">", "?",  // 0x30
      "¡", "A", "B",  "C", "D", "E", "F", "G", "H", "I", "J",  "K", "L", "M",  "N", "O",  // 0x40
      "P", "Q", "R",  "S", "T", "U", "V", "W", "X", "Y", "Z",  "Ä", "Ö", "Ñ",  "Ü", "§",  // 0x50
      "¿", "a", "b",  "c", "d", "e", "f", "g", "h", "i", "j",  "k", "l", "m",  "n", "o",  // 0x60
      "p", "q", "r",  "s", "t", "u", "v", "w", "x", "y", "z",  "ä", "ö", "ñ",  "ü", "à",  // 0x70
  };
  ASSERT_EQ(std::size(basic), 127u);
  const char* const extension[] = {"\f", "^", "{", "}", "\\", "[", "~", "]", "|", "€"};
  // Near misses: letters with other accents, the small ç the table does not
  // have, the ASCII characters it leaves out, other Greek, a no-break space.
  const char* const outside[] = {"`", "\t", "\x1b",   "\x7f", "ç", "á", "Á", "ê", "û",
                                 "α", "Β",  "\u00A0", "¢",    "¦", "¨", "«", "ÿ", "ﬀ"};
  const auto utf8 = CodePage::Open("UTF-8");  // carries everything, so only the alphabet counts
  ASSERT_TRUE(utf8.has_value());
  for (const char* c : basic) {
    const auto check = CheckText(c, *utf8);
    EXPECT_EQ(check.encoding, UntTavrel::HandsetEncoding::Gsm7) << c;
    EXPECT_EQ(check.units, 1u) << c;
  }
  for (const char* c : extension) {
    const auto check = CheckText(c, *utf8);
    EXPECT_EQ(check.encoding, UntTavrel::HandsetEncoding::Gsm7) << c;
    EXPECT_EQ(check.units, 2u) << c;
  }
  for (const char* c : outside) {
    const auto check = CheckText(c, *utf8);
    EXPECT_EQ(check.encoding, UntTavrel::HandsetEncoding::Ucs2) << c;
    EXPECT_EQ(check.forcesUcs2.size(), 1u) << c;
  }
}

TEST(CodePointLabel, AtLeastFourUpperCaseHexDigits) {
  const std::pair<char32_t, const char*> cases[] = {
      {0x0, "U+0000"},    {0x41, "U+0041"},     {0x20AC, "U+20AC"},
      {0xFFFD, "U+FFFD"}, {0x1F600, "U+1F600"}, {0x10FFFF, "U+10FFFF"},
  };
  for (const auto& [cp, label] : cases) EXPECT_EQ(UntTavrel::CodePointLabel(cp), label);
}

}  // namespace
