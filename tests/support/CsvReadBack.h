// A CSV file the project wrote, read back by Python's csv module: a reader
// of our files that none of our code is in.
#pragma once

#include <sstream>
#include <string>

#include "cli/Process.h"

namespace testsupport {

// Python statements on `f`, the file opened as the csv module wants it
// (newline='') with a UTF-8 byte-order mark taken off (utf-8-sig); csv,
// json and sys are imported. Gives what the statements printed.
inline Finished ReadCsvInPython(const std::string& file, const std::string& statements) {
  std::string script =
      "import csv, json, sys\n"
      "with open(sys.argv[1], newline='', encoding='utf-8-sig') as f:\n";
  std::istringstream lines(statements);
  for (std::string line; std::getline(lines, line);) script += "    " + line + "\n";
  // Debian's interpreter, as every test names it.
  Child python("/usr/bin/python3", {"-c", script, file}, {});
  return python.Wait();
}

// The file's rows as a JSON array of arrays of cells.
inline Finished CsvRowsInPython(const std::string& file) {
  return ReadCsvInPython(file, "print(json.dumps(list(csv.reader(f))))");
}

}  // namespace testsupport
