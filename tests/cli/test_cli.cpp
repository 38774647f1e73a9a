// morvix run as a process against the simulator and loopback peers: each
// subcommand's happy path, the exit code of each kind of ending, secrets
// kept out of everything it shows, recipients from a file, JSON read back,
// and Ctrl+C during a stalled reply.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "CliFixture.h"
#include "Process.h"
#include "support/LoopbackServer.h"
#include "support/RawHttpServer.h"
#include "support/SimulatorFixture.h"

namespace {

using namespace testsupport;
namespace fs = std::filesystem;
using Json = nlohmann::json;

// ---- each subcommand against the simulator ------------------------------------

TEST_F(CliTest, SendAndReport) {
  const Finished sent = RunSim({"send", "--to", "13800138000, +8613900139000", "--text",
                                "\n HI\n二 ", "--kind", "long", "--sub-number", "66"});
  ASSERT_EQ(sent.exitCode, 0) << sent.err;
  const auto messages = Simulator().store().Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(sent.out, "100 " + std::to_string(messages[0].id) + "\n");
  EXPECT_EQ(messages[0].msg, "HI\r\n二");  // trimmed, line breaks as CR LF
  EXPECT_EQ(messages[0].linkId, "2000");
  EXPECT_EQ(messages[0].subNumber, "66");
  EXPECT_EQ(messages[0].recipients, (std::vector<std::string>{"13800138000", "+8613900139000"}));

  const Finished report = RunSim({"report"});
  ASSERT_EQ(report.exitCode, 0) << report.err;
  const std::regex layout(
      "100 2\n"
      "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d  message " +
      std::to_string(messages[0].id) +
      "  13800138000  DELIVRD\n"
      "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d  message \\d+  \\+8613900139000  DELIVRD\n");
  EXPECT_TRUE(std::regex_match(report.out, layout)) << report.out;
  const Finished none = RunSim({"report"});
  EXPECT_EQ(none.exitCode, 0);
  EXPECT_EQ(none.out, "101 no reports\n");
}

TEST_F(CliTest, TextFromStandardInputAndAFile) {
  const std::string file = temp_.Write("notice.txt", "第一行\n第二行\n");
  EXPECT_EQ(RunSim({"send", "--to", "13800138000", "-"}, "from stdin\n").exitCode, 0);
  EXPECT_EQ(RunSim({"send", "--to", "13800138000", "--text-file", file}).exitCode, 0);
  const auto messages = Simulator().store().Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].msg, "from stdin");
  EXPECT_EQ(messages[1].msg, "第一行\r\n第二行");
}

TEST_F(CliTest, IncomingMessagesDecoded) {
  httplib::Client admin(Simulator().BaseAddress());
  ASSERT_TRUE(admin.Post(
      "/sim/mo",
      "CorpID=1001&Mobile=13800138000&Text=" + UntTavrel::EncodeFormValue("早上好 1+1|x\n第二行"),
      "application/x-www-form-urlencoded"));
  const Finished mo = RunSim({"mo", "--json"});
  ASSERT_EQ(mo.exitCode, 0) << mo.err;
  const Json j = Json::parse(mo.out);
  ASSERT_EQ(j["records"].size(), 1u) << mo.out;
  EXPECT_EQ(j["records"][0]["mobile"], "13800138000");
  EXPECT_EQ(j["records"][0]["text"], "早上好 1+1|x\n第二行");
  const Finished again = RunSim({"mo"});
  EXPECT_EQ(again.exitCode, 0);
  EXPECT_EQ(again.out.substr(0, 3), "101") << again.out;
}

TEST_F(CliTest, IncomingMessagesAsText) {
  httplib::Client admin(Simulator().BaseAddress());
  ASSERT_TRUE(admin.Post(
      "/sim/mo", "CorpID=1001&Mobile=13900139000&Text=" + UntTavrel::EncodeFormValue("a\nb"),
      "application/x-www-form-urlencoded"));
  const Finished mo = RunSim({"mo"});
  ASSERT_EQ(mo.exitCode, 0) << mo.err;
  EXPECT_TRUE(std::regex_match(mo.out, std::regex("100 1\n\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:"
                                                  "\\d\\d  13900139000  -  a\\\\nb\n")))
      << mo.out;
}

TEST_F(CliTest, UploadPrintsTheReference) {
  const std::string file = temp_.Write("photo.png", "\x89PNG\r\n\x1a\n....");
  const Finished upload = RunSim({"upload", file});
  ASSERT_EQ(upload.exitCode, 0) << upload.err;
  const auto uploads = Simulator().store().Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].contentType, "image/png");
  EXPECT_EQ(upload.out, Simulator().BaseAddress() + "/files/" + uploads[0].token + "/photo.png\n");
}

TEST_F(CliTest, MultimediaAsTheWindowSendsIt) {
  const std::string picture = temp_.Write("photo.gif", "GIF89a....");
  const std::string sound = temp_.Write("ring.mid", "MThd");
  const Finished mms =
      RunSim({"mms", "--to", "13800138000", "--title", "彩信", "--picture", picture, "--sound",
              sound, "--text", "早上好！", "--play-time", "7", "--json"});
  ASSERT_EQ(mms.exitCode, 0) << mms.err;
  const auto uploads = Simulator().store().Uploads();
  ASSERT_EQ(uploads.size(), 4u);
  const std::string types[] = {"audio/midi", "image/gif", "text/plain", "application/octet-stream"};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(uploads[i].contentType, types[i]) << i;
  const auto messages = Simulator().store().Messages();
  ASSERT_EQ(messages.size(), 1u);
  ASSERT_TRUE(messages[0].frame.has_value());
  EXPECT_EQ(messages[0].linkId, "3000");
  EXPECT_EQ(messages[0].mmsTitle, "彩信");
  EXPECT_EQ(messages[0].frame->playTime, 7);

  const Json j = Json::parse(mms.out);
  EXPECT_EQ(j["command"], "mms");
  EXPECT_EQ(j["ending"], "submitted");
  EXPECT_EQ(j["code"], "100");
  EXPECT_EQ(j["message_id"], std::to_string(messages[0].id));
  const char* steps[] = {"sound", "picture", "text", "description", "submit"};
  ASSERT_EQ(j["steps"].size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(j["steps"][i]["step"], steps[i]);
    EXPECT_EQ(j["steps"][i]["code"], "100");
    EXPECT_EQ(j["steps"][i]["request_sent"], true);
  }
  // The working files are the user's cache's, in the code page.
  ASSERT_EQ(j["working_files"].size(), 2u);
  for (const auto& file : j["working_files"]) {
    EXPECT_EQ(fs::path(file.get<std::string>()).parent_path(), fs::path(temp_ / "cache/morvix"));
  }
  EXPECT_EQ(ReadFile(j["working_files"][0]), "\xd4\xe7\xc9\xcf\xba\xc3\xa3\xa1");  // iconv -t CP936
}

