// What the generators share: the banner's words, a small template filler,
// and the parts every program but the shell's writes alike (a value's
// line, the list of a request's fields, the command's function, the steps
// of a multimedia message), each spelled through the language's Dialect.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Plan.h"

namespace codegen::detail {

// The banner of a program, a line per entry, without comment marks: what it
// does, how to run it (`run`; the commands to type begin with a tab), where
// the password comes from, what it prints, where it came from.
std::vector<std::string> BannerLines(const Plan& plan, std::string_view run);

// The banner lines each behind `mark` ("#", "//"), an empty mark line
// between paragraphs; the commands to type indented by `indent`.
std::string Banner(const Plan& plan, std::string_view run, std::string_view mark,
                   std::string_view indent = "    ");

// The template with each key replaced by its value, in order.
std::string Fill(std::string text,
                 std::initializer_list<std::pair<std::string_view, std::string>> values);

// "morvix-send", "morvix-upload", ...
std::string BaseName(const Plan& plan);

// "MorvixSend", "MorvixUpload", ...
std::string ClassName(const Plan& plan);

// How a language writes the parts the generators share.
struct Dialect {
  Language language;
  std::string_view mark;               // a line comment's mark: "#", "//"
  std::string (*bytes)(const Value&);  // the expression giving a value's bytes
  // A field of a request: open NAME middle BYTES close, "," after all but
  // (when !commaAfterLast) the last.
  std::string_view entryOpen, entryMiddle, entryClose;
  bool commaAfterLast;
  std::string_view listOpen, listClose;  // around the fields
  std::string_view end;                  // of a statement: ";" or ""
  std::string_view functionOpen;         // the command's function, up to its body
  std::string_view functionClose;
  std::string_view indent;  // one level
  std::string_view msg;     // the variable holding the description's reference
};

// The text as the language's string literal (Quote).
std::string Literal(const Dialect& d, std::string_view text);

// `indent` `head` BYTES `tail`, with the readable text on a comment line
// above it (`label`: text) when the bytes are embedded.
std::string ValueLine(const Dialect& d, std::string_view indent, std::string_view head,
                      const Value& v, std::string_view tail, std::string_view label);

// A comment line at `indent`.
std::string CommentLine(const Dialect& d, std::string_view indent, std::string_view text);

// `return CALL(ARGS LIST)` with the plan's fields in the list, the
// description's reference for a multimedia Msg.
std::string ReturnWithFields(const Dialect& d, const Plan& plan, std::string_view call,
                             std::string_view args);

// What a language writes for the steps of a multimedia message; each gives
// its statements at one indent, into the variables the steps name.
struct MultimediaSyntax {
  // The element uploaded (`what`: "sound", "picture"), its reference into
  // the variable `what`.
  std::function<std::string(const Part&, const std::string& what)> upload;
  // The element's web address, its bytes into the variable `what`.
  std::function<std::string(const Part&, const std::string& what)> address;
  // The text written to a working file and uploaded; its reference into `text`.
  std::function<std::string(const Value&)> text;
  // The description built, written and uploaded; its reference into `msg`.
  std::function<std::string(const Plan&)> description;
};

// The command's function: the submit of a text message, the multimedia
// steps (through `mms`), the upload or the query.
std::string CommandFunction(const Dialect& d, const Plan& plan, const MultimediaSyntax& mms);

}  // namespace codegen::detail
