// The fields a request carries, however it carries them: the query of a GET,
// a form body, or the parts of a multipart body.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "http/Http.h"

namespace gatewaysim {

struct SentField {
  std::string name;
  std::string value;  // bytes as sent, percent-decoded from a query or form; "" for a file
  bool file = false;  // a multipart part with a file name: its bytes are not kept here
  std::string fileName, contentType;
  std::size_t size = 0;  // a file part's bytes
};

// The fields in order. Throws BadRequest for a malformed form or multipart
// body.
std::vector<SentField> RequestFields(const HttpRequest& request);

// The value of the first field of this name that is not a file.
const std::string* FieldValue(const std::vector<SentField>& fields, std::string_view name);

}  // namespace gatewaysim