TEST_F(CliTest, MultimediaNoticesAndTheirExitCodes) {
  const std::string picture = temp_.Write("photo.gif", "GIF89a");
  const struct {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    const char* out;
  } cases[] = {
      // Found by the pre-flight, before any upload: no notice, the window's.
      {"missing sound", {"--picture", picture, "--sound", temp_ / "none.mid"}, 4, ""},
      {"missing picture", {"--picture", temp_ / "none.png"}, 4, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"mms", "--to", "13800138000", "--title", "t"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Finished run = RunSim(args);
    EXPECT_EQ(run.exitCode, c.exitCode) << c.name << run.err;
    EXPECT_EQ(run.out, c.out) << c.name;
  }
  // A refused upload (wrong password) is the gateway's reply: exit 1.
  const Finished refused = Run({"mms", "--to", "13800138000", "--title", "t", "--picture", picture},
                               Env(Simulator().BaseAddress(), "x"));
  EXPECT_EQ(refused.exitCode, 1) << refused.err;
  EXPECT_EQ(refused.out, "上传图片失败\n");
  EXPECT_TRUE(Simulator().store().Messages().empty());
}

TEST_F(CliTest, MultimediaPartsAreCheckedBeforeAnyExchange) {
  RawHttpServer peer(GatewayLike("0123456789abcdef0123456789abcdef", "100 ref"));
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8);
  const std::string picture = temp_.Write("photo.png", png + "....");
  // 300 KiB is 307200 bytes: one byte over it.
  const std::string large = temp_.Write("large.png", png + std::string(307200 - 8 + 1, 'x'));
  const std::string sound = temp_.Write("ring.mid", "MThd");
  fs::create_directory(temp_ / "folder.png");
  const struct {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    std::vector<std::string> err;  // what stderr says, in English
  } cases[] = {
      {"missing picture",
       {"--picture", temp_ / "none.png"},
       4,
       {temp_ / "none.png", "cannot be read"}},
      {"missing sound, uploaded first",
       {"--picture", picture, "--sound", temp_ / "none.mid"},
       4,
       {temp_ / "none.mid", "cannot be read"}},
      {"a folder as the picture", {"--picture", temp_ / "folder.png"}, 4, {"not a regular file"}},
      {"over the 300 KiB budget",
       {"--picture", large, "--sound", sound},
       2,
       {"307205 bytes", "budget of 307200 bytes", "--allow-over-budget"}},
      {"over a budget given", {"--picture", picture, "--budget", "10"}, 2, {"budget of 10 bytes"}},
      {"unreadable outranks over budget",
       {"--picture", large, "--sound", temp_ / "none.mid"},
       4,
       {"cannot be read", "over the budget"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"mms", "--to", "13800138000", "--title", "t"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Finished run = Run(args, Env(peer.BaseAddress(), "x"));
    EXPECT_EQ(run.exitCode, c.exitCode) << c.name << "\n" << run.err;
    EXPECT_EQ(run.out, "") << c.name;
    for (const std::string& said : c.err)
      EXPECT_NE(run.err.find(said), std::string::npos) << c.name << " lacks " << said << "\n"
                                                       << run.err;
    EXPECT_NE(run.err.find("nothing was sent"), std::string::npos) << c.name << run.err;
  }
  EXPECT_TRUE(peer.Requests().empty()) << peer.Requests().size() << " requests";

  // Under --json, one object says why.
  const Finished json =
      Run({"mms", "--json", "--to", "13800138000", "--title", "t", "--picture", large},
          Env(peer.BaseAddress(), "x"));
  EXPECT_EQ(json.exitCode, 2) << json.err;
  const Json j = Json::parse(json.out);
  EXPECT_EQ(j["command"], "mms");
  EXPECT_EQ(j["ending"], "preflight-failed");
  EXPECT_EQ(j["exit_code"], 2);
  EXPECT_EQ(j["preflight"]["total"], 307201u);
  ASSERT_EQ(j["preflight"]["problems"].size(), 1u) << json.out;
  EXPECT_EQ(j["preflight"]["problems"][0]["kind"], "over-budget");
  EXPECT_TRUE(peer.Requests().empty());

  // A picture named as another type is a warning: the message goes.
  const std::string named = temp_.Write("named.jpg", png);
  const Finished warned = Run({"mms", "--to", "13800138000", "--title", "t", "--picture", named},
                              Env(peer.BaseAddress(), "x"));
  EXPECT_EQ(warned.exitCode, 0) << warned.err;
  EXPECT_NE(warned.err.find("warning: the picture"), std::string::npos) << warned.err;
  EXPECT_FALSE(peer.Requests().empty());

  // --allow-over-budget sends it whole.
  const Finished allowed = RunSim(
      {"mms", "--to", "13800138000", "--title", "t", "--picture", large, "--allow-over-budget"});
  EXPECT_EQ(allowed.exitCode, 0) << allowed.err;
  EXPECT_NE(allowed.err.find("warning: the message takes 307201 bytes"), std::string::npos)
      << allowed.err;
  const auto uploads = Simulator().store().Uploads();
  ASSERT_EQ(uploads.size(), 2u);  // the picture and the description
  EXPECT_EQ(uploads[0].size, 307201);
  EXPECT_EQ(Simulator().store().Messages().size(), 1u);
}

TEST_F(CliTest, DigestOffline) {
  // Expected values from md5sum: first = md5("1001DEMOdemo123"),
  // digest = md5(first + "01\r\n").
  const Finished hidden = Run({"digest", "--challenge-hex", "30 31 0d 0a"}, Env("http://unused"));
  ASSERT_EQ(hidden.exitCode, 0) << hidden.err;
  EXPECT_EQ(hidden.out,
            "CorpID       1001\n"
            "LOGIN        DEMO\n"
            "password     (hidden)\n"
            "first stage  (hidden)  md5(CorpID + LOGIN + password)\n"
            "challenge    01\\r\\n\n"
            "bytes        30 31 0d 0a\n"
            "digest       8c9c8bef753a9b3b1b397937ae788030  md5(first stage + challenge)\n");
  EXPECT_EQ(hidden.out.find("cb9aed9c029e399e8e7f9601f307878b"), std::string::npos);

  const std::string challengeFile = temp_.Write("challenge", "01\r\n");
  const Finished json =
      Run({"digest", "--challenge-file", challengeFile, "--json"}, Env("http://unused"));
  ASSERT_EQ(json.exitCode, 0) << json.err;
  const Json j = Json::parse(json.out);
  EXPECT_EQ(j["first_stage"], "(hidden)");
  EXPECT_EQ(j["digest"], "8c9c8bef753a9b3b1b397937ae788030");
  // No option shows the first stage: it is as good as the password.
  const Finished asked = Run({"digest", "--challenge-file", challengeFile, "--reveal-first-stage"},
                             Env("http://unused"));
  EXPECT_EQ(asked.exitCode, 2);
  EXPECT_EQ((asked.out + asked.err).find("cb9aed9c029e399e8e7f9601f307878b"), std::string::npos);
}

// The login is shown as what is hashed beside what was typed, and each
// credential with characters that travel as "?" is named (the password only
// as having them). Expected values from md5sum: first = md5("1001???p?w"),
// digest = md5(first + "01\r\n").
TEST_F(CliTest, DigestShowsTheBytesHashedForALoginOutsideAscii) {
  auto env = Env("http://unused", "p\xE5\xAF\x86w");             // "p密w"
  env["MORVIX_LOGIN"] = "\xE6\xB5\x8B\xE8\xAF\x95\xE5\x91\x98";  // 测试员
  const Finished run = Run({"digest", "--challenge-hex", "30 31 0d 0a"}, env);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("LOGIN        \xE6\xB5\x8B\xE8\xAF\x95\xE5\x91\x98 \xE2\x86\x92 ???\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("digest       463178c91a3e7641732498f1f87c1617"), std::string::npos)
      << run.out;
  EXPECT_NE(run.err.find("warning: the login name"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("warning: the password has characters outside ASCII"), std::string::npos)
      << run.err;
  EXPECT_EQ((run.out + run.err).find("\xE5\xAF\x86"), std::string::npos);  // never the password
  const Finished json = Run({"digest", "--challenge-hex", "30 31 0d 0a", "--json"}, env);
  const Json j = Json::parse(json.out);
  EXPECT_EQ(j["login"], "???");
  EXPECT_EQ(j["warnings"].size(), 2u);
}

TEST_F(CliTest, CheckText) {
  const struct {
    std::vector<std::string> args;
    std::string input;
    int exitCode;
    const char* encoding;
    std::size_t parts, notCarried;
  } cases[] = {
      {{"check", "--text", std::string(160, 'a'), "--json"}, "", 0, "GSM-7", 1, 0},
      {{"check", "--text", std::string(161, 'a'), "--json"}, "", 0, "GSM-7", 2, 0},
      {{"check", "-", "--json"}, "hi 😀\n", 1, "GSM-7", 1, 1},  // arrives as "?": GSM-7
      {{"check", "--code-page", "GB18030", "--json", "-"}, "hi 😀", 0, "UCS-2", 1, 0},
  };
  for (const auto& c : cases) {
    const Finished run = Run(c.args, Env("http://unused", ""), c.input);
    ASSERT_EQ(run.exitCode, c.exitCode) << run.err << run.out;
    const Json j = Json::parse(run.out);
    for (const char* key : {"characters", "encoding", "units", "parts", "left", "part_starts",
                            "code_page", "code_page_bytes", "not_carried", "forces_ucs2"})
      EXPECT_TRUE(j.contains(key)) << key;
    EXPECT_EQ(j["encoding"], c.encoding) << run.out;
    EXPECT_EQ(j["parts"], c.parts) << run.out;
    EXPECT_EQ(j["not_carried"].size(), c.notCarried) << run.out;
  }
  EXPECT_EQ(Run({"check", "--text", "a", "-"}, Env("http://unused", ""), "b").exitCode, 2);
  EXPECT_EQ(Run({"check", "--code-page", "NOPE", "--text", "a"}, Env("http://unused", "")).exitCode,
            2);
}

// Code points from Python's ord(); parts from 70 UTF-16 units in one part
// and 67 in each of several.
TEST_F(CliTest, CheckGroupsTheCharactersAndSaysWhatANormalMessageBecomes) {
  std::string chinese;
  for (int i = 0; i < 40; ++i) chinese += "会议";  // 80 characters: 2 parts
  const Finished text = Run({"check", "--text", chinese}, Env("http://unused", ""));
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_NE(text.out.find("forces UCS-2 80 characters, 2 distinct: 会 U+4F1A ×40, first at 0;\n"
                          "             议 U+8BAE ×40, first at 1\n"),
            std::string::npos)
      << text.out;
  EXPECT_EQ(text.out.find("[会]"), std::string::npos) << text.out;  // no text of marks
  EXPECT_NE(text.out.find("normal: too long for its one part; long: 2 parts"), std::string::npos)
      << text.out;
  for (const char* said : {"one part (at most 70 UTF-16 units)", "--kind long", "2 linked parts"})
    EXPECT_NE(text.out.find(said), std::string::npos) << said << "\n" << text.out;

  const Finished json = Run({"check", "--json", "--text", chinese}, Env("http://unused", ""));
  ASSERT_EQ(json.exitCode, 0) << json.err;
  const Json j = Json::parse(json.out);
  EXPECT_EQ(j["forces_ucs2"].size(), 80u);  // every position
  EXPECT_EQ(j["forces_ucs2"][79]["index"], 79);
  EXPECT_EQ(j["forces_ucs2_distinct"], Json::parse(R"([
      {"char": "会", "codepoint": "U+4F1A", "count": 40, "first": 0},
      {"char": "议", "codepoint": "U+8BAE", "count": 40, "first": 1}])"));
  EXPECT_EQ(j["normal_fits_one_part"], false);
  EXPECT_EQ(j["long_parts"], 2);
  EXPECT_EQ(j["suggested_kind"], "long");

  // A few such characters among others: marked where they are.
  const Finished quotes = Run({"check", "--text", "Price “x” and “y”"}, Env("http://unused", ""));
  ASSERT_EQ(quotes.exitCode, 0) << quotes.err;
  EXPECT_NE(quotes.out.find("forces UCS-2 4 characters, 2 distinct: “ U+201C ×2, first at 6;\n"
                            "             ” U+201D ×2, first at 8\n"
                            "             Price [“]x[”] and [“]y[”]\n"),
            std::string::npos)
      << quotes.out;
  EXPECT_NE(quotes.out.find("kinds        normal: one part; long: 1 part\n"), std::string::npos)
      << quotes.out;
  const Finished fits =
      Run({"check", "--json", "--text", "Price “x” and “y”"}, Env("http://unused", ""));
  EXPECT_TRUE(Json::parse(fits.out)["suggested_kind"].is_null()) << fits.out;

  // send warns when it is sent as a normal message, and sends it.
  const struct {
    std::vector<std::string> kind;
    std::string text;
    bool warns;
  } sends[] = {
      {{}, chinese, true},
      {{"--kind", "normal"}, chinese, true},
      {{"--kind", "long"}, chinese, false},
      {{}, "会议", false},
  };
  for (const auto& c : sends) {
    std::vector<std::string> args = {"send", "--to", "13800138000", "--text", c.text};
    args.insert(args.end(), c.kind.begin(), c.kind.end());
    const Finished sent = RunSim(args);
    EXPECT_EQ(sent.exitCode, 0) << sent.err;
    EXPECT_EQ(sent.err.find("warning: a normal message is sent as one part") != std::string::npos,
              c.warns)
        << c.text.size() << " bytes " << (c.kind.empty() ? "" : c.kind[1]) << "\n"
        << sent.err;
    if (c.warns) {
      EXPECT_NE(sent.err.find("--kind long"), std::string::npos) << sent.err;
    }
  }
  EXPECT_EQ(Simulator().store().Messages().size(), 4u);
}

TEST_F(CliTest, CheckMultimediaBeforeAnyUpload) {
  const std::string png = temp_.Write("photo.png", std::string("\x89PNG\r\n\x1a\n", 8) + "....");
  const std::string named = temp_.Write("named.jpg", std::string("\x89PNG\r\n\x1a\n", 8));
  const struct {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    const char* problem;
  } cases[] = {
      {"all well", {"--picture", png, "--text", "hi"}, 0, nullptr},
      {"budget exceeded", {"--picture", png, "--budget", "10"}, 1, "over-budget"},
      {"mismatched picture", {"--picture", named}, 1, "type-mismatch"},
      {"missing file", {"--picture", temp_ / "none.png"}, 1, "unreadable"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"check", "--mms", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Finished run = Run(args, Env(Simulator().BaseAddress()));
    EXPECT_EQ(run.exitCode, c.exitCode) << c.name << run.err;
    const Json j = Json::parse(run.out);
    if (c.problem) {
      ASSERT_EQ(j["problems"].size(), 1u) << c.name << run.out;
      EXPECT_EQ(j["problems"][0]["kind"], c.problem) << c.name;
    } else {
      EXPECT_TRUE(j["problems"].empty()) << run.out;
    }
  }
  EXPECT_TRUE(Simulator().store().Uploads().empty());
}

TEST_F(CliTest, CheckMultimediaCountsTheTextFromAFileOrStandardInput) {
  const std::string png = temp_.Write("photo.png", std::string("\x89PNG\r\n\x1a\n", 8) + "....");
  const std::string text(64, 'x');
  const std::string file = temp_.Write("frame.txt", text);
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string input;
  } cases[] = {
      {"--text-file", {"--text-file", file}, ""},
      {"standard input", {"-"}, text},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"check", "--mms",    "--json", "--picture",
                                     png,     "--budget", "40"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Finished run = Run(args, Env(Simulator().BaseAddress()), c.input);
    EXPECT_EQ(run.exitCode, 1) << c.name << run.err;
    const Json j = Json::parse(run.out);
    std::uint64_t textSize = 0;
    for (const auto& part : j["parts"]) {
      if (part["part"] == "text" && part["size"].is_number()) textSize = part["size"];
    }
    EXPECT_EQ(textSize, text.size()) << c.name << run.out;
    EXPECT_EQ(j["total"], 12u + text.size()) << c.name << run.out;
    ASSERT_EQ(j["problems"].size(), 1u) << c.name << run.out;
    EXPECT_EQ(j["problems"][0]["kind"], "over-budget") << c.name;
  }
}

// ---- exit codes ---------------------------------------------------------------

TEST_F(CliTest, ExitCodeOfEachKindOfEnding) {
  RawHttpServer notFound(AnswersEveryRequestWith(404, "Not Found"));
  RawHttpServer partial(GatewayLike("0123456789abcdef0123456789abcdef",
                                    "100 7\r\n13800000004|303 refused number\r\n"));
  RawHttpServer noCode(GatewayLike("0123456789abcdef0123456789abcdef", "ok"));
  const std::string unused = "http://127.0.0.1:" + std::to_string(UnusedLoopbackPort());
  const std::string sim = Simulator().BaseAddress();
  const std::string openFile = temp_.Write("open-password", "demo123\n", 0644);
  const std::string text = "--text=x";
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string gateway;
    std::string password;
    int exitCode;
  } cases[] = {
      {"success", {"send", "--to", "13800138000", text}, sim, kDemoPassword, 0},
      {"nothing new", {"mo"}, sim, kDemoPassword, 0},
      {"refused by the gateway", {"report"}, sim, "wrong", 1},
      {"refused for some recipients",
       {"send", "--to", "13800000004,13800138000", text},
       partial.BaseAddress(),
       "x",
       1},
      {"a reply with no code", {"report"}, noCode.BaseAddress(), "x", 1},
      {"unknown option", {"send", "--bogus"}, sim, kDemoPassword, 2},
      {"no subcommand", {}, sim, kDemoPassword, 2},
      {"bad number", {"send", "--to", "138-0013-800O", text}, sim, kDemoPassword, 2},
      {"no text", {"send", "--to", "13800138000"}, sim, kDemoPassword, 2},
      {"bad gateway address", {"report", "--gateway", "ftp://h"}, sim, kDemoPassword, 2},
      {"no password and no terminal", {"report"}, sim, "", 2},
      {"password file readable by others", {"report", "--password-file", openFile}, sim, "", 2},
      {"HTTP status", {"report"}, notFound.BaseAddress(), "x", 3},
      {"connection refused", {"report"}, unused, "x", 3},
      {"upload of a missing file", {"upload", temp_ / "none.png"}, sim, kDemoPassword, 4},
      {"missing text file",
       {"send", "--to", "13800138000", "--text-file", temp_ / "none.txt"},
       sim,
       kDemoPassword,
       4},
      {"missing password file", {"report", "--password-file", temp_ / "none"}, sim, "", 4},
  };
  for (const auto& c : cases) {
    const Finished run = Run(c.args, Env(c.gateway, c.password));
    EXPECT_EQ(run.exitCode, c.exitCode) << c.name << "\n" << run.out << run.err;
  }
  // Nothing refused before sending reached the gateway.
  EXPECT_EQ(Simulator().store().Messages().size(), 1u);
  const Finished noPassword = Run({"report"}, Env(sim, ""));
  EXPECT_NE(noPassword.err.find("MORVIX_PASSWORD"), std::string::npos) << noPassword.err;
  EXPECT_NE(noPassword.err.find("--password-file"), std::string::npos) << noPassword.err;
  EXPECT_NE(noPassword.err.find("terminal"), std::string::npos) << noPassword.err;
}

TEST_F(CliTest, UsageErrorsNameWhatWasWrong) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> err;  // each said on stderr
  } cases[] = {
      {"a command mistyped", {"sned"}, {"unknown command \"sned\"", "did you mean \"send\"?"}},
      {"an unknown command",
       {"frobnicate", "--to", "13800138000"},
       {"unknown command \"frobnicate\"", "\"send\"", "\"check\""}},
      {"an option mistyped, its value taken for the text",
       {"send", "--too", "13800138000", "--text", "x"},
       {"send: unknown option \"--too\"", "did you mean \"--to\"?"}},
      {"an option mistyped with its value after =",
       {"send", "--to", "13800138000", "--txet=x"},
       {"unknown option \"--txet\"", "did you mean \"--text\"?"}},
      {"an unknown option", {"report", "--bogus"}, {"report: unknown option \"--bogus\""}},
  };
  for (const auto& c : cases) {
    const Finished run = RunSim(c.args);
    EXPECT_EQ(run.exitCode, 2) << c.name << "\n" << run.err;
    for (const std::string& said : c.err)
      EXPECT_NE(run.err.find(said), std::string::npos) << c.name << " lacks " << said << "\n"
                                                       << run.err;
    EXPECT_EQ(run.err.find("not in {-}"), std::string::npos) << c.name << run.err;
    EXPECT_EQ(run.err.find("A subcommand is required"), std::string::npos) << c.name << run.err;
  }

  // Under --json a usage error is one object on stdout, wherever it was found.
  const struct {
    const char* name;
    std::vector<std::string> args;
    Json command;
    const char* error;  // a part of the error
  } json[] = {
      {"an unknown command", {"--json", "sned"}, nullptr, "\"sned\""},
      {"an unknown option", {"send", "--json", "--too", "13800138000"}, "send", "\"--too\""},
      {"no command", {"--json"}, nullptr, "subcommand"},
      {"a value refused", {"send", "--kind", "big", "--json", "--text", "x"}, "send", "big"},
      {"refused by the command",
       {"send", "--to", "1380013800O", "--text", "x", "--json"},
       "send",
       "1380013800O"},
  };
  for (const auto& c : json) {
    const Finished run = RunSim(c.args);
    EXPECT_EQ(run.exitCode, 2) << c.name << "\n" << run.err;
    const Json j = Json::parse(run.out, nullptr, false);
    ASSERT_TRUE(j.is_object()) << c.name << "\n" << run.out;
    EXPECT_EQ(j["command"], c.command) << c.name;
    ASSERT_TRUE(j["error"].is_string()) << c.name << run.out;
    EXPECT_NE(j["error"].get<std::string>().find(c.error), std::string::npos) << c.name << run.out;
    EXPECT_EQ(j["exit_code"], 2) << c.name;
  }
  EXPECT_TRUE(Simulator().store().Messages().empty());
}

TEST_F(CliTest, AnHttpStatusNamesTheAddressThatAnsweredIt) {
  // A gateway address with a wrong path: the challenge is what is not found.
  const std::string wrong = Simulator().BaseAddress() + "/wrong";
  const Finished report = Run({"report", "--json"}, Env(wrong));
  EXPECT_EQ(report.exitCode, 3) << report.err;
  const std::string challenge = wrong + "/sms/getMD5str/";
  EXPECT_NE(report.err.find("HTTP error: HTTP/1.1 404 Not Found from " + challenge + "\n"),
            std::string::npos)
      << report.err;
  const Json j = Json::parse(report.out);
  EXPECT_EQ(j["address"], challenge);
  EXPECT_EQ(j["text"], "HTTP/1.1 404 Not Found");  // the status line as it came

  // The challenge answered, the operation's own address not found: that
  // address, without its query.
  RawHttpServer peer([](const RawRequest& request) {
    RawResponse r;
    if (request.target == "/sms/getMD5str/") {
      r.body = "0123456789abcdef0123456789abcdef";
    } else {
      r.status = 404;
      r.reason = "Not Found";
    }
    return r;
  });
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string said;
  } cases[] = {
      {"a query", {"report"}, "HTTP error: HTTP/1.1 404 Not Found from /sms/getReport/\n"},
      {"a submit",
       {"send", "--to", "13800138000", "--text", "hi"},
       "HTTP error: HTTP/1.1 404 Not Found from /sms/putMt/\n"},
      {"an upload",
       {"mms", "--to", "13800138000", "--title", "t", "--picture",
        temp_.Write("photo.gif", "GIF89a")},
       "the picture upload failed: HTTP/1.1 404 Not Found from /sms/FileUpLoad/\n"},
  };
  for (const auto& c : cases) {
    const Finished run = Run(c.args, Env(peer.BaseAddress(), "x"));
    EXPECT_EQ(run.exitCode, 3) << c.name << "\n" << run.err;
    std::string said = c.said;
    said.insert(said.find(" from ") + 6, peer.BaseAddress());
    EXPECT_NE(run.err.find(said), std::string::npos) << c.name << "\n" << run.err;
  }
}

