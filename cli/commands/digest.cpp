// morvix digest: the password digest computed offline, step by step.
#include <iostream>
#include <optional>

#include "Commands.h"
#include "Gateway.h"
#include "Input.h"
#include "Output.h"
#include "Shared.h"
#include "UntTavrel.h"

namespace cli {

namespace {

// Computes the password digest for one given challenge and shows the steps, with the password and
// the first stage hidden. RegisterDigest binds three ways to give the challenge, and RunDigest
// insists on exactly one, turns it into bytes (ParseHex for the hex form), takes the account from
// the session and has ExplainDigest do the computing. The result goes to stdout as lines or JSON.
struct DigestOptions {
  // Optional, so that an explicitly empty --challenge still counts as given. For the hex and file
  // forms below, an empty value counts as not given.
  std::optional<std::string> challenge;
  std::string challengeHex;
  std::string challengeFile;
};

std::string ParseHex(const std::string& text) {
  std::string bytes;
  // The first digit of a pair waits here for its second; -1 means none is waiting.
  int high = -1;
  for (char c : text) {
    // Separators are skipped even inside a pair, so "4 f", "4f" and "4:f" all give the one byte
    // 4F.
    if (c == ' ' || c == ':' || c == '\t' || c == '\n' || c == '\r') continue;
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    if (v < 0)
      throw UsageError("--challenge-hex: \"" + std::string(1, c) + "\" is not a hex digit");
    if (high < 0) {
      high = v;
    } else {
      // For "4f", `high` is 4 and `v` is 15, which gives 4 * 16 + 15 = 79, the byte 4F.
      bytes.push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  // With "abc" the byte AB is complete and c still waits, so the text is refused and not padded.
  if (high >= 0) throw UsageError("--challenge-hex: an odd number of hex digits");
  return bytes;
}

int RunDigest(Session& session, const DigestOptions& options) {
  const int given = (options.challenge ? 1 : 0) + (options.challengeHex.empty() ? 0 : 1) +
                    (options.challengeFile.empty() ? 0 : 1);
  // Neither none nor two at once will do: the assignments below would otherwise let the last form
  // silently win.
  if (given != 1) {
    throw UsageError(
        "give the challenge once: --challenge TEXT, --challenge-hex HEX or --challenge-file FILE");
  }
  std::string challenge;
  if (options.challenge) challenge = *options.challenge;
  if (!options.challengeHex.empty()) challenge = ParseHex(options.challengeHex);
  if (!options.challengeFile.empty())
    challenge = ReadInput(options.challengeFile, session.Interruption());

  // Asked for only once the challenge is settled, so a usage error or an unreadable file shows up
  // before the account and its password are needed.
  const AccountWithPassword account = session.Account();
  const UntTavrel::DigestSteps steps = UntTavrel::ExplainDigest(account, challenge);
  // Warnings go to stderr in both output forms, which keeps stdout to the result. They do not
  // change the exit code.
  for (const std::string& warning : steps.warnings) Complain("warning: " + warning);
  // The first stage is as good as the password: never shown.
  if (session.Options().json) {
    Json j;
    j["command"] = "digest";
    j["corp_id"] = JsonText(account.CorpID);
    j["login"] = JsonText(steps.hashedLogin);  // the bytes hashed
    j["login_typed"] = JsonText(steps.upperLogin);
    j["password"] = "(hidden)";
    j["first_stage"] = "(hidden)";
    j["challenge"] = JsonText(challenge);
    j["challenge_hex"] = steps.md5strHex;
    j["digest"] = steps.digest;
    j["warnings"] = steps.warnings;
    j["exit_code"] = kExitOk;
    PrintJson(j);
  } else {
    std::cout << "CorpID       " << account.CorpID << "\n"
              << "LOGIN        " << UntTavrel::ShownLogin(steps) << "\n"
              << "password     (hidden)\n"
              << "first stage  (hidden)  md5(CorpID + LOGIN + password)\n"
              << "challenge    " << Visible(challenge) << "\n"
              << "bytes        " << steps.md5strHex << "\n"
              << "digest       " << steps.digest << "  md5(first stage + challenge)\n";
  }
  return kExitOk;
}

}  // namespace

void RegisterDigest(CLI::App& app, Program& program) {
  auto digest = std::make_shared<DigestOptions>();
  auto* digestCommand =
      app.add_subcommand("digest", "Compute the password digest offline, step by step");
  digestCommand->add_option("--challenge", digest->challenge, "The challenge as text")
      ->type_name("TEXT");
  digestCommand->add_option("--challenge-hex", digest->challengeHex, "The challenge's bytes in hex")
      ->type_name("HEX");
  digestCommand->add_option("--challenge-file", digest->challengeFile, "The challenge's bytes")
      ->type_name("FILE");
  digestCommand->footer(R"(
Uses --corp, --login and the password as the other commands do.

Example:
  MORVIX_PASSWORD=demo123 morvix digest --corp 1001 --login demo \
      --challenge 0123456789abcdef0123456789abcdef)");
  digestCommand->callback([&program, digest] {
    RefuseEmit(program, "digest");
    program.SetExitCode(RunDigest(program.StartSession(), *digest));
  });
}

}  // namespace cli
