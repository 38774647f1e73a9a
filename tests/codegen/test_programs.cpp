// Every generated program, in every language, saved to a file and run twice
// in a row against the simulator: each run must send the same method, path,
// query and body bytes as the library sends for the same input (challenge,
// digest, cookie, the boundary's time stamp, the working files' time stamps
// and the gateway's file tokens aside), get 100, and leave the text stored
// as it was typed. The inputs hold the texts that break programs written
// carelessly: quotes, $(...), backslashes, */, ?>, line breaks.
//
// The toolchains come from scripts/test (MORVIX_CODEGEN_PACKAGES); a build
// without one reports its tests skipped.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Codegen.h"
#include "Multimedia.h"
#include "ProgramCommands.h"
#include "Text.h"
#include "UntTavrel.h"
#include "cli/Process.h"
#include "support/RecordingRelay.h"
#include "support/SimulatorFixture.h"

namespace {

namespace fs = std::filesystem;
using codegen::Language;

// A distinctive password: no source may hold it, nor its first stage.
constexpr char kPassword[] = "Pw-9c1e:qz!";

struct Account {
  std::string corp, login, password;
  std::string digestLogin;  // the login as the digest reads it: a-z upper-cased, "?" outside ASCII
};

const Account kDemo{"1001", "demo", kPassword, "DEMO"};
const Account kQuoteLogin{"1003", "o'brien", kPassword, "O'BRIEN"};
const Account kChineseLogin{"1004", "测试员", kPassword, "???"};
const Account kHostileLogin{"1005", "x\"$(id)`\\'*/?>", kPassword, "X\"$(ID)`\\'*/?>"};

std::vector<gatewaysim::Account> Accounts() {
  std::vector<gatewaysim::Account> accounts;
  for (const Account& a : {kDemo, kQuoteLogin, kChineseLogin, kHostileLogin})
    accounts.push_back({a.corp, a.login, a.password});
  return accounts;
}

// Texts that end a string or a comment in one language or another.
const std::string kHostile =
    "'\"$(touch /tmp/morvix-owned)`id`${HOME}\\n\\u000a\\\\ */ /* ?> <?php # -- %s {0} \r\n"
    "\t'''\"\"\" end";
// A line separator (a line break to JavaScript) and a right-to-left
// override, which the code page cannot carry: both arrive as "?".
const std::string kTreacherous = " \xE2\x80\xA8 \xE2\x80\xAE end";
const std::string kTreacherousStored = " ? ? end";

enum class Kind { Send, Mms, Mo, Report, Upload };

struct Case {
  std::string name;
  Kind kind = Kind::Send;
  Account account = kDemo;
  compose::TextMessage text;       // Send
  compose::MultimediaMessage mms;  // Mms; file names are made in the work folder
  std::string stored;              // Send: the text kept, when not the text as sent
  std::string uploadName;          // Upload: a file made in the work folder
  std::string picture = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR fake picture bytes";
};

std::vector<Case> Cases() {
  std::vector<Case> cases;
  {
    Case c;
    c.name = "send_chinese_euro_signs_quote_crlf_several";
    c.text.mobs = "13800138000,13900139000\r\n13700137000";
    c.text.text = "会议改到三点，5€ & + = # % \"引号\" 'single'\r\n第二行";
    cases.push_back(c);
  }
  {
    Case c;
    c.name = "send_login_with_quote";
    c.account = kQuoteLogin;
    c.text.mobs = "13800138000";
    c.text.text = "Hello from o'brien";
    cases.push_back(c);
  }
  {
    Case c;
    c.name = "send_chinese_login";
    c.account = kChineseLogin;
    c.text.mobs = "13800138000";
    c.text.text = "测试员的消息";
    c.text.subNumber = "01";
    cases.push_back(c);
  }
  {
    Case c;
    c.name = "send_long";
    c.text.mobs = "13800138000";
    c.text.kind = compose::TextKind::Long;
    for (int i = 0; i < 12; ++i) c.text.text += "这是一条很长的短信，";
    cases.push_back(c);
  }
  {
    Case c;
    c.name = "send_push";
    c.text.mobs = "13800138000";
    c.text.kind = compose::TextKind::Push;
    c.text.text = "PUSH 通知 ~_^";
    cases.push_back(c);
  }
  {
    Case c;
    c.name = "send_hostile";
    c.account = kHostileLogin;
    c.text.mobs = "13800138000";
    c.text.text = kHostile + kTreacherous;
    c.stored = kHostile + kTreacherousStored;
    c.text.subNumber = "9";
    cases.push_back(c);
  }
  {
    Case c;
    c.name = "upload_picture";
    c.kind = Kind::Upload;
    c.uploadName = "照片 'a' \"b\" $(id) `c` \\ ?> *\nz.png";
    cases.push_back(c);
  }
  {
    Case c;
    c.name = "mms_picture_sound_address_text";
    c.kind = Kind::Mms;
    c.mms.mobs = "13800138000,13900139000";
    c.mms.title = "周末 'title' $(x) ?>";
    c.mms.playTime = "7";
    c.mms.sound = "http://127.0.0.1:9/samples/ring.mid";
    c.mms.text = "早上好 5€\r\n" + kHostile;
    c.uploadName = "pic 'x' $(y).png";
    cases.push_back(c);
  }
  {
    Case c;
    c.name = "mo";
    c.kind = Kind::Mo;
    c.account = kChineseLogin;
    cases.push_back(c);
  }
  {
    Case c;
    c.name = "report";
    c.kind = Kind::Report;
    cases.push_back(c);
  }
  return cases;
}

// Test names say the case; gtest prints the parameters with these.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

}  // namespace

