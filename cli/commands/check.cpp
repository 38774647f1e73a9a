// morvix check: what a message costs and what arrives; sends nothing.
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <sstream>

#include "Commands.h"
#include "Input.h"
#include "MessageCheck.h"
#include "Preflight.h"
#include "Shared.h"
#include "Text.h"

namespace cli {

namespace {

// Reports what a text would cost and how it would arrive, or whether a multimedia message's parts
// are usable, as lines or as one JSON document. RegisterCheck binds the options; its callback
// starts the session and runs RunCheck, which hands over to CheckMms under --mms, and the returned
// code becomes the program's exit code. For text, the lists of troublesome characters feed
// everything else: Grouped folds repeats for the listings and the JSON, PrintGroups lays them out
// through PrintWrapped, and Minority decides whether Marked also shows them in place.
struct CheckOptions {
  TextSource text;
  bool mms = false;
  MmsOptions message;  // for --mms
};

// An empty name means the option was not given and picks the build's default. A name that iconv
// does not know ends in a UsageError here, which both checks reach before they read any text.
UntTavrel::CodePage CheckCodePage(const Session& session) {
  const std::string& name = session.Options().codePage;
  if (name.empty()) return UntTavrel::CodePage::BuildDefault();
  auto codePage = UntTavrel::CodePage::Open(name);
  if (!codePage) throw UsageError("--code-page: iconv does not know \"" + name + "\"");
  return *codePage;
}

// One entry for every occurrence, repeats included, so a script can find each position; GroupList
// gives the folded form.
Json CharacterList(const std::vector<UntTavrel::CheckedCharacter>& list) {
  Json out = Json::array();
  for (const auto& c : list) {
    out.push_back({{"index", c.index},
                   {"char", JsonText(c.character)},
                   {"codepoint", UntTavrel::CodePointLabel(c.codePoint)}});
  }
  return out;
}

// The text with each of the marked characters (by code-point index) set
// off: in reverse video on a colour terminal, in brackets otherwise.
std::string Marked(const std::string& text, const std::vector<std::size_t>& marks, bool colour) {
  std::string out;
  // `index` counts code points while `i` counts bytes. `next` only moves forward, so the marks
  // must be ascending and without repeats: one that is already behind `index` would never match
  // and would hold back all after it.
  std::size_t index = 0, next = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 1;
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    // The lead byte gives the UTF-8 length: "€" is E2 82 AC, so E2 gives 3. A byte below C0, a
    // stray continuation byte included, counts as a character of its own.
    if (lead >= 0xF0) {
      length = 4;
    } else if (lead >= 0xE0) {
      length = 3;
    } else if (lead >= 0xC0) {
      length = 2;
    }
    // A sequence cut short by the end of the text gives just the bytes that are left.
    length = std::min(length, text.size() - i);
    const std::string character = text.substr(i, length);
    const bool mark = next < marks.size() && marks[next] == index;
    if (mark) ++next;
    if (mark) out += colour ? "\x1b[7m" : "[";
    // Visible gets the character alone, so the marks' own escape sequences do not pass through it.
    out += Visible(character);
    if (mark) out += colour ? "\x1b[0m" : "]";
    i += length;
    ++index;
  }
  return out;
}

// Where a listing goes on under its label.
constexpr char kIndent[] = "             ";

// One character of a listing, with how often it comes and where first.
struct CharacterGroup {
  std::string character;
  char32_t codePoint = 0;
  std::size_t count = 0;
  std::size_t first = 0;
};

// Each distinct character once, in the order they first come.
std::vector<CharacterGroup> Grouped(const std::vector<UntTavrel::CheckedCharacter>& list) {
  std::vector<CharacterGroup> groups;
  std::map<char32_t, std::size_t> at;  // code point -> its group
  for (const auto& c : list) {
    // The group about to be added will sit at groups.size(), so that is the index stored; for a
    // code point seen before, try_emplace leaves the stored index as it is. For A B A the result
    // is A with count 2, first 0, then B with count 1, first 1.
    const auto [it, added] = at.try_emplace(c.codePoint, groups.size());
    // The count starts at 0 because the next line counts this first occurrence as well.
    if (added) groups.push_back({c.character, c.codePoint, 0, c.index});
    ++groups[it->second].count;
  }
  return groups;
}

// Keeps Grouped's order. Only the first position is given here; the others are in CharacterList's
// output.
Json GroupList(const std::vector<CharacterGroup>& groups) {
  Json out = Json::array();
  for (const auto& g : groups) {
    out.push_back({{"char", JsonText(g.character)},
                   {"codepoint", UntTavrel::CodePointLabel(g.codePoint)},
                   {"count", g.count},
                   {"first", g.first}});
  }
  return out;
}

// Keeps the order of the list, which Marked needs to be ascending.
std::vector<std::size_t> Indexes(const std::vector<UntTavrel::CheckedCharacter>& list) {
  std::vector<std::size_t> out;
  for (const auto& c : list) out.push_back(c.index);
  return out;
}

// "2", or "138 characters, 57 distinct" when some come more than once.
std::string Counted(const std::vector<UntTavrel::CheckedCharacter>& list) {
  const std::size_t distinct = Grouped(list).size();
  // Each group holds at least one character, so equal sizes mean that nothing repeats and the bare
  // number says it all.
  if (distinct == list.size()) return std::to_string(list.size());
  return std::to_string(list.size()) + " characters, " + std::to_string(distinct) + " distinct";
}

// Marking the characters in the text shows where they are only when they
// are the exceptions; a text that is mostly such characters (Chinese text
// forcing UCS-2) would be all marks.
bool Minority(const std::vector<UntTavrel::CheckedCharacter>& list,
              const UntTavrel::TextCheck& check) {
  // Doubling the count avoids a rounded half. Exactly half is not a minority: 2 of 5 gives 4 < 5
  // and is marked, 2 of 4 gives 4 < 4 and is not.
  return list.size() * 2 < check.characters;
}

// Columns a terminal gives the text: one per code point, two from U+1000 up
// (East Asian text is wide there; near enough for laying out a listing).
std::size_t Columns(const std::string& text) {
  std::size_t columns = 0;
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    // "会 U+4F1A" comes to 2 + 1 + 6 = 9 columns, though it is 10 bytes long; counting bytes would
    // wrap such lines too early.
    columns += lead >= 0xE1 ? 2 : 1;  // E1 80 80 is U+1000
    i += lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  }
  return columns;
}

