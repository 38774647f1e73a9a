/*
 * Turns a target and a command into the source text of one client program with a matching file
 * name. Generate has the plan made first, hands it to the chosen language's generator, and gives a
 * failure back as refusal text. One table ties languages to names, titles and extensions for
 * lookups both ways, so a new language needs a row there and a case in Generate.
 */
#include "Codegen.h"
#include "Common.h"
#include "Generators.h"
#include "Plan.h"

namespace codegen {

namespace {

struct LanguageNames {
  Language language;
  std::string_view name;
  std::string_view title;
  std::string_view extension;
};

constexpr LanguageNames kNames[] = {
    {Language::Shell, "shell", "Shell (bash + curl)", ".sh"},
    {Language::Python, "python", "Python 3", ".py"},
    {Language::Node, "node", "Node.js", ".js"},
    {Language::Java, "java", "Java", ".java"},
    {Language::Go, "go", "Go", ".go"},
    {Language::Php, "php", "PHP", ".php"},
};

const LanguageNames& NamesOf(Language language) {
  for (const LanguageNames& names : kNames) {
    if (names.language == language) return names;
  }
  // A value with no row falls back to the shell's, so the returned reference is valid for whatever
  // is passed.
  return kNames[0];
}

}  // namespace

std::string_view LanguageName(Language language) { return NamesOf(language).name; }

std::string_view LanguageTitle(Language language) { return NamesOf(language).title; }

std::optional<Language> LanguageNamed(std::string_view name) {
  for (const LanguageNames& names : kNames) {
    if (names.name == name) return names.language;
  }
  return std::nullopt;
}

Target TargetFor(const UntTavrel::Gateway& gateway, std::string_view corpId,
                 std::string_view loginName) {
  Target target;
  target.baseAddress = gateway.BaseAddress();
  target.codePage = gateway.CodePage().Name();
  target.caFile = gateway.Settings().caFile;
  target.corpId = corpId;
  target.loginName = loginName;
  return target;
}

std::string_view CommandName(const Command& command) {
  // Picked by the variant's index, so the order must follow the alternatives of Command. MakePlan
  // and the generators compare these very strings.
  static constexpr std::string_view kNamesByIndex[] = {"send", "mms", "report", "mo", "upload"};
  return kNamesByIndex[command.index()];
}

Program Generate(Language language, const Target& target, const Command& command) {
  Program program;
  try {
    const auto plan = detail::MakePlan(language, target, command, &program.refusal);
    if (!plan) return program;
    switch (language) {
      case Language::Shell:
        program.source = detail::ShellProgram(*plan);
        break;
      case Language::Python:
        program.source = detail::PythonProgram(*plan);
        break;
      case Language::Node:
        program.source = detail::NodeProgram(*plan);
        break;
      case Language::Java:
        program.source = detail::JavaProgram(*plan);
        break;
      case Language::Go:
        program.source = detail::GoProgram(*plan);
        break;
      case Language::Php:
        program.source = detail::PhpProgram(*plan);
        break;
    }
    program.fileName =
        (language == Language::Java ? detail::ClassName(*plan) : detail::BaseName(*plan)) +
        std::string(NamesOf(language).extension);
  } catch (const std::exception& e) {
    // The exception may come after source was filled, for example while the file name is built.
    // Starting afresh keeps a refusal from travelling with half a program.
    program = Program{};
    program.refusal = e.what();
  }
  return program;
}

}  // namespace codegen
