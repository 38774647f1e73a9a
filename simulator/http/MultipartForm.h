// A multipart/form-data body read in place: each part's name, file name,
// type and content are views into the body, which must outlive them.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace gatewaysim {

struct FormPart {
  std::string_view name;
  std::string_view fileName;  // "" when the part carries none
  std::string_view contentType;
  std::string_view content;
};

// The boundary of a "multipart/form-data; boundary=..." content type;
// nullopt for any other type or a type without a boundary.
std::optional<std::string_view> MultipartBoundary(std::string_view contentType);

// The parts in order. Throws BadRequest for broken framing (no opening
// delimiter, a part without its header end, no closing delimiter).
std::vector<FormPart> ParseMultipart(std::string_view body, std::string_view boundary);

// The first part of this name.
const FormPart* FindPart(const std::vector<FormPart>& parts, std::string_view name);

}  // namespace gatewaysim
