// The gateway simulator as a peer: the library's operations against it, and
// raw HTTP where a test needs to send what the library never would.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "http/Wire.h"
#include "protocol/Accounts.h"
#include "protocol/SentText.h"
#include "support/SimulatorFixture.h"

namespace {

using namespace testsupport;
namespace fs = std::filesystem;

// Frame descriptions are uploaded as files, whose bytes nobody converts on the way, so the tests
// have to put them into the code page themselves.
std::string ToAnsi(const std::string& text) { return UntTavrel::ToAnsiBytes(text); }

// Binary mode leaves line ends and NUL bytes as they are. The stream closes at the end of its
// statement, so the file is complete when the caller gets the path to upload.
std::string WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
  return path.string();
}

// Gives each test its own running simulator and its own directory for files to upload, so ids,
// queues and stored messages never carry over from one test to the next.
class SimulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs apart, and the test's name keeps apart the tests of one
    // run.
    directory_ = fs::temp_directory_path() /
                 ("morvix-sim-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(directory_);
    simulator_ = StartSimulator();
  }
  void TearDown() override {
    // The simulator is destroyed before the files are deleted, while the directory still exists.
    simulator_.reset();
    fs::remove_all(directory_);
  }
  httplib::Client Client() { return httplib::Client(simulator_->BaseAddress()); }
  // Made anew on each call from the current simulator_, so it still reaches the right address
  // after a test has replaced the simulator in its body.
  TestClient gateway() const { return ClientFor(*simulator_); }
  // Returns the raw reply. linkId picks the kind of message: "2000" is long, "3000" multimedia,
  // "4000" push; "5000" is not known and is refused.
  std::string Submit(const std::string& mobs, const std::string& msg, const std::string& linkId) {
    return gateway().PutMt(kDemoCorp, kDemoLogin, kDemoPassword, "2", mobs, "", msg, "", "",
                           linkId);
  }
  std::string Upload(const std::string& path) {
    return gateway().UploadFile(kDemoCorp, kDemoLogin, kDemoPassword, path);
  }
  static std::string Reference(const std::string& uploadReply) {
    EXPECT_EQ(uploadReply.rfind("100", 0), 0u) << uploadReply;
    return std::string(gatewaysim::Trim(std::string_view(uploadReply).substr(3)));
  }

  fs::path directory_;
  std::unique_ptr<gatewaysim::Simulator> simulator_;
};

// The code tells how far the check got: 201 for the corporation, 202 for the login, 203 for the
// password. 101 means that the credentials were taken and nothing is waiting.
TEST_F(SimulatorTest, QueriesCheckTheCredentials) {
  struct Case {
    const char* corp;
    const char* login;
    const char* password;
    const char* expectedStart;
  };
  const Case cases[] = {
      {"1001", "demo", "demo123", "101 "},
      {"1001", "DEMO", "demo123", "101 "},  // the digest upper-cases the login
      {"1001", "demo", "wrong", "203 "},
      {"1001", "nobody", "demo123", "202 "},
      {"9999", "demo", "demo123", "201 "},
      {"", "", "", "201 "},
      {"1002", "测试员", "mima8888", "101 "},  // Chinese login in the code page
  };
  // Both queries are tried with each set, since reports and incoming messages must treat the same
  // credentials alike.
  for (const Case& c : cases) {
    EXPECT_EQ(gateway().GetReport(c.corp, c.login, c.password).rfind(c.expectedStart, 0), 0u)
        << c.corp << "/" << c.login << "/" << c.password;
    EXPECT_EQ(gateway().GetMo(c.corp, c.login, c.password, "2").rfind(c.expectedStart, 0), 0u)
        << c.corp << "/" << c.login;
  }
}