TEST_F(CliTest, ATraceFileThatCannotBeWrittenLosesNoReply) {
  RawHttpServer partial(GatewayLike("0123456789abcdef0123456789abcdef",
                                    "100 7\r\n13800000004|303 refused number\r\n"));
  const std::string trace = temp_ / "no-such-directory/trace.json";
  const struct {
    const char* name;
    std::string gateway;
    std::string password;
    std::string to;
    int exitCode;  // the command's own failure outranks the trace's
  } cases[] = {
      {"sent", Simulator().BaseAddress(), kDemoPassword, "13800138000", 4},
      {"refused for some recipients", partial.BaseAddress(), "x", "13800000004,13800138000", 1},
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    const Finished run =
        Run({"send", "--json", "--trace-json", trace, "--to", c.to, "--text", "hi"},
            Env(c.gateway, c.password));
    EXPECT_EQ(run.exitCode, c.exitCode) << c.name << "\n" << run.out << run.err;
    const Json j = Json::parse(run.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << c.name << "\n" << run.out << run.err;
    EXPECT_EQ(j["code"], "100") << c.name << run.out;
    ASSERT_TRUE(j["message_id"].is_string()) << c.name << run.out;
    ids.push_back(j["message_id"]);
    EXPECT_EQ(j["partial"], c.exitCode == 1) << c.name << run.out;
    EXPECT_EQ(j["exit_code"], c.exitCode) << c.name << run.out;
    EXPECT_NE(run.err.find(trace), std::string::npos) << c.name << run.err;
  }
  const auto messages = Simulator().store().Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(ids[0], std::to_string(messages[0].id));
  EXPECT_EQ(ids[1], "7");
  EXPECT_FALSE(fs::exists(trace));
}

TEST_F(CliTest, JsonReadBack) {
  const Finished sent = RunSim({"send", "--to", "13800138000", "--text", "hi", "--json"});
  ASSERT_EQ(sent.exitCode, 0) << sent.err;
  const Json j = Json::parse(sent.out);
  EXPECT_EQ(j["command"], "send");
  EXPECT_EQ(j["outcome"], "replied");
  EXPECT_EQ(j["code"], "100");
  EXPECT_EQ(j["request_sent"], true);
  EXPECT_TRUE(j["records"].is_array());
  EXPECT_TRUE(j["elapsed_ms"].is_number_integer());
  EXPECT_EQ(j["gateway"], Simulator().BaseAddress());
  EXPECT_EQ(j["text"], "100 " + j["message_id"].get<std::string>());

  // A reply whose lines do not follow the layout: records an empty array,
  // each such line in unparsed, the raw text kept.
  RawHttpServer odd(GatewayLike("0123456789abcdef0123456789abcdef", "100 1\nnot|a|report"));
  const Finished report = Run({"report", "--json"}, Env(odd.BaseAddress(), "x"));
  const Json r = Json::parse(report.out);
  EXPECT_EQ(r["records"], Json::array()) << report.out;
  EXPECT_EQ(r["unparsed"], Json::array({"not|a|report"})) << report.out;
  EXPECT_EQ(r["text"], "100 1\nnot|a|report");
  EXPECT_EQ(report.exitCode, 0);

  const Finished refused = Run({"send", "--to", "13800138000", "--text", "hi", "--json"},
                               Env(Simulator().BaseAddress(), "x"));
  const Json f = Json::parse(refused.out);
  EXPECT_EQ(f["code"], "203");
  EXPECT_EQ(f["exit_code"], 1);
}

// ---- recipients from a file ----------------------------------------------------

TEST_F(CliTest, RecipientsFromAFile) {
  const std::string good = temp_.Write("numbers.txt",
                                       "# team\n13800138000\n\n  13900139000  \n13800138000\n"
                                       "# +86 numbers\n+8613700137000\r\n");
  const Finished sent = RunSim({"send", "--to-file", good, "--text", "hi"});
  ASSERT_EQ(sent.exitCode, 0) << sent.err;
  EXPECT_NE(sent.err.find(good + ":5: 13800138000 is there already"), std::string::npos)
      << sent.err;
  const auto messages = Simulator().store().Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].recipients,
            (std::vector<std::string>{"13800138000", "13900139000", "+8613700137000"}));

  const std::string bad = temp_.Write("bad.txt", "13800138000\n# ok\n\n1380013800O\n");
  const Finished refused = RunSim({"send", "--to-file", bad, "--text", "hi"});
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_NE(refused.err.find(bad + ":4: \"1380013800O\" is not a phone number"), std::string::npos)
      << refused.err;
  const Finished fromStdin =
      RunSim({"send", "--to-file", "-", "--text", "hi"}, "13800138000\n13800138000\n");
  EXPECT_EQ(fromStdin.exitCode, 0) << fromStdin.err;
  EXPECT_NE(fromStdin.err.find("stdin:2:"), std::string::npos) << fromStdin.err;
  EXPECT_EQ(Simulator().store().Messages().size(), 2u);

  // The one number rule of compose: spaces and hyphens inside a line's
  // number go; a spreadsheet's forms of a number are refused, not mended.
  const std::string spaced = temp_.Write("spaced.txt", "138 0013-8001\n");
  const Finished mended =
      RunSim({"send", "--to-file", spaced, "--to", "139-0013-9001", "--text", "hi"});
  ASSERT_EQ(mended.exitCode, 0) << mended.err;
  EXPECT_EQ(Simulator().store().Messages().back().recipients,
            (std::vector<std::string>{"13900139001", "13800138001"}));
  const struct {
    const char* to;
    const char* says;
  } spreadsheetForms[] = {
      {"1.38E+10", "--to: \"1.38E+10\" is a spreadsheet's scientific form of a number"},
      {"13800138000.0", "--to: \"13800138000.0\" ends in a decimal point"},
  };
  for (const auto& c : spreadsheetForms) {
    const Finished form = RunSim({"send", "--to", c.to, "--text", "hi"});
    EXPECT_EQ(form.exitCode, 2) << c.to;
    EXPECT_NE(form.err.find(c.says), std::string::npos) << form.err;
  }
  EXPECT_EQ(Simulator().store().Messages().size(), 3u);
}

