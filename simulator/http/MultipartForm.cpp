/*
 * Turns a multipart/form-data body into parts with an incremental state machine. Fed bytes are
 * appended to a held buffer, Step consumes them one transition at a time, and the used prefix is
 * erased once Step asks for more. A sink receives each part's head, content pieces and end:
 * Collect stores parts whole, while StreamedForm is its own reader's sink and passes one chosen
 * file on. Finish must follow the last piece, since that is where a missing closing delimiter is
 * noticed.
 */
#include "http/MultipartForm.h"

#include <algorithm>
#include <functional>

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
      // The search for the next ";" starts past the closing quote, so one inside quotes does not
      // split the value: boundary="a;b" gives a;b, with close 4 and end 5.
      end = close + 1;
    } else {
      end = std::min(rest.find(';'), rest.size());
      value = Trim(rest.substr(0, end));
    }
    if (EqualsIgnoringAsciiCase(name, key)) return value;
    const std::size_t next = rest.find(';', end);
    if (next == std::string_view::npos) return std::nullopt;
    // rest has been trimmed and cut, so its index is turned back into one in header by pointer
    // difference; this works because Trim and substr give views of the same buffer.
    pos = static_cast<std::size_t>(rest.data() + next - header.data());
  }
  return std::nullopt;
}

// Where `pattern` first occurs in `text` from `from`, or npos. Boyer-Moore-
// Horspool skips most of a large file part's bytes instead of stopping at
// every CR in it.
std::size_t Find(std::string_view text, std::size_t from, std::string_view pattern) {
  if (from >= text.size()) return std::string_view::npos;
  const std::boyer_moore_horspool_searcher searcher(pattern.begin(), pattern.end());
  const auto found =
      std::search(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(), searcher);
  return found == text.end() ? std::string_view::npos
                             : static_cast<std::size_t>(found - text.begin());
}

// Collects every part whole (ParseMultipart).
class Collect : public MultipartSink {
 public:
  std::vector<FormPart> parts;

 private:
  void BeginPart(std::string_view name, std::string_view fileName,
                 std::string_view contentType) override {
    parts.push_back({std::string(name), std::string(fileName), std::string(contentType), {}});
  }
  void PartContent(std::string_view bytes) override { parts.back().content.append(bytes); }
  void EndPart() override {}
};

}  // namespace

std::optional<std::string_view> MultipartBoundary(std::string_view contentType) {
  const std::string_view type = Trim(contentType.substr(0, contentType.find(';')));
  if (!EqualsIgnoringAsciiCase(type, "multipart/form-data")) return std::nullopt;
  auto boundary = Parameter(contentType, "boundary");
  if (!boundary || boundary->empty() || boundary->size() > 200) return std::nullopt;
  return boundary;
}

// delimiter_ is declared before next_, so it is ready when next_ is built from it. For boundary XY
// they are --XY and CR LF --XY, 4 and 6 bytes. The sink is held by reference and must outlive the
// reader.
MultipartReader::MultipartReader(std::string_view boundary, MultipartSink& sink)
    : delimiter_("--" + std::string(boundary)), next_("\r\n" + delimiter_), sink_(sink) {}

// The state changes before the throw, so a later Feed or Finish returns quietly instead of parsing
// on from the middle of broken input.
void MultipartReader::Fail(const char* why) {
  state_ = State::kFailed;
  held_.clear();
  throw BadRequest(why);
}

void MultipartReader::Feed(std::string_view bytes) {
  if (state_ == State::kDone || state_ == State::kFailed) return;
  held_.append(bytes);
  std::size_t pos = 0;
  // Erasing waits until the loop ends, because pos and the views given to the sink refer to held_
  // as it stands.
  while (Step(pos)) {
  }
  held_.erase(0, pos);
}

void MultipartReader::Finish() {
  switch (state_) {
    case State::kDone:
    case State::kFailed:
      return;
    case State::kStart:
    case State::kPreamble:
      Fail("multipart body without its boundary");
    case State::kAfterDelimiter:
    case State::kLineEnd:
      Fail("multipart delimiter without line end");
    case State::kHeaders:
    case State::kContent:
      Fail("multipart part not terminated");
  }
}

