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

// The plan in the environment variable `variable`, when there is one: CALL:AT and then
// `extra` more fields. False when it is there but not of that form.
struct plan {
  bool given = false;
  fault_call call = fault_call::count;
  std::string name;
  int occurrence = 0;
  std::vector<std::string> rest;
};
bool read_plan(const char* variable, size_t extra, plan* out) {
  const char* text = getenv(variable);
  if (text == nullptr)
    return true;
  std::vector<std::string> f = fields(text);
  out->given = true;
  out->rest.assign(f.begin() + (f.size() > 2 ? 2 : f.size()), f.end());
  return f.size() == 2 + extra && call_named(f[0], &out->call) &&
         parse_at(f[1], &out->name, &out->occurrence);
}

}  // namespace

int main(int argc, char** argv) {
  plan fault;
  plan signal;
  plan pause;
  if (!read_plan("UNSEAL_TEST_FAULT", 1, &fault) || !read_plan("UNSEAL_TEST_SIGNAL", 2, &signal) ||
      !read_plan("UNSEAL_TEST_PAUSE", 1, &pause)) {
    fprintf(stderr, "bad UNSEAL_TEST_FAULT, UNSEAL_TEST_SIGNAL or UNSEAL_TEST_PAUSE\n");
    return 2;
  }
  if (fault.given)
    inject_fault_at(fault.call, fault.name.c_str(), fault.occurrence, atoi(fault.rest[0].c_str()));
  if (signal.given) {
    plan_signal_at(signal.call, signal.name.c_str(), signal.occurrence,
                   atoi(signal.rest[0].c_str()), signal.rest[1] == "before");
  }
  if (pause.given)
    plan_pause_at(pause.call, pause.name.c_str(), pause.occurrence, pause.rest[0].c_str());
  return fw_seal_main(argc, argv);
}
