// A multipart/form-data body, read as it arrives (MultipartReader: a piece
// at a time, so that a part's content is never held whole) or whole at once
// (ParseMultipart, on top of the same reader).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/Http.h"

namespace gatewaysim {

struct FormPart {
  std::string name;
  std::string fileName;  // "" when the part carries none
  std::string contentType;
  std::string content;
};

// The boundary of a "multipart/form-data; boundary=..." content type;
// nullopt for any other type or a type without a boundary.
std::optional<std::string_view> MultipartBoundary(std::string_view contentType);

// What a MultipartReader finds, in order: a part's head once its header
// lines are whole, its content in pieces of any size, its end.
class MultipartSink {
 public:
  virtual ~MultipartSink() = default;
  virtual void BeginPart(std::string_view name, std::string_view fileName,
                         std::string_view contentType) = 0;
  virtual void PartContent(std::string_view bytes) = 0;
  virtual void EndPart() = 0;
};

// Reads a body fed in pieces of any size. It holds no more than a part's
// header block (kHeaderLimit at most) or a delimiter's length of content
// that may be the start of the next delimiter. Feed() and Finish() throw
// BadRequest for broken framing (no opening delimiter, a part without its
// header end, a header line without a colon, no closing delimiter); after
// a throw the reader takes nothing more.
class MultipartReader {
 public:
  static constexpr std::size_t kHeaderLimit = 64u << 10;

  MultipartReader(std::string_view boundary, MultipartSink& sink);
  void Feed(std::string_view bytes);
  // The body has ended: throws unless the closing delimiter was read.
  void Finish();

 private:
  enum class State {
    kStart,
    kPreamble,
    kAfterDelimiter,
    kLineEnd,
    kHeaders,
    kContent,
    kDone,
    kFailed
  };
  // Takes what it can of held_ from `pos`; false when it needs more bytes.
  bool Step(std::size_t& pos);
  [[noreturn]] void Fail(const char* why);

  const std::string delimiter_;  // "--" boundary
  const std::string next_;       // CRLF "--" boundary: what ends a part's content
  MultipartSink& sink_;
  State state_ = State::kStart;
  std::string held_;
};

// The parts in order. Throws BadRequest for broken framing.
std::vector<FormPart> ParseMultipart(std::string_view body, std::string_view boundary);

// The first part of this name.
const FormPart* FindPart(const std::vector<FormPart>& parts, std::string_view name);

// Where a streamed form's file part goes as it arrives (an upload's store).
class FilePartSink {
 public:
  virtual ~FilePartSink() = default;
  // May block (a disk write); throws to refuse the upload (StoreFull, a
  // write error): the rest of the part is then dropped, and Error() of the
  // form gives what was thrown.
  virtual void Write(std::string_view bytes) = 0;
};

// A multipart body taken as it arrives (the upload route's): the first part
// named `fileName` goes to a FilePartSink as it comes, never held here; the
// other parts' values are kept up to kValueLimit in all, and the bytes of
// their files are counted, not kept.
class StreamedForm : public BodyConsumer, private MultipartSink {
 public:
  static constexpr std::size_t kValueLimit = 64u << 10;

  struct Part {
    std::string name, fileName, contentType;
    std::string value;  // a part that is not the file: its bytes
    std::uint64_t size = 0;
    bool toSink = false;  // the file part: its bytes went to the sink
  };

  StreamedForm(std::string_view boundary, std::string fileName, std::unique_ptr<FilePartSink> sink);

  void Consume(std::string_view bytes) noexcept override;
  void Finish() noexcept override;
  std::uint64_t taken() const noexcept override { return taken_; }

  const std::vector<Part>& parts() const { return parts_; }
  // The value of the first part of this name, not the file part; null when
  // there is none.
  const std::string* Value(std::string_view name) const;
  // The file part, or null when the form had none.
  const Part* FilePart() const;
  // What stopped the reading (a BadRequest for the framing or the values'
  // limit), or null when the body was read whole.
  std::exception_ptr Error() const { return error_; }
  // What the sink threw, or null.
  std::exception_ptr SinkError() const { return sinkError_; }
  // The sink, for the handler to finish the upload with.
  FilePartSink* sink() const { return sink_.get(); }

 private:
  void BeginPart(std::string_view name, std::string_view fileName,
                 std::string_view contentType) override;
  void PartContent(std::string_view bytes) override;
  void EndPart() override {}

  MultipartReader reader_;
  const std::string fileName_;
  std::unique_ptr<FilePartSink> sink_;
  std::vector<Part> parts_;
  bool fileSeen_ = false;
  std::size_t valueBytes_ = 0;
  std::uint64_t taken_ = 0;
  std::exception_ptr error_, sinkError_;
};

}  // namespace gatewaysim
