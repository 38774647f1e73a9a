// The composition rules without any window: text preparation, the play
// time, the frame description, the working files, and the multimedia job
// against the simulator.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>

#include "Multimedia.h"
#include "Preflight.h"
#include "Replies.h"
#include "Text.h"
#include "WorkingFiles.h"
#include "support/SimulatorFixture.h"
#include "support/TempDir.h"

namespace {

using namespace testsupport;
namespace fs = std::filesystem;

// Binary mode keeps CR LF and code page bytes as they are on disk, so contents can be compared
// byte for byte. A file that cannot be opened gives an empty string, not an error, so a caller has
// to expect some content to notice it.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Spaces and control characters go from both ends, while those inside stay, including a CR LF. The
// ideographic space U+3000 is not trimmed, and text of nothing but blanks becomes empty.
TEST(Text, TrimmingRemovesControlCharactersAtTheEnds) {
  EXPECT_EQ(compose::TrimControlText(" \t\r\n a b \x01\x1f "), "a b");
  EXPECT_EQ(compose::TrimControlText("\u3000x\u3000"), "\u3000x\u3000");
  EXPECT_EQ(compose::TrimControlText("   "), "");
  EXPECT_EQ(compose::TrimControlText("a\r\nb"), "a\r\nb");
}

// The replacement does not look at the character before the line feed, so "a\r\nb" comes out with
// CR CR LF. Running it twice over the same text therefore adds a second CR.
TEST(Text, EveryLineFeedBecomesCrLf) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\nb", "a\r\nb"}, {"a\r\nb", "a\r\r\nb"}, {"\n\n", "\r\n\r\n"}, {"a\rb", "a\rb"}, {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(compose::ExpandLineFeeds(in), out) << in;
}

// Unlike ExpandLineFeeds, this leaves an existing CR LF as one line break, so it can take text
// with either kind. The ends are trimmed too: a lone CR becomes empty, and "\n  x  \n" is left as
// "x".
TEST(Text, FieldsAreSentWithCrLfLineBreaksAndTrimmed) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\nb", "a\r\nb"},         {"a\r\nb", "a\r\nb"}, {"\n  x  \n", "x"},
      {"a\n\nb\n", "a\r\n\r\nb"}, {"\r", ""},           {"早\n上", "早\r\n上"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(compose::PrepareLines(in), out) << in;
}

// The kinds differ in LinkID alone; the other fields get the same treatment whichever kind is
// chosen.
TEST(Text, TheSubmissionOfEachKind) {
  const std::pair<compose::TextKind, const char*> kinds[] = {
      {compose::TextKind::Normal, ""},
      {compose::TextKind::Long, "2000"},
      {compose::TextKind::Push, "4000"},
  };
  for (const auto& [kind, linkId] : kinds) {
    // Each field has blanks or line feeds at its ends, to show that all four are trimmed. The line
    // break inside the numbers survives as CR LF after the comma: " 138,\n139\n" becomes
    // "138,\r\n139".
    const UntTavrel::Submission m =
        compose::PrepareTextSubmission({" 138,\n139\n", "\n HI\n二 ", " 66 ", " 1 ", kind});
    EXPECT_EQ(m.MsgFormat, "2");
    EXPECT_EQ(m.Mobs, "138,\r\n139");
    EXPECT_EQ(m.Msg, "HI\r\n二");
    EXPECT_EQ(m.SubNumber, "66");
    EXPECT_EQ(m.MTLevel, "1");
    EXPECT_EQ(m.MmsTitle, "");
    EXPECT_EQ(m.LinkID, linkId);
  }
}

TEST(Text, IncomingMessagesAreDecodedAsTheWindowShowsThem) {
  const auto cp936 = UntTavrel::CodePage::BuildDefault();
  // LF -> CR LF first, then decoding: "+" stays, an encoded LF is a lone LF,
  // a bad escape is kept, the reply's own CR LF becomes CR CR LF.
  EXPECT_EQ(compose::DecodeIncoming(cp936, "100 1\n138|%E4%BD%A0%E5%A5%BD+1%0Aend|%ZZ\r\nlast"),
            "100 1\r\n138|你好+1\nend|%ZZ\r\r\nlast");
  // The escapes give the bad byte FF, then "a", then E4 BD, the start of a three-byte character
  // that is cut off. Each bad byte gets its own U+FFFD, so three are expected. The expected
  // literal is split before "a" because "\xBDa" would be read as one longer hex escape.
  EXPECT_EQ(compose::ValidUtf8(compose::DecodeIncoming(cp936, "%FFa%E4%BD")),
            "\xEF\xBF\xBD"
            "a\xEF\xBF\xBD\xEF\xBF\xBD");
}