// The line `head` followed by the pieces, a space between, wrapped under
// the label where the next piece would pass 80 columns.
void PrintWrapped(const std::string& head, const std::vector<std::string>& pieces) {
  constexpr std::size_t kWidth = 80;
  std::string line = head;
  std::size_t used = Columns(line);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::size_t width = Columns(pieces[i]);
    // The 1 is the space before the piece: with 70 columns used, a piece of 9 just fits (80) and
    // one of 10 wraps. The first piece stays on the head's line whatever its width, and no piece
    // is ever cut.
    if (i > 0 && used + 1 + width > kWidth) {
      std::cout << line << "\n";
      line = kIndent;
      // The indent is plain spaces, so its bytes are its columns.
      used = line.size();
    } else if (!line.empty() && line.back() != ' ') {
      // After the indent, or a head that ends in a space, the gap is already there; a second space
      // would push the text out of line with the label column.
      line += " ";
      ++used;
    }
    line += pieces[i];
    used += width;
  }
  // The loop prints a line only when it starts another, so the last one is still waiting here.
  // With no pieces this prints the head alone.
  std::cout << line << "\n";
}

// "forces UCS-2 3 characters, 2 distinct: 会 U+4F1A ×2, first at 0; 议
// U+8BAE at 1", wrapped between the characters.
void PrintGroups(const std::string& head, const std::vector<CharacterGroup>& groups) {
  std::vector<std::string> entries;
  for (const CharacterGroup& g : groups) {
    std::string entry = Visible(g.character) + " " + UntTavrel::CodePointLabel(g.codePoint);
    entry += g.count == 1
                 ? " at " + std::to_string(g.first)
                 : " ×" + std::to_string(g.count) + ", first at " + std::to_string(g.first);
    // The semicolon joins the previous entry only once another follows. That leaves the last entry
    // without one and keeps a wrapped line from beginning with it.
    if (!entries.empty()) entries.back() += ";";
    entries.push_back(entry);
  }
  PrintWrapped(head, entries);
}

