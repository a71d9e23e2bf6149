// What the wrapped calls of the test build ask of the fault plans, and what they record for
// the tests to read.
#pragma once

#include <stddef.h>

#include "tests/support/fault_seams.h"

namespace seams {

struct seam_observations {
  int contexts_alive = 0;
  void* calloc_result = nullptr;
  void* freed_pointer = nullptr;
  unsigned forced_seed = 0;
};
extern seam_observations observed;

// Counts the call; true when this one is to fail, with errno set. A planned signal before
// the call comes here too. A named plan counts only the calls on `path`.
bool fails(fault_call call, const char* path = nullptr);
// A planned signal after the call, once it has been made.
void signal_after(fault_call call, const char* path = nullptr);
// The file `fd` stands for when a plan of `call` names a file, else null: only a named plan
// pays for the lookup.
const char* planned_descriptor_path(fault_call call, int fd, char* buffer, size_t size);
// The planned swap of a directory entry, before an openat of `name` with O_DIRECTORY.
void swap_if_planned(int dir_fd, const char* name, int flags);
// The planned cut of a file just mapped from `fd`.
void cut_if_planned(void* mapped, int fd);

}  // namespace seams