// Leading spaces, then one sign, then decimal digits or hexadecimal ones after "$", "x" or "0x".
// Text that does not fit this form as a whole, or does not fit in 32 bits, gives 8 instead of an
// error.
TEST(PlayTime, ReadAsAWhole32BitInteger) {
  // Hexadecimal is read as a 32-bit pattern, so $FFFFFFFF is -1, while the decimal 2147483648 is
  // out of range and gives 8. The lowest int is written as -2147483647 - 1 because 2147483648
  // alone does not fit an int literal.
  const std::pair<const char*, int> cases[] = {
      {"5", 5},
      {"  12", 12},
      {"+7", 7},
      {"-3", -3},
      {"007", 7},
      {"$1F", 31},
      {"x10", 16},
      {"X10", 16},
      {"0x10", 16},
      {"0X1f", 31},
      {"-$10", -16},
      {" -0x10", -16},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"$FFFFFFFF", -1},
      // Unreadable: 8, not the starting 5.
      {"5 ", 8},
      {"\t9", 8},  // only spaces may lead, not a tab
      {" \t9", 8},
      {"\v5", 8},
      {"5a", 8},
      {"", 8},
      {" ", 8},
      {"abc", 8},
      {"2147483648", 8},
      {"-2147483649", 8},
      {"$100000000", 8},
      {"$", 8},
      {"0x", 8},
      {"1.5", 8},
      {"+", 8},
      {"--1", 8},
      {"$G", 8},
      {"５", 8},  // a full-width digit is not a digit
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(compose::ReadPlayTime(text), expected) << text;
}

TEST(WebAddress, OnlyPlainHttpAtTheVeryStart) {
  EXPECT_TRUE(compose::IsWebAddress("http://h/a.mid"));
  EXPECT_TRUE(compose::IsWebAddress("HtTp://h/a.mid"));
  EXPECT_FALSE(compose::IsWebAddress("https://h/a.mid"));
  EXPECT_FALSE(compose::IsWebAddress("  http://h/a.mid"));
  EXPECT_FALSE(compose::IsWebAddress("http:/h"));
  EXPECT_FALSE(compose::IsWebAddress(""));
}