// Works with raw requests because the library always fetches a challenge and uses it properly. The
// order of the calls matters: a challenge is good for one use and belongs to the session whose
// cookie came with it.
TEST_F(SimulatorTest, ChallengeProblemsEachHaveTheirCode) {
  auto client = Client();
  auto query = [&](const std::string& fields, const std::string& cookie) {
    httplib::Headers headers;
    // Without a cookie the header is left out altogether, not sent empty.
    if (!cookie.empty()) headers.emplace("Cookie", cookie);
    // A lost connection becomes the text "no reply", which matches no code, so the comparison
    // fails with a readable message and an empty result is not dereferenced.
    auto res = client.Get(("/sms/getReport/?" + fields).c_str(), headers);
    return res ? res->body : std::string("no reply");
  };

  const RawChallenge first = FetchRawChallenge(client);
  ASSERT_EQ(first.md5str.size(), 32u);
  EXPECT_EQ(first.md5str.find_first_not_of("0123456789abcdef"), std::string::npos);
  // This use succeeds and spends the challenge. The same fields and cookie on the next line are
  // then refused, so nothing but the reuse can be the cause.
  EXPECT_EQ(query(CredentialFields(first), first.cookie).substr(0, 3), "101");
  EXPECT_EQ(query(CredentialFields(first), first.cookie).substr(0, 3), "214");  // reused

  const RawChallenge second = FetchRawChallenge(client);
  EXPECT_NE(second.md5str, first.md5str);
  EXPECT_EQ(query(CredentialFields(second), "").substr(0, 3), "215");  // no session cookie
  // A fresh challenge sent with the second one's cookie: both are real, but they do not belong
  // together.
  const RawChallenge third = FetchRawChallenge(client);
  EXPECT_EQ(query(CredentialFields(third), second.cookie).substr(0, 3), "215");  // another's

  // Has the right length and alphabet but was never issued, so it gets a code of its own, apart
  // from an empty value (211) and a field that is not there at all (301).
  RawChallenge unknown{"ffffffffffffffffffffffffffffffff", third.cookie};
  EXPECT_EQ(query(CredentialFields(unknown), third.cookie).substr(0, 3), "212");
  RawChallenge empty{"", third.cookie};
  EXPECT_EQ(query(CredentialFields(empty), third.cookie).substr(0, 3), "211");
  EXPECT_EQ(query("CorpID=1001&LoginName=demo&Password=x", third.cookie).substr(0, 3), "301");
  EXPECT_EQ(query("CorpID=1001&LoginName=demo&Password=x", third.cookie),
            "301 missing field MD5str");
}

TEST_F(SimulatorTest, SubmitStoresDecodedValuesAndQueuesReports) {
  // Holds the characters that mean something in a form body (& + = # %), a line break and Chinese
  // text, so a mistake in encoding or decoding on either side changes what is stored.
  const std::string text = "Tom & Jerry 1+1=2 #5 100% 测试\r\n第二行";
  // Blanks and line breaks around the numbers are dropped, while the leading plus is part of the
  // number and is kept.
  const std::string reply = Submit(" 13800138000,\r\n+8613900139000 ", text, "2000");
  ASSERT_EQ(reply.rfind("100 ", 0), 0u) << reply;

  const auto messages = simulator_->store().Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].msg, text);
  EXPECT_EQ(messages[0].kind, "long");
  EXPECT_EQ(messages[0].recipients, (std::vector<std::string>{"13800138000", "+8613900139000"}));
  // The number in the submit's reply is the id under which the store has the message.
  EXPECT_EQ(reply, "100 " + std::to_string(messages[0].id));

  const std::string reports = gateway().GetReport(kDemoCorp, kDemoLogin, kDemoPassword);
  EXPECT_EQ(reports.rfind("100 2\n", 0), 0u) << reports;
  // The bars on both sides make this match a whole mobile field followed by its status, not a
  // piece of a longer number.
  EXPECT_NE(reports.find("|13800138000|DELIVRD|"), std::string::npos) << reports;
  EXPECT_NE(reports.find("|+8613900139000|DELIVRD|"), std::string::npos) << reports;
  // Fetched once only.
  EXPECT_EQ(gateway().GetReport(kDemoCorp, kDemoLogin, kDemoPassword).substr(0, 3), "101");
}

