// The four gateway operations, each one exchange: challenge, digest, request.
#include <functional>

#include "Addresses.h"
#include "HttpExchange.h"
#include "Multipart.h"
#include "UntTavrel.h"

namespace UntTavrel {
namespace {

using detail::Addresses;
using detail::FillTemplate;
using detail::GatewayExchange;
using detail::Guarded;

constexpr char kFormContentType[] = "application/x-www-form-urlencoded";
constexpr char kMultipartContentType[] = "multipart/form-data";

// Every value placed in a query or a form body: its ANSI bytes, escaped so
// that the gateway's form decoder reads back exactly this value.
std::string FormValue(std::string_view text) { return EncodeFormValue(ToAnsiBytes(text)); }

struct Challenge {
  std::string md5str;  // exactly as the gateway sent it
  std::string digest;  // of the raw credentials with it
};

Challenge FetchChallenge(GatewayExchange& exchange, std::string_view CorpID,
                         std::string_view LoginName, std::string_view Password) {
  Challenge challenge;
  challenge.md5str = exchange.GetChallenge(Addresses().challenge);
  challenge.digest = MakePasswordDigest(CorpID, LoginName, Password, challenge.md5str);
  return challenge;
}

}  // namespace

std::string GetReport(std::string_view CorpID, std::string_view LoginName,
                      std::string_view Password) {
  return Guarded([&] {
    GatewayExchange exchange(kFormContentType);
    const Challenge c = FetchChallenge(exchange, CorpID, LoginName, Password);
    return exchange.Get(FillTemplate(
        Addresses().report,
        {FormValue(CorpID), FormValue(LoginName), FormValue(c.digest), FormValue(c.md5str)}));
  });
}

std::string GetMo(std::string_view CorpID, std::string_view LoginName, std::string_view Password,
                  std::string_view MsgFormat) {
  return Guarded([&] {
    GatewayExchange exchange(kFormContentType);
    const Challenge c = FetchChallenge(exchange, CorpID, LoginName, Password);
    return exchange.Get(
        FillTemplate(Addresses().mo, {FormValue(CorpID), FormValue(LoginName), FormValue(c.digest),
                                      FormValue(c.md5str), FormValue(MsgFormat)}));
  });
}

std::string PutMt(std::string_view CorpID, std::string_view LoginName, std::string_view Password,
                  std::string_view MsgFormat, std::string_view Mobs, std::string_view MmsTitle,
                  std::string_view Msg, std::string_view MTLevel, std::string_view SubNumber,
                  std::string_view LinkID) {
  return Guarded([&] {
    GatewayExchange exchange(kFormContentType);
    const Challenge c = FetchChallenge(exchange, CorpID, LoginName, Password);
    // Each value is already ANSI bytes, escaped; the template itself is ASCII.
    std::string body = FillTemplate(
        Addresses().submitBody,
        {FormValue(CorpID), FormValue(LoginName), FormValue(c.digest), FormValue(c.md5str),
         FormValue(MsgFormat), FormValue(Mobs), FormValue(MmsTitle), FormValue(Msg),
         FormValue(MTLevel), FormValue(SubNumber), FormValue(LinkID)});
    return exchange.Post(Addresses().submit, std::move(body));
  });
}

std::string UploadFile(std::string_view CorpID, std::string_view LoginName,
                       std::string_view Password, std::string_view FileName) {
  return Guarded([&] {
    GatewayExchange exchange(kMultipartContentType);
    const Challenge c = FetchChallenge(exchange, CorpID, LoginName, Password);
    detail::MultipartBody body(detail::MakeBoundary());
    body.AddText("CorpID", CorpID);
    body.AddText("LoginName", LoginName);
    body.AddText("Password", c.digest);
    body.AddText("MD5Str", c.md5str);
    body.AddFile("F", FileName);
    body.Finish();
    return exchange.PostStream(Addresses().upload, body, body.ContentType());
  });
}

}  // namespace UntTavrel