// ---- secrets and Ctrl+C --------------------------------------------------------

// A peer that answers the challenge and holds every other request open
// until released: a stalled reply.
class StallingPeer {
 public:
  StallingPeer() {
    server_.server().Get("/sms/getMD5str/", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Set-Cookie", "SID=1; Path=/");
      res.set_content("0123456789abcdef0123456789abcdef", "text/plain");
    });
    auto stall = [this](const httplib::Request&, httplib::Response& res) {
      for (int i = 0; i < 1000 && !released_; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      res.set_content("100 1", "text/plain");
    };
    server_.server().Post("/sms/putMt/", stall);
    server_.Start();
  }
  ~StallingPeer() { released_ = true; }
  std::string BaseAddress() const { return server_.BaseAddress(); }
  bool Stalled() const {
    for (const auto& r : server_.Requests())
      if (r.path == "/sms/putMt/") return true;
    return false;
  }

 private:
  std::atomic<bool> released_{false};
  LoopbackServer server_;
};

// The password "p&中secret" and its first stage md5hex("1001DEMOp&?secret")
// (md5sum), as text and as hex, either case.
std::vector<std::string> SecretForms() {
  return {"p&中secret",
          "7026e4b8ad736563726574",
          "70 26 e4 b8 ad 73 65 63 72 65 74",
          "7026E4B8AD736563726574",
          "70 26 E4 B8 AD 73 65 63 72 65 74",
          "p%26%E4%B8%ADsecret",
          "809950f81d447e7562162d564676bc5a",
          "809950F81D447E7562162D564676BC5A",
          "3830393935306638",  // the first stage's first 8 characters in hex
          "38 30 39 39 35 30 66 38"};
}

