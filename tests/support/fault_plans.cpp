/*
 * Keeps one plan for each fault_call and decides, call by call, whether that call is to fail,
 * raise a signal or wait for the test. The inject and plan functions fill the plans in;
 * seams::fails counts a call and acts on its plan, and seams::signal_after reads the same count,
 * so it has to run after fails and before the next call of that kind. The directory swap and the
 * cut after mapping stand apart from the plans: each waits in its own name buffer and is tried
 * once.
 */
#include "tests/support/fault_seams.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdarg.h>
#include <stddef.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "manifest/package_rules.h"
#include "tests/support/fault_plans.h"

namespace {

// The fields ending in _at hold absolute counts, compared with the running one, and 0 means no
// such action. One name serves the failure, the signal and the pause alike, so actions planned
// together on one call must give the same name.
struct fault_plan {
  char name[256] = {};  // "": the plan counts every call; else only calls on paths ending so
  int calls = 0;
  int named_calls = 0;
  int fail_at = 0;
  int error_number = 0;
  int signal_at = 0;
  int signal_number = 0;
  bool signal_before = false;
  int pause_at = 0;
  char pause_gate[1024] = {};
};

fault_plan plans[static_cast<int>(fault_call::count)];
char swap_name[256];
char swap_target[1024];
char cut_name[256];

// fw-seal's temporaries stand for the file they are named after, DIR/.fw-seal.TAG.NAME for
// DIR/NAME, so a plan names that file and does not depend on the run's random TAG.
const char* file_stood_for(const char* path, char* buffer, size_t size) {
  const char* base = strrchr(path, '/');
  base = base == nullptr ? path : base + 1;
  const size_t prefix = sizeof temporary_prefix - 1;
  const size_t tag = run_tag_length;
  // The length is tested before base[prefix + tag] is read, and at least one byte of NAME must
  // follow. DIR/.fw-seal.TAG.flash.bin gives DIR/flash.bin in `buffer`; a path of another form
  // comes back as the caller's own pointer.
  if (strncmp(base, temporary_prefix, prefix) != 0 || strlen(base) <= prefix + tag + 1 ||
      base[prefix + tag] != '.') {
    return path;
  }
  for (size_t i = prefix; i < prefix + tag; ++i) {
    if (!((base[i] >= 'a' && base[i] <= 'z') || (base[i] >= '0' && base[i] <= '9')))
      return path;
  }
  snprintf(buffer, size, "%.*s%s", static_cast<int>(base - path), path, base + prefix + tag + 1);
  return buffer;
}

// Whether `path` is the file `name` names: equal, or ending in "/" and `name`.
bool names_path(const char* name, const char* path) {
  char stood_for[4096];
  if (path != nullptr)
    path = file_stood_for(path, stood_for, sizeof stood_for);
  size_t name_length = strlen(name);
  size_t path_length = path == nullptr ? 0 : strlen(path);
  if (path == nullptr || path_length < name_length ||
      strcmp(path + path_length - name_length, name) != 0) {
    return false;
  }
  // The byte before the match must be a slash, so "flash.bin" names out/flash.bin but not
  // out/old-flash.bin.
  return path_length == name_length || path[path_length - name_length - 1] == '/';
}

// The path an open descriptor stands for, for plans that name a file.
const char* path_of_descriptor(int fd, char* buffer, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  // readlink writes no terminator, so one byte of the buffer is kept back for it.
  ssize_t length = readlink(link, buffer, size - 1);
  if (length < 0)
    return nullptr;
  buffer[length] = 0;
  return buffer;
}

// Says that the run has come to the planned call (GATE.reached), then waits until the test
// lets it go on (GATE.go), for at most a minute so that a broken test cannot hang the run.
void pause_at_gate(const char* gate) {
  char path[1100];
  snprintf(path, sizeof path, "%s.reached", gate);
  int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0)
    close(fd);
  snprintf(path, sizeof path, "%s.go", gate);
  // 6000 waits of 10000 microseconds make the minute; once they run out the call goes on as if
  // GATE.go had appeared.
  for (int waited = 0; waited < 6000 && access(path, F_OK) != 0; ++waited)
    usleep(10000);
}

}  // namespace

namespace seams {

seam_observations observed;

bool fails(fault_call call, const char* path) {
  fault_plan& plan = plans[static_cast<int>(call)];
  // Counted before the name is looked at, so fault_call_count also includes the calls on other
  // paths.
  ++plan.calls;
  int counted = plan.calls;
  if (plan.name[0] != 0) {
    if (!names_path(plan.name, path))
      return false;
    counted = ++plan.named_calls;
  }
  if (plan.signal_at != 0 && counted == plan.signal_at && plan.signal_before)
    raise(plan.signal_number);
  if (plan.pause_at != 0 && counted == plan.pause_at)
    pause_at_gate(plan.pause_gate);
  // Equality makes the failure happen once: the calls after it have higher counts and go through.
  if (plan.fail_at == 0 || counted != plan.fail_at)
    return false;
  // Set last, since a signal handler or the file calls in pause_at_gate may change errno.
  errno = plan.error_number;
  return true;
}

}  // namespace seams

namespace {

// The count a plan goes by.
int counted_calls(const fault_plan& plan) {
  return plan.name[0] != 0 ? plan.named_calls : plan.calls;
}

// Must run before counted_calls, as the name decides which counter that reads. Restarting
// named_calls makes occurrence 1 the next call on the named file.
void name_plan(fault_plan* plan, const char* name) {
  snprintf(plan->name, sizeof plan->name, "%s", name == nullptr ? "" : name);
  plan->named_calls = 0;
}

}  // namespace

