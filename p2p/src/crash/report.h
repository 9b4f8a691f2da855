// The crash program's findings: one line per failure on standard output as
// it is found, and the count for the summary and the exit status.
#pragma once

#include <iostream>
#include <string>

namespace qiv_crash {

class Report {
 public:
  void fail(const std::string& line) {
    ++failures_;
    std::cout << "FAIL " << line << std::endl;
  }
  void note(const std::string& line) { std::cout << line << std::endl; }
  int failures() const { return failures_; }

 private:
  int failures_ = 0;
};

}  // namespace qiv_crash
