// UploadFile's multipart body on the wire, byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "Multipart.h"
#include "UntTavrel.h"
#include "support/RawHttpServer.h"
#include "support/TestClient.h"

namespace {

using namespace testsupport;
namespace fs = std::filesystem;

// One constant feeds the fake gateway, the expected digest and the expected MD5Str part, so a
// client that altered the challenge or made up its own would fail the body comparison.
constexpr char kChallenge[] = "0123456789abcdef0123456789abcdef";

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps two runs at the same time apart. Tests within one process reuse the
    // same name, which works because TearDown removes the folder before the next SetUp.
    directory_ = fs::temp_directory_path() / ("morvix-upload-" + std::to_string(::getpid()));
    fs::create_directories(directory_);
  }
  void TearDown() override { fs::remove_all(directory_); }
  std::string Write(const std::string& name, const std::string& bytes) {
    const fs::path path = directory_ / name;
    // The unnamed stream is destroyed at the end of this statement, so the bytes are flushed and
    // the file closed before the caller gets the path to upload.
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }
  static std::string TextPart(const std::string& boundary, const std::string& name,
                              const std::string& value) {
    // The closing CRLF is the one that comes before the next delimiter, which is why no part
    // starts with one.
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
           value + "\r\n";
  }
  // The body the gateway expects, written out independently of the builder.
  static std::string ExpectedBody(const std::string& boundary, const std::string& corp,
                                  const std::string& asciiLogin, const std::string& digest,
                                  const std::string& asciiFileName, const std::string& type,
                                  const std::string& bytes) {
    // The order of the parts is part of what is checked. The file part comes last, and its
    // delimiter is repeated with two more hyphens to close the body. An empty file leaves the
    // blank line followed directly by CRLF and that closing delimiter.
    return TextPart(boundary, "CorpID", corp) + TextPart(boundary, "LoginName", asciiLogin) +
           TextPart(boundary, "Password", digest) + TextPart(boundary, "MD5Str", kChallenge) +
           "--" + boundary + "\r\nContent-Disposition: form-data; name=\"F\"; filename=\"" +
           asciiFileName + "\"\r\nContent-Type: " + type + "\r\n\r\n" + bytes + "\r\n--" +
           boundary + "--\r\n";
  }

  RawHttpServer server_{GatewayLike(kChallenge, "100 http://127.0.0.1/files/x/y")};
  // Initialised from server_, so it must stay declared after it.
  TestClient client_{server_.BaseAddress()};
  fs::path directory_;
};

TEST_F(UploadTest, BodyHasTheFivePartsInTheirLayout) {
  struct Case {
    const char* fileName;
    std::string bytes;
    const char* type;
  };
  // The PNG bytes are given with their length, 10, because a NUL is among them and a plain literal
  // would be cut there.
  const Case cases[] = {
      {"picture.PNG", std::string("\x89PNG\r\n\x1a\n\0\xff", 10), "image/png"},
      {"ring.mid", "MThd", "audio/midi"},
      {"202612220000000001.txt", "\xd4\xe7\xc9\xcf", "text/plain"},
      {"202612220000000002.ini", "[x]=5\r\n", "application/octet-stream"},
      {"empty.gif", "", "image/gif"},
  };
  for (const Case& c : cases) {
    const std::string path = Write(c.fileName, c.bytes);
    // The server keeps its requests across all cases, so each case counts from here: the challenge
    // is at index before and the upload at before + 1, which is 2 and 3 for the second file.
    const std::size_t before = server_.Requests().size();
    EXPECT_EQ(client_.UploadFile("1001", "demo", "pw", path), "100 http://127.0.0.1/files/x/y");
    const auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), before + 2) << c.fileName;
    const RawRequest& challenge = requests[before];
    const RawRequest& upload = requests[before + 1];
    EXPECT_EQ(challenge.Header("content-type"), "multipart/form-data");
    EXPECT_EQ(upload.method, "POST");
    EXPECT_EQ(upload.target, "/sms/FileUpLoad/");
    EXPECT_EQ(upload.Header("cookie"), "SID=u1");
    EXPECT_EQ(upload.Header("expect"), "");

    std::smatch match;
    // Kept in a named string because the match holds iterators into it, and match[1] is read
    // later.
    const std::string contentType = upload.Header("content-type");
    ASSERT_TRUE(std::regex_match(contentType, match,
                                 std::regex("multipart/form-data; boundary=(-{8}\\d{15})")))
        << contentType;
    const std::string boundary = match[1];
    // Computed with the library's own function, so this test checks that the digest is sent in its
    // place, not how it is made.
    const std::string digest = UntTavrel::MakePasswordDigest("1001", "demo", "pw", kChallenge);
    EXPECT_EQ(upload.body, ExpectedBody(boundary, "1001", "demo", digest, path, c.type, c.bytes))
        << c.fileName;
    EXPECT_EQ(upload.bodyLength, upload.body.size());
  }
}

