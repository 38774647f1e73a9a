// UntTavrel: the client side of the gateway's plain-HTTP protocol.
//
// Every operation is one self-contained exchange: fetch a fresh challenge,
// derive the password digest from it, send one request and give back the
// reply text. Nothing is kept between calls and nothing is thrown: a failure
// (connection refused, an HTTP error status, a file that cannot be read, even
// running out of memory) comes back as the operation's result text, which the
// caller shows like any gateway reply.
//
// Texts are UTF-8 std::string. "Bytes" are std::string holding raw bytes in
// whatever encoding the function names. The gateway's address and its code
// page are fixed when the library is built (GATEWAY_BASE_ADDRESS,
// ANSI_CODEPAGE).
#pragma once

#include <string>
#include <string_view>

namespace UntTavrel {

// ---- Codecs and digest ----------------------------------------------------

// The credential digest that travels in place of the password:
// md5hex(md5hex(CorpID + upper(LoginName) + Password) + MD5str), with both
// inputs taken as ASCII bytes ("?" for every other character) and only a-z
// upper-cased. MD5str is used exactly as given, line breaks included.
// Gives 32 lower-case hex digits, or "" if the digest cannot be computed.
std::string MakePasswordDigest(std::string_view CorpID, std::string_view LoginName,
                               std::string_view Password, std::string_view MD5str);

// Percent-encodes the bytes 00-20, " % < > [ \ ] ^ _ ` { | } ~ and 7F-FF as
// %XX (upper-case hex), one escape per byte; every other byte is copied, so
// & = + # ? / : stay as they are. Never fails.
std::string EncodeUrl(std::string_view bytes);

// Undoes percent escapes: %XX (either case) gives its byte; "%" followed by
// CR or LF (and the other member of the pair) is a soft line break and gives
// nothing; a "%" not followed by two hex digits is copied; a "%" among the
// last two bytes ends the output there. "+" stays "+". Never fails.
std::string DecodeUrl(std::string_view bytes);

// EncodeUrl with & = + # escaped as well (%26 %3D %2B %23): the form every
// value takes in a query or a form body, so that a form decoder on the other
// side reads back exactly the bytes given here.
std::string EncodeFormValue(std::string_view bytes);

// The text in the gateway's ANSI code page; a character the code page cannot
// represent (and each byte of malformed UTF-8) becomes one "?". Never fails.
std::string ToAnsiBytes(std::string_view text);

// Bytes in the ANSI code page read back as text; bytes that are not valid in
// the code page become U+FFFD. Never fails.
std::string FromAnsiBytes(std::string_view bytes);

// The text as US-ASCII, "?" for every character outside it. Never fails.
std::string ToAsciiBytes(std::string_view text);

// ---- Gateway operations -----------------------------------------------------
// CorpID, LoginName and Password are the account's credentials, already
// trimmed by the caller. Each gives the gateway's reply body decoded as text,
// or the message of the failure that ended the exchange; an HTTP error status
// gives the reply's status line, such as "HTTP/1.1 404 Not Found".

// Delivery status reports of messages sent earlier.
std::string GetReport(std::string_view CorpID, std::string_view LoginName,
                      std::string_view Password);

// Incoming messages; the window always asks with MsgFormat "2".
std::string GetMo(std::string_view CorpID, std::string_view LoginName, std::string_view Password,
                  std::string_view MsgFormat);

// Submits one message. LinkID carries the kind: "" normal, "2000" long,
// "3000" multimedia (Msg is then the reference of an uploaded frame
// description), "4000" push. Every value reaches the gateway's form decoder
// exactly as passed in.
std::string PutMt(std::string_view CorpID, std::string_view LoginName, std::string_view Password,
                  std::string_view MsgFormat, std::string_view Mobs, std::string_view MmsTitle,
                  std::string_view Msg, std::string_view MTLevel, std::string_view SubNumber,
                  std::string_view LinkID);

// Stores one local file on the gateway in a multipart/form-data request. The
// file is streamed from disk while it is sent. A reply that begins with "100"
// means success, and the rest of it, trimmed, is the stored file's
// reference; anything else (a file that cannot be opened included) is a
// failure.
std::string UploadFile(std::string_view CorpID, std::string_view LoginName,
                       std::string_view Password, std::string_view FileName);

}  // namespace UntTavrel