namespace codegen {
void PrintTo(Language language, std::ostream* os) { *os << LanguageName(language); }
}  // namespace codegen

namespace {

struct Toolchain {
  std::string program;              // "" when not installed
  std::vector<std::string> before;  // arguments before the file
};

Toolchain ToolchainFor(Language language) {
  switch (language) {
    case Language::Shell:
      return {MORVIX_TEST_BASH, {}};
    case Language::Python:
      return {MORVIX_TEST_PYTHON, {}};
    case Language::Node:
      return {MORVIX_TEST_NODE, {}};
    case Language::Java:
      return {MORVIX_TEST_JAVA, {}};
    case Language::Go:
      return {MORVIX_TEST_GO, {"run"}};
    case Language::Php:
      return {MORVIX_TEST_PHP, {}};
  }
  return {};
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// MD5 as lower-case hex, worked out by md5sum.
std::string Md5Sum(const std::string& bytes) {
  testsupport::Child child("/usr/bin/md5sum", {}, {}, bytes);
  return child.Wait().out.substr(0, 32);
}

// The text in the code page, as iconv converts it.
std::string Iconv(const std::string& codePage, const std::string& text) {
  testsupport::Child child("/usr/bin/iconv", {"-f", "UTF-8", "-t", codePage}, {}, text);
  return child.Wait().out;
}

// A request as compared: the single-use and time-stamped parts replaced.
std::string Normalised(const testsupport::RelayedRequest& r) {
  std::string text = r.method + " " + r.target + "\n";
  if (r.method == "POST") text += "Content-Type: " + r.Header("content-type") + "\n";
  text += r.body;
  static const std::vector<std::pair<std::regex, std::string>> kRules = {
      {std::regex("MD5str=[0-9a-f]{32}"), "MD5str=<challenge>"},
      {std::regex("Password=[0-9a-f]{32}"), "Password=<digest>"},
      {std::regex("name=\"MD5Str\"\r\n\r\n[0-9a-f]{32}\r\n"),
       "name=\"MD5Str\"\r\n\r\n<challenge>\r\n"},
      {std::regex("name=\"Password\"\r\n\r\n[0-9a-f]{32}\r\n"),
       "name=\"Password\"\r\n\r\n<digest>\r\n"},
      {std::regex("--------[0-9]{15}"), "--------<time>"},
      {std::regex("/[0-9]{17}(-[0-9]+)?\\.(txt|ini)"), "/<time>.$2"},
      {std::regex("/files/[0-9a-f]{32}/"), "/files/<token>/"},
  };
  for (const auto& [pattern, replacement] : kRules)
    text = std::regex_replace(text, pattern, replacement);
  return text;
}

std::vector<std::string> Normalised(const std::vector<testsupport::RelayedRequest>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(Normalised(r));
  return out;
}

std::string Printable(const std::vector<std::string>& requests) {
  std::string out;
  for (const std::string& r : requests) {
    for (unsigned char c : r) {
      if (c == '\n') {
        out += "\\n\n";
      } else if (c < 0x20 || c >= 0x7F) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02X", c);
        out += hex;
      } else {
        out.push_back(static_cast<char>(c));
      }
    }
    out += "\n----\n";
  }
  return out;
}

// A simulator behind a recording relay, a work folder, and the library's
// run and the program's runs of one case.
class ProgramRun : public testing::Test {
 protected:
  void SetUp() override {
    work_ = fs::temp_directory_path() /
            ("morvix-programs-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::remove_all(work_);
    fs::create_directories(work_ / "cache");
    fs::create_directories(work_ / "home");
    simulator_ = testsupport::StartSimulatorWith(testsupport::TestOptions(), Accounts());
    const std::string base = simulator_->BaseAddress();
    relay_ =
        std::make_unique<testsupport::RecordingRelay>(std::stoi(base.substr(base.rfind(':') + 1)));
    gateway_.emplace(testsupport::MakeGateway(relay_->BaseAddress()));
    direct_.emplace(testsupport::MakeGateway(base));
  }
  void TearDown() override {
    relay_.reset();
    simulator_.reset();
    std::error_code ignored;
    fs::remove_all(work_, ignored);
  }

  UntTavrel::Credentials Credentials(const Case& c) const {
    return {c.account.corp, c.account.login, c.account.password};
  }

  // What each query needs to find: an incoming message, a due report.
  void Prepare(const Case& c) {
    if (c.kind == Kind::Mo) {
      gatewaysim::IncomingMessage m;
      m.mobile = "13900139000";
      m.text = "回复 + & 收到";
      m.at = 1.0;
      simulator_->store().AddIncoming(c.account.corp, m);
    }
    if (c.kind == Kind::Report) {
      UntTavrel::Submission s;
      s.Mobs = "13800138000";
      s.Msg = "report me";
      ASSERT_EQ(direct_->PutMt(Credentials(c), s).code, "100");
    }
  }

  // The command with its files made in the work folder.
  Case Materialised(Case c) {
    if (!c.uploadName.empty()) {
      const fs::path file = work_ / c.uploadName;
      WriteFile(file, c.picture);
      if (c.kind == Kind::Mms) c.mms.picture = file.string();
    }
    return c;
  }

  UntTavrel::Reply RunLibrary(const Case& c) {
    const UntTavrel::Credentials account = Credentials(c);
    switch (c.kind) {
      case Kind::Send:
        return gateway_->PutMt(account, compose::PrepareTextSubmission(c.text));
      case Kind::Mms: {
        compose::MultimediaJob job;
        job.message = c.mms;
        job.workingFiles = {(work_ / "cache" / "morvix").string(),
                            compose::WorkingFiles::Naming::Exclusive};
        const compose::MultimediaResult result = compose::SendMultimedia(*gateway_, account, job);
        EXPECT_EQ(result.ending, compose::MultimediaResult::Ending::Submitted);
        return result.steps.empty() ? UntTavrel::Reply{} : result.steps.back().reply;
      }
      case Kind::Mo:
        return gateway_->GetMo(account, "2");
      case Kind::Report:
        return gateway_->GetReport(account);
      case Kind::Upload:
        return gateway_->UploadFile(account, (work_ / c.uploadName).string());
    }
    return {};
  }

  codegen::Command CommandOf(const Case& c) const {
    switch (c.kind) {
      case Kind::Send:
        return compose::TextCommand(c.text);
      case Kind::Mms:
        return compose::MultimediaCommand(c.mms);
      case Kind::Mo:
        return codegen::Incoming{"2"};
      case Kind::Report:
        return codegen::Reports{};
      case Kind::Upload:
        return codegen::Upload{(work_ / c.uploadName).string()};
    }
    return codegen::Reports{};
  }

  // The text the simulator must have kept for the last submit or upload.
  void ExpectStoredIntact(const Case& c) {
    if (c.kind == Kind::Send) {
      const auto messages = simulator_->store().Messages();
      ASSERT_FALSE(messages.empty());
      EXPECT_EQ(messages.back().msg, c.stored.empty() ? c.text.text : c.stored);
      EXPECT_EQ(messages.back().mobs, c.text.mobs);
    } else if (c.kind == Kind::Mms) {
      const auto messages = simulator_->store().Messages();
      ASSERT_FALSE(messages.empty());
      const gatewaysim::StoredMessage& m = messages.back();
      EXPECT_EQ(m.mmsTitle, compose::TrimControlText(c.mms.title));
      ASSERT_TRUE(m.frame.has_value());
      EXPECT_EQ(m.frame->playTime, 7);
      EXPECT_EQ(m.frame->sound, c.mms.sound);
      const std::string token = m.frame->text.substr(m.frame->text.find("/files/") + 7, 32);
      const auto text = simulator_->store().FindUpload(token, true);
      ASSERT_TRUE(text.has_value());
      EXPECT_EQ(text->data, Iconv("CP936", c.mms.text));
    } else if (c.kind == Kind::Upload) {
      const auto uploads = simulator_->store().Uploads();
      ASSERT_FALSE(uploads.empty());
      const auto stored = simulator_->store().FindUpload(uploads.back().token, true);
      ASSERT_TRUE(stored.has_value());
      EXPECT_EQ(stored->data, c.picture);
      EXPECT_EQ(stored->contentType, "image/png");
    }
  }

  // The library's requests for the case, then the program's twice, each
  // compared with them. `locale` is the LANG the program runs in ("" none),
  // `path` is the PATH it runs with.
  void RunTwiceAndCompare(Language language, const Case& given, const std::string& locale,
                          const std::string& path = "/usr/local/bin:/usr/bin:/bin") {
    const Toolchain toolchain = ToolchainFor(language);
    if (toolchain.program.empty())
      GTEST_SKIP() << codegen::LanguageName(language)
                   << " is not installed (scripts/test installs it)";
    const Case c = Materialised(given);

    Prepare(c);
    const UntTavrel::Reply library = RunLibrary(c);
    ASSERT_EQ(library.code, "100") << library.text;
    const std::vector<std::string> expected = Normalised(relay_->Take());
    ASSERT_FALSE(expected.empty());

    const codegen::Program program = codegen::Generate(
        language, codegen::TargetFor(*gateway_, c.account.corp, c.account.login), CommandOf(c));
    ASSERT_TRUE(program.Made()) << program.refusal;
    const std::string firstStage = Md5Sum(c.account.corp + c.account.digestLogin + kPassword);
    ASSERT_EQ(firstStage.size(), 32u);
    EXPECT_EQ(program.source.find(kPassword), std::string::npos);
    EXPECT_EQ(program.source.find(firstStage), std::string::npos);
    const fs::path file = work_ / program.fileName;
    WriteFile(file, program.source);

    std::vector<std::string> args = toolchain.before;
    args.push_back(file.string());
    std::map<std::string, std::string> env = {
        {"PATH", path},
        {"HOME", (work_ / "home").string()},
        {"XDG_CACHE_HOME", (work_ / "cache").string()},
        {"GOCACHE", MORVIX_TEST_GOCACHE},
        {"GOPATH", (work_ / "home" / "go").string()},
        {"MORVIX_PASSWORD", kPassword},
    };
    if (!locale.empty()) env["LANG"] = locale;
    for (int run = 1; run <= 2; ++run) {
      SCOPED_TRACE("run " + std::to_string(run));
      Prepare(c);
      testsupport::Child child(toolchain.program, args, env);
      const testsupport::Finished finished = child.Wait();
      EXPECT_EQ(finished.exitCode, 0) << finished.err;
      EXPECT_EQ(finished.out.substr(0, 3), "100") << finished.out << finished.err;
      const std::vector<std::string> sent = Normalised(relay_->Take());
      EXPECT_EQ(sent, expected) << "sent:\n"
                                << Printable(sent) << "\nthe library sent:\n"
                                << Printable(expected) << "\nsource:\n"
                                << program.source;
      ExpectStoredIntact(c);
    }
  }

  fs::path work_;
  std::unique_ptr<gatewaysim::Simulator> simulator_;
  std::unique_ptr<testsupport::RecordingRelay> relay_;
  std::optional<UntTavrel::Gateway> gateway_;  // through the relay
  std::optional<UntTavrel::Gateway> direct_;   // to the simulator, unrecorded
  static inline int counter_ = 0;
};

class GeneratedProgram : public ProgramRun,
                         public testing::WithParamInterface<std::tuple<Language, Case>> {};

TEST_P(GeneratedProgram, SendsTheLibrarysBytesEachTimeItRuns) {
  const auto& [language, c] = GetParam();
  // The locale people run in; Java reads file names in its charset.
  RunTwiceAndCompare(language, c, "C.UTF-8");
}

// javac reads a source in the locale's charset: the texts of a Java program
// are ASCII escapes, so it sends the same bytes in the C locale (a Chinese
// login and text, which Java's own codec encodes).
TEST_F(ProgramRun, JavaSendsTheSameBytesWithoutAUtf8Locale) {
  for (const Case& c : Cases()) {
    if (c.name == "send_chinese_login") RunTwiceAndCompare(Language::Java, c, "");
  }
}

// The shell program hands the password and the first stage only to
// builtins and pipes: every command it starts (each one here a shim that
// logs its arguments, then runs the real one) is given neither.
TEST_F(ProgramRun, ShellKeepsThePasswordAndTheFirstStageOutOfEveryCommandsArguments) {
  const fs::path shims = work_ / "shims";
  const fs::path log = work_ / "arguments.log";
  fs::create_directories(shims);
  for (const char* command : {"cat", "curl", "date", "grep", "head", "iconv", "md5sum", "mkdir",
                              "mktemp", "od", "rm", "tail", "tr"}) {
    const fs::path shim = shims / command;
    WriteFile(shim, "#!/bin/bash\nprintf '%s ' \"$0\" \"$@\" >> '" + log.string() + "'\necho >> '" +
                        log.string() + "'\nPATH=/usr/bin:/bin exec " + command + " \"$@\"\n");
    fs::permissions(shim, fs::perms::owner_all);
  }
  for (const Case& c : Cases()) {
    if (c.name == "mms_picture_sound_address_text") {
      RunTwiceAndCompare(Language::Shell, c, "C.UTF-8", shims.string() + ":/usr/bin:/bin");
      const std::string arguments = ReadFile(log);
      EXPECT_NE(arguments.find("/md5sum"), std::string::npos) << "the shims were not used";
      EXPECT_NE(arguments.find("/curl"), std::string::npos);
      EXPECT_EQ(arguments.find(kPassword), std::string::npos) << arguments;
      EXPECT_EQ(arguments.find(Md5Sum(c.account.corp + c.account.digestLogin + kPassword)),
                std::string::npos)
          << arguments;
    }
  }
}

// Every character of the Basic Multilingual Plane that CP936 carries,
// encoded by Python's cp936 and Java's GBK: where either gives other bytes
// than the library, its program must carry the library's bytes instead.
std::map<char32_t, std::string> ToolchainBytes(Language language, const fs::path& work) {
  const std::string python = R"PY(
import sys
for cp in range(0x80, 0x10000):
    if 0xD800 <= cp < 0xE000:
        continue
    try:
        sys.stdout.write('%04X %s\n' % (cp, chr(cp).encode('cp936').hex()))
    except UnicodeEncodeError:
        sys.stdout.write('%04X -\n' % cp)
)PY";
  const std::string java = R"JAVA(
import java.nio.ByteBuffer;
import java.nio.CharBuffer;
import java.nio.charset.*;
public class Dump {
  public static void main(String[] args) {
    StringBuilder out = new StringBuilder();
    for (int cp = 0x80; cp < 0x10000; cp++) {
      if (cp >= 0xD800 && cp < 0xE000) continue;
      CharsetEncoder e = Charset.forName("GBK").newEncoder();
      String hex = "-";
      try {
        ByteBuffer b = e.encode(CharBuffer.wrap(new char[] {(char) cp}));
        StringBuilder h = new StringBuilder();
        while (b.hasRemaining()) h.append(String.format("%02x", b.get() & 0xff));
        hex = h.toString();
      } catch (CharacterCodingException x) {
      }
      out.append(String.format("%04X %s%n", cp, hex));
    }
    System.out.print(out);
  }
}
)JAVA";
  std::string out;
  if (language == Language::Python) {
    out = testsupport::Child(MORVIX_TEST_PYTHON, {"-c", python}, {}).Wait().out;
  } else {
    WriteFile(work / "Dump.java", java);
    out = testsupport::Child(MORVIX_TEST_JAVA, {(work / "Dump.java").string()}, {}).Wait().out;
  }
  std::map<char32_t, std::string> bytes;
  std::istringstream lines(out);
  std::string code, hex;
  while (lines >> code >> hex) bytes[static_cast<char32_t>(std::stoul(code, nullptr, 16))] = hex;
  return bytes;
}

