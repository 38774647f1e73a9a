// The pre-send text check over texts of 1,000, 10,000 and 100,000
// characters: a Chinese text (UCS-2, a curly quote and an emoji the code page
// cannot carry every 100 characters) and a Latin one (GSM-7 with extension
// characters), both under CP936; and a Vietnamese text with combining accents
// under CP1258, which reads characters back composed and so takes the
// character-by-character path.
#include <benchmark/benchmark.h>

#include <string>

#include "CodePage.h"
#include "MessageCheck.h"

namespace {

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// n characters: CJK ideographs cycling through 2,000 distinct ones, a comma
// every 10, a curly quote every 50 and an emoji every 100.
std::string ChineseText(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 100 == 99) {
      AppendUtf8(out, 0x1F600 + static_cast<char32_t>(i / 100 % 50));
    } else if (i % 50 == 49) {
      AppendUtf8(out, 0x201C);
    } else if (i % 10 == 9) {
      AppendUtf8(out, 0xFF0C);
    } else {
      AppendUtf8(out, 0x4E00 + static_cast<char32_t>(i % 2000));
    }
  }
  return out;
}

std::string LatinText(std::size_t n) {
  const std::string piece = "Meet at [10:30] {room 4}, cost 5€ ~ bring ID! ";
  std::size_t pieceCharacters = 0;
  for (char byte : piece) pieceCharacters += (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
  std::string out;
  std::size_t characters = 0;
  while (characters + pieceCharacters <= n) {
    out += piece;
    characters += pieceCharacters;
  }
  out.append(n - characters, 'x');
  return out;
}

// Vietnamese letters written as base letter plus combining accent.
std::string VietnameseText(std::size_t n) {
  const char32_t pieces[] = {'V', 'i',    'e', 0x0302, 0x0301, 't', ' ',    'a', 0x0300, ' ',
                             'o', 0x0303, 'n', 'g',    ' ',    'u', 0x0309, ' ', 'y',    0x0323};
  std::string out;
  for (std::size_t i = 0; i < n; ++i) AppendUtf8(out, pieces[i % std::size(pieces)]);
  return out;
}

void BM_CheckText(benchmark::State& state, std::string (*makeText)(std::size_t),
                  const char* codePageName) {
  const auto codePage = UntTavrel::CodePage::Open(codePageName);
  if (!codePage) {
    state.SkipWithError("code page not known to iconv");
    return;
  }
  const std::string text = makeText(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto check = UntTavrel::CheckText(text, *codePage);
    benchmark::DoNotOptimize(check);
  }
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK_CAPTURE(BM_CheckText, chinese_cp936, ChineseText, "CP936")
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oN);
BENCHMARK_CAPTURE(BM_CheckText, latin_cp936, LatinText, "CP936")
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oN);
BENCHMARK_CAPTURE(BM_CheckText, vietnamese_cp1258, VietnameseText, "CP1258")
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