// A malformed number refuses the whole submit even when a good one stands beside it. A number
// refused by a rule is different: there the other recipients are still served.
TEST_F(SimulatorTest, SubmitRefusalsStoreNothing) {
  struct Case {
    const char* mobs;
    const char* msg;
    const char* linkId;
    const char* expected;
  };
  // Four digits are too few and 21 are too many. The list of blanks and a comma holds no recipient
  // at all, which counts as an invalid field and not as a refused number. For a multimedia message
  // Msg has to be the reference of an upload.
  const Case cases[] = {
      {"13800138000,12ab5", "hi", "", "303 refused number: 12ab5"},
      {"1234", "hi", "", "303 refused number: 1234"},
      {"123456789012345678901", "hi", "", "303 refused number: 123456789012345678901"},
      {" , \r\n", "hi", "", "302 invalid field Mobs: no recipient"},
      {"13800138000", "hi", "5000", "304 unknown message kind: LinkID 5000"},
      {"13800138000", "", "", "302 invalid field Msg: empty"},
      {"13800138000", "http://127.0.0.1:1/files/x/y.ini", "3000", "305 unknown reference: "},
  };
  for (const Case& c : cases) {
    // Only the start is compared, since the reply to an unknown reference goes on after the colon.
    EXPECT_EQ(Submit(c.mobs, c.msg, c.linkId).rfind(c.expected, 0), 0u)
        << c.mobs << " " << c.linkId;
  }
  // One check after the loop is enough: all cases use the same simulator, so a message kept by any
  // of them would show here.
  EXPECT_TRUE(simulator_->store().Messages().empty());
}

TEST_F(SimulatorTest, SqlMetacharactersAreStoredVerbatim) {
  // Quotes, a comment mark, a backslash, a format directive and a control character: text that
  // would change or break a statement if it were pasted into one.
  const std::string text = "'); DROP TABLE messages; -- \" \\ %s \x01";
  ASSERT_EQ(Submit("13800138000", text, "4000").substr(0, 3), "100");
  const auto messages = simulator_->store().Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].msg, text);
  EXPECT_EQ(messages[0].kind, "push");
}

TEST_F(SimulatorTest, UploadsAreServedBackByReference) {
  // The length is given because the bytes contain a NUL, where a plain C string would end. The ten
  // are the eight of the PNG signature, the NUL and 0xff.
  const std::string bytes("\x89PNG\r\n\x1a\n\0\xff", 10);
  const std::string reference = Reference(Upload(WriteFile(directory_ / "pic ture.PNG", bytes)));
  ASSERT_EQ(reference.rfind(simulator_->BaseAddress() + "/files/", 0), 0u) << reference;
  // The reference carries only the file's last name, with the blank made an underscore and the
  // case of the extension kept.
  EXPECT_EQ(reference.substr(reference.rfind('/') + 1), "pic_ture.PNG");

  // The client already has the host and port, so they are cut off the reference to leave the path.
  auto res = Client().Get(reference.substr(simulator_->BaseAddress().size()).c_str());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, bytes);
  EXPECT_EQ(res->get_header_value("Content-Type"), "image/png");

  const auto uploads = simulator_->store().Uploads();
  ASSERT_EQ(uploads.size(), 1u);

  // The sample ring tone that the window's sound box starts with.
  auto sample = Client().Get("/samples/ring.mid");
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->get_header_value("Content-Type"), "audio/midi");
  // A standard MIDI file begins with the chunk name MThd, so this tells a real tune from an error
  // page.
  EXPECT_EQ(sample->body.substr(0, 4), "MThd");
  // The upload's record keeps the name just as the library sent it, with the full path and the
  // blank; only the reference uses the cleaned name.
  EXPECT_EQ(uploads[0].fileName, (directory_ / "pic ture.PNG").string());
  EXPECT_EQ(uploads[0].size, 10);
}