std::string Utf8(char32_t cp) {
  std::string out;
  if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
  }
  out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  return out;
}

std::string Hex(const std::string& bytes) {
  std::string hex;
  char two[3];
  for (unsigned char b : bytes) {
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return hex;
}

TEST(NativeCodecs, WhereTheLanguagesCodecDiffersFromTheLibraryTheProgramCarriesTheBytes) {
  const fs::path work = fs::temp_directory_path() / ("morvix-codecs-" + std::to_string(::getpid()));
  fs::create_directories(work);
  const auto cp936 = UntTavrel::CodePage::Open("CP936");
  ASSERT_TRUE(cp936.has_value());
  for (Language language : {Language::Python, Language::Java}) {
    SCOPED_TRACE(std::string(codegen::LanguageName(language)));
    if (ToolchainFor(language).program.empty()) GTEST_SKIP() << "toolchain not installed";
    const std::map<char32_t, std::string> theirs = ToolchainBytes(language, work);
    ASSERT_GT(theirs.size(), 60000u);
    int differing = 0;
    for (const auto& [cp, hex] : theirs) {
      const std::string character = Utf8(cp);
      if (!cp936->Carries(character)) continue;
      const std::string ours = cp936->Encode(character);
      if (Hex(ours) == hex) continue;
      ++differing;
      codegen::Target target;
      target.baseAddress = "http://127.0.0.1:9";
      target.corpId = "1001";
      target.loginName = "demo";
      codegen::Submit submit;
      submit.fields.Msg = character;
      const codegen::Program program = codegen::Generate(language, target, submit);
      EXPECT_NE(program.source.find(UntTavrel::EncodeFormValue(ours)), std::string::npos)
          << "U+" << std::hex << static_cast<unsigned>(cp) << ": theirs " << hex << ", ours "
          << Hex(ours);
    }
    // The euro sign at least: glibc's 80.
    EXPECT_GE(differing, 1);
  }
  fs::remove_all(work);
}

// The CA file setting travels into the program: over TLS each language
// verifies the gateway against it, and refuses the same gateway without it.
TEST(ProgramsOverTls, VerifyTheGatewayAgainstTheCaFileGiven) {
  const std::string tls = MORVIX_TEST_DATA "/tls/";
  httplib::SSLServer server((tls + "server.pem").c_str(), (tls + "server-key.pem").c_str());
  server.Get("/sms/getMD5str/", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Set-Cookie", "MORVIXSID=tls1; Path=/");
    res.set_content("0123456789abcdef0123456789abcdef", "text/plain");
  });
  server.Get("/sms/getReport/", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("Cookie") == "MORVIXSID=tls1" ? "100 over tls" : "211",
                    "text/plain");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  const fs::path work = fs::temp_directory_path() / ("morvix-tls-" + std::to_string(::getpid()));
  fs::create_directories(work);
  const std::map<std::string, std::string> env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"},
                                                  {"LANG", "C.UTF-8"},
                                                  {"HOME", work.string()},
                                                  {"GOCACHE", MORVIX_TEST_GOCACHE},
                                                  {"GOPATH", (work / "go").string()},
                                                  {"MORVIX_PASSWORD", kPassword}};
  for (Language language : codegen::kLanguages) {
    SCOPED_TRACE(std::string(codegen::LanguageName(language)));
    const Toolchain toolchain = ToolchainFor(language);
    if (toolchain.program.empty()) continue;
    for (const bool withCa : {true, false}) {
      codegen::Target target;
      target.baseAddress = "https://127.0.0.1:" + std::to_string(port);
      target.corpId = "1001";
      target.loginName = "demo";
      if (withCa) target.caFile = tls + "ca.pem";
      const codegen::Program program = codegen::Generate(language, target, codegen::Reports{});
      ASSERT_TRUE(program.Made()) << program.refusal;
      WriteFile(work / program.fileName, program.source);
      std::vector<std::string> args = toolchain.before;
      args.push_back((work / program.fileName).string());
      const testsupport::Finished finished =
          testsupport::Child(toolchain.program, args, env).Wait();
      if (withCa) {
        EXPECT_EQ(finished.exitCode, 0) << finished.err;
        EXPECT_EQ(finished.out, "100 over tls\n") << finished.err;
      } else {
        EXPECT_EQ(finished.exitCode, 1) << finished.out;
        EXPECT_EQ(finished.out, "");
      }
    }
  }
  server.stop();
  thread.join();
  fs::remove_all(work);
}

