// Codecs, code pages and the credential digest. Expected digests were
// computed outside this code with md5sum; expected code-page bytes with
// iconv(1) -t CP936.
#include <gtest/gtest.h>

#include "CodePage.h"
#include "CodePages.h"
#include "UntTavrel.h"

namespace {

struct CodecCase {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(EncodeUrl, EscapesExactlyItsTable) {
  const CodecCase cases[] = {
      {"empty", "", ""},
      {"space", " ", "%20"},
      {"underscore and tilde", "_~", "%5F%7E"},
      {"form delimiters pass", "a&b=c+d#e?f/g:h", "a&b=c+d#e?f/g:h"},
      {"quotes and brackets", "\"%<>[\\]^`{|}", "%22%25%3C%3E%5B%5C%5D%5E%60%7B%7C%7D"},
      {"unreserved punctuation", "!$'()*,-.;@", "!$'()*,-.;@"},
      {"control bytes", std::string("\x00\x01\r\n\x1f", 5), "%00%01%0D%0A%1F"},
      {"delete and high bytes", "\x7f\x80\xff", "%7F%80%FF"},
      {"CP936 bytes of 测试, one escape each", "\xb2\xe2\xca\xd4", "%B2%E2%CA%D4"},
  };
  for (const auto& c : cases) EXPECT_EQ(UntTavrel::EncodeUrl(c.input), c.expected) << c.name;
}

TEST(EncodeUrl, EveryByteRoundTripsThroughDecode) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  EXPECT_EQ(UntTavrel::DecodeUrl(UntTavrel::EncodeUrl(all)), all);
  EXPECT_EQ(UntTavrel::DecodeUrl(UntTavrel::EncodeFormValue(all)), all);
}

TEST(EncodeFormValue, AlsoEscapesTheFormDelimiters) {
  EXPECT_EQ(UntTavrel::EncodeFormValue("Tom & Jerry"), "Tom%20%26%20Jerry");
  EXPECT_EQ(UntTavrel::EncodeFormValue("1+1=2#x"), "1%2B1%3D2%23x");
  EXPECT_EQ(UntTavrel::EncodeFormValue("a-b.c,d!"), "a-b.c,d!");
}

TEST(DecodeUrl, FollowsTheScanRules) {
  const CodecCase cases[] = {
      {"plain", "abc", "abc"},
      {"upper hex", "%41", "A"},
      {"lower and upper hex", "%4a%4A", "JJ"},
      {"not hex is copied", "%zz", "%zz"},
      {"percent then escape", "%%41", "%A"},
      {"plus stays plus", "1+1", "1+1"},
      {"soft break CR LF", "ab%\r\ncd", "abcd"},
      {"soft break LF CR", "ab%\n\rcd", "abcd"},
      {"soft break lone LF", "ab%\ncd", "abcd"},
      {"soft break CR CR keeps second", "ab%\r\rcd", "ab\rcd"},
      {"percent last ends output", "abc%", "abc"},
      {"percent second to last ends output", "abc%4", "abc"},
      {"encoded line feed", "a%0Ab", "a\nb"},
      {"utf-8 bytes", "%E6%B5%8B", "\xe6\xb5\x8b"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(UntTavrel::DecodeUrl(c.input), c.expected) << c.name;
}

TEST(MakePasswordDigest, MatchesIndependentlyComputedVectors) {
  // printf '%s' "$(printf '%s' 1001ADMINsecret | md5sum | cut -c1-32)abc" | md5sum
  EXPECT_EQ(UntTavrel::MakePasswordDigest("1001", "admin", "secret", "abc"),
            "0ae7805cc47b0c930a909685aa89f288");
  EXPECT_EQ(UntTavrel::MakePasswordDigest("", "", "", ""), "74be16979710d4c4e7c6647856088456");
}

TEST(MakePasswordDigest, OnlyAsciiLettersOfTheLoginAreUpperCased) {
  const std::string challenge = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(UntTavrel::MakePasswordDigest("1001", "Admin", "secret", "abc"),
            UntTavrel::MakePasswordDigest("1001", "ADMIN", "secret", "abc"));
  // "Tomé": é is not case-folded and enters as "?"; md5 of "1001TOM?secret".
  EXPECT_EQ(UntTavrel::MakePasswordDigest("1001", "tom\xc3\xa9", "secret", challenge),
            "e06cba2bb65d5be5849956a241473904");
  // Passwords differing only in a non-ASCII character, one for one, collide.
  EXPECT_EQ(UntTavrel::MakePasswordDigest("1001", "a", "p\xe6\xb5\x8b", "x"),
            UntTavrel::MakePasswordDigest("1001", "a", "p\xe8\xaf\x95", "x"));
  // The password itself is not upper-cased.
  EXPECT_NE(UntTavrel::MakePasswordDigest("1001", "a", "secret", "x"),
            UntTavrel::MakePasswordDigest("1001", "a", "SECRET", "x"));
}

TEST(MakePasswordDigest, ChallengeIsUsedUntrimmed) {
  // md5 of "<md5 of 1001ADMINsecret>abc\r\n"
  EXPECT_EQ(UntTavrel::MakePasswordDigest("1001", "admin", "secret", "abc\r\n"),
            "bd0f3718043488cddf2fc1f425521f1a");
}

TEST(CodePages, AnsiBytesAreTheCodePagesBytes) {
  EXPECT_EQ(UntTavrel::ToAnsiBytes("HI 测试！"), "HI \xb2\xe2\xca\xd4\xa3\xa1");
  EXPECT_EQ(UntTavrel::ToAnsiBytes("早上好！"), "\xd4\xe7\xc9\xcf\xba\xc3\xa3\xa1");
  // Not in the code page: one "?" per code point, the emoji included.
  EXPECT_EQ(UntTavrel::ToAnsiBytes("a\xf0\x9f\x98\x80"
                                   "b\xe0\xb8\x81"),
            "a?b?");
  // Malformed UTF-8: one "?" per bad byte, the rest kept.
  EXPECT_EQ(UntTavrel::ToAnsiBytes("a\xff\xfe"
                                   "b"),
            "a??b");
  EXPECT_EQ(UntTavrel::ToAnsiBytes(std::string("a\0b", 3)), std::string("a\0b", 3));
}

TEST(CodePages, AnsiBytesReadBack) {
  EXPECT_EQ(UntTavrel::FromAnsiBytes("HI \xb2\xe2\xca\xd4\xa3\xa1"), "HI 测试！");
  EXPECT_EQ(UntTavrel::FromAnsiBytes("a\xff"
                                     "b"),
            "a\xef\xbf\xbd"
            "b");
  EXPECT_EQ(UntTavrel::FromAnsiBytes("a\xb2"), "a\xef\xbf\xbd");  // cut in half
}

TEST(CodePages, AsciiBytesReplaceEachCharacter) {
  EXPECT_EQ(UntTavrel::ToAsciiBytes("C:\\图片\\a.png"), "C:\\??\\a.png");
  EXPECT_EQ(UntTavrel::ToAsciiBytes("\xf0\x9f\x98\x80"), "?");
  EXPECT_EQ(UntTavrel::ToAsciiBytes("plain"), "plain");
}

TEST(CodePages, ReplyDecodingByCharset) {
  using UntTavrel::detail::CodePageToUtf8;
  EXPECT_EQ(CodePageToUtf8("\xb2\xe2", "GBK"), "测");
  EXPECT_EQ(CodePageToUtf8("\xe6\xb5\x8b", "utf-8"), "测");
  EXPECT_EQ(CodePageToUtf8("a\xff"
                           "b",
                           "UTF-8"),
            "a\xef\xbf\xbd"
            "b");
  // None named, or one iconv does not know: ISO-8859-1, byte for character.
  EXPECT_EQ(CodePageToUtf8("\x80\xe9\xff", ""), "\xc2\x80\xc3\xa9\xc3\xbf");
  EXPECT_EQ(CodePageToUtf8("\xe9", "no-such-charset"), "\xc3\xa9");
}

// Replies a hostile or broken peer may send. Each case must neither crash
// nor give anything but well-formed UTF-8.
TEST(CodePages, HostileReplyBytes) {
  using UntTavrel::detail::CodePageToUtf8;
  const std::string fffd = "\xef\xbf\xbd";
  struct Case {
    const char* charset;
    std::string bytes;
    std::string expected;
  } cases[] = {
      // The decoder consumes the final shift-out byte and still refuses it.
      {"ISO-2022-CN-EXT", "ab\x0e", "ab" + fffd},
      {"ISO-2022-CN-EXT", "\x0e", fffd},
      {"ISO-2022-JP", "a\x1b$", "a" + fffd + "$"},
      // Not UTF-8 although the header says so: above U+10FFFF, a 5-byte
      // form, an overlong "/", a surrogate; one U+FFFD per bad byte.
      {"utf-8", "a\xf4\x90\x80\x80", "a" + fffd + fffd + fffd + fffd},
      {"UTF-8", "\xf8\x88\x80\x80\x80z", fffd + fffd + fffd + fffd + fffd + "z"},
      {"utf8", "\xc0\xaf", fffd + fffd},
      {"UTF-8", "\xed\xa0\x80", fffd + fffd + fffd},
      {"UTF-8", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},  // an emoji stays
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CodePageToUtf8(c.bytes, c.charset), c.expected) << c.charset;
  }
}

TEST(CodePages, MalformedTextIntoACodePage) {
  using UntTavrel::detail::Utf8ToCodePage;
  // One "?" per malformed byte, whatever the target; nothing passes raw.
  EXPECT_EQ(Utf8ToCodePage("a\xf4\x90\x80\x80", "UTF-8"), "a????");
  EXPECT_EQ(Utf8ToCodePage("\xf8\x88\x80\x80\x80", "GB18030"), "?????");
  EXPECT_EQ(Utf8ToCodePage("x\xe4\xb8", "ISO-2022-CN-EXT"), "x??");
  EXPECT_EQ(Utf8ToCodePage("\xe4\xb8\xad", "UTF-8"), "\xe4\xb8\xad");
}

// A text in UTF-8 and the bytes iconv -t gives for it in a code page.
struct CodePageCase {
  const char* codePage;
  std::string text;
  std::string expected;
};

// Conversions one after the other on one thread, in turn between code
// pages, each alone as iconv -t gives it (printf TEXT | iconv -f UTF-8 -t
// CODE-PAGE | xxd -p): whatever a conversion before left (a shift, a
// designation already written), the next starts afresh.
TEST(CodePages, EachConversionStartsAfreshWhateverCameBefore) {
  using UntTavrel::detail::Utf8ToCodePage;
  using Case = CodePageCase;
  const Case cases[] = {
      {"ISO-2022-KR", "안", "\x1b$)C\x0e>H\x0f"}, {"ISO-2022-KR", "a", "\x1b$)Ca"},
      {"ISO-2022-JP", "日", "\x1b$BF|\x1b(B"},    {"GB18030", "日本", "\xc8\xd5\xb1\xbe"},
      {"ISO-2022-KR", "안", "\x1b$)C\x0e>H\x0f"}, {"ISO-2022-JP", "日", "\x1b$BF|\x1b(B"},
      {"ISO-2022-KR", "a", "\x1b$)Ca"},
  };
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.codePage + (": " + c.text));
      EXPECT_EQ(Utf8ToCodePage(c.text, c.codePage), c.expected);
    }
  }
}

