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

namespace {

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
int contexts_alive = 0;
void* calloc_result = nullptr;
void* freed_pointer = nullptr;
unsigned forced_seed = 0;
char swap_name[256];
char swap_target[1024];
char cut_name[256];

// fw-seal's temporaries stand for the file they are named after, DIR/.fw-seal.TAG.NAME for
// DIR/NAME, so a plan names that file and does not depend on the run's random TAG.
const char* file_stood_for(const char* path, char* buffer, size_t size) {
  const char* base = strrchr(path, '/');
  base = base == nullptr ? path : base + 1;
  const size_t prefix = 9;  // ".fw-seal."
  const size_t tag = 6;
  if (strncmp(base, ".fw-seal.", prefix) != 0 || strlen(base) <= prefix + tag + 1 ||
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
  return path_length == name_length || path[path_length - name_length - 1] == '/';
}

// The path an open descriptor stands for, for plans that name a file.
const char* path_of_descriptor(int fd, char* buffer, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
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
  for (int waited = 0; waited < 6000 && access(path, F_OK) != 0; ++waited)
    usleep(10000);
}

// Counts the call; true when this one is to fail, with errno set. A planned signal before
// the call comes here too. A named plan counts only the calls on `path`.
bool fails(fault_call call, const char* path = nullptr) {
  fault_plan& plan = plans[static_cast<int>(call)];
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
  if (plan.fail_at == 0 || counted != plan.fail_at)
    return false;
  errno = plan.error_number;
  return true;
}

// The count a plan goes by.
int counted_calls(const fault_plan& plan) {
  return plan.name[0] != 0 ? plan.named_calls : plan.calls;
}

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
  static_assert(sizeof names / sizeof names[0] == static_cast<size_t>(fault_call::count));
  return names[static_cast<int>(call)];
}

void inject_fault(fault_call call, int occurrence, int error_number) {
  inject_fault_at(call, nullptr, occurrence, error_number);
}

void inject_fault_at(fault_call call, const char* name, int occurrence, int error_number) {
  fault_plan& plan = plans[static_cast<int>(call)];
  name_plan(&plan, name);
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

// A planned signal after the call, once it has been made.
static void signal_after(fault_call call, const char* path = nullptr) {
  fault_plan& plan = plans[static_cast<int>(call)];
  if (plan.name[0] != 0 && !names_path(plan.name, path))
    return;
  if (plan.signal_at != 0 && counted_calls(plan) == plan.signal_at && !plan.signal_before)
    raise(plan.signal_number);
}

void clear_faults() {
  for (fault_plan& plan : plans)
    plan = fault_plan{};
}

int fault_call_count(fault_call call) {
  return plans[static_cast<int>(call)].calls;
}
int live_cipher_contexts() {
  return contexts_alive;
}
void* last_calloc_result() {
  return calloc_result;
}
void* last_freed_pointer() {
  return freed_pointer;
}
void force_random_seed(unsigned seed) {
  forced_seed = seed;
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

void swap_if_planned(int dir_fd, const char* name, int flags) {
  if (swap_name[0] == 0 || (flags & O_DIRECTORY) == 0 || strcmp(name, swap_name) != 0)
    return;
  swap_name[0] = 0;
  char moved[300];
  snprintf(moved, sizeof moved, "%s.moved", name);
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
  if (!ends_with(target, cut_name))
    return;
  cut_name[0] = 0;
  if (ftruncate(fd, 0) != 0)
    perror("fault seams: the planned cut");
}

}  // namespace

extern "C" {

void* __real_calloc(size_t count, size_t size);
void __real_free(void* pointer);
void __real_srandom(unsigned seed);
int __real_open(const char* path, int flags, ...);
int __real_open64(const char* path, int flags, ...);
int __real_fstat(int fd, struct stat* status);
int __real_fstat64(int fd, struct stat* status);
void* __real_mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset);
void* __real_mmap64(void* address, size_t length, int protection, int flags, int fd, off_t offset);
int __real_munmap(void* address, size_t length);
int __real_ftruncate(int fd, off_t length);
int __real_ftruncate64(int fd, off_t length);
DIR* __real_opendir(const char* path);
struct dirent* __real_readdir(DIR* directory);
struct dirent* __real_readdir64(DIR* directory);
int __real_lstat(const char* path, struct stat* status);
int __real_lstat64(const char* path, struct stat* status);
int __real_openat(int dir_fd, const char* path, int flags, ...);
int __real_openat64(int dir_fd, const char* path, int flags, ...);
int __real_fstatat(int dir_fd, const char* path, struct stat* status, int flags);
int __real_fstatat64(int dir_fd, const char* path, struct stat* status, int flags);
DIR* __real_fdopendir(int fd);
int __real_fallocate(int fd, int mode, off_t offset, off_t length);
int __real_fallocate64(int fd, int mode, off_t offset, off_t length);
EVP_CIPHER_CTX* __real_EVP_CIPHER_CTX_new();
void __real_EVP_CIPHER_CTX_free(EVP_CIPHER_CTX* context);
int __real_EVP_DecryptInit_ex(EVP_CIPHER_CTX* context, const EVP_CIPHER* cipher, ENGINE* engine,
                              const unsigned char* key, const unsigned char* iv);
int __real_EVP_DecryptUpdate(EVP_CIPHER_CTX* context, unsigned char* out, int* out_length,
                             const unsigned char* in, int in_length);
int __real_EVP_DecryptFinal_ex(EVP_CIPHER_CTX* context, unsigned char* out, int* out_length);

void* __wrap_calloc(size_t count, size_t size) {
  if (fails(fault_call::calloc_call))
    return nullptr;
  calloc_result = __real_calloc(count, size);
  return calloc_result;
}

void __wrap_free(void* pointer) {
  if (pointer != nullptr)
    freed_pointer = pointer;
  __real_free(pointer);
}

void __wrap_srandom(unsigned seed) {
  __real_srandom(forced_seed != 0 ? forced_seed : seed);
}

int __wrap_open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(args, int)) : 0;
  va_end(args);
  return fails(fault_call::open_call) ? -1 : __real_open(path, flags, mode);
}

