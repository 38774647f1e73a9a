// codegen without the toolchains: which texts a language encodes itself and
// which it carries as bytes, what it refuses, and a traced exchange read
// back into the command that made it. The programs themselves are run in
// test_programs.cpp.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Codegen.h"
#include "Trace.h"
#include "support/SimulatorFixture.h"

namespace {

using codegen::Language;
namespace fs = std::filesystem;

codegen::Target DemoTarget(std::string codePage = "CP936") {
  codegen::Target target;
  target.baseAddress = "http://127.0.0.1:8765";
  target.codePage = std::move(codePage);
  target.corpId = "1001";
  target.loginName = "demo";
  return target;
}

codegen::Command SendOf(const std::string& text) {
  codegen::Submit submit;
  submit.fields.Mobs = "13800138000";
  submit.fields.Msg = text;
  return submit;
}

// Where a language's standard library encodes the code page exactly as the
// library does, the program encodes the text itself; elsewhere it carries
// the bytes, percent-encoded (the percent forms below from iconv -t CP936
// and -t UTF-8, written out by hand), with the text in a comment.
struct SpellingRow {
  Language language;
  std::string codePage;
  std::string text;
  bool embedded;
  std::string percent;  // the text's bytes in the code page, percent-encoded
};

TEST(CodegenSpelling, TheLanguagesOwnCodecOnlyWhereItMatchesTheLibrary) {
  const std::vector<SpellingRow> rows = {
      // Python's cp936, Java's GBK, PHP's and the shell's iconv carry Chinese text.
      {Language::Python, "CP936", "会议", false, "%BB%E1%D2%E9"},
      {Language::Java, "CP936", "会议", false, "%BB%E1%D2%E9"},
      {Language::Php, "CP936", "会议", false, "%BB%E1%D2%E9"},
      {Language::Shell, "CP936", "会议", false, "%BB%E1%D2%E9"},
      // Node and Go have no CP936 codec.
      {Language::Node, "CP936", "会议", true, "%BB%E1%D2%E9"},
      {Language::Go, "CP936", "会议", true, "%BB%E1%D2%E9"},
      // The euro sign is 80 in glibc's CP936; Python's cp936 does not map it
      // and Java's GBK writes A2E3.
      {Language::Python, "CP936", "5€", true, "5%80"},
      {Language::Java, "CP936", "5€", true, "5%80"},
      {Language::Php, "CP936", "5€", false, "5%80"},
      {Language::Shell, "CP936", "5€", false, "5%80"},
      // A character CP936 cannot carry goes as the library's "?" everywhere.
      {Language::Php, "CP936", "a😀", true, "a?"},
      {Language::Shell, "CP936", "a😀", true, "a?"},
      {Language::Python, "CP936", "a😀", true, "a?"},
      // UTF-8 every language writes itself.
      {Language::Node, "UTF-8", "会议€", false, "%E4%BC%9A%E8%AE%AE%E2%82%AC"},
      {Language::Go, "UTF-8", "会议€", false, "%E4%BC%9A%E8%AE%AE%E2%82%AC"},
      {Language::Java, "UTF-8", "会议€", false, "%E4%BC%9A%E8%AE%AE%E2%82%AC"},
      // Another code page: only iconv's users encode it.
      {Language::Python, "GB18030", "会议", true, "%BB%E1%D2%E9"},
      {Language::Php, "GB18030", "会议", false, "%BB%E1%D2%E9"},
  };
  for (const SpellingRow& row : rows) {
    SCOPED_TRACE(std::string(codegen::LanguageName(row.language)) + " " + row.codePage + " " +
                 row.text);
    const codegen::Program program =
        codegen::Generate(row.language, DemoTarget(row.codePage), SendOf(row.text));
    ASSERT_TRUE(program.Made()) << program.refusal;
    const bool carriesBytes = program.source.find("'" + row.percent + "'") != std::string::npos ||
                              program.source.find("\"" + row.percent + "\"") != std::string::npos;
    EXPECT_EQ(carriesBytes, row.embedded);
    // The readable text beside the bytes.
    EXPECT_EQ(program.source.find("Msg: " + row.text) != std::string::npos, row.embedded);
  }
}

TEST(CodegenSpelling, JavaWritesEveryCharacterOutsideAsciiAsAnEscape) {
  // javac reads the file in the locale's charset: a literal must not hang on it.
  const codegen::Program program =
      codegen::Generate(Language::Java, DemoTarget("UTF-8"), SendOf("会议\u2028"));
  ASSERT_TRUE(program.Made());
  EXPECT_NE(program.source.find("\"\\u4F1A\\u8BAE\\u2028\".getBytes(CODE_PAGE)"), std::string::npos)
      << program.source;
}

TEST(CodegenRefusals, SayWhyThereIsNoProgram) {
  codegen::Target badPage = DemoTarget("NO-SUCH-PAGE");
  const codegen::Program unknown = codegen::Generate(Language::Python, badPage, SendOf("x"));
  EXPECT_FALSE(unknown.Made());
  EXPECT_NE(unknown.refusal.find("NO-SUCH-PAGE"), std::string::npos) << unknown.refusal;
  EXPECT_TRUE(unknown.source.empty());

  const codegen::Program malformed =
      codegen::Generate(Language::Node, DemoTarget(), SendOf("bad \xFF byte"));
  EXPECT_FALSE(malformed.Made());
  EXPECT_NE(malformed.refusal.find("not UTF-8"), std::string::npos) << malformed.refusal;

  const codegen::Program nul =
      codegen::Generate(Language::Go, DemoTarget(), codegen::Upload{std::string("a\0b.png", 7)});
  EXPECT_FALSE(nul.Made());
  EXPECT_NE(nul.refusal.find("NUL"), std::string::npos) << nul.refusal;

  codegen::Target badAddress = DemoTarget();
  badAddress.baseAddress = "ftp://gw.example.com";
  const codegen::Program address = codegen::Generate(Language::Php, badAddress, codegen::Reports{});
  EXPECT_FALSE(address.Made());
  EXPECT_NE(address.refusal.find("ftp://gw.example.com"), std::string::npos) << address.refusal;
}

TEST(CodegenNames, EachLanguageByItsNameAndAFileToSaveItIn) {
  const std::vector<std::tuple<Language, std::string, std::string>> rows = {
      {Language::Shell, "shell", "morvix-send.sh"}, {Language::Python, "python", "morvix-send.py"},
      {Language::Node, "node", "morvix-send.js"},   {Language::Java, "java", "MorvixSend.java"},
      {Language::Go, "go", "morvix-send.go"},       {Language::Php, "php", "morvix-send.php"},
  };
  for (const auto& [language, name, file] : rows) {
    EXPECT_EQ(codegen::LanguageNamed(name), language);
    EXPECT_EQ(codegen::Generate(language, DemoTarget(), SendOf("x")).fileName, file);
  }
  EXPECT_EQ(codegen::LanguageNamed("ruby"), std::nullopt);
  EXPECT_EQ(codegen::LanguageNamed("Python"), std::nullopt);
}

// ---- A traced exchange read back ---------------------------------------------

class CodegenFromTrace : public testing::Test {
 protected:
  void SetUp() override {
    simulator_ = testsupport::StartSimulatorWith(
        testsupport::TestOptions(), {{"1001", "demo", "demo123"}, {"1002", "测试员", "mima8888"}});
    gateway_.emplace(testsupport::MakeGateway(simulator_->BaseAddress()));
  }

