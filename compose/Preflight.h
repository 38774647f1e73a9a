// The multimedia pre-flight: what a composed message will weigh and what is
// wrong with its parts, found before anything is uploaded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "CodePage.h"
#include "Multimedia.h"

namespace compose {

// The common handset limit for a whole multimedia message: 300 KiB.
inline constexpr std::uint64_t kDefaultSizeBudget = 300u * 1024u;

struct PreflightPart {
  MultimediaStep::Kind kind = MultimediaStep::Kind::Picture;  // Sound, Picture or Text
  std::string source;       // the file, the web address, or "" for the text
  bool webAddress = false;  // sent as it stands: not read, not weighed
  // Bytes the part will take: the file's size, the text in the code page;
  // nullopt when it is not known (a web address, a file that cannot be read).
  std::optional<std::uint64_t> size;
  std::string contentType;  // by the extension, as the upload will send it
  // What the first bytes say the file is ("image/png"), when they say.
  std::string detectedType;
};

struct PreflightProblem {
  enum class Kind {
    Unreadable,    // the file cannot be opened or read
    TypeMismatch,  // a picture whose first bytes are of another type
    UnknownType,   // an extension the upload sends as application/octet-stream
    OverBudget,    // the whole is larger than the budget
  };
  Kind kind = Kind::Unreadable;
  std::string part;     // "sound", "picture", "text", or "" for the whole
  std::string message;  // one readable sentence
};

// "unreadable", "type-mismatch", "unknown-type", "over-budget".
std::string_view ProblemName(PreflightProblem::Kind kind);

struct PreflightReport {
  std::vector<PreflightPart> parts;  // in the order they would be uploaded
  std::uint64_t total = 0;           // the sum of the known sizes
  std::uint64_t budget = kDefaultSizeBudget;
  std::vector<PreflightProblem> problems;
  bool Ok() const noexcept { return problems.empty(); }
};

// The type a file's first bytes announce, for the picture types the
// uploads know (PNG, JPEG, GIF, BMP); "" when they announce none of them.
std::string PictureTypeOfBytes(std::string_view firstBytes);

// Weighs the parts of the message as SendMultimedia would compose them (the
// sound when not blank, the picture always, the text when not blank, in the
// code page) and reports each problem. Reads only the first bytes and the
// size of each local file; sends nothing.
PreflightReport CheckMultimedia(const MultimediaMessage& message,
                                const UntTavrel::CodePage& codePage,
                                std::uint64_t budget = kDefaultSizeBudget);

}  // namespace compose