// A multimedia message is built in steps: upload the pieces, write their references into a
// description, upload that, and submit its reference as Msg. Each step needs the reply of the one
// before.
TEST_F(SimulatorTest, MultimediaSubmitResolvesTheFrame) {
  const std::string picture = Reference(Upload(WriteFile(directory_ / "a.gif", "GIF89a")));
  const std::string text = Reference(Upload(WriteFile(directory_ / "t.txt", "hello")));
  // The name ends in .invalid, which is reserved and never resolves. The submit still succeeds, so
  // an address outside the simulator is stored as given.
  const std::string sound = "http://example.invalid/ring.mid";
  // The first line gives the play time and the others one address each, here in the order sound,
  // picture, text.
  const std::string description =
      ToAnsi("[播放时间]=7\r\n" + sound + "\r\n" + picture + "\r\n" + text + "\r\n");
  const std::string descRef = Reference(Upload(WriteFile(directory_ / "d.ini", description)));

  const std::string reply = gateway().PutMt(kDemoCorp, kDemoLogin, kDemoPassword, "2",
                                            "13800138000", "彩信测试", descRef, "", "", "3000");
  ASSERT_EQ(reply.rfind("100 ", 0), 0u) << reply;
  const auto messages = simulator_->store().Messages();
  ASSERT_EQ(messages.size(), 1u);
  // Fatal, because the lines after it read through the optional, which must not be done when it is
  // empty.
  ASSERT_TRUE(messages[0].frame.has_value());
  EXPECT_EQ(messages[0].frame->playTime, 7);
  EXPECT_EQ(messages[0].frame->sound, sound);
  EXPECT_EQ(messages[0].frame->picture, picture);
  EXPECT_EQ(messages[0].frame->text, text);
  // The title travels in a field of its own, since Msg is taken up by the description's reference.
  EXPECT_EQ(messages[0].mmsTitle, "彩信测试");

  // Picture and text only: the text is told apart by its type.
  const std::string twoRef = Reference(Upload(WriteFile(
      directory_ / "e.ini", ToAnsi("[播放时间]=5\r\n" + picture + "\r\n" + text + "\r\n"))));
  ASSERT_EQ(gateway()
                .PutMt(kDemoCorp, kDemoLogin, kDemoPassword, "2", "13800138000", "", twoRef, "", "",
                       "3000")
                .substr(0, 3),
            "100");
  // Messages() lists the oldest first, so back() is the submit just made. The frame is copied out
  // and does not depend on the list staying alive.
  const auto frame = simulator_->store().Messages().back().frame;
  ASSERT_TRUE(frame.has_value());
  // With two addresses the first is not taken for the sound; that field stays empty.
  EXPECT_EQ(frame->sound, "");
  EXPECT_EQ(frame->picture, picture);
  EXPECT_EQ(frame->text, text);

  // A description naming an upload that does not exist is refused.
  const std::string badRef = Reference(Upload(WriteFile(
      directory_ / "f.ini", "[" + ToAnsi("播放时间") + "]=5\r\n" + simulator_->BaseAddress() +
                                "/files/00000000000000000000000000000000/x.png\r\n")));
  // The same code as for an unknown reference in Msg itself, so a missing piece is noticed at
  // submit time.
  EXPECT_EQ(gateway()
                .PutMt(kDemoCorp, kDemoLogin, kDemoPassword, "2", "13800138000", "", badRef, "", "",
                       "3000")
                .substr(0, 3),
            "305");
}

// A frame description is read whole, so one larger than 64 KiB is refused
// before it is read; one of exactly 64 KiB (its padding blank lines, which
// name nothing) is taken.
TEST_F(SimulatorTest, AFrameDescriptionHasABound) {
  const std::string picture = Reference(Upload(WriteFile(directory_ / "a.gif", "GIF89a")));
  // The part that means something; it is far shorter than either size below, so the resize only
  // adds to it.
  const std::string start = ToAnsi("[播放时间]=5\r\n" + picture + "\r\n");
  const struct {
    std::size_t size;
    std::string reply;
  } cases[] = {
      {65536, "100 "},
      {65537, "302 invalid frame description: larger than 65536 bytes"},
  };
  // The sizes lie one byte apart on either side of the bound, 64 * 1024 = 65536, so an off-by-one
  // in the comparison fails one of the two.
  for (const auto& c : cases) {
    std::string description = start;
    description.resize(c.size, '\n');
    const std::string ref = Reference(Upload(WriteFile(directory_ / "big.ini", description)));
    const std::string reply = gateway().PutMt(kDemoCorp, kDemoLogin, kDemoPassword, "2",
                                              "13800138000", "", ref, "", "", "3000");
    // Only as much of the reply as the case expects is compared, since an accepted one goes on
    // with the message id.
    EXPECT_EQ(reply.substr(0, c.reply.size()), c.reply) << c.size;
  }
}

