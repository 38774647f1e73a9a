#include "Plan.h"

#include <algorithm>

#include "Literals.h"
#include "UntTavrel.h"

namespace codegen::detail {
namespace {

enum class Family { Cp936, Utf8, Other };

Family FamilyOf(const UntTavrel::CodePage& codePage) {
  std::string name;
  for (char c : codePage.Name()) {
    if (c == '-' || c == '_') continue;
    name.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c));
  }
  if (name == "CP936") return Family::Cp936;
  if (name == "UTF8") return Family::Utf8;
  return Family::Other;
}

// The characters of CP936 where the language's own codec gives other bytes
// than glibc's, found by encoding every character of the Basic Multilingual
// Plane with both (glibc 2.36, Python 3.11, OpenJDK 17) and comparing; the
// private-use area, which glibc's CP936 does not carry, aside. The tests
// repeat the comparison with the toolchains at hand.
constexpr std::string_view kPythonCp936Differs[] = {"€"};        // unmapped in cp936
constexpr std::string_view kJavaGbkDiffers[] = {"€", "⊕", "♁"};  // € A2E3; ⊕ and ♁ swapped

template <std::size_t N>
bool HasAny(std::string_view text, const std::string_view (&characters)[N]) {
  for (std::string_view c : characters) {
    if (text.find(c) != std::string_view::npos) return true;
  }
  return false;
}

bool IsAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

Value MakeValue(Language language, const UntTavrel::CodePage& codePage, std::string text) {
  Value value;
  value.bytes = codePage.Encode(text);
  value.percent = PercentEncoded(value.bytes);
  value.spelling = SpellingFor(language, codePage, text);
  value.text = std::move(text);
  return value;
}

}  // namespace

std::string NativeCodecName(Language language, const UntTavrel::CodePage& codePage) {
  const Family family = FamilyOf(codePage);
  switch (language) {
    case Language::Shell:
    case Language::Php:
      // Both convert with glibc's iconv, as the library does.
      return codePage.Name();
    case Language::Python:
      return family == Family::Cp936 ? "cp936" : family == Family::Utf8 ? "utf-8" : "";
    case Language::Java:
      return family == Family::Cp936 ? "GBK" : family == Family::Utf8 ? "UTF-8" : "";
    case Language::Node:
    case Language::Go:
      // Neither encodes anything but UTF-8 without a package.
      return family == Family::Utf8 ? "utf8" : "";
  }
  return {};
}

Spelling SpellingFor(Language language, const UntTavrel::CodePage& codePage,
                     std::string_view text) {
  const std::string bytes = codePage.Encode(text);
  // bash cannot hold a NUL in a string.
  const bool shellNul = language == Language::Shell && text.find('\0') != std::string_view::npos;
  if (IsAscii(text) && bytes == text && !shellNul) return Spelling::Plain;
  if (shellNul || NativeCodecName(language, codePage).empty()) return Spelling::Embedded;
  // A character the code page cannot carry is a "?" the library makes; the
  // languages' codecs fail or differ there.
  if (codePage.Decode(bytes) != text) return Spelling::Embedded;
  if (FamilyOf(codePage) == Family::Cp936) {
    if (language == Language::Python && HasAny(text, kPythonCp936Differs))
      return Spelling::Embedded;
    if (language == Language::Java && HasAny(text, kJavaGbkDiffers)) return Spelling::Embedded;
  }
  return Spelling::Native;
}