// A sentence wrapped between its words under the label.
void PrintSentence(const std::string& sentence) {
  std::vector<std::string> words;
  std::istringstream in(sentence);
  for (std::string word; in >> word;) words.push_back(word);
  // The indent serves as the head, so the first line is set in like those after it.
  PrintWrapped(kIndent, words);
}

// Reads the options into a message and leaves the judging to compose::CheckMultimedia, which the
// mms command runs too. Any problem it reports, being over the budget included, makes the exit
// code kExitRefused.
int CheckMms(Session& session, const CheckOptions& options) {
  const UntTavrel::CodePage codePage = CheckCodePage(session);
  compose::MultimediaMessage m;
  m.picture = options.message.picture;
  m.sound = options.message.sound;
  const TextSource& text = options.text;
  // The frame's text is optional here; given, it is read as the plain check reads it.
  if (text.Given()) m.text = ReadText(text, session.Interruption());
  m.title = options.message.title;
  m.playTime = std::to_string(options.message.playTime);
  // A budget of 0 stands for none given, so it cannot be used to ask for an empty limit.
  const std::uint64_t budget =
      options.message.budget == 0 ? compose::kDefaultSizeBudget : options.message.budget;
  const compose::PreflightReport report = compose::CheckMultimedia(m, codePage, budget);
  const int exitCode = report.Ok() ? kExitOk : kExitRefused;
  if (session.Options().json) {
    Json j;
    j["command"] = "check";
    j["mms"] = true;
    j["code_page"] = codePage.Name();
    AddPreflightFields(j, report);
    j["ok"] = report.Ok();
    j["exit_code"] = exitCode;
    PrintJson(j);
    return exitCode;
  }
  for (const auto& p : report.parts) {
    std::string line = std::string(compose::StepName(p.kind));
    // Pads the name to the width of the "total", "problem" and "ok" labels below, so that the
    // second column lines up. A name longer than 9 would be cut.
    line.resize(9, ' ');
    if (p.webAddress) {
      line += p.source + "  (web address, sent as it stands)";
    } else {
      line += (p.source.empty() ? std::string("(text)") : p.source) + "  " + p.contentType;
      // The size is empty for a part that could not be read, so it has to be tested before it is
      // dereferenced.
      line += p.size ? "  " + std::to_string(*p.size) + " bytes" : "  (cannot be read)";
    }
    std::cout << line << "\n";
  }
  std::cout << "total    " << report.total << " bytes of " << report.budget << "\n";
  for (const auto& p : report.problems) std::cout << "problem  " << p.message << "\n";
  if (report.Ok()) std::cout << "ok       nothing found that would stop it\n";
  return exitCode;
}