TEST_F(SimulatorTest, UploadRefusals) {
  auto client = Client();
  const RawChallenge c = FetchRawChallenge(client);
  // The digest is computed over this very challenge, so the credentials are good and the missing
  // file is the only thing left to refuse.
  const std::string digest =
      UntTavrel::MakePasswordDigest(kDemoCorp, kDemoLogin, kDemoPassword, c.md5str);
  httplib::Headers headers{{"Cookie", c.cookie}};
  httplib::MultipartFormDataItems noFile{{"CorpID", kDemoCorp, "", ""},
                                         {"LoginName", kDemoLogin, "", ""},
                                         {"Password", digest, "", ""},
                                         {"MD5Str", c.md5str, "", ""}};
  auto res = client.Post("/sms/FileUpLoad/", headers, noFile);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body.substr(0, 3), "306");

  // A file name that tries to leave the store is only metadata.
  const std::string traversal = UploadAs(client, "../../etc/passwd", "text/plain", "x");
  // Accepted, not refused: the directories in the name are dropped and just the last part,
  // "passwd", appears in the reference.
  ASSERT_EQ(traversal.substr(0, 4), "100 ") << traversal;
  EXPECT_EQ(traversal.substr(traversal.rfind('/') + 1), "passwd");

  // Wrong digest.
  const RawChallenge c3 = FetchRawChallenge(client);
  // Uses a new challenge and a proper file part, so the digest "0" is the only thing wrong and the
  // 203 can come from nothing else.
  httplib::MultipartFormDataItems wrong{{"CorpID", kDemoCorp, "", ""},
                                        {"LoginName", kDemoLogin, "", ""},
                                        {"Password", "0", "", ""},
                                        {"MD5Str", c3.md5str, "", ""},
                                        {"F", "x", "a.txt", "text/plain"}};
  res = client.Post("/sms/FileUpLoad/", {{"Cookie", c3.cookie}}, wrong);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body.substr(0, 3), "203");
}

// These requests fail as HTTP, before any gateway code is worked out, so they are told by status
// and not by a number in the body.
TEST_F(SimulatorTest, MalformedRequestsGetStatusCodesNotCrashes) {
  auto client = Client();
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    const char* contentType;
    int status;
  };
  // A percent sign must be followed by two hex digits: "%zz" and "%G1" have wrong ones and "%4"
  // breaks off. 405 is a known address with the wrong method, 404 an unknown address or file. The
  // multipart body lacks its closing boundary.
  const Case cases[] = {
      {"GET", "/sms/getReport/?CorpID=%zz", "", "", 400},
      {"GET", "/sms/getMo/?CorpID=1001&LoginName=%4", "", "", 400},
      {"POST", "/sms/putMt/", "CorpID=%G1", "application/x-www-form-urlencoded", 400},
      {"POST", "/sms/getReport/", "", "text/plain", 405},
      {"GET", "/sms/putMt/", "", "", 405},
      {"GET", "/no/such/address", "", "", 404},
      {"POST", "/sms/FileUpLoad/",
       "--x\r\nContent-Disposition: form-data; name=\"F\"\r\n\r\nunterminated",
       "multipart/form-data; boundary=x", 400},
      {"GET", "/files/00000000000000000000000000000000/x.png", "", "", 404},
  };
  for (const Case& c : cases) {
    httplib::Result res = std::string(c.method) == "GET"
                              ? client.Get(c.path)
                              : client.Post(c.path, c.body, c.contentType);
    // An error status still counts as a result; the result is empty only when no reply came, as
    // after a crash.
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.path;
  }
  // Still serving.
  EXPECT_EQ(gateway().GetReport(kDemoCorp, kDemoLogin, kDemoPassword).substr(0, 3), "101");
}