// A Go program reads as gofmt writes it, so that it can be kept as it is.
TEST(ProgramStyle, GoProgramsAreLaidOutAsGofmtLaysThemOut) {
  const std::string gofmt = fs::path(MORVIX_TEST_GO).parent_path() / "gofmt";
  if (std::string(MORVIX_TEST_GO).empty() || !fs::exists(gofmt)) GTEST_SKIP() << "no gofmt";
  codegen::Target target;
  target.baseAddress = "http://127.0.0.1:8765";
  target.corpId = "1001";
  target.loginName = "测试员";
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    codegen::Command command = codegen::Reports{};
    switch (c.kind) {
      case Kind::Send:
        command = compose::TextCommand(c.text);
        break;
      case Kind::Mms:
        command = compose::MultimediaCommand(c.mms);
        break;
      case Kind::Mo:
        command = codegen::Incoming{"2"};
        break;
      case Kind::Upload:
        command = codegen::Upload{c.uploadName};
        break;
      case Kind::Report:
        break;
    }
    const codegen::Program program = codegen::Generate(Language::Go, target, command);
    ASSERT_TRUE(program.Made()) << program.refusal;
    const testsupport::Finished finished =
        testsupport::Child(gofmt, {"-l"}, {}, program.source).Wait();
    EXPECT_EQ(finished.exitCode, 0) << finished.err;
    EXPECT_EQ(finished.out, "") << program.source;
  }
}

std::string CaseName(const testing::TestParamInfo<std::tuple<Language, Case>>& info) {
  return std::string(codegen::LanguageName(std::get<0>(info.param))) + "_" +
         std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Table, GeneratedProgram,
                         testing::Combine(testing::ValuesIn(codegen::kLanguages),
                                          testing::ValuesIn(Cases())),
                         CaseName);

}  // namespace
