/*
 * Finds a request's header by a linear scan in which the first match wins, and builds protocol
 * replies.
 */
#include "http/Http.h"

#include "http/Wire.h"
#include "protocol/Replies.h"

namespace gatewaysim {

std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoringAsciiCase(key, name)) return value;
  }
  return {};
}

HttpResponse HttpResponse::Reply(int code, const std::string& text, int status) {
  HttpResponse response;
  // `code` goes only into the body; the HTTP status is separate.
  response.status = status;
  response.body = ReplyText(code, text);
  return response;
}

}  // namespace gatewaysim