// Sends raw bytes on a new connection and gives the reply's status line.
std::string RawStatusLine(int port, const std::string& request) {
  // A plain socket, because an HTTP client would work out the Content-Length itself and could not
  // announce a body that it does not send.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  // If the connection fails the reply stays empty, and the caller's comparison reports it.
  // MSG_NOSIGNAL turns a write to a connection the server has already closed into an error return;
  // without it SIGPIPE would end the whole test program.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[512];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) reply.assign(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // When there is no line break, find gives npos and the whole reply is returned.
  return reply.substr(0, reply.find("\r\n"));
}

TEST_F(SimulatorTest, ExpiredChallengeIsToldApart) {
  // The fixture's simulator was started without the test's clock, so it is replaced by one that
  // has it.
  simulator_.reset();
  auto clock = std::make_shared<gatewaysim::ManualClock>();
  simulator_ = StartSimulator("", 0, 10u << 20, clock);
  auto client = Client();
  const RawChallenge c = FetchRawChallenge(client);
  // The cookie and the digest are right and the challenge is unused, so its age of 301 seconds is
  // the only reason for a refusal.
  clock->Advance(301);
  auto res = client.Get(("/sms/getReport/?" + CredentialFields(c)).c_str(), {{"Cookie", c.cookie}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "213 challenge expired");
}

TEST_F(SimulatorTest, HugeDeclaredBodiesAndOddFileNamesAreHandled) {
  simulator_.reset();
  simulator_ = StartSimulator("", 0, 1024);
  const int port =
      std::stoi(simulator_->BaseAddress().substr(simulator_->BaseAddress().rfind(':') + 1));
  // The request announces about 100 terabytes but sends the eight bytes of "CorpID=1". The refusal
  // has to come from the header alone, since waiting for the rest would never end.
  EXPECT_EQ(
      RawStatusLine(port,
                    "POST /sms/putMt/ HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999\r\n"
                    "Content-Type: application/x-www-form-urlencoded\r\n\r\nCorpID=1"),
      "HTTP/1.1 413 Payload Too Large");
  // A NUL and a traversal in the client's file name: stored under a safe name.
  auto client = Client();
  // The length is spelled out so that the string goes on past the NUL in its middle. The backslash
  // and the slashes try both kinds of path separator.
  const std::string reply = UploadAs(client, std::string("..\\a\0b/../..", 13), "text/plain", "x");
  // The upload is taken, and the two checks that follow make sure that neither the NUL nor a step
  // up to a parent directory gets into the reference.
  EXPECT_EQ(reply.substr(0, 4), "100 ") << reply;
  EXPECT_EQ(reply.find('\0'), std::string::npos);
  EXPECT_EQ(reply.find("/.."), std::string::npos) << reply;
}

TEST_F(SimulatorTest, OversizedBodyIsRefused) {
  simulator_.reset();
  simulator_ = StartSimulator("", 0, 1024);
  // 4096 bytes against a bound of 1024. Here the body is really sent, through the library, which
  // hands back the HTTP status line as its reply when there is no gateway reply.
  const std::string reply = Upload(WriteFile(directory_ / "big.bin", std::string(4096, 'x')));
  EXPECT_EQ(reply, "HTTP/1.1 413 Payload Too Large");
}

TEST_F(SimulatorTest, IncomingMessagesArePercentEncodedUtf8) {
  auto client = Client();
  // Contains the two characters that give the reply its shape, the newline between lines and the
  // bar between fields, and also a blank and a plus, which form encoding treats specially.
  const std::string text = "你好 1+1\n|end";
  auto res = client.Post(
      "/sim/mo",
      "CorpID=1001&Mobile=13800138000&SubNumber=88&Text=" + UntTavrel::EncodeFormValue(text),
      "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body.substr(0, 4), "100 ");

  const std::string reply = gateway().GetMo(kDemoCorp, kDemoLogin, kDemoPassword, "2");
  ASSERT_EQ(reply.rfind("100 1\n13800138000|88|", 0), 0u) << reply;
  // The last bar is sure to be the one before the text, because a bar inside the text arrives as
  // %7C.
  const std::string encoded = reply.substr(reply.rfind('|') + 1);
  // A blank becomes %20 and not a plus, a real plus becomes %2B, and each of the two Chinese
  // characters becomes its three UTF-8 bytes.
  EXPECT_EQ(encoded, "%E4%BD%A0%E5%A5%BD%201%2B1%0A%7Cend");
  EXPECT_EQ(UntTavrel::DecodeUrl(encoded), text);
  // Like reports, incoming messages are handed over once.
  EXPECT_EQ(gateway().GetMo(kDemoCorp, kDemoLogin, kDemoPassword, "2").substr(0, 3), "101");
}

// An incoming message can only be queued for an account the simulator has;
// "10011001" is what a form that appends to a prefilled CorpID sent.
TEST_F(SimulatorTest, IncomingMessageForAnUnknownCorpIdIsRefused) {
  auto client = Client();
  for (const std::string corp : {"9999", "10011001"}) {
    auto res = client.Post("/sim/mo", "CorpID=" + corp + "&Mobile=13800138000&Text=hi",
                           "application/x-www-form-urlencoded");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "201 unknown CorpID: " + corp);
  }
  // Nothing reached the demo account either: "10011001" must not be taken for 1001 because it
  // begins with it.
  EXPECT_EQ(gateway().GetMo(kDemoCorp, kDemoLogin, kDemoPassword, "2").substr(0, 3), "101");
}

TEST_F(SimulatorTest, AdminListingIsJson) {
  // The quotes and the line break have to be escaped in JSON; left as they are they would end the
  // string early or make the listing invalid.
  ASSERT_EQ(Submit("13800138000", "say \"hi\"\n", "").substr(0, 3), "100");
  auto res = Client().Get("/sim/messages");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_NE(res->body.find("\"msg\":\"say \\\"hi\\\"\\n\""), std::string::npos) << res->body;
  EXPECT_NE(res->body.find("\"recipients\":[\"13800138000\"]"), std::string::npos) << res->body;
}

// Runs two simulators one after the other on the same database file. The braces destroy the first
// before the second opens it.
TEST(SimulatorStorage, DataSurvivesARestart) {
  const fs::path db =
      fs::temp_directory_path() / ("morvix-restart-" + std::to_string(::getpid()) + ".db");
  // Clears a file that an earlier run with the same process id may have left, which would add
  // messages to the count.
  fs::remove(db);
  {
    auto simulator = StartSimulator(db.string());
    ASSERT_EQ(
        ClientFor(*simulator)
            .PutMt(kDemoCorp, kDemoLogin, kDemoPassword, "2", "13800138000", "", "kept", "", "", "")
            .substr(0, 3),
        "100");
  }
  {
    auto simulator = StartSimulator(db.string());
    const auto messages = simulator->store().Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].msg, "kept");
    // The report was not fetched before the restart, so it has to be waiting still: the queue is
    // kept along with the messages.
    const std::string reports =
        ClientFor(*simulator).GetReport(kDemoCorp, kDemoLogin, kDemoPassword);
    EXPECT_EQ(reports.rfind("100 1\n", 0), 0u) << reports;
  }
  fs::remove(db);
  // SQLite keeps its write-ahead log and shared memory in files beside the database, so these are
  // removed by name along with the uploads directory.
  fs::remove(db.string() + "-wal");
  fs::remove(db.string() + "-shm");
  fs::remove_all(db.string() + "-uploads");
}