int __wrap_open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(args, int)) : 0;
  va_end(args);
  return fails(fault_call::open_call) ? -1 : __real_open64(path, flags, mode);
}

int __wrap_fstat(int fd, struct stat* status) {
  return fails(fault_call::fstat_call) ? -1 : __real_fstat(fd, status);
}
int __wrap_fstat64(int fd, struct stat* status) {
  return fails(fault_call::fstat_call) ? -1 : __real_fstat64(fd, status);
}

void* __wrap_mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
  if (fails(fault_call::mmap_call))
    return MAP_FAILED;
  void* mapped = __real_mmap(address, length, protection, flags, fd, offset);
  cut_if_planned(mapped, fd);
  return mapped;
}
void* __wrap_mmap64(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
  if (fails(fault_call::mmap_call))
    return MAP_FAILED;
  void* mapped = __real_mmap64(address, length, protection, flags, fd, offset);
  cut_if_planned(mapped, fd);
  return mapped;
}

// A failed munmap still releases the mapping, so the test shows nothing left behind.
int __wrap_munmap(void* address, size_t length) {
  if (fails(fault_call::munmap_call)) {
    int err = errno;
    __real_munmap(address, length);
    errno = err;
    return -1;
  }
  return __real_munmap(address, length);
}

int __wrap_ftruncate(int fd, off_t length) {
  return fails(fault_call::ftruncate_call) ? -1 : __real_ftruncate(fd, length);
}
int __wrap_ftruncate64(int fd, off_t length) {
  return fails(fault_call::ftruncate_call) ? -1 : __real_ftruncate64(fd, length);
}

DIR* __wrap_opendir(const char* path) {
  return fails(fault_call::opendir_call) ? nullptr : __real_opendir(path);
}
struct dirent* __wrap_readdir(DIR* directory) {
  return fails(fault_call::readdir_call) ? nullptr : __real_readdir(directory);
}
struct dirent* __wrap_readdir64(DIR* directory) {
  return fails(fault_call::readdir_call) ? nullptr : __real_readdir64(directory);
}

int __wrap_lstat(const char* path, struct stat* status) {
  return fails(fault_call::lstat_call) ? -1 : __real_lstat(path, status);
}
int __wrap_lstat64(const char* path, struct stat* status) {
  return fails(fault_call::lstat_call) ? -1 : __real_lstat64(path, status);
}

int __wrap_openat(int dir_fd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(args, int)) : 0;
  va_end(args);
  swap_if_planned(dir_fd, path, flags);
  return fails(fault_call::openat_call) ? -1 : __real_openat(dir_fd, path, flags, mode);
}
int __wrap_openat64(int dir_fd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(args, int)) : 0;
  va_end(args);
  swap_if_planned(dir_fd, path, flags);
  return fails(fault_call::openat_call) ? -1 : __real_openat64(dir_fd, path, flags, mode);
}

