#include "protocol/DigestCheck.h"

#include <locale.h>
#include <openssl/evp.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <memory>

#include "CodePage.h"
#include "UntTavrel.h"

namespace gatewaysim {
namespace {

// Each mistake with its id and its words, in the order ids are joined.
struct Mistake {
  const char* id;
  const char* text;
};
constexpr Mistake kMistakes[] = {
    {"login-not-upper-cased",
     "the login name went into the first MD5 as typed, not upper-cased (a to z)"},
    {"login-upper-cased-beyond-a-z",
     "the login name was upper-cased beyond a to z (only the letters a to z are)"},
    {"utf-8", "characters outside ASCII went into the MD5 as UTF-8, not as \"?\""},
    {"challenge-line-break", "the challenge went into the second MD5 with a line break added"},
    {"upper-case-hex", "an MD5 was written in upper-case hex, not lower-case"},
    {"first-stage-alone",
     "Password holds the first stage alone, md5hex(CorpID + LOGIN + Password), without the "
     "challenge"},
    {"password-itself", "Password holds the password itself"},
    {"other-session-challenge",
     "the digest was made with a challenge of another session, not the MD5str sent"},
    {"expired-challenge", "the digest was made with an expired challenge, not the MD5str sent"},
    {"used-challenge", "the digest was made with a challenge already used, not the MD5str sent"},
    {"wrong-corp-id", "the digest was made with another CorpID than the one sent"},
    {"none",
     "none of the known mistakes: check the password, and that the first MD5 is of CorpID + "
     "LOGIN + Password in this order"},
};

std::string Md5Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0F]);
  }
  return hex;
}

std::string UpperHex(std::string hex) {
  for (char& c : hex) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 32);
  }
  return hex;
}

std::string UpperAsciiLetters(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

// The text upper-cased the way a language's own upper-casing does it: every
// letter with an upper case, by the C.UTF-8 locale's one-to-one mapping
// (towupper), and the few one-to-many mappings of Unicode's SpecialCasing
// that give ASCII letters (German sharp s, the Latin ligatures), which
// towupper leaves as they are. Code points go through iconv (UTF-32LE).
std::string UpperUnicode(std::string_view text) {
  static const auto utf32 = UntTavrel::CodePage::Open("UTF-32LE");
  static const locale_t cUtf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (!utf32 || cUtf8 == static_cast<locale_t>(0)) return UpperAsciiLetters(text);
  static constexpr std::pair<char32_t, const char*> kSpecial[] = {
      {U'\u00DF', "SS"},  {U'\uFB00', "FF"},  {U'\uFB01', "FI"}, {U'\uFB02', "FL"},
      {U'\uFB03', "FFI"}, {U'\uFB04', "FFL"}, {U'\uFB05', "ST"}, {U'\uFB06', "ST"}};
  const std::string units = utf32->Encode(text);
  // Upper-cased unit by unit, read back in one conversion (iconv opens a
  // converter for each).
  std::string upperUnits;
  upperUnits.reserve(units.size());
  const auto append = [&upperUnits](char32_t u) {
    for (int k = 0; k < 4; ++k) upperUnits.push_back(static_cast<char>((u >> (8 * k)) & 0xFF));
  };
  for (std::size_t i = 0; i + 4 <= units.size(); i += 4) {
    char32_t c = 0;
    for (int k = 3; k >= 0; --k) c = (c << 8) | static_cast<unsigned char>(units[i + k]);
    const auto special = std::find_if(std::begin(kSpecial), std::end(kSpecial),
                                      [c](const auto& s) { return s.first == c; });
    if (special != std::end(kSpecial)) {
      for (const char* letter = special->second; *letter != '\0'; ++letter) append(*letter);
      continue;
    }
    append(static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), cUtf8)));
  }
  return utf32->Decode(upperUnits);
}

// A first stage in one of its forms, with the mistakes that made it.
struct FirstStage {
  std::string hex;
  std::vector<const char*> mistakes;
};

// The first stage as it should be first, then as each login form and each
// encoding makes it, each distinct value once, fewer mistakes first.
std::vector<FirstStage> FirstStages(std::string_view corpId, std::string_view loginName,
                                    std::string_view password) {
  struct Login {
    std::string text;
    const char* mistake;
  };
  const Login logins[] = {{UpperAsciiLetters(loginName), nullptr},
                          {std::string(loginName), "login-not-upper-cased"},
                          {UpperUnicode(loginName), "login-upper-cased-beyond-a-z"}};
  struct Candidate {
    std::string bytes;
    std::vector<const char*> mistakes;
  };
  std::vector<Candidate> candidates;
  for (const Login& login : logins) {
    const std::string joined = std::string(corpId) + login.text + std::string(password);
    for (const bool utf8 : {false, true}) {
      Candidate c{utf8 ? joined : UntTavrel::ToAsciiBytes(joined), {}};
      if (login.mistake) c.mistakes.push_back(login.mistake);
      if (utf8) c.mistakes.push_back("utf-8");
      candidates.push_back(std::move(c));
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    return a.mistakes.size() < b.mistakes.size();
  });
  std::vector<FirstStage> stages;
  std::vector<std::string> seen;
  for (Candidate& c : candidates) {
    if (std::find(seen.begin(), seen.end(), c.bytes) != seen.end()) continue;
    seen.push_back(c.bytes);
    stages.push_back({Md5Hex(c.bytes), std::move(c.mistakes)});
  }
  return stages;
}

