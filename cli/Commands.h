// The subcommands: each reads its inputs, runs its exchanges through the
// session and prints its result; each gives the program's exit code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Session.h"

namespace cli {

// Where a text comes from: --text, --text-file, or "-" for standard input.
struct TextSource {
  std::optional<std::string> text;
  std::string file;
  std::string input;  // "-" reads standard input
};

struct RecipientOptions {
  std::vector<std::string> to;
  std::string toFile;
};

struct SendOptions {
  RecipientOptions recipients;
  TextSource text;
  std::string kind = "normal";
  std::string subNumber;
  std::string level;
};

struct MmsOptions {
  RecipientOptions recipients;
  std::string title;
  int playTime = 5;
  std::string picture;
  std::string sound;
  std::string text;
  std::string subNumber;
};

struct DigestOptions {
  std::optional<std::string> challenge;
  std::string challengeHex;
  std::string challengeFile;
};

struct CheckOptions {
  TextSource text;
  bool mms = false;
  MmsOptions message;  // for --mms
  std::uint64_t budget = 0;
};

int RunSend(Session& session, const SendOptions& options);
int RunMms(Session& session, const MmsOptions& options);
int RunMo(Session& session);
int RunReport(Session& session);
int RunUpload(Session& session, const std::string& file);
int RunDigest(Session& session, const DigestOptions& options);
int RunCheck(Session& session, const CheckOptions& options);

}  // namespace cli