TEST(SimulatorStorage, ReportsWaitForTheDelay) {
  // The second argument is the delay before reports become due, long enough here that none can
  // come while the test runs.
  auto simulator = StartSimulator("", 3600);
  ASSERT_EQ(
      ClientFor(*simulator)
          .PutMt(kDemoCorp, kDemoLogin, kDemoPassword, "2", "13800138000", "", "x", "", "", "")
          .substr(0, 3),
      "100");
  // 101 although the submit was accepted: a report that is not due yet looks the same as no
  // report.
  EXPECT_EQ(ClientFor(*simulator).GetReport(kDemoCorp, kDemoLogin, kDemoPassword).substr(0, 3),
            "101");
}

TEST(SimulatorStartup, APortInUseIsRefused) {
  auto first = StartSimulator();
  gatewaysim::Options options;
  // Takes the port that the first simulator holds; first stays alive to the end of the test, so
  // the port stays taken.
  options.port = std::stoi(first->BaseAddress().substr(first->BaseAddress().rfind(':') + 1));
  options.logRequests = false;
  // Built outside the EXPECT_THROW, so the error has to come from Bind and not from the
  // constructor.
  gatewaysim::Simulator second(options, {});
  EXPECT_THROW(second.Bind(), std::runtime_error);
}

TEST(SimulatorAccounts, BadLinesAreNamed) {
  const fs::path path =
      fs::temp_directory_path() / ("morvix-accounts-" + std::to_string(::getpid()) + ".csv");
  // The broken line is the third in the file, so comment lines count when lines are numbered. The
  // good line before it shows that the error is not given for every entry.
  std::ofstream(path) << "# comment\n1001,demo,pw\nbroken line\n";
  try {
    gatewaysim::LoadAccounts(path.string());
    ADD_FAILURE() << "no error for a bad line";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("line 3"), std::string::npos) << e.what();
  }
  // A file that cannot be opened is an error of the same type, not an empty list of accounts.
  EXPECT_THROW(gatewaysim::LoadAccounts("/nonexistent/accounts.csv"), std::runtime_error);
  fs::remove(path);
}

