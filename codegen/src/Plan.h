// What every program is made of, whatever its language: the texts it sends
// with their bytes in the gateway's code page and how the language gets
// those bytes, the addresses, the uploads and the steps of the command.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "CodePage.h"
#include "Codegen.h"

namespace codegen::detail {

// How a program gets a text's bytes in the gateway's code page.
enum class Spelling {
  Plain,     // ASCII, the same bytes in the code page: the literal's own bytes
  Native,    // the language's own codec gives exactly the library's bytes
  Embedded,  // the bytes percent-encoded, the readable text in a comment
};

// A text the program sends.
struct Value {
  std::string text;     // as given, UTF-8
  std::string bytes;    // in the code page, as the library encodes it
  std::string percent;  // the bytes percent-encoded, for Embedded
  Spelling spelling = Spelling::Plain;
};

// The name of the code page for the language's own codec ("cp936" for
// Python, "GBK" for Java, the iconv name for PHP and the shell), or "" when
// the language has none that matches the library's.
std::string NativeCodecName(Language language, const UntTavrel::CodePage& codePage);

// How the language spells this text: Plain when its bytes are its ASCII,
// Native when the language's codec is known to give the library's bytes for
// every character of it, Embedded otherwise.
Spelling SpellingFor(Language language, const UntTavrel::CodePage& codePage, std::string_view text);

// A field of a submit or a query, after the credentials.
struct Field {
  std::string name;  // "MsgFormat", "Mobs", ...
  Value value;
  bool runtime = false;  // Msg of a multimedia submit: the description's reference
};

// A part of a multimedia frame.
struct Part {
  bool webAddress = false;
  Value address;            // a web address: its line in the description
  std::string file;         // a local file, as given
  std::string contentType;  // its type by the extension
};

struct Plan {
  Language language = Language::Python;
  std::string command;  // "send", "mms", "report", "mo", "upload"
  std::string baseAddress;
  std::string caFile;
  UntTavrel::CodePage codePage = UntTavrel::CodePage::BuildDefault();
  std::string nativeCodec;   // NativeCodecName
  bool anyNative = false;    // some value is Native
  bool anyEmbedded = false;  // some value is Embedded
  Value corpId, loginName;

  // send, mms: the submit's fields after the credentials, in order.
  // mo: MsgFormat.
  std::vector<Field> fields;
  // report, mo: the query's path.
  std::string queryPath;
  // upload: the file.
  std::string file;
  std::string contentType;
  // mms
  std::optional<Part> sound;
  Part picture;
  std::optional<Value> text;  // the frame's text, written to a working file
  Value descriptionHead;      // "[播放时间]=N" and CR LF
};

// The plan of the command for the language; nullopt with the reason in
// *why when the target or a text cannot be used.
std::optional<Plan> MakePlan(Language language, const Target& target, const Command& command,
                             std::string* why);

}  // namespace codegen::detail