const char* fault_call_name(fault_call call) {
  static const char* const names[] = {"calloc",
                                      "open",
                                      "fstat",
                                      "mmap",
                                      "munmap",
                                      "ftruncate",
                                      "opendir",
                                      "readdir",
                                      "lstat",
                                      "openat",
                                      "fstatat",
                                      "fdopendir",
                                      "fallocate",
                                      "rename",
                                      "unlink",
                                      "write",
                                      "fsync",
                                      "fsetxattr",
                                      "execl",
                                      "EVP_CIPHER_CTX_new",
                                      "EVP_DecryptInit_ex",
                                      "EVP_DecryptUpdate",
                                      "EVP_DecryptFinal_ex"};
  // This checks how many names there are, not their order, which must follow fault_call by hand.
  static_assert(sizeof names / sizeof names[0] == static_cast<size_t>(fault_call::count));
  return names[static_cast<int>(call)];
}

void inject_fault(fault_call call, int occurrence, int error_number) {
  inject_fault_at(call, nullptr, occurrence, error_number);
}

void inject_fault_at(fault_call call, const char* name, int occurrence, int error_number) {
  fault_plan& plan = plans[static_cast<int>(call)];
  name_plan(&plan, name);
  // Occurrences count from now on: after 7 calls, occurrence 2 of an unnamed plan sets fail_at to
  // 9, while a named plan has just gone back to 0 and gets 2.
  plan.fail_at = counted_calls(plan) + occurrence;
  plan.error_number = error_number;
}

void plan_signal(fault_call call, int occurrence, int signal_number, bool before) {
  plan_signal_at(call, nullptr, occurrence, signal_number, before);
}

void plan_signal_at(fault_call call, const char* name, int occurrence, int signal_number,
                    bool before) {
  fault_plan& plan = plans[static_cast<int>(call)];
  name_plan(&plan, name);
  plan.signal_at = counted_calls(plan) + occurrence;
  plan.signal_number = signal_number;
  plan.signal_before = before;
}

void plan_pause_at(fault_call call, const char* name, int occurrence, const char* gate) {
  fault_plan& plan = plans[static_cast<int>(call)];
  name_plan(&plan, name);
  plan.pause_at = counted_calls(plan) + occurrence;
  snprintf(plan.pause_gate, sizeof plan.pause_gate, "%s", gate);
}

namespace seams {

void signal_after(fault_call call, const char* path) {
  fault_plan& plan = plans[static_cast<int>(call)];
  if (plan.name[0] != 0 && !names_path(plan.name, path))
    return;
  if (plan.signal_at != 0 && counted_calls(plan) == plan.signal_at && !plan.signal_before)
    raise(plan.signal_number);
}

// The descriptor is looked up only when the plan has a name, since fails and signal_after ignore
// the path otherwise. A failed lookup also gives null, which matches no name.
const char* planned_descriptor_path(fault_call call, int fd, char* buffer, size_t size) {
  return plans[static_cast<int>(call)].name[0] != 0 ? path_of_descriptor(fd, buffer, size)
                                                    : nullptr;
}

}  // namespace seams

// The counters go back to zero with the plans; a pending swap or cut and the values in
// seams::observed stay.
void clear_faults() {
  for (fault_plan& plan : plans)
    plan = fault_plan{};
}

int fault_call_count(fault_call call) {
  return plans[static_cast<int>(call)].calls;
}
int live_cipher_contexts() {
  return seams::observed.contexts_alive;
}
void* last_calloc_result() {
  return seams::observed.calloc_result;
}
void* last_freed_pointer() {
  return seams::observed.freed_pointer;
}
void force_random_seed(unsigned seed) {
  seams::observed.forced_seed = seed;
}

void plan_directory_swap(const char* name, const char* target) {
  snprintf(swap_name, sizeof swap_name, "%s", name);
  snprintf(swap_target, sizeof swap_target, "%s", target);
}

void plan_cut_after_mapping(const char* name) {
  snprintf(cut_name, sizeof cut_name, "%s", name);
}

namespace {

bool ends_with(const char* text, const char* suffix) {
  size_t text_length = strlen(text);
  size_t suffix_length = strlen(suffix);
  return text_length >= suffix_length && strcmp(text + text_length - suffix_length, suffix) == 0;
}

}  // namespace

namespace seams {

void swap_if_planned(int dir_fd, const char* name, int flags) {
  // The name must equal the one passed in, not just end it, and the flags must ask for a
  // directory.
  if (swap_name[0] == 0 || (flags & O_DIRECTORY) == 0 || strcmp(name, swap_name) != 0)
    return;
  swap_name[0] = 0;
  char moved[300];
  snprintf(moved, sizeof moved, "%s.moved", name);
  // The rename has to come first, since symlinkat fails while the name is still taken. The plan
  // was cleared above, so a failed swap is reported and not tried again.
  if (renameat(dir_fd, name, dir_fd, moved) != 0 || symlinkat(swap_target, dir_fd, name) != 0)
    perror("fault seams: the planned swap");
}

void cut_if_planned(void* mapped, int fd) {
  if (cut_name[0] == 0 || mapped == MAP_FAILED)
    return;
  char link[64];
  char target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t length = readlink(link, target, sizeof target - 1);
  if (length <= 0)
    return;
  target[length] = 0;
  // A plain suffix, without the slash that names_path asks for: "flash.bin" also matches
  // old-flash.bin, and a temporary is compared under its own name.
  if (!ends_with(target, cut_name))
    return;
  cut_name[0] = 0;
  // The mapping keeps its length while the file shrinks to nothing, so touching its pages
  // afterwards raises SIGBUS. ftruncate needs a descriptor open for writing.
  if (ftruncate(fd, 0) != 0)
    perror("fault seams: the planned cut");
}

}  // namespace seams