// The ids of the mistakes, in the table's order, joined by "+".
std::string Ids(std::vector<const char*> mistakes) {
  std::string ids;
  for (const Mistake& m : kMistakes) {
    if (std::find(mistakes.begin(), mistakes.end(), std::string_view(m.id)) == mistakes.end()) {
      continue;
    }
    if (!ids.empty()) ids += "+";
    ids += m.id;
  }
  return ids;
}

std::vector<const char*> With(std::vector<const char*> mistakes, const char* more) {
  if (more && std::find(mistakes.begin(), mistakes.end(), std::string_view(more)) == mistakes.end())
    mistakes.push_back(more);
  return mistakes;
}

// The mistakes a digest made from this first stage and this challenge
// shows, or nullopt when it was made some other way: the challenge as sent
// or with a line break, the first stage or the digest in upper-case hex.
std::optional<std::vector<const char*>> SecondStage(const FirstStage& first,
                                                    const std::string& challenge,
                                                    const std::string& digest) {
  struct Form {
    std::string input;
    const char* mistake;
  };
  const Form forms[] = {{first.hex + challenge, nullptr},
                        {first.hex + challenge + "\n", "challenge-line-break"},
                        {first.hex + challenge + "\r\n", "challenge-line-break"},
                        {UpperHex(first.hex) + challenge, "upper-case-hex"}};
  for (const Form& form : forms) {
    const std::string made = Md5Hex(UntTavrel::ToAsciiBytes(form.input));
    if (made == digest) return With(first.mistakes, form.mistake);
    if (UpperHex(made) == digest) {
      return With(With(first.mistakes, form.mistake), "upper-case-hex");
    }
  }
  return std::nullopt;
}

}  // namespace

std::string ExplainDigest(const DigestAttempt& a, const std::vector<OtherChallenge>& others,
                          const std::vector<std::string>& otherCorpIds) {
  if (a.digest == a.password) return "password-itself";
  const std::vector<FirstStage> stages = FirstStages(a.corpId, a.loginName, a.password);
  // The Password field holds a first stage, in any of its forms.
  for (const FirstStage& stage : stages) {
    if (a.digest == stage.hex || a.digest == UpperHex(stage.hex)) {
      return Ids(With(stage.mistakes, "first-stage-alone"));
    }
  }
  // Made with the challenge sent: the fewest mistakes that give it.
  std::optional<std::vector<const char*>> best;
  for (const FirstStage& stage : stages) {
    auto found = SecondStage(stage, a.challenge, a.digest);
    if (found && !found->empty() && (!best || found->size() < best->size())) best = found;
  }
  if (best) return Ids(*best);
  // Made right, but with another challenge or another CorpID.
  const std::string& right = stages.front().hex;
  for (const OtherChallenge& other : others) {
    if (Md5Hex(UntTavrel::ToAsciiBytes(right + other.challenge)) != a.digest) continue;
    return other.expired ? "expired-challenge"
           : other.used  ? "used-challenge"
                         : "other-session-challenge";
  }
  for (const std::string& corpId : otherCorpIds) {
    if (corpId == a.corpId) continue;
    if (UntTavrel::MakePasswordDigest(corpId, a.loginName, a.password, a.challenge) == a.digest) {
      return "wrong-corp-id";
    }
  }
  return "none";
}

std::string MistakeText(std::string_view ids) {
  std::string text;
  std::size_t start = 0;
  while (start <= ids.size()) {
    std::size_t end = ids.find('+', start);
    if (end == std::string_view::npos) end = ids.size();
    const std::string_view id = ids.substr(start, end - start);
    for (const Mistake& m : kMistakes) {
      if (id != m.id) continue;
      if (!text.empty()) text += "; and ";
      text += m.text;
    }
    start = end + 1;
  }
  return text;
}

std::vector<std::string> FirstStageForms(std::string_view corpId, std::string_view loginName,
                                         std::string_view password) {
  std::vector<std::string> forms;
  for (const FirstStage& stage : FirstStages(corpId, loginName, password)) {
    forms.push_back(stage.hex);
    forms.push_back(UpperHex(stage.hex));
  }
  return forms;
}

bool IsSecretOf(std::string_view value, std::string_view corpId, std::string_view loginName,
                std::string_view password) {
  if (value.empty()) return false;
  if (value == password) return true;
  if (value.size() != 32) return false;
  const std::vector<std::string> forms = FirstStageForms(corpId, loginName, password);
  return std::find(forms.begin(), forms.end(), value) != forms.end();
}

}  // namespace gatewaysim
