#include "UsageErrors.h"

#include <algorithm>
#include <string_view>

namespace cli {

namespace {

std::string_view WithoutDashes(std::string_view name) {
  while (!name.empty() && name.front() == '-') name.remove_prefix(1);
  return name;
}

// Edits from one name to the other: Levenshtein's, with the swap of two
// neighbours as one edit ("sned" is one from "send"), the way git and
// CLI tools suggest commands. Written here: a dozen lines over names of a
// few letters, and no packaged library gives it for std::string.
std::size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

bool IsOption(const std::string& argument) { return argument.size() > 1 && argument[0] == '-'; }

// "\"send\"", "\"mms\" or \"mo\"".
std::string Alternatives(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " or " : ", ";
    out += "\"" + names[i] + "\"";
  }
  return out;
}

std::vector<std::string> CommandNames(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
    names.push_back(sub->get_name());
  return names;
}

// The options an argument of the chosen command could have meant: its
// own, then the program's (which it falls through to).
std::vector<std::string> OptionNames(const std::vector<const CLI::App*>& apps) {
  std::vector<std::string> names;
  for (const CLI::App* app : apps) {
    for (const CLI::Option* option : app->get_options()) {
      for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
      for (const std::string& name : option->get_snames()) names.push_back("-" + name);
    }
  }
  return names;
}

}  // namespace

std::vector<std::string> NearestNames(const std::string& typed,
                                      const std::vector<std::string>& known) {
  const std::string_view letters = WithoutDashes(typed);
  const std::size_t limit = std::max<std::size_t>(1, letters.size() / 3);
  std::size_t best = limit + 1;
  std::vector<std::string> nearest;
  for (const std::string& name : known) {
    const std::size_t distance = EditDistance(letters, WithoutDashes(name));
    if (distance > limit || distance > best) continue;
    if (distance < best) nearest.clear();
    best = distance;
    if (std::find(nearest.begin(), nearest.end(), name) == nearest.end()) nearest.push_back(name);
  }
  return nearest;
}

std::string CommandOf(const CLI::App& app) {
  const std::vector<CLI::App*> chosen = app.get_subcommands();
  return chosen.empty() ? std::string() : chosen.front()->get_name();
}

std::string HelpHint(const CLI::App& app) {
  const std::string command = CommandOf(app);
  return app.get_name() + (command.empty() ? "" : " " + command) + " --help";
}

std::string DescribeParseError(const CLI::App& app, const CLI::ParseError& error) {
  // What no command and no option took, in the order given; CLI11 keeps
  // it when it stops on something else.
  const std::vector<std::string> left = app.remaining(true);
  const std::vector<CLI::App*> chosen = app.get_subcommands();
  if (chosen.empty()) {
    const auto command = std::find_if_not(left.begin(), left.end(), IsOption);
    if (command != left.end()) {
      const std::vector<std::string> commands = CommandNames(app);
      const std::vector<std::string> nearest = NearestNames(*command, commands);
      return "unknown command \"" + *command + "\"; " +
             (nearest.empty() ? "the commands are " + Alternatives(commands)
                              : "did you mean " + Alternatives(nearest) + "?");
    }
  }
  const std::string prefix = chosen.empty() ? "" : chosen.front()->get_name() + ": ";
  const auto option = std::find_if(left.begin(), left.end(), IsOption);
  if (option != left.end()) {
    const std::string name = option->substr(0, option->find('='));
    std::vector<const CLI::App*> apps;
    if (!chosen.empty()) apps.push_back(chosen.front());
    apps.push_back(&app);
    const std::vector<std::string> nearest = NearestNames(name, OptionNames(apps));
    return prefix + "unknown option \"" + name + "\"" +
           (nearest.empty() ? "" : "; did you mean " + Alternatives(nearest) + "?");
  }
  return prefix + error.what();
}

Json FailureDocument(const std::string& command, const std::string& error, int exitCode) {
  Json j;
  j["command"] = command.empty() ? Json(nullptr) : Json(command);
  j["error"] = JsonText(error);
  j["exit_code"] = exitCode;
  return j;
}

}  // namespace cli