int __wrap_fstatat(int dir_fd, const char* path, struct stat* status, int flags) {
  return fails(fault_call::fstatat_call) ? -1 : __real_fstatat(dir_fd, path, status, flags);
}
int __wrap_fstatat64(int dir_fd, const char* path, struct stat* status, int flags) {
  return fails(fault_call::fstatat_call) ? -1 : __real_fstatat64(dir_fd, path, status, flags);
}

DIR* __wrap_fdopendir(int fd) {
  return fails(fault_call::fdopendir_call) ? nullptr : __real_fdopendir(fd);
}

int __wrap_fallocate(int fd, int mode, off_t offset, off_t length) {
  return fails(fault_call::fallocate_call) ? -1 : __real_fallocate(fd, mode, offset, length);
}
int __wrap_fallocate64(int fd, int mode, off_t offset, off_t length) {
  return fails(fault_call::fallocate_call) ? -1 : __real_fallocate64(fd, mode, offset, length);
}

int __real_rename(const char* from, const char* to);
ssize_t __real_write(int fd, const void* data, size_t length);
int __real_fsync(int fd);

// A named plan of rename goes by the name the file takes.
int __wrap_rename(const char* from, const char* to) {
  if (fails(fault_call::rename_call, to))
    return -1;
  int result = __real_rename(from, to);
  signal_after(fault_call::rename_call, to);
  return result;
}

int __real_unlink(const char* path);

// A named plan of unlink goes by the name removed.
int __wrap_unlink(const char* path) {
  if (fails(fault_call::unlink_call, path))
    return -1;
  int result = __real_unlink(path);
  signal_after(fault_call::unlink_call, path);
  return result;
}

// Named plans of write and fsync go by the file the descriptor stands for.
ssize_t __wrap_write(int fd, const void* data, size_t length) {
  char buffer[4096];
  const char* path = plans[static_cast<int>(fault_call::write_call)].name[0] != 0
                         ? path_of_descriptor(fd, buffer, sizeof buffer)
                         : nullptr;
  if (fails(fault_call::write_call, path))
    return -1;
  ssize_t result = __real_write(fd, data, length);
  signal_after(fault_call::write_call, path);
  return result;
}

int __wrap_fsync(int fd) {
  char buffer[4096];
  const char* path = plans[static_cast<int>(fault_call::fsync_call)].name[0] != 0
                         ? path_of_descriptor(fd, buffer, sizeof buffer)
                         : nullptr;
  if (fails(fault_call::fsync_call, path))
    return -1;
  int result = __real_fsync(fd);
  signal_after(fault_call::fsync_call, path);
  return result;
}

int __real_fsetxattr(int fd, const char* name, const void* value, size_t size, int flags);
int __wrap_fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  return fails(fault_call::fsetxattr_call) ? -1 : __real_fsetxattr(fd, name, value, size, flags);
}

int __wrap_execl(const char* path, const char* arg, ...) {
  char* argv[64];
  int count = 0;
  argv[count++] = const_cast<char*>(arg);
  va_list args;
  va_start(args, arg);
  while (count < 63 && (argv[count] = va_arg(args, char*)) != nullptr)
    ++count;
  va_end(args);
  argv[count] = nullptr;
  return fails(fault_call::execl_call) ? -1 : execv(path, argv);
}

EVP_CIPHER_CTX* __wrap_EVP_CIPHER_CTX_new() {
  if (fails(fault_call::cipher_context_new))
    return nullptr;
  EVP_CIPHER_CTX* context = __real_EVP_CIPHER_CTX_new();
  if (context != nullptr)
    ++contexts_alive;
  return context;
}

void __wrap_EVP_CIPHER_CTX_free(EVP_CIPHER_CTX* context) {
  if (context != nullptr)
    --contexts_alive;
  __real_EVP_CIPHER_CTX_free(context);
}

int __wrap_EVP_DecryptInit_ex(EVP_CIPHER_CTX* context, const EVP_CIPHER* cipher, ENGINE* engine,
                              const unsigned char* key, const unsigned char* iv) {
  if (fails(fault_call::decrypt_init))
    return 0;
  return __real_EVP_DecryptInit_ex(context, cipher, engine, key, iv);
}

int __wrap_EVP_DecryptUpdate(EVP_CIPHER_CTX* context, unsigned char* out, int* out_length,
                             const unsigned char* in, int in_length) {
  if (fails(fault_call::decrypt_update))
    return 0;
  return __real_EVP_DecryptUpdate(context, out, out_length, in, in_length);
}

int __wrap_EVP_DecryptFinal_ex(EVP_CIPHER_CTX* context, unsigned char* out, int* out_length) {
  if (fails(fault_call::decrypt_final))
    return 0;
  return __real_EVP_DecryptFinal_ex(context, out, out_length);
}

}  // extern "C"