int RunCheck(Session& session, const CheckOptions& options) {
  if (options.mms) return CheckMms(session, options);
  const UntTavrel::CodePage codePage = CheckCodePage(session);
  // The check runs on the prepared lines, so the counts and positions refer to that text and not
  // to the input's raw bytes.
  const std::string text = compose::PrepareLines(ReadText(options.text, session.Interruption()));
  const UntTavrel::TextCheck check = UntTavrel::CheckText(text, codePage);
  // Only a character that is not carried refuses the message. One that forces UCS-2 raises the
  // cost but still arrives, so the code stays kExitOk.
  const int exitCode = check.notCarried.empty() ? kExitOk : kExitRefused;
  if (session.Options().json) {
    Json j;
    j["command"] = "check";
    j["characters"] = check.characters;
    j["encoding"] = UntTavrel::EncodingName(check.encoding);
    j["units"] = check.units;
    j["parts"] = check.parts;
    j["left"] = check.left;
    j["part_starts"] = check.partStarts;
    j["code_page"] = check.codePage;
    j["code_page_bytes"] = check.codePageBytes;
    j["not_carried"] = CharacterList(check.notCarried);
    j["not_carried_distinct"] = GroupList(Grouped(check.notCarried));
    j["forces_ucs2"] = CharacterList(check.forcesUcs2);
    j["forces_ucs2_distinct"] = GroupList(Grouped(check.forcesUcs2));
    j["received"] = JsonText(check.received);
    j["normal_fits_one_part"] = check.normalFitsOnePart;
    j["long_parts"] = check.longParts;
    // Null says that a normal message will do; a script can pass any other value on as the kind.
    j["suggested_kind"] = check.normalFitsOnePart ? Json(nullptr) : Json("long");
    j["exit_code"] = exitCode;
    PrintJson(j);
    return exitCode;
  }
  const bool gsm = check.encoding == UntTavrel::HandsetEncoding::Gsm7;
  const bool colour = ColourOn(STDOUT_FILENO);
  std::cout << "encoding     " << UntTavrel::EncodingName(check.encoding) << "\n"
            << "characters   " << check.characters << " (" << check.units
            << (gsm ? " septets" : " UTF-16 units") << ")\n"
            << "parts        " << check.parts << ", " << check.left << " left in the last\n"
            << "code page    " << check.codePage << ", " << check.codePageBytes << " bytes sent\n";
  if (!check.forcesUcs2.empty()) {
    PrintGroups("forces UCS-2 " + Counted(check.forcesUcs2) + ":", Grouped(check.forcesUcs2));
    // These marks go on the text as received, where such characters still show. Those not carried
    // are marked on the typed text further down, since in the received one they are only question
    // marks.
    if (Minority(check.forcesUcs2, check))
      std::cout << kIndent << Marked(check.received, Indexes(check.forcesUcs2), colour) << "\n";
  }
  if (check.notCarried.empty()) {
    std::cout << "arrives      as typed\n";
  } else {
    PrintGroups("not carried  " + Counted(check.notCarried) + ", each arrives as \"?\":",
                Grouped(check.notCarried));
    if (Minority(check.notCarried, check))
      std::cout << kIndent << Marked(text, Indexes(check.notCarried), colour) << "\n";
    std::cout << "arrives as   " << Visible(check.received) << "\n";
  }
  const std::string parts =
      std::to_string(check.longParts) + " part" + (check.longParts == 1 ? "" : "s");
  if (check.normalFitsOnePart) {
    std::cout << "kinds        normal: one part; long: " << parts << "\n";
  } else {
    std::cout << "kinds        normal: too long for its one part; long: " << parts << "\n";
    PrintSentence(NormalKindNote(check));
  }
  return exitCode;
}

}  // namespace

// CLI11 fills the options while parsing, after this function has returned, and the callback reads
// them later still. The shared pointer copied into the callback keeps them alive until then;
// `program` is held by reference and must outlive the app's parsing.
void RegisterCheck(CLI::App& app, Program& program) {
  auto check = std::make_shared<CheckOptions>();
  auto* checkCommand =
      app.add_subcommand("check", "What a message costs and what arrives; sends nothing");
  AddTextSource(checkCommand, check->text);
  checkCommand->add_flag("--mms", check->mms, "Check a multimedia message's parts instead");
  AddMmsParts(checkCommand, check->message, false);
  AddRecipients(checkCommand, check->message.recipients);
  AddBudget(checkCommand, check->message, "Size limit for --mms (default 300KiB)");
  checkCommand->footer(R"(
Characters that force UCS-2 or do not arrive are listed once each, with how
often and where first; a text too long for a normal message's one part is
told so, with --kind long suggested. Exit 0 when everything arrives as typed,
1 when something will not, 2 on bad input. --json gives characters,
encoding, units, parts, left, part_starts, code_page, code_page_bytes,
not_carried and forces_ucs2 (every position), their _distinct lists (char,
codepoint, count, first) and suggested_kind.

Examples:
  morvix check --text 'Price: 5€ “special”'
  morvix check --mms --picture photo.png --text '早上好' --budget 100KiB)");
  checkCommand->callback([&program, check] {
    // Comes before StartSession, so that --emit is turned down before a session exists.
    RefuseEmit(program, "check");
    program.SetExitCode(RunCheck(program.StartSession(), *check));
  });
}

}  // namespace cli
