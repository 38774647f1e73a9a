/*
 * Builds a multipart/form-data body as a list of segments, either text held in memory or an open
 * file, and streams it without loading the files. Adding a part appends its header and content and
 * keeps a running total, so the length is known before sending. Parts are added first, then the
 * closing boundary, and only then is the body read. Reading and seeking share one position, a
 * segment index and an offset inside that segment. The content type of a file part comes from its
 * name alone.
 */
#include "Multipart.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "CodePage.h"
#include "UntTavrel.h"

namespace UntTavrel::detail {
namespace {

struct TypeEntry {
  std::string_view extension;
  std::string_view type;
};

// Extensions must be lower case, since the lookup folds only the file's side. The array size must
// equal the number of rows: a spare empty row would match a name that ends in a dot and give an
// empty type.
constexpr std::array<TypeEntry, 13> kTypes{{
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"bmp", "image/bmp"},
    {"wbmp", "image/vnd.wap.wbmp"},
    {"mid", "audio/midi"},
    {"midi", "audio/midi"},
    {"amr", "audio/amr"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"txt", "text/plain"},
    {"smil", "application/smil"},
}};

// A header value may not break the part's header: the quote and line breaks
// of a file name go as %22, %0D and %0A, the way browsers write them.
std::string QuotedHeaderValue(std::string_view ascii) {
  std::string out;
  for (char c : ascii) {
    if (c == '"') {
      out += "%22";
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string ContentTypeForFile(std::string_view fileName) {
  const std::size_t slash = fileName.find_last_of('/');
  const std::string_view base =
      slash == std::string_view::npos ? fileName : fileName.substr(slash + 1);
  // Searching only after the last slash keeps a dot in a directory name from counting:
  // "a.b/readme" gets the default type, while "x/photo.JPG" gives image/jpeg.
  const std::size_t dot = base.find_last_of('.');
  if (dot != std::string_view::npos) {
    std::string extension(base.substr(dot + 1));
    for (char& c : extension) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    for (const TypeEntry& entry : kTypes) {
      if (entry.extension == extension) return std::string(entry.type);
    }
  }
  return "application/octet-stream";
}

// Gives eight hyphens and 15 digits of local time: two each for month, day, year, hour, minute and
// second, then three for milliseconds.
std::string MakeBoundary() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t seconds = system_clock::to_time_t(now);
  const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[80];
  std::snprintf(text, sizeof text, "--------%02d%02d%02d%02d%02d%02d%03d", local.tm_mon + 1,
                local.tm_mday, local.tm_year % 100, local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(millis));
  return text;
}

MultipartBody::MultipartBody(std::string boundary) : boundary_(std::move(boundary)) {}

// Adjacent text is merged, so the line break after a file and the next part's header share one
// segment. The total grows first, hence the subtraction for a new segment: at 300 bytes, adding 20
// makes the total 320 and the start 300.
void MultipartBody::AppendText(std::string text) {
  size_ += text.size();
  if (!segments_.empty() && !segments_.back().IsFile()) {
    segments_.back().text += text;
    return;
  }
  Segment segment;
  segment.text = std::move(text);
  segment.begin = size_ - segment.text.size();
  segments_.push_back(std::move(segment));
}

void MultipartBody::AddText(std::string_view name, std::string_view value) {
  AppendText("--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + ToAsciiBytes(name) +
             "\"\r\n\r\n" + ToAsciiBytes(value) + "\r\n");
}

void MultipartBody::AddFile(std::string_view name, std::string_view fileName) {
  const std::string path(fileName);
  File file(path.empty() ? nullptr : std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) {
    // An empty path never reaches fopen, so errno would be stale and ENOENT stands in for it.
    const int error = path.empty() ? ENOENT : errno;
    throw ExchangeFailure("Cannot open file \"" + path + "\": " + std::strerror(error),
                          Outcome::LocalFailure);
  }
  struct stat info {};
  // The open handle is examined, not the path, so the size belongs to the very file that will be
  // read.
  if (fstat(fileno(file.get()), &info) != 0 || !S_ISREG(info.st_mode)) {
    throw ExchangeFailure("Cannot open file \"" + path + "\": not a regular file",
                          Outcome::LocalFailure);
  }
  // Nothing is appended until the file has passed its checks, so a failure there leaves the body
  // as it was.
  AppendText("--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + ToAsciiBytes(name) +
             "\"; filename=\"" + QuotedHeaderValue(ToAsciiBytes(fileName)) +
             "\"\r\nContent-Type: " + ContentTypeForFile(fileName) + "\r\n\r\n");
  Segment segment;
  segment.file = std::move(file);
  segment.fileSize = static_cast<std::uint64_t>(info.st_size);
  segment.begin = size_;
  segment.fileName = path;
  size_ += segment.fileSize;
  segments_.push_back(std::move(segment));
  AppendText("\r\n");
}

void MultipartBody::Finish() { AppendText("--" + boundary_ + "--\r\n"); }

// With text at 0 to 99, a file at 100 to 149 and text at 150 to 199, offset 120 selects the file
// at its byte 20. Offset 200, the end, stays in the last segment at 50, and the next read gives 0.
bool MultipartBody::Seek(std::uint64_t offset) noexcept {
  if (offset > size_) return false;
  current_ = 0;
  while (current_ < segments_.size()) {
    const Segment& segment = segments_[current_];
    if (offset < segment.begin + segment.Length() || current_ + 1 == segments_.size()) break;
    ++current_;
  }
  offset_ = current_ < segments_.size() ? offset - segments_[current_].begin : 0;
  if (current_ < segments_.size() && segments_[current_].IsFile()) {
    if (fseeko(segments_[current_].file.get(), static_cast<off_t>(offset_), SEEK_SET) != 0)
      return false;
  }
  // Files after this one start again from their first byte when reached.
  for (std::size_t i = current_ + 1; i < segments_.size(); ++i) {
    if (segments_[i].IsFile() && fseeko(segments_[i].file.get(), 0, SEEK_SET) != 0) return false;
  }
  return true;
}

std::vector<BodySource::FileRange> MultipartBody::FileRanges() const {
  std::vector<FileRange> ranges;
  for (const Segment& segment : segments_) {
    if (!segment.IsFile()) continue;
    ranges.push_back({segment.begin, segment.begin + segment.fileSize, segment.fileName});
  }
  return ranges;
}

std::size_t MultipartBody::Read(char* buffer, std::size_t capacity) noexcept {
  std::size_t written = 0;
  while (written < capacity && current_ < segments_.size()) {
    Segment& segment = segments_[current_];
    if (!segment.IsFile()) {
      const std::size_t left = segment.text.size() - static_cast<std::size_t>(offset_);
      const std::size_t n = std::min(left, capacity - written);
      std::memcpy(buffer + written, segment.text.data() + offset_, n);
      written += n;
      offset_ += n;
      if (offset_ == segment.text.size()) {
        ++current_;
        offset_ = 0;
      }
      continue;
    }
    // The size recorded when the file was added is the limit, so bytes appended to the file later
    // are not sent and the announced length holds.
    const std::uint64_t left = segment.fileSize - offset_;
    if (left == 0) {
      ++current_;
      offset_ = 0;
      continue;
    }
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(left, capacity - written));
    const std::size_t got = std::fread(buffer + written, 1, want, segment.file.get());
    // At least one byte was asked for, so zero means a read error or an early end of the file.
    if (got == 0) {
      const bool failed = std::ferror(segment.file.get()) != 0;
      const int error = errno;
      // Building the message may throw, which must not leave a noexcept method; the failure is
      // returned even without a message.
      try {
        error_ = failed ? std::string("Cannot read the file: ") + std::strerror(error)
                        : std::string("The file became shorter while it was sent");
      } catch (...) {
      }
      return kReadFailed;
    }
    written += got;
    offset_ += got;
  }
  return written;
}

}  // namespace UntTavrel::detail

namespace UntTavrel {

std::string ContentTypeFor(std::string_view path) { return detail::ContentTypeForFile(path); }

}  // namespace UntTavrel