void ExpectNoSecret(const std::string& where, const std::string& text) {
  for (const std::string& secret : SecretForms())
    EXPECT_EQ(text.find(secret), std::string::npos) << where << " holds " << secret;
}

TEST_F(CliTest, ThePasswordIsNowhereToBeSeen) {
  RawHttpServer peer(GatewayLike("0123456789abcdef0123456789abcdef", "100 1"));
  const std::string passwordFile = temp_.Write("password", "p&中secret\r\n", 0600);
  auto env = Env(peer.BaseAddress(), "");
  const std::string trace = temp_ / "trace.json";
  const Finished run = Run({"send", "--to", "13800138000", "--text", "hi", "-v", "--json", "--curl",
                            "--trace-json", trace, "--password-file", passwordFile},
                           env);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // The digest that was sent is the one of this password (md5sum:
  // md5("809950f8...bc5a" + challenge)), so the password was used.
  EXPECT_NE(run.err.find("> POST /sms/putMt/"), std::string::npos);
  const std::string traceJson = ReadFile(trace);
  ASSERT_FALSE(traceJson.empty());
  EXPECT_TRUE(Json::accept(traceJson));
  ExpectNoSecret("stdout", run.out);
  ExpectNoSecret("stderr", run.err);
  ExpectNoSecret("trace", traceJson);
  ASSERT_EQ(peer.Requests().size(), 2u);
  const std::string expectedDigest = UntTavrel::MakePasswordDigest(
      "1001", "demo", "p&中secret", "0123456789abcdef0123456789abcdef");
  EXPECT_NE(peer.Requests()[1].body.find("Password=" + expectedDigest), std::string::npos);
}