// The play time is printed as given, negative values included, with no range check at this step.
TEST(FrameDescriptionText, LinesFollowTheComposition) {
  const struct {
    int playTime;
    // A missing value drops the whole line, whereas an empty string keeps an empty line. The two
    // must not be merged, since readers of the description tell the parts by their position.
    std::optional<std::string_view> sound;
    // The picture is not optional, so its line is there in every case, even when it is empty.
    const char* picture;
    std::optional<std::string_view> text;
    const char* expected;
  } cases[] = {
      {5, "S", "P", "T", "[播放时间]=5\r\nS\r\nP\r\nT\r\n"},
      {5, std::nullopt, "P", "T", "[播放时间]=5\r\nP\r\nT\r\n"},
      {8, "S", "P", std::nullopt, "[播放时间]=8\r\nS\r\nP\r\n"},
      {-16, std::nullopt, "P", std::nullopt, "[播放时间]=-16\r\nP\r\n"},
      // An upload answered with a bare "100" has an empty reference: its
      // line stays, empty, so the picture keeps the second line.
      {5, "", "P", "T", "[播放时间]=5\r\n\r\nP\r\nT\r\n"},
      {5, "S", "", "", "[播放时间]=5\r\nS\r\n\r\n\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compose::FrameDescription(c.playTime, c.sound, c.picture, c.text), c.expected);
  }
}

TEST(WorkingFiles, NamedByTheLocalTimeAndWrittenAsAnsiBytes) {
  std::tm local{};
  // A std::tm counts years from 1900 and months from 0, so month 11 is the December that shows as
  // "12" in the name.
  local.tm_year = 2026 - 1900;
  local.tm_mon = 11;
  local.tm_mday = 22;
  local.tm_hour = 9;
  local.tm_min = 5;
  local.tm_sec = 3;
  // With -1, mktime works out for itself whether summer time applies; a fixed value could move the
  // hour in some zones.
  local.tm_isdst = -1;
  const auto time =
      std::chrono::system_clock::from_time_t(std::mktime(&local)) + std::chrono::milliseconds(7);
  // The name is year, month, day, hour, minute, second and milliseconds, each padded with zeros: 7
  // ms becomes "007", which makes 17 digits. mktime read the fields as local time and the name is
  // local too, so the result is the same in any time zone.
  EXPECT_EQ(compose::WorkingFileName(time, ".txt"), "20261222090503007.txt");

  TempDir temp;
  const std::string directory = temp / "a/b/tmp";  // missing parents are created
  const std::string path = compose::WriteWorkingFile({directory}, ".txt", "早上好！\r\nx",
                                                     UntTavrel::CodePage::BuildDefault());
  // The name comes from the moment of writing, so only its form can be checked here.
  EXPECT_TRUE(std::regex_match(fs::path(path).filename().string(), std::regex(R"(\d{17}\.txt)")))
      << path;
  EXPECT_EQ(fs::path(path).parent_path(), fs::path(directory));
  // The four characters take two bytes each in CP936, and the CR LF and "x" pass through
  // unchanged, 11 bytes in all.
  EXPECT_EQ(ReadFile(path), "\xd4\xe7\xc9\xcf\xba\xc3\xa3\xa1\r\nx");  // iconv -t CP936
}

TEST(WorkingFiles, FailuresAreReported) {
  TempDir temp;
  // A regular file stands where a parent directory is needed, so creating "file/tmp" fails even
  // for a privileged user, which a test by permissions would not ensure.
  temp.Write("file", "");
  const auto cp = UntTavrel::CodePage::BuildDefault();
  for (auto naming :
       {compose::WorkingFiles::Naming::ReplaceExisting, compose::WorkingFiles::Naming::Exclusive}) {
    // A failed write has to throw under both namings; a returned path would let the caller go on
    // with a file that does not exist.
    EXPECT_THROW(compose::WriteWorkingFile({temp / "file/tmp", naming}, ".ini", "x", cp),
                 compose::WorkingFileError);
  }
}

TEST(WorkingFiles, ExclusiveFilesNeverShareAName) {
  TempDir temp;
  const auto cp = UntTavrel::CodePage::BuildDefault();
  const compose::WorkingFiles where{temp / "cache/morvix",
                                    compose::WorkingFiles::Naming::Exclusive};
  // Many files within a few milliseconds: every one its own, none replaced.
  std::set<std::string> paths;
  // The names carry milliseconds, so a fast loop asks for the same name many times over, and
  // Exclusive has to find another one each time.
  for (int i = 0; i < 50; ++i) {
    const std::string path = compose::WriteWorkingFile(where, ".txt", std::to_string(i), cp);
    EXPECT_TRUE(paths.insert(path).second) << path;
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask drops the file type bits from st_mode and leaves the permissions: read and write
    // for the owner, nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600u) << path;
  }
  EXPECT_EQ(paths.size(), 50u);
  // Read from the directory's side: a file that is not among the returned paths, such as a
  // leftover temporary one, fails here, and so does an empty file.
  for (const auto& entry : fs::directory_iterator(where.directory)) {
    const std::string content = ReadFile(entry.path());
    EXPECT_EQ(paths.count(entry.path().string()), 1u) << entry.path();
    EXPECT_FALSE(content.empty());
  }
}

TEST(WorkingFiles, TheWindowReplacesAFileOfTheSameName) {
  TempDir temp;
  const auto cp = UntTavrel::CodePage::BuildDefault();
  // No naming is given, so this also pins the default, which is to replace.
  const compose::WorkingFiles where{temp / "tmp"};
  std::string first, second;
  // Two writes in the same millisecond name the same file: the second one
  // replaces it (retry until two land in one millisecond).
  for (int attempt = 0; attempt < 200 && (first.empty() || first != second); ++attempt) {
    // Each attempt writes a new pair under the current time. The loop's test for an empty name is
    // what lets the first attempt run, since both names start out empty and equal.
    first = compose::WriteWorkingFile(where, ".ini", "one", cp);
    second = compose::WriteWorkingFile(where, ".ini", "two", cp);
  }
  // If no attempt landed both writes in one millisecond, the test stops here instead of judging
  // the content of an unrelated file.
  ASSERT_EQ(first, second);
  EXPECT_EQ(ReadFile(second), "two");
}

// ---- the multimedia job against the simulator ------------------------------

class MultimediaJobTest : public ::testing::Test {
 protected:
  // Every test starts from a message that can be sent apart from its missing picture. The number,
  // title and text carry blanks or line feeds at their ends, so the expected values also show the
  // trimming.
  void SetUp() override {
    simulator_ = StartSimulator();
    // The gateway needs the address of a running simulator, so it can only be made after the
    // start; that is why the member is optional.
    gateway_.emplace(MakeGateway(simulator_->BaseAddress()));
    job_.message.mobs = "13800138000\n";
    job_.message.title = " 彩信 ";
    job_.message.playTime = "7";
    job_.message.text = "早上好！\n";
    job_.workingFiles = {temp_ / "work", compose::WorkingFiles::Naming::Exclusive};
    // The job calls this as it comes to a step, before that step's exchange. Tests compare this
    // list with the steps in the result.
    job_.onStep = [this](const compose::MultimediaStep& step) { announced_.push_back(step); };
  }
  // Uses job_ as it stands at the call, so tests change it first and may run it again with other
  // values.
  compose::MultimediaResult Run() {
    return compose::SendMultimedia(*gateway_, {kDemoCorp, kDemoLogin, kDemoPassword}, job_);
  }
  // The address the simulator gives an upload, counted from 0 in order of arrival. Call it after
  // Run: at() throws when there was no such upload.
  std::string Reference(std::size_t upload) {
    return simulator_->BaseAddress() + "/files/" + simulator_->store().Uploads().at(upload).token +
           "/" + simulator_->store().Uploads().at(upload).name;
  }

  // Members are destroyed from the last to the first, so the gateway goes before the simulator it
  // talks to, and the folder outlives both.
  TempDir temp_;
  std::unique_ptr<gatewaysim::Simulator> simulator_;
  std::optional<UntTavrel::Gateway> gateway_;
  compose::MultimediaJob job_;
  std::vector<compose::MultimediaStep> announced_;
};

TEST_F(MultimediaJobTest, UploadsInOrderThenSubmits) {
  job_.message.sound = temp_.Write("ring.mid", "MThd");
  job_.message.picture = temp_.Write("photo.png", "\x89PNG");
  const compose::MultimediaResult result = Run();

  ASSERT_EQ(result.ending, compose::MultimediaResult::Ending::Submitted) << result.error;
  using Kind = compose::MultimediaStep::Kind;
  // Uploads are numbered from 1 and the submit has 0, as it is not an upload. The total announced
  // with each step, the submit's included, is 4.
  const std::pair<Kind, int> expected[] = {{Kind::Sound, 1},
                                           {Kind::Picture, 2},
                                           {Kind::Text, 3},
                                           {Kind::Description, 4},
                                           {Kind::Submit, 0}};
  // The counts are asserted, not just expected, because the loop below indexes both lists up to 4.
  ASSERT_EQ(announced_.size(), 5u);
  ASSERT_EQ(result.steps.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(announced_[i].kind, expected[i].first) << i;
    EXPECT_EQ(announced_[i].upload, expected[i].second) << i;
    EXPECT_EQ(announced_[i].uploads, 4) << i;
    EXPECT_EQ(result.steps[i].step.kind, expected[i].first) << i;
    EXPECT_EQ(result.steps[i].reply.code, "100") << i << result.steps[i].reply.text;
  }
  EXPECT_EQ(announced_[0].file, job_.message.sound);
  EXPECT_EQ(announced_[1].file, job_.message.picture);

  const auto messages = simulator_->store().Messages();
  ASSERT_EQ(messages.size(), 1u);
  ASSERT_TRUE(messages[0].frame.has_value());
  EXPECT_EQ(messages[0].linkId, "3000");
  EXPECT_EQ(messages[0].mmsTitle, "彩信");
  EXPECT_EQ(messages[0].frame->playTime, 7);
  EXPECT_EQ(messages[0].frame->sound, Reference(0));
  EXPECT_EQ(messages[0].frame->picture, Reference(1));
  EXPECT_EQ(messages[0].frame->text, Reference(2));
  // The message text is only the address of the fourth upload, the description, which in turn
  // names the other three. That is why the description has to be uploaded last.
  EXPECT_EQ(messages[0].msg, Reference(3));
  EXPECT_EQ(result.frameDescription, "[播放时间]=7\r\n" + Reference(0) + "\r\n" + Reference(1) +
                                         "\r\n" + Reference(2) + "\r\n");
  // Five exchanges succeeded, yet the log holds one item: the uploads' replies are kept in the
  // steps, and only the submit's is logged.
  ASSERT_EQ(result.log.size(), 1u);
  EXPECT_EQ(result.log[0].kind, compose::LogItem::Kind::Reply);
  EXPECT_EQ(result.log[0].text, "100 " + std::to_string(messages[0].id));

  // The working files: the text in the code page, the description as sent.
  ASSERT_EQ(result.files.size(), 2u);
  // The trailing line feed of the text is gone, so trimming comes before the file is written.
  // Sound and picture are not listed, as they are uploaded from where they lie.
  EXPECT_EQ(ReadFile(result.files[0]), "\xd4\xe7\xc9\xcf\xba\xc3\xa3\xa1");  // iconv -t CP936
  EXPECT_EQ(ReadFile(result.files[1]), UntTavrel::ToAnsiBytes(result.frameDescription));
}

TEST_F(MultimediaJobTest, WebAddressesAreNotUploaded) {
  job_.message.sound = "HTTP://example.invalid/a.mid";
  job_.message.picture = "http://example.invalid/a.gif";
  // Text of nothing but blanks counts as no text: no working file, no upload and no line in the
  // description.
  job_.message.text = " \n ";
  const compose::MultimediaResult result = Run();
  ASSERT_EQ(result.ending, compose::MultimediaResult::Ending::Submitted);
  // Only the description is left to upload, so there are two steps, one upload and the submit.
  ASSERT_EQ(announced_.size(), 2u);
  EXPECT_EQ(announced_[0].kind, compose::MultimediaStep::Kind::Description);
  EXPECT_EQ(announced_[0].uploads, 1);
  // The addresses go in as typed, capitals included.
  EXPECT_EQ(result.frameDescription,
            "[播放时间]=7\r\nHTTP://example.invalid/a.mid\r\nhttp://example.invalid/a.gif\r\n");
}

TEST_F(MultimediaJobTest, EndingsOtherThanASubmit) {
  const std::string sound = temp_.Write("ring.mid", "MThd");
  const std::string picture = temp_.Write("photo.png", "\x89PNG");
  // A regular file, so that the working directory "blocker/w" below it cannot be created.
  temp_.Write("blocker", "");
  using Ending = compose::MultimediaResult::Ending;
  using Kind = compose::MultimediaStep::Kind;
  const struct {
    const char* name;
    std::string sound, picture, workDir;
    std::optional<Kind> cancelAt;
    Ending ending;
    std::vector<std::string> notices;
    // Steps in the result, with the failed or cancelled one counted. A blank picture after a good
    // sound makes 2; a cancel at the submit makes 4 uploads and the submit, 5. A text file that
    // cannot be written adds none, so only the picture's 1 is there.
    std::size_t exchanges;
  } cases[] = {
      {"missing sound",
       temp_ / "missing.mid",
       picture,
       temp_ / "w",
       {},
       Ending::UploadFailed,
       {"上传铃声失败"},
       1},
      {"blank picture", sound, "", temp_ / "w", {}, Ending::UploadFailed, {"上传图片失败"}, 2},
      {"text file cannot be written",
       "",
       picture,
       temp_ / "blocker/w",
       {},
       Ending::LocalFileError,
       {},
       1},
      {"cancelled at the picture",
       sound,
       picture,
       temp_ / "w",
       Kind::Picture,
       Ending::Cancelled,
       {},
       2},
      {"cancelled at the submit",
       sound,
       picture,
       temp_ / "w",
       Kind::Submit,
       Ending::Cancelled,
       {"Cancelled"},
       5},
  };
  for (const auto& c : cases) {
    // A token for each case, so that one case's cancel does not stop the next. The hook and the
    // lambda refer to this pass's token and are set again on every pass.
    UntTavrel::CancelToken token;
    job_.message.sound = c.sound;
    job_.message.picture = c.picture;
    job_.workingFiles.directory = c.workDir;
    job_.hooks.cancel = &token;
    job_.onStep = [&](const compose::MultimediaStep& step) {
      // The cancel comes while the step is being announced, so that step's own exchange is the one
      // that ends as Cancelled.
      if (c.cancelAt && step.kind == *c.cancelAt) token.Cancel();
    };
    const compose::MultimediaResult result = Run();
    EXPECT_EQ(result.ending, c.ending) << c.name;
    std::vector<std::string> logged;
    for (const auto& item : result.log) logged.push_back(item.text);
    EXPECT_EQ(logged, c.notices) << c.name;
    EXPECT_EQ(result.steps.size(), c.exchanges) << c.name;
    // The error text is kept for local file trouble; a failed upload is reported through the log
    // and leaves it empty.
    if (c.ending == Ending::LocalFileError) {
      EXPECT_NE(result.error.find("Cannot"), std::string::npos) << result.error;
    } else {
      EXPECT_EQ(result.error, "") << c.name;
    }
    if (c.ending == Ending::Cancelled) {
      EXPECT_EQ(result.steps.back().reply.outcome, UntTavrel::Outcome::Cancelled) << c.name;
    }
  }
  // The simulator is shared by all the cases, so this one check covers them together: none of
  // these endings may leave a message behind.
  EXPECT_TRUE(simulator_->store().Messages().empty());
}

// ---- the multimedia pre-flight -----------------------------------------------

namespace preflight {

using Problem = compose::PreflightProblem::Kind;

TEST(Preflight, ProblemsAreFoundBeforeAnythingIsSent) {
  TempDir temp;
  // First bytes from each format's own definition: the PNG signature
  // (89 50 4E 47 0D 0A 1A 0A), JPEG's SOI marker and first segment (FF D8 FF),
  // "GIF89a".
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, 'p');
  const std::string jpeg = "\xFF\xD8\xFF\xE0" + std::string(200, 'j');
  const std::string gif = "GIF89a" + std::string(50, 'g');
  // 8 + 409600 = 409608 bytes, enough to pass the default budget with the picture alone.
  const std::string big = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(400 * 1024, 'p');
  // The names and contents disagree on purpose in some: "named.jpg" holds a PNG, and "short.png"
  // only the first 4 of the 8 signature bytes.
  const std::string files[][2] = {
      {"photo.png", png}, {"photo.jpg", jpeg},  {"named.jpg", png},  {"anim.gif", gif},
      {"big.png", big},   {"ring.mid", "MThd"}, {"ring.xyz", "xyz"}, {"short.png", "\x89PNG"},
  };
  for (const auto& [name, bytes] : files) temp.Write(name, bytes);

  const struct {
    const char* name;
    std::string sound, picture, text;
    std::uint64_t budget;
    std::vector<Problem> problems;
    // The sum of the parts that could be read. An unreadable part or a web address adds 0, but one
    // of the wrong or an unknown type still counts in full. Text counts in code page bytes: the
    // first case is 4 + 108 + 8 = 120, where UTF-8 would make the text 12.
    std::uint64_t total;
  } cases[] = {
      {"all well",
       temp / "ring.mid",
       temp / "photo.png",
       "早上好！",
       compose::kDefaultSizeBudget,
       {},
       4 + png.size() + 8},
      {"jpeg named jpg", "", temp / "photo.jpg", "", compose::kDefaultSizeBudget, {}, jpeg.size()},
      {"web addresses weigh nothing here",
       "http://h/a.mid",
       "HTTP://h/a.png",
       "hi",
       compose::kDefaultSizeBudget,
       {},
       2},
      {"budget exceeded",
       temp / "ring.mid",
       temp / "big.png",
       "",
       compose::kDefaultSizeBudget,
       {Problem::OverBudget},
       4 + big.size()},
      {"a budget of one's own", "", temp / "photo.png", "", 100, {Problem::OverBudget}, png.size()},
      {"a PNG named .jpg",
       "",
       temp / "named.jpg",
       "",
       compose::kDefaultSizeBudget,
       {Problem::TypeMismatch},
       png.size()},
      {"a truncated PNG signature",
       "",
       temp / "short.png",
       "",
       compose::kDefaultSizeBudget,
       {Problem::TypeMismatch},
       4},
      {"missing picture",
       "",
       temp / "missing.png",
       "",
       compose::kDefaultSizeBudget,
       {Problem::Unreadable},
       0},
      {"missing sound",
       temp / "missing.mid",
       temp / "anim.gif",
       "",
       compose::kDefaultSizeBudget,
       {Problem::Unreadable},
       gif.size()},
      {"blank picture", "", "", "", compose::kDefaultSizeBudget, {Problem::Unreadable}, 0},
      {"a directory",
       "",
       temp.path().string(),
       "",
       compose::kDefaultSizeBudget,
       {Problem::Unreadable},
       0},
      {"unknown sound type",
       temp / "ring.xyz",
       temp / "photo.png",
       "",
       compose::kDefaultSizeBudget,
       {Problem::UnknownType},
       3 + png.size()},
  };
  for (const auto& c : cases) {
    compose::MultimediaMessage m;
    m.sound = c.sound;
    m.picture = c.picture;
    m.text = c.text;
    const compose::PreflightReport report =
        compose::CheckMultimedia(m, UntTavrel::CodePage::BuildDefault(), c.budget);
    std::vector<Problem> found;
    for (const auto& p : report.problems) found.push_back(p.kind);
    // Both lists are sorted, so the order in which problems are reported is left open, but a
    // problem reported twice would still fail.
    std::sort(found.begin(), found.end());
    std::vector<Problem> expected = c.problems;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected) << c.name;
    EXPECT_EQ(report.total, c.total) << c.name;
    // Every kind of problem makes the report not Ok, an unknown sound type included.
    EXPECT_EQ(report.Ok(), c.problems.empty()) << c.name;
  }
}

