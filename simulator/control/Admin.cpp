/*
 * Guards and answers the requests that people and tests on this machine make to the simulator.
 * Refusal() vets a request by client address, Host and Origin. The handlers do no such check
 * themselves, so it has to be asked before either of them runs. QueueMo() turns a form into a
 * stored incoming message, and ListMessages() reads the store back as JSON. Both work on the Store
 * the object was given by reference, which must outlive it, as must the clock.
 */
#include "control/Admin.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <nlohmann/json.hpp>

#include "http/Wire.h"
#include "protocol/Replies.h"

namespace gatewaysim {
namespace {

HttpResponse Forbidden(const std::string& why) {
  return HttpResponse::Reply(403, "admin addresses refuse " + why, 403);
}

}  // namespace

bool IsLoopbackAddress(std::string_view address) {
  // inet_pton reads only whole, well-formed addresses: "127.999.0.1" and
  // "::ffff:::1" are none.
  if (address.find('\0') != std::string_view::npos) return false;
  const std::string text(address);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
}

bool IsLoopbackHost(std::string_view text, int* port) {
  std::string_view host = text;
  std::string_view portText;
  // Brackets keep the colons of an IPv6 address apart from the one before the port: "[::1]:8765"
  // gives host "::1" and port text "8765". After the closing bracket only nothing or a colon may
  // follow.
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    portText = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!portText.empty() && portText.front() != ':') return false;
    if (!portText.empty()) portText.remove_prefix(1);
  } else {
    // Without brackets the first colon ends the host, so a bare "::1" leaves an empty host and is
    // refused.
    const std::size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
      portText = host.substr(colon + 1);
      host = host.substr(0, colon);
    }
  }
  int value = 0;
  if (!portText.empty()) {
    // At most five digits and nothing else, so std::stoi can neither throw nor overflow.
    if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos)
      return false;
    value = std::stoi(std::string(portText));
  }
  if (port) *port = value;
  return EqualsIgnoringAsciiCase(host, "localhost") || IsLoopbackAddress(host);
}

std::optional<HttpResponse> Admin::Refusal(const HttpRequest& request) const {
  if (!IsLoopbackAddress(request.remoteAddress)) return Forbidden("clients on other machines");
  if (!IsLoopbackHost(request.Header("Host"))) return Forbidden("a Host that is not loopback");
  const std::string origin = request.Header("Origin");
  if (request.method == "POST" && !origin.empty()) {
    int port = 80;
    const std::string_view scheme = "http://";
    const bool own = origin.rfind(scheme, 0) == 0 &&
                     IsLoopbackHost(std::string_view(origin).substr(scheme.size()), &port) &&
                     (port == 0 ? 80 : port) == port_;
    if (!own) return Forbidden("a POST from another origin");
  }
  return std::nullopt;
}

HttpResponse Admin::QueueMo(const HttpRequest& request) {
  const FormFields fields = ParseForm(request.body);  // UTF-8, not the code page
  const auto corpId = Field(fields, "CorpID");
  const auto mobile = Field(fields, "Mobile");
  const auto text = Field(fields, "Text");
  // Refusal is qualified because inside Admin the plain name means the member function. These are
  // thrown, not returned, so the caller has to turn them into a reply.
  if (!corpId) throw gatewaysim::Refusal{kMissingField, "missing field CorpID"};
  if (!mobile) throw gatewaysim::Refusal{kMissingField, "missing field Mobile"};
  if (!text) throw gatewaysim::Refusal{kMissingField, "missing field Text"};
  if (!corpIds_.contains(*corpId)) {
    throw gatewaysim::Refusal{kUnknownCorpId, "unknown CorpID: " + *corpId};
  }
  if (!IsMobileNumber(*mobile)) {
    throw gatewaysim::Refusal{kRefusedNumber, "refused number: " + *mobile};
  }
  IncomingMessage m;
  m.mobile = *mobile;
  m.subNumber = Field(fields, "SubNumber").value_or("");
  m.text = *text;
  m.at = clock_.Now();
  return HttpResponse::Reply(kOk, std::to_string(store_.AddIncoming(*corpId, m)));
}

HttpResponse Admin::ListMessages(const HttpRequest&) {
  using json = nlohmann::ordered_json;
  json messages = json::array();
  for (const StoredMessage& m : store_.Messages()) {
    // Stays null in the JSON for a message without a frame, so the key is there for every message.
    json frame = nullptr;
    if (m.frame) {
      frame = {{"playTime", m.frame->playTime},
               {"sound", m.frame->sound},
               {"picture", m.frame->picture},
               {"text", m.frame->text},
               {"description", m.frame->description}};
    }
    messages.push_back({{"id", m.id},
                        {"corpId", m.corpId},
                        {"loginName", m.loginName},
                        {"kind", m.kind},
                        {"linkId", m.linkId},
                        {"msgFormat", m.msgFormat},
                        {"mobs", m.mobs},
                        {"recipients", m.recipients},
                        {"mmsTitle", m.mmsTitle},
                        {"msg", m.msg},
                        {"mtLevel", m.mtLevel},
                        {"subNumber", m.subNumber},
                        {"created", FormatTime(m.created)},
                        {"frame", std::move(frame)}});
  }
  json uploads = json::array();
  for (const StoredUpload& u : store_.Uploads()) {
    uploads.push_back({{"reference", referenceFor_(u)},
                       {"corpId", u.corpId},
                       {"loginName", u.loginName},
                       {"fileName", u.fileName},
                       {"contentType", u.contentType},
                       {"size", u.size},
                       {"created", FormatTime(u.created)}});
  }
  HttpResponse response;
  response.contentType = "application/json; charset=utf-8";
  // Bytes that are not UTF-8 (a client's file name, say) become U+FFFD
  // rather than ending the listing.
  response.body = json{{"messages", std::move(messages)}, {"uploads", std::move(uploads)}}.dump(
      -1, ' ', false, json::error_handler_t::replace);
  return response;
}

}  // namespace gatewaysim