TEST_F(UploadTest, ChineseLoginAndFileNameTravelAsQuestionMarks) {
  const std::string path = Write("图片.png", "x");
  client_.UploadFile("1002", "测试员", "mima", path);
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string boundary = requests[1]
                                   .Header("content-type")
                                   .substr(std::string("multipart/form-data; boundary=").size());
  const std::string asciiPath = (directory_ / "??.png").string();
  // The digest sees the login as "???" too.
  const std::string digest = UntTavrel::MakePasswordDigest("1002", "???", "mima", kChallenge);
  // The digest function replaces the characters itself, so callers may pass the login as typed and
  // still agree with the LoginName part.
  EXPECT_EQ(digest, UntTavrel::MakePasswordDigest("1002", "测试员", "mima", kChallenge));
  EXPECT_EQ(requests[1].body,
            ExpectedBody(boundary, "1002", "???", digest, asciiPath, "image/png", "x"));
}

TEST_F(UploadTest, AFileThatCannotBeOpenedSendsOnlyTheChallenge) {
  const std::string missing = (directory_ / "missing.png").string();
  // A directory is a case of its own because on POSIX systems opening one for reading can succeed,
  // with only the read failing.
  const std::string cases[] = {missing, "", directory_.string()};
  for (const std::string& path : cases) {
    const std::size_t before = server_.Requests().size();
    const std::string result = client_.UploadFile("1001", "demo", "pw", path);
    // A search from the end limited to position 0 is a test for a prefix, so the message may go on
    // with the reason.
    EXPECT_EQ(result.rfind("Cannot open file \"" + path + "\"", 0), 0u) << result;
    EXPECT_NE(result.rfind("100", 0), 0u);
    // The challenge is fetched before the file is opened, hence one request and not none.
    ASSERT_EQ(server_.Requests().size(), before + 1) << path;
    EXPECT_EQ(server_.Requests().back().target, "/sms/getMD5str/");
  }
}

TEST(UploadTypes, LookedUpByExtensionWithoutCase) {
  // Only the last extension of the last path component counts: "dir.png/file" has none, and
  // "archive.tar.gz" is looked up as gz, which falls back to the general type.
  const std::pair<const char*, const char*> cases[] = {
      {"a.png", "image/png"},
      {"A.JPG", "image/jpeg"},
      {"b.jpeg", "image/jpeg"},
      {"c.Gif", "image/gif"},
      {"d.bmp", "image/bmp"},
      {"e.wbmp", "image/vnd.wap.wbmp"},
      {"f.mid", "audio/midi"},
      {"g.MIDI", "audio/midi"},
      {"h.amr", "audio/amr"},
      {"i.mp3", "audio/mpeg"},
      {"j.wav", "audio/wav"},
      {"k.txt", "text/plain"},
      {"l.smil", "application/smil"},
      {"m.ini", "application/octet-stream"},
      {"noextension", "application/octet-stream"},
      {"dir.png/file", "application/octet-stream"},
      {"archive.tar.gz", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases)
    EXPECT_EQ(UntTavrel::detail::ContentTypeForFile(name), type) << name;
}

TEST(UploadBoundary, IsEightHyphensAndTheLocalTime) {
  // The groups add up to 15 digits, 12 down to the second and 3 after it, the same length that the
  // body test expects after the hyphens.
  EXPECT_TRUE(std::regex_match(
      UntTavrel::detail::MakeBoundary(),
      std::regex(
          "-{8}(0[1-9]|1[0-2])([0-2]\\d|3[01])\\d\\d([01]\\d|2[0-3])[0-5]\\d[0-5]\\d\\d{3}")));
}

TEST(UploadHeader, QuotesAndLineBreaksInAFileNameCannotBreakThePartHeader) {
  const fs::path path =
      fs::temp_directory_path() / ("morvix \"q\"\nx-" + std::to_string(::getpid()) + ".txt");
  std::ofstream(path) << "t";
  UntTavrel::detail::MultipartBody body("B");
  body.AddFile("F", path.string());
  body.Finish();
  // Size() is asked only after Finish(), when the body is complete, and a single Read must then
  // fill the whole buffer.
  std::string bytes(body.Size(), '\0');
  ASSERT_EQ(body.Read(bytes.data(), bytes.size()), bytes.size());
  // The quote must appear as %22 and the line feed as %0A. The expected text stops before the
  // process id, which differs from run to run.
  EXPECT_NE(
      bytes.find("filename=\"" + (fs::temp_directory_path() / "morvix %22q%22%0Ax-").string()),
      std::string::npos)
      << bytes;
  fs::remove(path);
}

}  // namespace