TEST(Preflight, EachPartItsTypeAndSize) {
  TempDir temp;
  compose::MultimediaMessage m;
  // The capitals in ".MID" show that the extension is matched without regard to case.
  m.sound = temp.Write("ring.MID", "MThd....");
  m.picture = temp.Write("p.gif", "GIF87a");
  m.text = "\n€ and 中\n";  // CP936: the euro sign is 80, 中 D6 D0 (iconv -t CP936)
  const auto report = compose::CheckMultimedia(m, UntTavrel::CodePage::BuildDefault());
  // The parts come as sound, picture, text, and the indexes below rely on that order.
  ASSERT_EQ(report.parts.size(), 3u);
  EXPECT_EQ(report.parts[0].contentType, "audio/midi");
  EXPECT_EQ(report.parts[0].size, 8u);
  EXPECT_EQ(report.parts[1].contentType, "image/gif");
  // The content type follows the file's name and the detected type its first bytes; a mismatch is
  // a difference between the two. "GIF87a" is accepted as well as "GIF89a".
  EXPECT_EQ(report.parts[1].detectedType, "image/gif");
  EXPECT_EQ(report.parts[1].size, 6u);
  EXPECT_EQ(report.parts[2].kind, compose::MultimediaStep::Kind::Text);
  // The line feeds at the ends are trimmed before counting: 1 byte for the euro sign, 5 for " and
  // " and 2 for the last character make 8.
  EXPECT_EQ(report.parts[2].size, 8u);
  // 8 for the sound, 6 for the picture and 8 for the text; the description that is uploaded later
  // is not counted.
  EXPECT_EQ(report.total, 22u);
  EXPECT_TRUE(report.Ok());
}

}  // namespace preflight

}  // namespace
