// The upload body's framing: the multipart builder with any text values and
// any file bytes, read out in pieces of any size and after a rewind to any
// offset (a 307 or 308 sends it again), then parsed back part by part by the
// simulator's multipart reader: every part is where it should be, with its
// exact bytes. The reader is also given the file's bytes as a whole body.
//
// A value or file that holds the delimiter itself cannot be framed by any
// builder that does not choose its boundary from the content (this one
// takes the local time, as the gateway's own client does); such inputs are
// left out.
#include "Multipart.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <array>
#include <fstream>

#include "FuzzCheck.h"
#include "http/MultipartForm.h"
#include "UntTavrel.h"
#include "http/Wire.h"

namespace {

using UntTavrel::detail::MultipartBody;

std::string ReadAll(MultipartBody& body, FuzzedDataProvider& input) {
  std::string out;
  std::array<char, 4096> buffer{};
  while (true) {
    const std::size_t want = input.ConsumeIntegralInRange<std::size_t>(1, buffer.size());
    const std::size_t got = body.Read(buffer.data(), want);
    FUZZ_CHECK(got != MultipartBody::kReadFailed);
    FUZZ_CHECK(got <= want);
    if (got == 0) return out;
    out.append(buffer.data(), got);
  }
}

const std::string& FilePath() {
  static const std::string path =
      "/tmp/morvix-fuzz-multipart-" + std::to_string(::getpid()) + ".bin";
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  static const std::array<const char*, 4> kNames{"CorpID", "LoginName", "Password", "MD5Str"};
  std::array<std::string, 4> values;
  for (std::string& value : values) value = input.ConsumeRandomLengthString(64);
  const std::string file = input.ConsumeRandomLengthString(8192);
  const std::string boundary = UntTavrel::detail::MakeBoundary();
  const std::string delimiter = "--" + boundary;
  for (const std::string& value : values) {
    if (UntTavrel::ToAsciiBytes(value).find(delimiter) != std::string::npos) return 0;
  }
  if (file.find(delimiter) != std::string::npos) return 0;
  std::ofstream(FilePath(), std::ios::binary | std::ios::trunc) << file;

  MultipartBody body(boundary);
  for (std::size_t i = 0; i < values.size(); ++i) body.AddText(kNames[i], values[i]);
  body.AddFile("F", FilePath());
  body.Finish();

  const std::string bytes = ReadAll(body, input);
  FUZZ_CHECK(bytes.size() == body.Size());

  // The file's range is where its bytes are.
  const auto ranges = body.FileRanges();
  FUZZ_CHECK(ranges.size() == 1);
  FUZZ_CHECK(ranges[0].end - ranges[0].begin == file.size());
  FUZZ_CHECK(bytes.substr(ranges[0].begin, file.size()) == file);

  // A rewind to any offset reads the same bytes from there.
  const std::uint64_t offset = input.ConsumeIntegralInRange<std::uint64_t>(0, bytes.size());
  FUZZ_CHECK(body.Seek(offset));
  FUZZ_CHECK(ReadAll(body, input) == bytes.substr(offset));
  FUZZ_CHECK(!body.Seek(bytes.size() + 1));

  const std::string contentType = body.ContentType();
  const auto boundaryOfType = gatewaysim::MultipartBoundary(contentType);
  FUZZ_CHECK(boundaryOfType && *boundaryOfType == boundary);
  const std::vector<gatewaysim::FormPart> parts = gatewaysim::ParseMultipart(bytes, boundary);
  FUZZ_CHECK(parts.size() == values.size() + 1);
  for (std::size_t i = 0; i < values.size(); ++i) {
    FUZZ_CHECK(parts[i].name == kNames[i]);
    FUZZ_CHECK(parts[i].fileName.empty() && parts[i].contentType.empty());
    FUZZ_CHECK(parts[i].content == UntTavrel::ToAsciiBytes(values[i]));
  }
  const gatewaysim::FormPart& last = parts.back();
  FUZZ_CHECK(last.name == "F" && last.fileName == FilePath());
  FUZZ_CHECK(last.contentType == UntTavrel::ContentTypeFor(FilePath()));
  FUZZ_CHECK(last.content == file);

  // Any bytes as a body: parts, or a refusal, nothing else.
  try {
    (void)gatewaysim::ParseMultipart(file, values[0].empty() ? "x" : values[0]);
  } catch (const gatewaysim::BadRequest&) {
  }
  return 0;
}