// Credentials in a proxy's address are used and never shown: not in the
// live trace, the JSON trace, nor the curl commands.
TEST_F(CliTest, ProxyCredentialsAreNowhereToBeSeen) {
  RawHttpServer proxy(GatewayLike("0123456789abcdef0123456789abcdef", "100 1"));
  auto env = Env("http://gateway.invalid");
  env.erase("NO_PROXY");
  const std::string port = proxy.BaseAddress().substr(proxy.BaseAddress().rfind(':') + 1);
  env["http_proxy"] = "http://proxyuser:pr0xy-s3cret@127.0.0.1:" + port;
  const std::string trace = temp_ / "trace.json";
  const Finished run = Run(
      {"send", "--to", "13800138000", "--text", "hi", "-v", "--curl", "--trace-json", trace}, env);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // The proxy was asked with the credentials (base64 by coreutils:
  // printf 'proxyuser:pr0xy-s3cret' | base64).
  const std::string basic = "cHJveHl1c2VyOnByMHh5LXMzY3JldA==";
  ASSERT_EQ(proxy.Requests().size(), 2u);
  EXPECT_EQ(proxy.Requests()[1].Header("proxy-authorization"), "Basic " + basic);
  EXPECT_NE(run.err.find("* through proxy http://(hidden)@127.0.0.1:" + port), std::string::npos)
      << run.err;
  const std::string traceJson = ReadFile(trace);
  ASSERT_TRUE(Json::accept(traceJson));
  for (const std::string& secret : {std::string("pr0xy-s3cret"), std::string("proxyuser"), basic}) {
    EXPECT_EQ(run.err.find(secret), std::string::npos) << "stderr holds " << secret;
    EXPECT_EQ(traceJson.find(secret), std::string::npos) << "the trace holds " << secret;
  }
}

