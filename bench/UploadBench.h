// What the two upload benchmarks (bench_upload, bench_simulator_upload)
// share besides the upload itself (CurlUpload.h): their arguments, and the
// file they upload.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace benchupload {

struct Arguments {
  long mib = 200;
  int rounds = 5;
  std::string simulator;  // bench_simulator_upload only: the gateway-sim measured
};

// [MiB] [rounds], and [GATEWAY-SIM] when `simulator` names the default;
// exits (2 for bad use, 0 for --help) as CLI11 says.
inline Arguments ParseArguments(int argc, char** argv, const std::string& description,
                                const char* simulator = nullptr) {
  Arguments arguments;
  CLI::App app(description);
  app.add_option("MiB", arguments.mib, "size of the file uploaded")
      ->capture_default_str()
      ->check(CLI::Range(1L, 1L << 20));
  app.add_option("rounds", arguments.rounds, "interleaved rounds")
      ->capture_default_str()
      ->check(CLI::Range(1, 1000));
  if (simulator) {
    arguments.simulator = simulator;
    app.add_option("GATEWAY-SIM", arguments.simulator, "the gateway-sim measured")
        ->capture_default_str();
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    std::exit(app.exit(e));
  }
  return arguments;
}

// `mib` MiB of a fixed pattern in which no byte repeats for 256 bytes (no
// run a file system or a compressor could skip), written to `path`.
inline void WritePatternedFile(const std::filesystem::path& path, long mib) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string block(1 << 20, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
  for (long i = 0; i < mib; ++i)
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
}

}  // namespace benchupload