// A field's bytes read in the code page: plain ASCII values come back as
// they are only where the code page reads them so. Expected texts from
// Python's codecs.
TEST(SentText, ReadsAFieldAsTheCodePageDoes) {
  // "ab" is the bytes 61 62. UTF-16LE reads them as the single unit 0x6261, and IBM037, an EBCDIC
  // page, as a slash and an accented letter, so ASCII bytes cannot simply be passed through.
  const struct {
    const char* codePage;
    std::string bytes;
    std::string text;
  } cases[] = {
      {"GBK", "1001", "1001"},
      {"GBK", "a-b_c.d, 9", "a-b_c.d, 9"},
      {"GBK", "\xb2\xe2\xca\xd4", "测试"},
      {"UTF-16LE", "ab", "扡"},
      {"UTF-7", "+ZeVnLIqe-", "日本語"},
      {"IBM037", "ab", "/Â"},
  };
  for (const auto& c : cases) {
    // Adds the code page and the bytes to any failure message, since all the cases share the same
    // lines.
    SCOPED_TRACE(std::string(c.codePage) + " " + c.bytes);
    const auto codePage = UntTavrel::CodePage::Open(c.codePage);
    ASSERT_TRUE(codePage);
    // Both ways of decoding must give the same text, so a shortcut for plain values in one of them
    // cannot drift from the other.
    EXPECT_EQ(gatewaysim::DecodeSent(*codePage, c.bytes), c.text);
    EXPECT_EQ(codePage->Decode(c.bytes), c.text);
  }
}

// A value a request sent is a secret when it is the password, or a first
// stage for the account's login name or for the login name as sent.
// Expected digests from Python's hashlib.
TEST(AccountBook, KnowsTheSecretsInAnyLoginSpelling) {
  // The book holds the login as "demo", while the requests below spell it in different ways.
  const gatewaysim::AccountBook book({{"1001", "demo", "demo123"}});
  const struct {
    const char* value;
    const char* loginSent;
    // True when the value gives away the password or a digest made from it. Hex digits count in
    // either case, and the digest made with "Demo" as spelled is a secret only when the request
    // sent that spelling. A digest of a shortened password is not one.
    bool secret;
  } cases[] = {
      {"demo123", "demo", true},
      {"cb9aed9c029e399e8e7f9601f307878b", "demo", true},  // md5("1001DEMOdemo123")
      {"CB9AED9C029E399E8E7F9601F307878B", "Demo", true},
      {"7a6e35969fa49845755ca3ed4683c0cf", "Demo", true},   // md5("1001Demodemo123"), as sent
      {"7a6e35969fa49845755ca3ed4683c0cf", "demo", false},  // no such form for "demo"
      {"eba396698e7f5eef45cab8a29d510b73", "demo", false},  // md5("1001DEMOdemo12")
      {"eba396698e7f5eef45cab8a29d510b73", "Demo", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(book.IsSecret(c.value, "1001", c.loginSent), c.secret)
        << c.value << " " << c.loginSent;
  }
}

}  // namespace
