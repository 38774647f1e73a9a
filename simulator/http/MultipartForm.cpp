#include "http/MultipartForm.h"

#include <string>

#include "http/Wire.h"

namespace gatewaysim {
namespace {

// The value of `key` among "; key=value" parameters, quoted or not.
std::optional<std::string_view> Parameter(std::string_view header, std::string_view key) {
  std::size_t pos = header.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = Trim(header.substr(pos + 1));
    const std::size_t equals = rest.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    const std::string_view name = Trim(rest.substr(0, equals));
    rest = rest.substr(equals + 1);
    std::string_view value;
    std::size_t end = 0;
    if (!rest.empty() && rest.front() == '"') {
      const std::size_t close = rest.find('"', 1);
      if (close == std::string_view::npos) return std::nullopt;
      value = rest.substr(1, close - 1);
      end = close + 1;
    } else {
      end = std::min(rest.find(';'), rest.size());
      value = Trim(rest.substr(0, end));
    }
    if (EqualsIgnoringAsciiCase(name, key)) return value;
    const std::size_t next = rest.find(';', end);
    if (next == std::string_view::npos) return std::nullopt;
    pos = static_cast<std::size_t>(rest.data() + next - header.data());
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> MultipartBoundary(std::string_view contentType) {
  const std::string_view type = Trim(contentType.substr(0, contentType.find(';')));
  if (!EqualsIgnoringAsciiCase(type, "multipart/form-data")) return std::nullopt;
  auto boundary = Parameter(contentType, "boundary");
  if (!boundary || boundary->empty() || boundary->size() > 200) return std::nullopt;
  return boundary;
}

std::vector<FormPart> ParseMultipart(std::string_view body, std::string_view boundary) {
  const std::string delimiter = "--" + std::string(boundary);
  std::size_t pos = 0;
  if (body.substr(0, delimiter.size()) != delimiter) {
    const std::size_t first = body.find("\r\n" + delimiter);
    if (first == std::string_view::npos) throw BadRequest("multipart body without its boundary");
    pos = first + 2;
  }
  std::vector<FormPart> parts;
  const std::string next = "\r\n" + delimiter;
  for (;;) {
    pos += delimiter.size();
    if (body.substr(pos, 2) == "--") return parts;  // the closing delimiter
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) != "\r\n") throw BadRequest("multipart delimiter without line end");
    pos += 2;
    const std::size_t headerEnd = body.find("\r\n\r\n", pos);
    const std::size_t contentEnd =
        headerEnd == std::string_view::npos ? headerEnd : body.find(next, headerEnd + 4);
    if (contentEnd == std::string_view::npos) throw BadRequest("multipart part not terminated");

    FormPart part;
    std::string_view headers = body.substr(pos, headerEnd - pos);
    while (!headers.empty()) {
      const std::size_t lineEnd = std::min(headers.find("\r\n"), headers.size());
      const std::string_view line = headers.substr(0, lineEnd);
      headers.remove_prefix(std::min(lineEnd + 2, headers.size()));
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) throw BadRequest("multipart header without a colon");
      const std::string_view name = Trim(line.substr(0, colon));
      const std::string_view value = Trim(line.substr(colon + 1));
      if (EqualsIgnoringAsciiCase(name, "Content-Disposition")) {
        part.name = Parameter(value, "name").value_or("");
        part.fileName = Parameter(value, "filename").value_or("");
      } else if (EqualsIgnoringAsciiCase(name, "Content-Type")) {
        part.contentType = value;
      }
    }
    part.content = body.substr(headerEnd + 4, contentEnd - headerEnd - 4);
    parts.push_back(part);
    pos = contentEnd + 2;
  }
}

const FormPart* FindPart(const std::vector<FormPart>& parts, std::string_view name) {
  for (const FormPart& part : parts) {
    if (part.name == name) return &part;
  }
  return nullptr;
}

}  // namespace gatewaysim
