// fw-seal with the fault seams linked in, so that a test can interrupt it at a precise call
// instead of by timing:
//   UNSEAL_TEST_FAULT=CALL:AT:ERRNO         the call of CALL at AT fails with ERRNO
//   UNSEAL_TEST_SIGNAL=CALL:AT:SIGNAL:WHEN  SIGNAL is raised just before or after that call
//   UNSEAL_TEST_PAUSE=CALL:AT:GATE          the run waits just before that call: it creates
//                                           GATE.reached and goes on once GATE.go exists
// CALL is a name of the seams' table (rename, write, fsync, ...); WHEN is before or after.
// AT names the file: "setup/bin/tool" is the first call on it, "setup/bin/tool@3" the third
// (rename: the name the file takes; write, fsync: the file written). A bare number N is the
// N-th call on any file.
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

// "NAME@N", "NAME" (N = 1) or "N" (any file).
bool parse_at(const std::string& text, std::string* name, int* occurrence) {
  size_t at = text.rfind('@');
  bool bare = text.find_first_not_of("0123456789") == std::string::npos;
  *name = bare ? "" : text.substr(0, at);
  *occurrence = bare                      ? atoi(text.c_str())
                : at == std::string::npos ? 1
                                          : atoi(text.c_str() + at + 1);
  return !text.empty() && *occurrence > 0;
}

}  // namespace

int main(int argc, char** argv) {
  fault_call call;
  if (const char* plan = getenv("UNSEAL_TEST_FAULT")) {
    std::vector<std::string> f = fields(plan);
    std::string name;
    int occurrence = 0;
    if (f.size() != 3 || !call_named(f[0], &call) || !parse_at(f[1], &name, &occurrence))
      return fprintf(stderr, "bad UNSEAL_TEST_FAULT\n"), 2;
    inject_fault_at(call, name.c_str(), occurrence, atoi(f[2].c_str()));
  }
  if (const char* plan = getenv("UNSEAL_TEST_SIGNAL")) {
    std::vector<std::string> f = fields(plan);
    std::string name;
    int occurrence = 0;
    if (f.size() != 4 || !call_named(f[0], &call) || !parse_at(f[1], &name, &occurrence))
      return fprintf(stderr, "bad UNSEAL_TEST_SIGNAL\n"), 2;
    plan_signal_at(call, name.c_str(), occurrence, atoi(f[2].c_str()), f[3] == "before");
  }
  if (const char* plan = getenv("UNSEAL_TEST_PAUSE")) {
    std::vector<std::string> f = fields(plan);
    std::string name;
    int occurrence = 0;
    if (f.size() != 3 || !call_named(f[0], &call) || !parse_at(f[1], &name, &occurrence))
      return fprintf(stderr, "bad UNSEAL_TEST_PAUSE\n"), 2;
    plan_pause_at(call, name.c_str(), occurrence, f[2].c_str());
  }
  return fw_seal_main(argc, argv);
}
