// A directory a run of fw-seal builds its result in, FILE.fw-seal-XXXXXX beside the FILE or
// OUTDIR it makes: locked while the run lives, so that a later run can tell a directory that a
// killed run left behind (and removes it) from one a live run still works in.
#pragma once

#include <string>

#include "base/holders.h"

struct work_directory {
  std::string path;
  unique_fd lock;
  bool committed = false;  // renamed into place: nothing of it is left to remove
  work_directory() = default;
  work_directory(const work_directory&) = delete;
  work_directory& operator=(const work_directory&) = delete;
  ~work_directory();
};

// Removes what killed runs left beside `result`, then makes and locks a new work directory for
// it. Another run's clean-up could take a directory in the moment before it is locked, so the
// name must still lead to the locked one. False with `err` when it cannot.
bool claim_work_directory(const std::string& result, work_directory* out, std::string* err);
