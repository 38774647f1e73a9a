// A traced exchange read back into the command that made it: the request's
// fields undone (percent escapes, then the code page), an upload's parts
// taken from the multipart body as the trace kept it.
#include <map>

#include "Codegen.h"
#include "UntTavrel.h"

namespace codegen {
namespace {

// Turns the trace of one exchange back into a target and a command. CommandOfExchange finds the
// request whose path ends in one of these four operations, and that operation decides how the
// inputs are read: an upload through TextPart and TracedFile from the multipart body, the others
// through FormFields from the body or the query string. What precedes the operation in the URL
// becomes the base address. Problems come back as nullopt with a reason, not as exceptions raised
// here.
constexpr std::string_view kOperations[] = {"/sms/putMt/", "/sms/getReport/", "/sms/getMo/",
                                            "/sms/FileUpLoad/"};

// name=value&... with each value as text.
std::map<std::string, std::string> FormFields(std::string_view form,
                                              const UntTavrel::CodePage& codePage) {
  std::map<std::string, std::string> fields;
  std::size_t start = 0;
  // Runs once more when start equals the size, for an empty last pair; a pair without "=" is
  // dropped. "a=1&b" gives only a, and a repeated name keeps its last value.
  while (start <= form.size()) {
    std::size_t end = form.find('&', start);
    if (end == std::string_view::npos) end = form.size();
    const std::string_view pair = form.substr(start, end - start);
    const std::size_t equals = pair.find('=');
    if (equals != std::string_view::npos) {
      // Decoded only after the split, so an escaped "&" or "=" inside a value cannot cut it.
      // Percent escapes go first, since the code page applies to the raw bytes.
      fields[std::string(pair.substr(0, equals))] =
          codePage.Decode(UntTavrel::DecodeUrl(pair.substr(equals + 1)));
    }
    start = end + 1;
  }
  return fields;
}

// The value of a text part of the multipart body; nullopt when absent.
std::optional<std::string> TextPart(std::string_view body, std::string_view name) {
  const std::string header =
      "Content-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n";
  const std::size_t at = body.find(header);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t start = at + header.size();
  // The value ends at the first line break after the header, so an empty part gives "", distinct
  // from the nullopt of an absent one.
  const std::size_t end = body.find("\r\n", start);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(body.substr(start, end - start));
}

// The file the trace names in place of the file part's bytes.
std::optional<std::string> TracedFile(std::string_view body) {
  const std::size_t part = body.find("Content-Disposition: form-data; name=\"F\"; filename=\"");
  if (part == std::string_view::npos) return std::nullopt;
  const std::size_t start = body.find("\r\n\r\n", part);
  // Searched from the back, so the closing boundary is found. It may lie before the part's content
  // in a malformed body, hence the check on end before the subtraction.
  const std::size_t end = body.rfind("\r\n--");
  if (start == std::string_view::npos || end == std::string_view::npos || end < start + 4)
    return std::nullopt;
  std::string_view placeholder = body.substr(start + 4, end - start - 4);
  const std::size_t from = placeholder.find(" bytes from ");
  if (placeholder.empty() || placeholder.front() != '<' || placeholder.back() != '>' ||
      from == std::string_view::npos)
    return std::nullopt;
  // Skips the 12 characters of " bytes from " and drops the final ">". For "<5 bytes from a.txt>",
  // from is 2 and the size 20, so 5 characters from position 14 give "a.txt".
  return std::string(placeholder.substr(from + 12, placeholder.size() - from - 13));
}

}  // namespace

std::optional<TracedCommand> CommandOfExchange(const std::vector<UntTavrel::TraceEntry>& entries,
                                               const UntTavrel::GatewaySettings& settings,
                                               std::string* why) {
  const auto refuse = [&](std::string reason) -> std::optional<TracedCommand> {
    if (why != nullptr) *why = std::move(reason);
    return std::nullopt;
  };
  const UntTavrel::TracedRequest* request = nullptr;
  std::string_view operation;
  std::size_t at = 0;
  for (const UntTavrel::TraceEntry& e : entries) {
    if (e.kind != UntTavrel::TraceEntry::Kind::Request) continue;
    const std::string& url = e.request.url;
    const std::size_t query = url.find('?');
    const std::string_view address = std::string_view(url).substr(0, query);
    for (std::string_view path : kOperations) {
      if (address.size() >= path.size() && address.substr(address.size() - path.size()) == path) {
        request = &e.request;
        operation = path;
        at = address.size() - path.size();
      }
    }
  }
  if (request == nullptr) return refuse("the exchange made no request of its own");
  if (request->bodyOmitted > 0) return refuse("the trace did not keep the whole request");

  const std::optional<UntTavrel::CodePage> codePage =
      settings.codePage.empty() ? UntTavrel::CodePage::BuildDefault()
                                : UntTavrel::CodePage::Open(settings.codePage);
  if (!codePage) return refuse("code page \"" + settings.codePage + "\": iconv does not know it");

  TracedCommand traced;
  traced.target.baseAddress = request->url.substr(0, at);
  // Takes the opened page's name, not the setting, which may be empty when the default is used.
  traced.target.codePage = codePage->Name();
  traced.target.caFile = settings.caFile;
  if (operation == "/sms/FileUpLoad/") {
    const auto corp = TextPart(request->body, "CorpID");
    const auto login = TextPart(request->body, "LoginName");
    const auto file = TracedFile(request->body);
    if (!corp || !login || !file) return refuse("the upload's body is not one the library writes");
    // The upload sends both names as US-ASCII, and the digest reads them so
    // too: the "?" forms give the same bytes and the same digest.
    traced.target.corpId = *corp;
    traced.target.loginName = *login;
    traced.command = Upload{*file};
    return traced;
  }
  // A submit carries its fields in the body, the two queries in the URL. Without a "?" the form is
  // empty.
  const std::size_t query = request->url.find('?');
  const std::string_view form =
      operation == "/sms/putMt/"
          ? std::string_view(request->body)
          : std::string_view(request->url)
                .substr(query == std::string::npos ? request->url.size() : query + 1);
  auto fields = FormFields(form, *codePage);
  // Indexing the map yields "" for a name that was not sent, so an absent field is not an error.
  traced.target.corpId = fields["CorpID"];
  traced.target.loginName = fields["LoginName"];
  if (operation == "/sms/getReport/") {
    traced.command = Reports{};
  } else if (operation == "/sms/getMo/") {
    traced.command = Incoming{fields["MsgFormat"]};
  } else {
    // A multimedia submit also comes back as Submit, its Msg being the reference already sent;
    // Multimedia is never rebuilt from one exchange.
    Submit submit;
    submit.fields.MsgFormat = fields["MsgFormat"];
    submit.fields.Mobs = fields["Mobs"];
    submit.fields.MmsTitle = fields["MmsTitle"];
    submit.fields.Msg = fields["Msg"];
    submit.fields.MTLevel = fields["MTLevel"];
    submit.fields.SubNumber = fields["SubNumber"];
    submit.fields.LinkID = fields["LinkID"];
    traced.command = submit;
  }
  return traced;
}

}  // namespace codegen
