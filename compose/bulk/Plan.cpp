/*
 * Turns a table into a plan of checked rows and grouped submits, and carries that plan to and from
 * a JSON file guarded by a hash. MakePlan does the checking and grouping in table order, and
 * Totals counts its result. Content is the one place a plan becomes JSON: PlanId and PlanFileText
 * both hash its compact dump, and ReadPlanFile hashes the parsed plan the same way before it reads
 * the fields. A change to Content's keys, their order or the names it writes therefore changes the
 * ids of plans.
 */
#include "bulk/Plan.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>

#include "Numbers.h"

namespace compose::bulk {

namespace {

using json = nlohmann::ordered_json;

// Read in both directions, by ProblemName and ProblemFromName. The names go into plan files, so a
// renamed problem makes ReadPlanFile refuse the files that hold the old name.
constexpr struct {
  RowProblem problem;
  std::string_view name;
} kProblemNames[] = {
    {RowProblem::None, ""},
    {RowProblem::BadNumber, "bad number"},
    {RowProblem::EmptyText, "empty text"},
    {RowProblem::Duplicate, "duplicate"},
    {RowProblem::SkipList, "skip list"},
    {RowProblem::NotCarried, "not carried"},
};

std::string_view KindName(TextKind kind) {
  switch (kind) {
    case TextKind::Normal:
      return "normal";
    case TextKind::Long:
      return "long";
    case TextKind::Push:
      return "push";
  }
  return "normal";
}

// Searches through KindName, so the two directions cannot disagree; a new kind must also be added
// to this list to be readable.
std::optional<TextKind> KindFromName(std::string_view name) {
  for (TextKind kind : {TextKind::Normal, TextKind::Long, TextKind::Push}) {
    if (KindName(kind) == name) return kind;
  }
  return std::nullopt;
}

// ordered_json keeps the keys in the order they are inserted, which makes that order part of the
// hashed text.
json Content(const Plan& plan) {
  const PlanSettings& s = plan.settings;
  json rows = json::array();
  for (const PlannedRow& r : plan.rows) {
    json row = {{"row", r.row},
                {"number", r.number},
                {"text", r.text},
                {"encoding", UntTavrel::EncodingName(r.encoding)},
                {"parts", r.parts}};
    // Left out when empty, as the problem is for a planned row; ReadPlanFile takes a missing key
    // for the default.
    if (!r.forcing.empty()) row["forces_ucs2"] = r.forcing;
    if (r.problem != RowProblem::None) {
      row["problem"] = std::string(ProblemName(r.problem));
      row["detail"] = r.detail;
    }
    rows.push_back(std::move(row));
  }
  json submits = json::array();
  // A submit is a bare array of zero-based indexes into the rows array, not of spreadsheet row
  // numbers.
  for (const PlannedSubmit& submit : plan.submits) submits.push_back(submit.rows);
  return {{"gateway", s.gateway},
          {"corp_id", s.corpId},
          {"login_name", s.loginName},
          {"code_page", s.codePage},
          {"kind", KindName(s.kind)},
          {"sub_number", s.subNumber},
          {"batch", s.batch},
          {"allow_substitution", s.allowSubstitution},
          {"input",
           {{"file", plan.input.file},
            {"sha256", plan.input.sha256},
            {"encoding", plan.input.encoding},
            {"number_column", plan.input.numberColumn},
            {"text_source", plan.input.textSource},
            {"text", plan.input.text},
            {"delimiter", std::string(1, plan.input.delimiter)}}},
          {"rows", std::move(rows)},
          {"submits", std::move(submits)}};
}

struct DigestCloser {
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};

}  // namespace

std::string_view ProblemName(RowProblem problem) {
  for (const auto& entry : kProblemNames) {
    if (entry.problem == problem) return entry.name;
  }
  return "";
}

std::optional<RowProblem> ProblemFromName(std::string_view name) {
  for (const auto& entry : kProblemNames) {
    if (entry.name == name) return entry.problem;
  }
  return std::nullopt;
}

// Gives an empty string when an OpenSSL call fails; the context is freed on that path too.
std::string Sha256Hex(std::string_view bytes) {
  std::unique_ptr<EVP_MD_CTX, DigestCloser> ctx(EVP_MD_CTX_new());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) {
    return {};
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    // High half first: the byte 0xA7 gives 10 and 7, written "a7".
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

// The first check that fails names a row's problem, so the order of the checks decides what is
// reported. A refused row stays in plan.rows but enters no submit. Cells are indexed without a
// bounds check: the source's columns must exist in the table's rows.
Plan MakePlan(const Table& table, const RowSource& source, const std::set<std::string>& skip,
              PlanSettings settings, PlanInput input, const UntTavrel::CodePage& codePage) {
  Plan plan{std::move(settings), std::move(input), {}, {}};
  // The first row of each number and text, for duplicates; the submit each
  // text is being gathered into.
  std::map<std::pair<std::string, std::string>, int> firstRow;
  // Holds indexes, not pointers, because plan.submits may move its elements as it grows.
  std::map<std::string, std::size_t> openSubmit;
  for (const Row& row : table.rows) {
    PlannedRow planned;
    planned.row = row.number;
    const std::string& cell = row.cells[source.numberColumn];
    std::string why;
    const auto number = NormalizeNumber(cell, &why);
    planned.number = number ? *number : cell;
    // The template wins when both sources are set, and the first column serves when neither is.
    const std::string raw =
        source.text ? source.text->Fill(row.cells) : row.cells[source.textColumn.value_or(0)];
    // Prepared before the checks, so that parts, duplicates and grouping are judged on the text as
    // submitted: two cells that prepare to the same text count as the same.
    planned.text = PrepareLines(raw);
    const UntTavrel::TextCheck check = UntTavrel::CheckText(planned.text, codePage);
    planned.encoding = check.encoding;
    planned.parts = check.parts;
    // Keeps one entry per distinct character, in order of appearance; Totals relies on this to
    // count rows and not occurrences.
    for (const auto& c : check.forcesUcs2) {
      if (std::find(planned.forcing.begin(), planned.forcing.end(), c.character) ==
          planned.forcing.end()) {
        planned.forcing.push_back(c.character);
      }
    }
    if (!number) {
      planned.problem = RowProblem::BadNumber;
      planned.detail = why;
    } else if (planned.text.empty()) {
      planned.problem = RowProblem::EmptyText;
      planned.detail = "the text is empty";
    } else if (skip.contains(*number)) {
      planned.problem = RowProblem::SkipList;
      planned.detail = *number + " is on the skip list";
    } else if (auto [at, fresh] = firstRow.try_emplace({*number, planned.text}, row.number);
               !fresh) {
      planned.problem = RowProblem::Duplicate;
      // The earlier row may itself be refused for characters not carried, since it was registered
      // before that check.
      planned.detail = "the same number and text as row " + std::to_string(at->second);
    } else if (!check.notCarried.empty() && !plan.settings.allowSubstitution) {
      std::string characters;
      for (const auto& c : check.notCarried) {
        if (characters.find(c.character) == std::string::npos) characters += c.character;
      }
      planned.problem = RowProblem::NotCarried;
      planned.detail = "the code page " + codePage.Name() + " cannot carry " + characters +
                       " (they would arrive as \"?\")";
    }
    if (planned.problem == RowProblem::None) {
      // Taken before the row is appended below, so the current size is the index it will have.
      const std::size_t index = plan.rows.size();
      auto open = openSubmit.find(planned.text);
      // A full submit is replaced by a new one, and a batch of 0 counts as 1. With a batch of 2
      // and the texts A, A, B, A, the submits hold the indexes {0, 1}, {2} and {3}.
      if (open == openSubmit.end() ||
          plan.submits[open->second].rows.size() >= std::max<std::size_t>(plan.settings.batch, 1)) {
        plan.submits.push_back({});
        openSubmit[planned.text] = plan.submits.size() - 1;
        open = openSubmit.find(planned.text);
      }
      plan.submits[open->second].rows.push_back(index);
    }
    plan.rows.push_back(std::move(planned));
  }
  return plan;
}

// Refused rows count by problem alone, so the planned and refused figures add up to the rows;
// their parts and encoding are left out of the sums.
PlanTotals Totals(const Plan& plan) {
  PlanTotals totals;
  totals.rows = plan.rows.size();
  totals.messages = plan.submits.size();
  for (const PlannedRow& r : plan.rows) {
    if (r.problem != RowProblem::None) {
      ++totals.refused[r.problem];
      continue;
    }
    ++totals.planned;
    totals.parts += r.parts;
    if (r.encoding == UntTavrel::HandsetEncoding::Ucs2) ++totals.ucs2Rows;
    for (const std::string& c : r.forcing) ++totals.forcing[c];
  }
  return totals;
}

std::string PlanId(const Plan& plan) { return Sha256Hex(Content(plan).dump()); }

std::string PlanFileText(const Plan& plan) {
  // The hash covers the compact dump while the file is written indented. New whitespace between
  // the values thus leaves a plan valid, but a changed value or key order does not.
  const json content = Content(plan);
  const std::string text = content.dump();
  json file = {{"format", "morvix bulk plan"},
               {"version", 1},
               {"sha256", Sha256Hex(text)},
               {"plan", content}};
  return file.dump(1) + "\n";
}

std::variant<Plan, ReadPlanFailure> ReadPlanFile(std::string_view text) {
  // The sheet itself given for its plan is the likely mistake.
  constexpr char kWhatAPlanIs[] =
      "give the file \"morvix bulk plan\" wrote, FILE.plan.json beside the sheet by default";
  // With exceptions turned off, a syntax error gives a discarded value, which is tested before any
  // field is touched.
  const json file = json::parse(text, nullptr, false);
  if (file.is_discarded() || !file.is_object()) {
    return ReadPlanFailure{std::string("not a bulk plan (not JSON): ") + kWhatAPlanIs};
  }
  // A missing key or a wrong type throws json::exception from the reads below, and the handler at
  // the end makes it a ReadPlanFailure.
  try {
    if (file.value("format", "") != "morvix bulk plan") {
      return ReadPlanFailure{std::string("not a bulk plan: ") + kWhatAPlanIs};
    }
    if (file.value("version", 0) != 1) return ReadPlanFailure{"not a bulk plan of this version"};
    const json& c = file.at("plan");
    // The parsed object keeps the file's key order, so dumping it compactly gives back the text
    // that PlanFileText hashed.
    if (Sha256Hex(c.dump()) != file.at("sha256").get<std::string>()) {
      return ReadPlanFailure{
          "the plan was changed after it was made (its SHA-256 no longer matches); make it "
          "again with \"morvix bulk plan\""};
    }
    Plan plan;
    PlanSettings& s = plan.settings;
    s.gateway = c.at("gateway").get<std::string>();
    s.corpId = c.at("corp_id").get<std::string>();
    s.loginName = c.at("login_name").get<std::string>();
    s.codePage = c.at("code_page").get<std::string>();
    const auto kind = KindFromName(c.at("kind").get<std::string>());
    if (!kind) return ReadPlanFailure{"the plan names an unknown kind of message"};
    s.kind = *kind;
    s.subNumber = c.at("sub_number").get<std::string>();
    s.batch = c.at("batch").get<std::size_t>();
    s.allowSubstitution = c.at("allow_substitution").get<bool>();
    const json& in = c.at("input");
    // Filled by position, so these six values must follow the order of PlanInput's members; the
    // delimiter is set separately below.
    plan.input = {
        in.at("file").get<std::string>(),        in.at("sha256").get<std::string>(),
        in.at("encoding").get<std::string>(),    in.at("number_column").get<std::string>(),
        in.at("text_source").get<std::string>(), in.at("text").get<std::string>()};
    // A plan without this key is read as comma-separated.
    const std::string delimiter = in.value("delimiter", std::string(","));
    if (delimiter.size() != 1) return ReadPlanFailure{"the plan names no one-byte delimiter"};
    plan.input.delimiter = delimiter[0];
    for (const json& r : c.at("rows")) {
      PlannedRow row;
      row.row = r.at("row").get<int>();
      row.number = r.at("number").get<std::string>();
      row.text = r.at("text").get<std::string>();
      row.encoding = r.at("encoding").get<std::string>() == "UCS-2"
                         ? UntTavrel::HandsetEncoding::Ucs2
                         : UntTavrel::HandsetEncoding::Gsm7;
      row.parts = r.at("parts").get<std::size_t>();
      if (r.contains("forces_ucs2"))
        row.forcing = r.at("forces_ucs2").get<std::vector<std::string>>();
      if (r.contains("problem")) {
        const auto problem = ProblemFromName(r.at("problem").get<std::string>());
        if (!problem) return ReadPlanFailure{"the plan names an unknown problem"};
        row.problem = *problem;
        row.detail = r.at("detail").get<std::string>();
      }
      plan.rows.push_back(std::move(row));
    }
    for (const json& submit : c.at("submits")) {
      PlannedSubmit planned{submit.get<std::vector<std::size_t>>()};
      // The rows must be read before this point, as the indexes are checked against them. The run
      // indexes plan.rows without a check of its own: with 3 rows, an index of 3 is refused here,
      // and so is that of a row with a problem.
      for (std::size_t index : planned.rows) {
        if (index >= plan.rows.size() || plan.rows[index].problem != RowProblem::None) {
          return ReadPlanFailure{"the plan's submits name a row it does not plan"};
        }
      }
      plan.submits.push_back(std::move(planned));
    }
    return plan;
  } catch (const json::exception& e) {
    return ReadPlanFailure{std::string("not a bulk plan: ") + e.what()};
  }
}

}  // namespace compose::bulk