std::optional<Plan> MakePlan(Language language, const Target& target, const Command& command,
                             std::string* why) {
  const auto refuse = [&](std::string reason) -> std::optional<Plan> {
    if (why != nullptr) *why = std::move(reason);
    return std::nullopt;
  };
  UntTavrel::GatewaySettings settings;
  settings.baseAddress = target.baseAddress;
  settings.codePage = target.codePage;
  std::string error;
  const auto gateway = UntTavrel::Gateway::Make(settings, &error);
  if (!gateway) return refuse(error);

  Plan plan;
  plan.language = language;
  plan.command = CommandName(command);
  plan.baseAddress = gateway->BaseAddress();
  plan.caFile = target.caFile;
  plan.codePage = gateway->CodePage();
  plan.nativeCodec = NativeCodecName(language, plan.codePage);

  std::string notUtf8;  // the first text that is not UTF-8
  const auto check = [&](const std::string& text) {
    if (notUtf8.empty() && !IsUtf8(text)) notUtf8 = UntTavrel::ToAsciiBytes(text);
  };
  for (const std::string* text : {&target.corpId, &target.loginName, &target.caFile}) check(*text);
  const auto value = [&](const std::string& text) {
    check(text);
    return MakeValue(language, plan.codePage, text);
  };
  const auto field = [&](const char* name, const std::string& text) {
    plan.fields.push_back({name, value(text), false});
  };
  const auto submitFields = [&](const UntTavrel::Submission& s, bool multimedia) {
    field("MsgFormat", s.MsgFormat);
    field("Mobs", s.Mobs);
    field("MmsTitle", s.MmsTitle);
    if (multimedia) {
      plan.fields.push_back({"Msg", {}, true});
    } else {
      field("Msg", s.Msg);
    }
    field("MTLevel", s.MTLevel);
    field("SubNumber", s.SubNumber);
    field("LinkID", s.LinkID);
  };
  const auto part = [&](const Element& element) {
    Part p;
    p.webAddress = element.webAddress;
    if (element.webAddress) {
      p.address = value(element.source);
    } else {
      check(element.source);
      p.file = element.source;
      p.contentType = UntTavrel::ContentTypeFor(element.source);
    }
    return p;
  };

  plan.corpId = MakeValue(language, plan.codePage, target.corpId);
  plan.loginName = MakeValue(language, plan.codePage, target.loginName);
  if (const auto* submit = std::get_if<Submit>(&command)) {
    submitFields(submit->fields, false);
  } else if (const auto* mms = std::get_if<Multimedia>(&command)) {
    submitFields(mms->submission, true);
    if (mms->sound) plan.sound = part(*mms->sound);
    plan.picture = part(mms->picture);
    if (!mms->text.empty()) plan.text = value(mms->text);
    plan.descriptionHead = value("[播放时间]=" + std::to_string(mms->playTime) + "\r\n");
  } else if (std::holds_alternative<Reports>(command)) {
    plan.queryPath = "/sms/getReport/";
  } else if (const auto* incoming = std::get_if<Incoming>(&command)) {
    plan.queryPath = "/sms/getMo/";
    field("MsgFormat", incoming->msgFormat);
  } else if (const auto* upload = std::get_if<Upload>(&command)) {
    check(upload->file);
    plan.file = upload->file;
    plan.contentType = UntTavrel::ContentTypeFor(upload->file);
  }

  if (!notUtf8.empty()) return refuse("a text is not UTF-8: \"" + notUtf8 + "\"");
  // A name or a path with a NUL cannot be written in every language, nor
  // opened.
  std::vector<const std::string*> names{&target.corpId, &target.loginName, &target.caFile,
                                        &plan.file, &plan.picture.file};
  if (plan.sound) names.push_back(&plan.sound->file);
  for (const std::string* text : names) {
    if (text->find('\0') != std::string::npos)
      return refuse("a name or a path holds a NUL character");
  }

  const auto note = [&](const Value& v) {
    plan.anyNative = plan.anyNative || v.spelling == Spelling::Native;
    plan.anyEmbedded = plan.anyEmbedded || v.spelling == Spelling::Embedded;
  };
  // An upload sends the two names as US-ASCII, not in the code page.
  if (plan.command != "upload") {
    note(plan.corpId);
    note(plan.loginName);
  }
  for (const Field& f : plan.fields) {
    if (!f.runtime) note(f.value);
  }
  if (plan.sound && plan.sound->webAddress) note(plan.sound->address);
  if (plan.picture.webAddress) note(plan.picture.address);
  if (plan.text) note(*plan.text);
  if (plan.command == "mms") note(plan.descriptionHead);
  return plan;
}

}  // namespace codegen::detail