TEST_F(CliTest, InterruptDuringAStalledReplyEndsAtOnce) {
  StallingPeer peer;
  const std::string passwordFile = temp_.Write("password", "p&中secret\n", 0600);
  auto env = Env(peer.BaseAddress(), "");
  Child child(MORVIX_CLI,
              {"send", "--to", "13800138000", "--text", "hi", "--password-file", passwordFile},
              env);
  for (int i = 0; i < 500 && !peer.Stalled(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(peer.Stalled());

  // The password is in no process's arguments while it runs.
  const std::string cmdline = ReadFile("/proc/" + std::to_string(child.pid()) + "/cmdline");
  EXPECT_NE(cmdline.find("--password-file"), std::string::npos);
  ExpectNoSecret("cmdline", cmdline);
  ExpectNoSecret("environ", ReadFile("/proc/" + std::to_string(child.pid()) + "/environ"));
  Child ps("/bin/ps", {"-ww", "-eo", "pid,args"}, {{"PATH", "/usr/bin:/bin"}});
  const Finished listing = ps.Wait();
  EXPECT_NE(listing.out.find(std::to_string(child.pid())), std::string::npos);
  ExpectNoSecret("ps", listing.out);

  const auto interrupted = std::chrono::steady_clock::now();
  ::kill(child.pid(), SIGINT);
  const Finished run = child.Wait();
  const auto took = std::chrono::steady_clock::now() - interrupted;
  EXPECT_EQ(run.exitCode, 130) << run.err;
  EXPECT_LT(took, std::chrono::seconds(1));
  EXPECT_NE(run.err.find("the gateway may have accepted it"), std::string::npos) << run.err;
}

// --emit LANG prints the command as a program instead of sending it: no
// password read (none is set, and a password file others can read is not
// even looked at), nothing sent. Saved and run twice with MORVIX_PASSWORD,
// the program sends the message each time.
TEST_F(CliTest, EmitPrintsAProgramThatSendsTheMessageEachTimeItRuns) {
  const std::string unsafe = temp_.Write("password", "demo123\n", 0644);
  auto env = Env(Simulator().BaseAddress(), "");
  const struct {
    const char* language;
    const char* interpreter;
    const char* file;
  } cases[] = {{"python", "/usr/bin/python3", "send.py"}, {"shell", "/bin/bash", "send.sh"}};
  std::size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    const Finished emitted = Run({"--password-file", unsafe, "--emit", c.language, "send", "--to",
                                  "13800138000", "--text", "会议改到三点"},
                                 env);
    ASSERT_EQ(emitted.exitCode, 0) << emitted.err;
    EXPECT_EQ(emitted.err, "");
    EXPECT_EQ(Simulator().store().Messages().size(), sent) << "--emit sent the message";
    const std::string program = temp_.Write(c.file, emitted.out);
    for (int run = 0; run < 2; ++run) {
      Child child(
          c.interpreter, {program},
          {{"PATH", "/usr/bin:/bin"}, {"HOME", temp_ / "home"}, {"MORVIX_PASSWORD", "demo123"}});
      const Finished ran = child.Wait();
      EXPECT_EQ(ran.exitCode, 0) << ran.err;
      EXPECT_EQ(ran.out.rfind("100 ", 0), 0u) << ran.out << ran.err;
      const auto messages = Simulator().store().Messages();
      ASSERT_EQ(messages.size(), ++sent);
      EXPECT_EQ(messages.back().msg, "会议改到三点");
      EXPECT_EQ(messages.back().mobs, "13800138000");
    }
  }
}

// Every command with an exchange in every language; those without one are
// bad usage.
TEST_F(CliTest, EmitTakesTheCommandsThatMakeExchanges) {
  const std::string picture = temp_.Write("photo.png", "\x89PNG\r\n\x1a\n");
  const std::vector<std::vector<std::string>> commands = {
      {"send", "--to", "13800138000", "--text", "x"},
      {"mms", "--to", "13800138000", "--title", "t", "--picture", picture, "--text", "早上好"},
      {"mo"},
      {"report"},
      {"upload", picture},
  };
  const std::vector<std::pair<std::string, std::string>> languages = {
      {"shell", "#!/usr/bin/env bash\n# morvix "},
      {"python", "#!/usr/bin/env python3\n# morvix "},
      {"node", "#!/usr/bin/env node\n// morvix "},
      {"java", "// morvix "},
      {"go", "// morvix "},
      {"php", "<?php\n\n// morvix "}};
  for (const auto& command : commands) {
    for (const auto& [language, opening] : languages) {
      SCOPED_TRACE(language + " " + command[0]);
      std::vector<std::string> args = {"--emit", language};
      args.insert(args.end(), command.begin(), command.end());
      const Finished emitted = Run(args, Env("http://127.0.0.1:9", ""));
      EXPECT_EQ(emitted.exitCode, 0) << emitted.err;
      EXPECT_EQ(emitted.out.rfind(opening + command[0] + " as a program of its own", 0), 0u)
          << emitted.out.substr(0, 200);
    }
  }

  const struct {
    std::vector<std::string> args;
    std::string message;
  } refused[] = {
      {{"--emit", "python", "digest", "--challenge", "x"},
       "morvix: --emit: digest makes no exchange to write as a program (send, mms, mo, report and "
       "upload do)\n"},
      {{"--emit", "go", "check", "--text", "x"},
       "morvix: --emit: check makes no exchange to write as a program (send, mms, mo, report and "
       "upload do)\n"},
  };
  for (const auto& r : refused) {
    const Finished run = Run(r.args, Env("http://127.0.0.1:9", "demo123"));
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, r.message);
  }
  const Finished unknown = Run({"--emit", "ruby", "mo"}, Env("http://127.0.0.1:9", ""));
  EXPECT_EQ(unknown.exitCode, 2);
  EXPECT_NE(unknown.err.find("ruby not in {shell,python,node,java,go,php}"), std::string::npos)
      << unknown.err;
}

}  // namespace