// Makes at most one state change per call and moves pos only forward. True means call again, even
// if pos stayed put; false means wait for more bytes or, after the closing delimiter, stop.
bool MultipartReader::Step(std::size_t& pos) {
  const std::string_view held(held_);
  // The bytes at the end that may be the start of a delimiter still to come.
  const std::size_t keep = next_.size() - 1;
  switch (state_) {
    case State::kStart:
      // The body may begin with its first delimiter, or with a preamble.
      if (held.size() - pos < delimiter_.size()) return false;
      if (held.substr(pos, delimiter_.size()) == delimiter_) {
        pos += delimiter_.size();
        state_ = State::kAfterDelimiter;
      } else {
        // pos stays where it is, so the preamble search still sees a CR LF that opens the body.
        state_ = State::kPreamble;
      }
      return true;
    case State::kPreamble:
    case State::kContent: {
      const std::size_t found = Find(held, pos, next_);
      if (found == std::string_view::npos) {
        // Without a match, the last keep bytes may begin a delimiter cut by the end of the piece,
        // so they stay. With a 6-byte next_ and 20 held bytes, keep is 5 and safe is 15; a match
        // starting at 14 would have been whole and found. safe can lie behind pos when little is
        // left, hence the check.
        const std::size_t safe = held.size() > keep ? held.size() - keep : 0;
        if (safe > pos) {
          if (state_ == State::kContent) sink_.PartContent(held.substr(pos, safe - pos));
          pos = safe;
        }
        return false;
      }
      if (state_ == State::kContent) {
        if (found > pos) sink_.PartContent(held.substr(pos, found - pos));
        sink_.EndPart();
      }
      pos = found + next_.size();
      state_ = State::kAfterDelimiter;
      return true;
    }
    case State::kAfterDelimiter:
      if (held.size() - pos < 2) return false;
      if (held.substr(pos, 2) == "--") {  // the closing delimiter; what follows is dropped
        pos = held.size();
        state_ = State::kDone;
        return false;
      }
      state_ = State::kLineEnd;
      return true;
    case State::kLineEnd:
      while (pos < held.size() && (held[pos] == ' ' || held[pos] == '\t')) ++pos;
      if (held.size() - pos < 2) return false;
      if (held.substr(pos, 2) != "\r\n") Fail("multipart delimiter without line end");
      pos += 2;
      state_ = State::kHeaders;
      return true;
    case State::kHeaders: {
      const std::size_t end = held.find("\r\n\r\n", pos);
      if (end == std::string_view::npos) {
        // Checked while the blank line is still missing, so a header block that does not end
        // cannot make held_ grow without bound.
        if (held.size() - pos > kHeaderLimit) Fail("multipart part headers too long");
        return false;
      }
      std::string_view headers = held.substr(pos, end - pos);
      // These views point into held_, which Feed erases after the steps, so a sink must copy what
      // it wants to keep. A part lacking one of these gives empty text for it.
      std::string_view name, fileName, contentType;
      while (!headers.empty()) {
        const std::size_t lineEnd = std::min(headers.find("\r\n"), headers.size());
        const std::string_view line = headers.substr(0, lineEnd);
        headers.remove_prefix(std::min(lineEnd + 2, headers.size()));
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) Fail("multipart header without a colon");
        const std::string_view header = Trim(line.substr(0, colon));
        const std::string_view value = Trim(line.substr(colon + 1));
        if (EqualsIgnoringAsciiCase(header, "Content-Disposition")) {
          name = Parameter(value, "name").value_or("");
          fileName = Parameter(value, "filename").value_or("");
        } else if (EqualsIgnoringAsciiCase(header, "Content-Type")) {
          contentType = value;
        }
      }
      sink_.BeginPart(name, fileName, contentType);
      pos = end + 4;
      state_ = State::kContent;
      return true;
    }
    case State::kDone:
      pos = held.size();
      return false;
    case State::kFailed:
      return false;
  }
  return false;
}

std::vector<FormPart> ParseMultipart(std::string_view body, std::string_view boundary) {
  Collect collect;
  MultipartReader reader(boundary, collect);
  reader.Feed(body);
  reader.Finish();
  return std::move(collect.parts);
}

const FormPart* FindPart(const std::vector<FormPart>& parts, std::string_view name) {
  for (const FormPart& part : parts) {
    if (part.name == name) return &part;
  }
  return nullptr;
}

StreamedForm::StreamedForm(std::string_view boundary, std::string fileName,
                           std::unique_ptr<FilePartSink> sink)
    : reader_(boundary, *this), fileName_(std::move(fileName)), sink_(std::move(sink)) {}

void StreamedForm::Consume(std::string_view bytes) noexcept {
  taken_ += bytes.size();
  if (error_) return;
  try {
    reader_.Feed(bytes);
  } catch (...) {
    // noexcept forbids letting it out, so it is kept for Error(). It also stops further Feed
    // calls, which matters after a throw from PartContent: held_ was then not erased and would be
    // parsed again.
    error_ = std::current_exception();
  }
}

void StreamedForm::Finish() noexcept {
  if (error_) return;
  try {
    reader_.Finish();
  } catch (...) {
    error_ = std::current_exception();
  }
}

const std::string* StreamedForm::Value(std::string_view name) const {
  for (const Part& part : parts_) {
    if (!part.toSink && part.name == name) return &part.value;
  }
  return nullptr;
}

const StreamedForm::Part* StreamedForm::FilePart() const {
  for (const Part& part : parts_) {
    if (part.toSink) return &part;
  }
  return nullptr;
}

void StreamedForm::BeginPart(std::string_view name, std::string_view fileName,
                             std::string_view contentType) {
  Part part{std::string(name), std::string(fileName), std::string(contentType), {}, 0, false};
  // Chosen by field name alone, with or without a file name. A second part of that name is treated
  // like any other part.
  part.toSink = !fileSeen_ && name == fileName_;
  fileSeen_ = fileSeen_ || part.toSink;
  parts_.push_back(std::move(part));
}

void StreamedForm::PartContent(std::string_view bytes) {
  Part& part = parts_.back();
  part.size += bytes.size();
  if (part.toSink) {
    if (sinkError_ || !sink_) return;
    try {
      sink_->Write(bytes);
    } catch (...) {
      // The rest of the file is dropped; the other parts are still read.
      sinkError_ = std::current_exception();
    }
    return;
  }
  if (!part.fileName.empty()) return;  // another file: counted, not kept
  // The total runs across parts and is checked before the append, so kept values never pass 65,536
  // bytes: 65,000 plus a piece of 600 throws, while exactly 65,536 is accepted.
  valueBytes_ += bytes.size();
  if (valueBytes_ > kValueLimit) throw BadRequest("multipart field values beyond 64 KiB");
  part.value.append(bytes);
}

}  // namespace gatewaysim
