/*
 * Runs the registered test cases one after another and reports the totals. Cases are added during
 * static initialisation, before main starts. Main resets the shared failure count for each case,
 * and a case passes if the count is still zero afterwards; an escaping exception counts as a
 * failure.
 */
#include "check.hpp"

#include <cstdio>
#include <exception>
#include <vector>

namespace check {
namespace {

struct Case {
  const char* name;
  CaseFn fn;
};

// A function-local static, so it exists whichever source file registers first.
std::vector<Case>& cases() {
  static std::vector<Case> all;
  return all;
}

int failures_in_case = 0;
const char* current_case = "";

}  // namespace

bool add_case(const char* name, CaseFn fn) {
  cases().push_back({name, fn});
  return true;
}

void record_failure(const char* file, int line, const std::string& what) {
  ++failures_in_case;
  std::fprintf(stderr, "FAIL %s (%s:%d): %s\n", current_case, file, line, what.c_str());
}

}  // namespace check

int main() {
  int passed = 0;
  int failed = 0;
  for (const auto& c : check::cases()) {
    check::current_case = c.name;
    check::failures_in_case = 0;
    try {
      c.fn();
    } catch (const check::Abort&) {
      // Already recorded.
    } catch (const std::exception& e) {
      check::record_failure(__FILE__, __LINE__, std::string("exception: ") + e.what());
    } catch (...) {
      check::record_failure(__FILE__, __LINE__, "unknown exception");
    }
    if (check::failures_in_case == 0) {
      ++passed;
    } else {
      ++failed;
    }
  }
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