TEST(CodePages, AStatefulCodePageShiftsBackBeforeEachQuestionMark) {
  using UntTavrel::detail::Utf8ToCodePage;
  // What iconv -t gives for the text with "?" in place of what the code
  // page lacks: the "?" is an ASCII byte, so the shift back comes first.
  using Case = CodePageCase;
  const Case cases[] = {
      {"ISO-2022-JP", "日éa", "\x1b$BF|\x1b(B?a"},
      {"ISO-2022-JP", "日é", "\x1b$BF|\x1b(B?"},
      // iconv gives \x1b$)C\x0e>H\x0f?\x0e>H\x0f; the designation comes
      // again after the reset at the "?", which a reader takes as it is.
      {"ISO-2022-KR", "안é안", "\x1b$)C\x0e>H\x0f?\x1b$)C\x0e>H\x0f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codePage + (": " + c.text));
    EXPECT_EQ(Utf8ToCodePage(c.text, c.codePage), c.expected);
    const auto codePage = UntTavrel::CodePage::Open(c.codePage);
    ASSERT_TRUE(codePage.has_value());
    std::string readBack = c.text;
    readBack.replace(readBack.find("é"), std::string("é").size(), "?");
    EXPECT_EQ(codePage->Decode(codePage->Encode(c.text)), readBack);
  }
}

TEST(CodePages, CharsetParameter) {
  using UntTavrel::detail::CharsetOf;
  EXPECT_EQ(CharsetOf("text/plain; charset=utf-8"), "utf-8");
  EXPECT_EQ(CharsetOf("text/plain;CHARSET=\"GB2312\""), "GB2312");
  EXPECT_EQ(CharsetOf("text/html; q=1; charset=gbk "), "gbk");
  EXPECT_EQ(CharsetOf("text/plain"), "");
  EXPECT_EQ(CharsetOf(""), "");
}

}  // namespace

