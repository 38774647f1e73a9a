// MessageCheck: what a text message will cost and what will arrive, worked
// out before anything is sent.
//
// The text goes to the gateway in the gateway's code page; every character
// the code page cannot carry arrives there as "?". The gateway then sends
// what it received to handsets either in the GSM 03.38 default alphabet
// (160 septets in one part, 153 per part when split) or in UCS-2 (70 UTF-16
// units in one part, 67 per part). CheckText() gives both halves: the code
// page round trip and the handset encoding and parts of the text as the
// gateway receives it.
//
// Texts are UTF-8 std::string. Positions ("index") count code points from 0
// in the text as given. Malformed UTF-8 is never an error: each byte that is
// not part of a well-formed sequence counts as one U+FFFD character, which
// the code page receives as "?" (as CodePage::Encode does) and so is listed
// as not carried.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "CodePage.h"

namespace UntTavrel {

// The alphabet a handset network sends the text in.
enum class HandsetEncoding {
  Gsm7,  // GSM 03.38 default alphabet and its extension table, 7-bit septets
  Ucs2,  // UTF-16 code units; a character outside the BMP takes two
};

// "GSM-7" or "UCS-2".
const char* EncodingName(HandsetEncoding encoding) noexcept;

// A code point as "U+" and at least four upper-case hex digits: "U+0041",
// "U+20AC", "U+1F600".
std::string CodePointLabel(char32_t codePoint);

// One character of the text that something is said about.
struct CheckedCharacter {
  std::size_t index = 0;  // code-point position in the text as given, from 0
  std::string character;  // the character as UTF-8 (U+FFFD for a malformed byte)
  char32_t codePoint = 0;
};

// Everything CheckText() finds. Field names follow the keys a report of it
// uses: characters, encoding, units, parts, left, part_starts, code_page,
// code_page_bytes, not_carried, forces_ucs2.
struct TextCheck {
  // Code points in the text (each malformed byte one U+FFFD).
  std::size_t characters = 0;

  // ---- The code page round trip ----
  std::string codePage;           // the code page's name, as CodePage::Name()
  std::string bytes;              // the text in the code page, exactly as it is sent
  std::size_t codePageBytes = 0;  // bytes.size()
  // Every character that will not arrive as typed, in text order: the code
  // page cannot carry it (it arrives as "?"), or it is a malformed byte.
  std::vector<CheckedCharacter> notCarried;
  std::string received;  // the text the gateway reads back from `bytes`

  // ---- The handset encoding, of the text as the gateway receives it ----
  HandsetEncoding encoding = HandsetEncoding::Gsm7;
  // Septets (GSM-7: 1 per basic-table character, 2 per extension-table
  // character ^ { } \ [ ~ ] | € and form feed) or UTF-16 units (UCS-2).
  std::size_t units = 0;
  // Parts the message is sent in. A text within 160 septets / 70 units is
  // one part; a longer one takes parts of 153 septets / 67 units, and an
  // extension character or a surrogate pair that would straddle two parts
  // moves whole to the next. An empty text is one (empty) part.
  std::size_t parts = 0;
  // Units still free in the last part: 160/70 minus units for one part,
  // 153/67 minus the last part's units when split.
  std::size_t left = 0;
  // The index of the character each part starts at; the first is always 0.
  std::vector<std::size_t> partStarts;
  // The characters (as received) outside the GSM 03.38 alphabet, which make
  // the whole message UCS-2; empty when the encoding is GSM-7.
  std::vector<CheckedCharacter> forcesUcs2;

  // ---- The text kinds ----
  bool normalFitsOnePart = true;  // a normal message (LinkID "") goes as one part
  std::size_t longParts = 0;      // parts of a long message (LinkID "2000")
};

// Checks `text` as it would be sent through a gateway whose code page is
// `codePage`. Takes time linear in the length of the text. Never throws
// (running out of memory ends the program).
TextCheck CheckText(std::string_view text, const CodePage& codePage) noexcept;

}  // namespace UntTavrel
