// Codegen: one gateway command with its inputs turned into the source of a
// program that runs on its own, in shell (bash with curl, md5sum and iconv),
// Python 3, JavaScript for Node 18+, Java 11+, Go or PHP 8.
//
// Each program fetches a fresh challenge and sends its cookie back, works out
// the password digest in its own language (the steps written out, a comment
// a line), reads the password from MORVIX_PASSWORD when it runs, and sends
// the same method, path, query and body bytes as the library does for the
// same inputs. It prints the gateway's reply and exits 0 when the reply
// begins with 100 (done) or 101 (nothing new), 1 otherwise. No program
// ever holds the password, the first stage of the digest or a proxy's
// credentials: nothing here is given them.
//
// The texts of the program are UTF-8. Every user-given text is embedded so
// that it cannot end its string or comment, whatever it holds. Where the
// language's standard library encodes a text in the gateway's code page
// exactly as the library does, the program encodes it; elsewhere the text's
// bytes are embedded percent-encoded, the readable text in a comment beside
// them.
//
// Nothing here touches the network or the disk. Results are values: a
// command that cannot become a program comes back with the reason, nothing
// is thrown.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Gateway.h"
#include "Trace.h"

namespace codegen {

enum class Language { Shell, Python, Node, Java, Go, Php };

inline constexpr std::array<Language, 6> kLanguages{
    Language::Shell, Language::Python, Language::Node, Language::Java, Language::Go, Language::Php};

// "shell", "python", "node", "java", "go", "php": the names --emit takes.
std::string_view LanguageName(Language language);
// The language by that name, nullopt for any other.
std::optional<Language> LanguageNamed(std::string_view name);
// For a menu: "Shell (bash + curl)", "Python 3", "Node.js", "Java", "Go", "PHP".
std::string_view LanguageTitle(Language language);

// Where the program sends and as whom. Never the password.
struct Target {
  std::string baseAddress;         // "http://host[:port][/prefix]", as a Gateway checked it
  std::string codePage = "CP936";  // the iconv name of the gateway's code page
  std::string caFile;              // "": the system's CA store
  std::string corpId;
  std::string loginName;
};

// The gateway's settings and the account's two names, as a Target.
Target TargetFor(const UntTavrel::Gateway& gateway, std::string_view corpId,
                 std::string_view loginName);

// ---- The commands, with their inputs as they travel ------------------------
// Callers prepare the fields first (trimmed, line breaks as CR LF) exactly
// as the command would before sending: the program sends them as given.

// A submit: the fields after the credentials (send; a multimedia submit of
// an uploaded description also fits here).
struct Submit {
  UntTavrel::Submission fields;
};

// One element of a multimedia frame: a web address that goes as it stands,
// or a local file that is uploaded.
struct Element {
  std::string source;
  bool webAddress = false;
};

// A one-frame multimedia message: the uploads in their order (sound,
// picture, the text as a working file, the frame description), then the
// submit of `submission` with the description's reference as its Msg.
struct Multimedia {
  UntTavrel::Submission submission;  // every field but Msg, as it travels
  int playTime = 8;
  std::optional<Element> sound;  // nullopt: no sound line
  Element picture;
  std::string text;  // "": no text
};

struct Reports {};

struct Incoming {
  std::string msgFormat = "2";
};

struct Upload {
  std::string file;  // the path, as the user gave it
};

using Command = std::variant<Submit, Multimedia, Reports, Incoming, Upload>;

// "send", "mms", "report", "mo", "upload".
std::string_view CommandName(const Command& command);

// ---- Generating ------------------------------------------------------------

struct Program {
  std::string source;    // the program; "" when refused
  std::string fileName;  // a name to save it under: "morvix-send.py", "MorvixSend.java"
  std::string refusal;   // why there is no program; "" when there is one
  bool Made() const noexcept { return refusal.empty(); }
};

// The program for the command. Refused when the target's code page is not
// one iconv knows, or a text is not UTF-8.
Program Generate(Language language, const Target& target, const Command& command);

// ---- From a trace ------------------------------------------------------------

// What one traced exchange (the entries of one call, ending with its
// Kind::End) asked of the gateway, read back from the request as sent: the
// target (address, account) and the command. Values are read back through
// the code page they were sent in; an upload's file is the one the trace
// names. Gives nullopt, with the reason in *why, for an exchange without a
// request of the gateway's own, or one whose body the trace did not keep
// whole.
struct TracedCommand {
  Target target;
  Command command;
};
std::optional<TracedCommand> CommandOfExchange(const std::vector<UntTavrel::TraceEntry>& entries,
                                               const UntTavrel::GatewaySettings& settings,
                                               std::string* why = nullptr);

}  // namespace codegen
