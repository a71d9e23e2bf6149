// fw-seal with the fault seams linked in, so that a test can interrupt it at a precise call
// instead of by timing:
//   UNSEAL_TEST_FAULT=CALL:N:ERRNO         the N-th call of CALL fails with ERRNO
//   UNSEAL_TEST_SIGNAL=CALL:N:SIGNAL:WHEN  SIGNAL is raised just before or after the N-th call
// CALL is a name of the seams' table (rename, write, fsync, ...); WHEN is before or after.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "seal/fw_seal.h"
#include "tests/support/fault_seams.h"

namespace {

std::vector<std::string> fields(const char* text) {
  std::vector<std::string> out;
  std::string rest = text;
  for (size_t colon; (colon = rest.find(':')) != std::string::npos; rest = rest.substr(colon + 1))
    out.push_back(rest.substr(0, colon));
  out.push_back(rest);
  return out;
}

bool call_named(const std::string& name, fault_call* call) {
  for (int i = 0; i < static_cast<int>(fault_call::count); ++i) {
    if (name == fault_call_name(static_cast<fault_call>(i))) {
      *call = static_cast<fault_call>(i);
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  fault_call call;
  if (const char* plan = getenv("UNSEAL_TEST_FAULT")) {
    std::vector<std::string> f = fields(plan);
    if (f.size() != 3 || !call_named(f[0], &call))
      return fprintf(stderr, "bad UNSEAL_TEST_FAULT\n"), 2;
    inject_fault(call, atoi(f[1].c_str()), atoi(f[2].c_str()));
  }
  if (const char* plan = getenv("UNSEAL_TEST_SIGNAL")) {
    std::vector<std::string> f = fields(plan);
    if (f.size() != 4 || !call_named(f[0], &call))
      return fprintf(stderr, "bad UNSEAL_TEST_SIGNAL\n"), 2;
    plan_signal(call, atoi(f[1].c_str()), atoi(f[2].c_str()), f[3] == "before");
  }
  return fw_seal_main(argc, argv);
}
