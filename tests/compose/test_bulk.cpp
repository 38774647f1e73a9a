// Bulk sending worked out before anything is sent: the spreadsheet's
// encoding, its rows, the number rule, the template, the plan's figures,
// the plan file and the pace. Byte fixtures come from iconv (named per row).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <variant>

#include "CodePage.h"
#include "Numbers.h"
#include "bulk/Pace.h"
#include "bulk/Plan.h"
#include "bulk/Spreadsheet.h"
#include "bulk/Template.h"

namespace {

using namespace compose::bulk;

// A case reaches a later encoding only by failing the earlier ones. The GB18030 row has no mark,
// and its D5 C5 is not UTF-8, since C5 cannot continue a character that D5 starts.
TEST(SpreadsheetEncoding, AMarkDecidesThenStrictUtf8ThenGb18030) {
  const struct {
    const char* what;
    // A std::string rather than a char pointer, because UTF-16LE text is full of zero bytes that
    // would end a C string. That row gives its length outright: 2 bytes of mark, 26 for 13 ASCII
    // characters and 2 for 张 make 30.
    std::string bytes;
    const char* encoding;  // nullptr: refused
    std::string utf8;
  } cases[] = {
      {"UTF-8 with a mark", "\xEF\xBB\xBFmobile\r\n", "UTF-8 with byte-order mark", "mobile\r\n"},
      {"UTF-8", "手机\n", "UTF-8", "手机\n"},
      // printf 'mobile,name\r\n' | iconv -t UTF-16LE, behind FF FE
      {"UTF-16LE", std::string("\xFF\xFEm\0o\0b\0i\0l\0e\0,\0n\0a\0m\0e\0\r\0\n\0\x20\x5F", 30),
       "UTF-16LE", "mobile,name\r\n张"},
      // printf '张三' | iconv -t GB18030: d5 c5 c8 fd
      {"GB18030", "13800138000,\xD5\xC5\xC8\xFD\n", "GB18030", "13800138000,张三\n"},
      {"none of these", "ab\xFF\xFF", nullptr, ""},
  };
  for (const auto& c : cases) {
    const auto result = DecodeSpreadsheetText(c.bytes);
    if (!c.encoding) {
      ASSERT_TRUE(std::holds_alternative<DecodeFailure>(result)) << c.what;
      // Offsets count bytes from 0: "ab" decodes, and the first FF, at 2, fits neither UTF-8 nor
      // GB18030.
      EXPECT_EQ(std::get<DecodeFailure>(result).offset, 2u) << c.what;
      EXPECT_NE(std::get<DecodeFailure>(result).message.find("offset 2"), std::string::npos);
      continue;
    }
    // The streamed std::get runs only when the assertion fails. On success it would throw, as the
    // variant then holds DecodedText.
    ASSERT_TRUE(std::holds_alternative<DecodedText>(result))
        << c.what << ": " << std::get<DecodeFailure>(result).message;
    EXPECT_EQ(std::get<DecodedText>(result).encoding, c.encoding) << c.what;
    // The expected text has no byte-order mark in it, so a first header cell still reads plain
    // "mobile".
    EXPECT_EQ(std::get<DecodedText>(result).utf8, c.utf8) << c.what;
  }
  // Named, the encoding is the only one tried.
  const auto forced = DecodeSpreadsheetText("\xD5\xC5", "utf-8");
  ASSERT_TRUE(std::holds_alternative<DecodeFailure>(forced));
  // These bytes are 张 in GB18030, yet naming utf-8 rules that reading out. The offset is where the
  // broken character starts, not the byte that breaks it.
  EXPECT_EQ(std::get<DecodeFailure>(forced).offset, 0u);
}

// Row numbers count records with the header as row 1, not lines of text. The quoted line break
// keeps "say..." in row 4, so Wu is row 5 although it stands on the sixth line.
TEST(SpreadsheetTable, RowsNumberedAsTheSpreadsheetShowsThem) {
  const auto result = ReadTable(
      "Name,\" Mobile \"\r\n"
      "\"Li, Lei\",138\r\n"
      ",\r\n"                              // an empty row (row 3) is left out
      "\"say \"\"hi\"\"\nagain\",139\r\n"  // quotes and a line break in one cell
      "Wu\r\n",                            // a missing cell is empty
      ',');
  ASSERT_TRUE(std::holds_alternative<Table>(result)) << std::get<TableFailure>(result).message;
  const Table& table = std::get<Table>(result);
  ASSERT_EQ(table.header, (std::vector<std::string>{"Name", " Mobile "}));
  ASSERT_EQ(table.rows.size(), 3u);
  EXPECT_EQ(table.rows[0].number, 2);
  EXPECT_EQ(table.rows[0].cells, (std::vector<std::string>{"Li, Lei", "138"}));
  // The number jumps from 2 to 4: an empty row is dropped from the table but still uses up its
  // number, so later rows keep matching the spreadsheet.
  EXPECT_EQ(table.rows[1].number, 4);
  EXPECT_EQ(table.rows[1].cells[0], "say \"hi\"\nagain");
  EXPECT_EQ(table.rows[2].number, 5);
  EXPECT_EQ(table.rows[2].cells, (std::vector<std::string>{"Wu", ""}));
  // The header cell keeps its blanks, as checked above, so the search itself has to look past them
  // and past case to match " Mobile ".
  EXPECT_EQ(FindNumberColumn(table.header), 1u);

  // The upper-case extension still selects the tab. Cells come back untrimmed, so the blanks
  // around the number are left for the number rule to remove.
  const auto tsv = ReadTable("手机号\tname\n 13800138000 \tA B\n", DelimiterForFile("x.TSV"));
  ASSERT_TRUE(std::holds_alternative<Table>(tsv));
  EXPECT_EQ(std::get<Table>(tsv).rows[0].cells, (std::vector<std::string>{" 13800138000 ", "A B"}));
  EXPECT_EQ(FindNumberColumn(std::get<Table>(tsv).header), 0u);

  // Only a short row is filled up; a row wider than the header fails the whole table.
  const auto wide = ReadTable("a,b\n1,2,3\n", ',');
  ASSERT_TRUE(std::holds_alternative<TableFailure>(wide));
  EXPECT_EQ(std::get<TableFailure>(wide).message, "row 2 has 3 cells, the header 2");
  // The failure names the row where the open quote began, because the quote swallows everything
  // after it up to the end of the text.
  const auto open = ReadTable("a,b\n1,2\n3,\"b\n", ',');
  ASSERT_TRUE(std::holds_alternative<TableFailure>(open));
  EXPECT_NE(std::get<TableFailure>(open).message.find("row 3"), std::string::npos)
      << std::get<TableFailure>(open).message;
}

// Blanks and hyphens are dropped and a leading + is kept, but nothing is converted. Even
// 1.3800138E10, which is exactly 13800138000, is refused, since a spreadsheet's scientific form
// may have lost digits, as 1.38E+10 has.
TEST(RecipientNumber, OneRuleAndNoCorrections) {
  const struct {
    const char* text;
    const char* number;       // nullptr: refused
    const char* problemWord;  // in the refusal
  } cases[] = {
      {"13800138000", "13800138000", ""},
      {" 138 0013-8000 ", "13800138000", ""},
      {"+8613800138000", "+8613800138000", ""},
      {"1.38E+10", nullptr, "scientific"},
      {"1.3800138E10", nullptr, "scientific"},
      {"13800138000.0", nullptr, "decimal point"},
      {"1380013800a", nullptr, "not a phone number"},
      {"", nullptr, "not a phone number"},
      {"+", nullptr, "not a phone number"},
      {"1234567890123456789012", nullptr, "not a phone number"},
  };
  for (const auto& c : cases) {
    std::string problem;
    const auto number = compose::NormalizeNumber(c.text, &problem);
    if (c.number) {
      // Comparing whole optionals makes an unexpected refusal a plain test failure instead of a
      // read from an empty optional.
      EXPECT_EQ(number, std::optional<std::string>(c.number)) << c.text;
    } else {
      EXPECT_FALSE(number) << c.text;
      EXPECT_NE(problem.find(c.problemWord), std::string::npos) << c.text << ": " << problem;
    }
  }
}

TEST(MessageTemplate, PlaceholdersFromTheHeaderAndBracesDoubled) {
  const std::vector<std::string> header{"Name", " order ", "手机"};
  const auto t = Template::Parse("Dear {name}, {{{ORDER}}} ships; {name}", header);
  ASSERT_TRUE(std::holds_alternative<Template>(t)) << std::get<std::string>(t);
  // Read from the left, "{{" gives a brace, {ORDER} the cell and "}}" a brace. Cells are matched
  // to the header by position, and the third, which no placeholder uses, is ignored.
  EXPECT_EQ(std::get<Template>(t).Fill({"Tom", "A-1", "138"}), "Dear Tom, {A-1} ships; Tom");
  // {name} appears twice, but its column is listed once.
  EXPECT_EQ(std::get<Template>(t).Columns(), (std::vector<std::size_t>{0, 1}));

  // Positions count characters from 1, not bytes: the brace after "你好 " is character 4, though it
  // is the eighth byte.
  const struct {
    const char* text;
    const char* message;
  } failures[] = {
      {"Hi {nmae}",
       "the template's placeholder {nmae} names no column (columns: Name,  order , 手机)"},
      {"你好 {name",
       "the template's \"{\" at character 4 is never closed (write \"{{\" for a brace)"},
      {"a } b", "the template's \"}\" at character 3 closes nothing (write \"}}\" for a brace)"},
  };
  for (const auto& f : failures) {
    const auto bad = Template::Parse(f.text, header);
    ASSERT_TRUE(std::holds_alternative<std::string>(bad)) << f.text;
    EXPECT_EQ(std::get<std::string>(bad), f.message);
  }
}

// The plan of a small sheet, its figures worked out by hand:
//   row 2   a curly quote forces UCS-2 (1 part; the quote is in CP936)
//   rows 3-102  100 recipients of one 307-character GSM-7 text: 153 + 153 + 1,
//           3 parts each, one submit of 100 (batch 100): 300 parts
//   row 103 the same number and text as row 3: a duplicate
//   row 104 on the skip list
//   row 105 1.38E+10, row 106 13800138000.0: bad numbers
//   row 107 an empty text; row 108 a character CP936 cannot carry (😀)
TEST(BulkPlan, FiguresOfAHandWorkedSheet) {
  const std::string longText(307, 'a');
  std::string csv = "mobile,text\n";
  csv += "13900000001,Hi \xE2\x80\x9CTom\xE2\x80\x9D\n";
  // The numbers run from 13800000100 to 13800000199, all different, so the shared text alone makes
  // none of these rows a duplicate.
  for (int i = 0; i < 100; ++i) csv += std::to_string(13800000100LL + i) + "," + longText + "\n";
  csv += "13800000100," + longText + "\n";
  csv += "13700000000,hello\n";
  csv += "1.38E+10,hello\n";
  csv += "13800138000.0,hello\n";
  // Two blanks, not a zero-length cell: a text of blanks alone counts as empty.
  csv += "13600000000,\"  \"\n";
  csv += "13500000000,smile \xF0\x9F\x98\x80\n";
  const auto table = ReadTable(csv, ',');
  ASSERT_TRUE(std::holds_alternative<Table>(table));
  RowSource source;
  source.numberColumn = 0;
  source.textColumn = 1;
  PlanSettings settings;
  settings.gateway = "http://127.0.0.1:8765";
  settings.corpId = "1001";
  settings.loginName = "admin";
  settings.codePage = "CP936";
  const Plan plan = MakePlan(std::get<Table>(table), source, {"13700000000"}, settings, {},
                             *UntTavrel::CodePage::Open("CP936"));
  const PlanTotals totals = Totals(plan);
  // Refused rows count here too: 101 planned and 6 refused make 107.
  EXPECT_EQ(totals.rows, 107u);
  EXPECT_EQ(totals.planned, 101u);
  // Messages are submits, not recipients: one for the curly-quote row and one for the 100 rows
  // sharing a text.
  EXPECT_EQ(totals.messages, 2u);
  EXPECT_EQ(totals.parts, 301u);
  // Row 108 would need UCS-2 as well, but it is refused, so neither this figure nor the forcing
  // characters include it.
  EXPECT_EQ(totals.ucs2Rows, 1u);
  EXPECT_EQ(totals.forcing,
            (std::map<std::string, std::size_t>{{"\xE2\x80\x9C", 1}, {"\xE2\x80\x9D", 1}}));
  EXPECT_EQ(totals.refused, (std::map<RowProblem, std::size_t>{{RowProblem::Duplicate, 1},
                                                               {RowProblem::SkipList, 1},
                                                               {RowProblem::BadNumber, 2},
                                                               {RowProblem::EmptyText, 1},
                                                               {RowProblem::NotCarried, 1}}));
  ASSERT_EQ(plan.submits.size(), 2u);
  EXPECT_EQ(plan.submits[1].rows.size(), 100u);
  // plan.rows keeps refused rows in sheet order, so with no empty rows left out the index is the
  // row number less 2: 103 - 2 = 101.
  EXPECT_EQ(plan.rows[101].row, 103);
  EXPECT_EQ(plan.rows[101].detail, "the same number and text as row 3");

  // With a batch of 30 the 100 rows take four submits: 30, 30, 30, 10.
  settings.batch = 30;
  const Plan small = MakePlan(std::get<Table>(table), source, {"13700000000"}, settings, {},
                              *UntTavrel::CodePage::Open("CP936"));
  // The 1 is the curly-quote row, whose different text keeps it out of the four batches.
  EXPECT_EQ(Totals(small).messages, 1u + 4u);
}

TEST(BulkPlan, TheFileReadsBackAndAnEditIsRefused) {
  const auto table = ReadTable("mobile,name\n13800138000,Tom\n13900139000,\xE5\xBC\xA0\n", ',');
  ASSERT_TRUE(std::holds_alternative<Table>(table));
  const auto t = Template::Parse("Dear {name}", std::get<Table>(table).header);
  // The text comes from a template here, where the sheet above used a text column.
  RowSource source{1 - 1, std::get<Template>(t), std::nullopt};
  PlanSettings settings;
  settings.gateway = "http://127.0.0.1:8765";
  settings.corpId = "1001";
  settings.loginName = "测试员";
  settings.codePage = "CP936";
  const Plan plan =
      MakePlan(std::get<Table>(table), source, {}, settings,
               {"in.csv", Sha256Hex("x"), "UTF-8", "mobile", "template", "Dear {name}"},
               *UntTavrel::CodePage::Open("CP936"));
  const std::string text = PlanFileText(plan);
  const auto back = ReadPlanFile(text);
  ASSERT_TRUE(std::holds_alternative<Plan>(back)) << std::get<ReadPlanFailure>(back).message;
  // Equal ids stand for equal plans, so the two checks below only spot-check that non-ASCII text
  // survives the file.
  EXPECT_EQ(PlanId(std::get<Plan>(back)), PlanId(plan));
  EXPECT_EQ(std::get<Plan>(back).rows[1].text, "Dear 张");
  EXPECT_EQ(std::get<Plan>(back).settings.loginName, "测试员");
  // printf x | sha256sum
  EXPECT_EQ(Sha256Hex("x"), "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881");

  std::string edited = text;
  // The replacement is as long as the original and leaves the file well formed, so only a check of
  // the content can catch it. The text must stand readable in the file: if find missed it, replace
  // would throw.
  edited.replace(edited.find("Dear Tom"), 8, "Dear Bob");
  const auto refused = ReadPlanFile(edited);
  ASSERT_TRUE(std::holds_alternative<ReadPlanFailure>(refused));
  EXPECT_NE(std::get<ReadPlanFailure>(refused).message.find("changed"), std::string::npos);
}

// Take returns when a submit may go and books the time its parts cost after that, so a submit pays
// for itself by delaying the next one. Times are passed in, so nothing here sleeps.
TEST(PartsPace, SubmitsAreSpacedByTheirParts) {
  using namespace std::chrono_literals;
  const PartsPace::Clock::time_point t0{};
  PartsPace pace(10);                       // 10 parts a second
  EXPECT_EQ(pace.Take(3, t0), t0);          // the first goes at once
  EXPECT_EQ(pace.Take(3, t0), t0 + 300ms);  // behind the first's 3 parts
  // Asked at 100 ms, it waits for the slot at 300 ms plus 3 parts of 100 ms each. A submit larger
  // than a second's allowance still goes whole.
  EXPECT_EQ(pace.Take(30, t0 + 100ms), t0 + 600ms);
  EXPECT_EQ(pace.Take(1, t0 + 1s), t0 + 3600ms);  // the 30 parts cost 3 s
  EXPECT_EQ(pace.Take(1, t0 + 10s), t0 + 10s);    // idle time is not saved up
  PartsPace unlimited(0);
  // A rate of 0 is accepted and means no limit: 1000 parts go at the very time asked.
  EXPECT_EQ(unlimited.Take(1000, t0 + 5s), t0 + 5s);
}

}  // namespace
