/*
 * Brings the carriers of request fields to one ordered list. A GET is read from its query;
 * otherwise a body already streamed into a StreamedForm gives its recorded parts, and a body held
 * in memory is split as multipart or, without a usable multipart boundary, as a form. FieldValue
 * then looks up text fields in that list.
 */
#include "http/RequestFields.h"

#include "http/MultipartForm.h"
#include "http/Wire.h"

namespace gatewaysim {
namespace {

std::vector<SentField> FormFieldsOf(std::string_view text) {
  std::vector<SentField> fields;
  for (auto& [name, value] : FormPairs(text)) {
    SentField field;
    field.name = std::move(name);
    field.value = std::move(value);
    fields.push_back(std::move(field));
  }
  return fields;
}

}  // namespace

std::vector<SentField> RequestFields(const HttpRequest& request) {
  if (request.method == "GET") return FormFieldsOf(request.query);
  if (const auto* form = dynamic_cast<const StreamedForm*>(request.consumer.get())) {
    // A body taken as it arrived: its parts as they were read; the file's
    // bytes went on, counted.
    if (form->Error()) std::rethrow_exception(form->Error());
    std::vector<SentField> fields;
    for (const StreamedForm::Part& part : form->parts()) {
      SentField field;
      field.name = part.name;
      // The sink's part counts as a file even without a file name, because its bytes were not kept
      // and value would be empty.
      field.file = part.toSink || !part.fileName.empty();
      if (field.file) {
        field.fileName = part.fileName;
        field.contentType = part.contentType;
        field.size = static_cast<std::size_t>(part.size);
      } else {
        field.value = part.value;
      }
      fields.push_back(std::move(field));
    }
    return fields;
  }
  // The header held here: the boundary is a view into it.
  const std::string contentType = request.Header("Content-Type");
  if (const auto boundary = MultipartBoundary(contentType)) {
    std::vector<SentField> fields;
    for (const FormPart& part : ParseMultipart(request.body, *boundary)) {
      SentField field;
      field.name = part.name;
      field.file = !part.fileName.empty();
      if (field.file) {
        field.fileName = part.fileName;
        field.contentType = part.contentType;
        field.size = part.content.size();
      } else {
        field.value = part.content;
      }
      fields.push_back(std::move(field));
    }
    return fields;
  }
  return FormFieldsOf(request.body);
}

// Files are skipped, so a file and a text field may share a name. The pointer is into fields and
// lasts only until that vector changes; null means absent, unlike a field sent empty.
const std::string* FieldValue(const std::vector<SentField>& fields, std::string_view name) {
  for (const SentField& field : fields) {
    if (!field.file && field.name == name) return &field.value;
  }
  return nullptr;
}

}  // namespace gatewaysim
