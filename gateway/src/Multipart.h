// The multipart/form-data body of an upload, written in the layout the
// gateway expects and streamed: the file's bytes are read from disk while the
// request is sent, never held in memory whole.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "HttpExchange.h"

namespace UntTavrel::detail {

// The type sent for a file, looked up by its extension without regard to
// case; "application/octet-stream" for anything not in the table.
std::string ContentTypeForFile(std::string_view fileName);

// "--------" followed by the local time as MMDDYYHHNNSSZZZ.
std::string MakeBoundary();

class MultipartBody final : public BodySource {
 public:
  explicit MultipartBody(std::string boundary);

  // A text part; header and value go as US-ASCII, "?" for other characters.
  void AddText(std::string_view name, std::string_view value);
  // A file part. Opens the file now: throws ExchangeFailure with the reason
  // when it cannot be opened as a regular file.
  void AddFile(std::string_view name, std::string_view fileName);
  // The closing line; call once, after the last part.
  void Finish();

  const std::string& Boundary() const { return boundary_; }
  std::string ContentType() const { return "multipart/form-data; boundary=" + boundary_; }

  std::uint64_t Size() const override { return size_; }
  std::size_t Read(char* buffer, std::size_t capacity) noexcept override;
  bool Seek(std::uint64_t offset) noexcept override;
  std::string Error() const override { return error_; }
  std::vector<FileRange> FileRanges() const override;

 private:
  using File = std::unique_ptr<std::FILE, decltype(&std::fclose)>;
  struct Segment {
    std::string text;                  // written as is, or
    File file{nullptr, &std::fclose};  // streamed, fileSize bytes
    std::uint64_t fileSize = 0;
    std::uint64_t begin = 0;  // where it starts in the body
    std::string fileName;     // of a file segment, as the caller named it

    bool IsFile() const { return file != nullptr; }
    std::uint64_t Length() const { return IsFile() ? fileSize : text.size(); }
  };
  void AppendText(std::string text);

  std::string boundary_;
  std::vector<Segment> segments_;
  std::uint64_t size_ = 0;
  std::size_t current_ = 0;   // segment being read
  std::uint64_t offset_ = 0;  // position inside it
  std::string error_;
};

}  // namespace UntTavrel::detail
