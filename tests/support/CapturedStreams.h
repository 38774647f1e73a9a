// What a part of the program writes on std::cout and std::cerr, captured for
// the scope.
#pragma once

#include <iostream>
#include <sstream>
#include <string>

namespace testsupport {

class CapturedStreams {
 public:
  CapturedStreams()
      : out_(std::cout.rdbuf(outBuffer_.rdbuf())), err_(std::cerr.rdbuf(errBuffer_.rdbuf())) {}
  ~CapturedStreams() {
    std::cout.rdbuf(out_);
    std::cerr.rdbuf(err_);
  }
  CapturedStreams(const CapturedStreams&) = delete;
  CapturedStreams& operator=(const CapturedStreams&) = delete;

  std::string Out() const { return outBuffer_.str(); }
  std::string Err() const { return errBuffer_.str(); }

 private:
  std::ostringstream outBuffer_, errBuffer_;
  std::streambuf* out_;
  std::streambuf* err_;
};

}  // namespace testsupport