namespace {

// ASCII text is written as its own bytes only where the code page does so;
// bytes from `printf 'a+b~' | iconv -t CODEPAGE | xxd -p`.
TEST(CodePageValue, AsciiTextTakesEachCodePagesOwnBytes) {
  const CodePageCase cases[] = {
      {"CP936", "a+b~", "a+b~"},
      {"ISO-8859-1", "a+b~", "a+b~"},
      {"ISO-2022-JP", "a+b~", "a+b~"},
      {"UTF-16LE", "a+b~", std::string("a\0+\0b\0~\0", 8)},
      {"UTF-16BE", "a+b~", std::string("\0a\0+\0b\0~", 8)},
      {"UTF-7", "a+b~", "a+-b+AH4-"},
      {"IBM037", "a+b~", "\x81\x4e\x82\xa1"},
      {"ISO-2022-KR", "a+b~", "\x1b$)Ca+b~"},
  };
  for (int round = 0; round < 2; ++round) {  // the second after every page was opened
    for (const CodePageCase& c : cases) {
      const auto page = UntTavrel::CodePage::Open(c.codePage);
      ASSERT_TRUE(page) << c.codePage;
      EXPECT_EQ(page->Encode(c.text), c.expected) << c.codePage;
    }
  }
}

// Byte values from `printf 中€ | iconv -t CODEPAGE | xxd`.
TEST(CodePageValue, ChosenAtRunTime) {
  struct Case {
    const char* name;
    std::string bytes;  // of "中€"
    bool carriesEmoji;
  } cases[] = {
      {"CP936", "\xd6\xd0\x80", false},
      {"GB18030", "\xd6\xd0\xa2\xe3", true},
      {"UTF-8", "\xe4\xb8\xad\xe2\x82\xac", true},
  };
  for (const Case& c : cases) {
    const auto page = UntTavrel::CodePage::Open(c.name);
    ASSERT_TRUE(page) << c.name;
    EXPECT_EQ(page->Encode("中€"), c.bytes) << c.name;
    EXPECT_EQ(page->Decode(c.bytes), "中€") << c.name;
    EXPECT_EQ(page->Carries("\xf0\x9f\x98\x80"), c.carriesEmoji) << c.name;
    EXPECT_TRUE(page->Carries("?")) << c.name;
  }
  EXPECT_FALSE(UntTavrel::CodePage::Open("no-such-code-page"));
  EXPECT_FALSE(UntTavrel::CodePage::Open(""));
  EXPECT_EQ(UntTavrel::CodePage::BuildDefault().Name(), "CP936");
  EXPECT_EQ(UntTavrel::ContentTypeFor("/tmp/A.PNG"), "image/png");
  EXPECT_EQ(UntTavrel::ContentTypeFor("x.ini"), "application/octet-stream");
}

}  // namespace