  // The entries of the one exchange the call made.
  template <typename Call>
  std::vector<UntTavrel::TraceEntry> Traced(Call call) {
    UntTavrel::TraceRecorder recorder;
    UntTavrel::CallHooks hooks;
    hooks.observer = &recorder;
    call(hooks);
    return recorder.Entries();
  }

  std::unique_ptr<gatewaysim::Simulator> simulator_;
  std::optional<UntTavrel::Gateway> gateway_;
};

TEST_F(CodegenFromTrace, ASubmitComesBackWithEveryFieldAsTyped) {
  UntTavrel::Submission s;
  s.Mobs = "13800138000,13900139000\r\n13700137000";
  s.Msg = "会议 5€ & + = # % \"q\" 'x'\r\nline";
  s.SubNumber = "01";
  s.LinkID = "2000";
  s.MTLevel = "1";
  const UntTavrel::Credentials account{"1002", "测试员", "mima8888"};
  const auto entries = Traced([&](const UntTavrel::CallHooks& hooks) {
    EXPECT_EQ(gateway_->PutMt(account, s, hooks).code, "100");
  });
  std::string why;
  const auto traced = codegen::CommandOfExchange(entries, gateway_->Settings(), &why);
  ASSERT_TRUE(traced.has_value()) << why;
  EXPECT_EQ(traced->target.baseAddress, simulator_->BaseAddress());
  EXPECT_EQ(traced->target.codePage, "CP936");
  EXPECT_EQ(traced->target.corpId, "1002");
  EXPECT_EQ(traced->target.loginName, "测试员");
  const auto* submit = std::get_if<codegen::Submit>(&traced->command);
  ASSERT_NE(submit, nullptr);
  EXPECT_EQ(submit->fields.MsgFormat, "2");
  EXPECT_EQ(submit->fields.Mobs, s.Mobs);
  EXPECT_EQ(submit->fields.MmsTitle, "");
  EXPECT_EQ(submit->fields.Msg, s.Msg);
  EXPECT_EQ(submit->fields.MTLevel, "1");
  EXPECT_EQ(submit->fields.SubNumber, "01");
  EXPECT_EQ(submit->fields.LinkID, "2000");
}

TEST_F(CodegenFromTrace, QueriesComeBackAsTheQueries) {
  const UntTavrel::Credentials account{"1001", "demo", "demo123"};
  const auto mo = codegen::CommandOfExchange(
      Traced([&](const UntTavrel::CallHooks& hooks) { gateway_->GetMo(account, "2", hooks); }),
      gateway_->Settings());
  ASSERT_TRUE(mo.has_value());
  ASSERT_TRUE(std::holds_alternative<codegen::Incoming>(mo->command));
  EXPECT_EQ(std::get<codegen::Incoming>(mo->command).msgFormat, "2");
  EXPECT_EQ(mo->target.loginName, "demo");

  const auto report = codegen::CommandOfExchange(
      Traced([&](const UntTavrel::CallHooks& hooks) { gateway_->GetReport(account, hooks); }),
      gateway_->Settings());
  ASSERT_TRUE(report.has_value());
  EXPECT_TRUE(std::holds_alternative<codegen::Reports>(report->command));
}

TEST_F(CodegenFromTrace, AnUploadComesBackWithItsFileAndTheNamesAsItSentThem) {
  const fs::path file = fs::temp_directory_path() / "morvix-codegen 照片 'x'.png";
  std::ofstream(file, std::ios::binary) << "\x89PNG\r\n\x1a\nbytes";
  const UntTavrel::Credentials account{"1002", "测试员", "mima8888"};
  const auto entries = Traced([&](const UntTavrel::CallHooks& hooks) {
    EXPECT_EQ(gateway_->UploadFile(account, file.string(), hooks).code, "100");
  });
  fs::remove(file);
  std::string why;
  const auto traced = codegen::CommandOfExchange(entries, gateway_->Settings(), &why);
  ASSERT_TRUE(traced.has_value()) << why;
  const auto* upload = std::get_if<codegen::Upload>(&traced->command);
  ASSERT_NE(upload, nullptr);
  EXPECT_EQ(upload->file, file.string());
  // An upload carries the login as US-ASCII, and the digest reads it so.
  EXPECT_EQ(traced->target.loginName, "???");
  EXPECT_EQ(traced->target.corpId, "1002");
}

TEST_F(CodegenFromTrace, AnExchangeThatNeverSentItsRequestHasNoCommand) {
  const UntTavrel::Credentials account{"1001", "demo", "demo123"};
  // The challenge was fetched; the file could not be opened.
  const auto entries = Traced([&](const UntTavrel::CallHooks& hooks) {
    gateway_->UploadFile(account, "/nonexistent/morvix-codegen.png", hooks);
  });
  std::string why;
  EXPECT_FALSE(codegen::CommandOfExchange(entries, gateway_->Settings(), &why).has_value());
  EXPECT_EQ(why, "the exchange made no request of its own");
}

}  // namespace
