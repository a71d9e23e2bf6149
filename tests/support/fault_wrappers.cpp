// The wrapped calls of the test build (linked with --wrap): each asks the plans whether to
// fail, signal or pause, then makes the real call.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "tests/support/fault_plans.h"
#include "tests/support/fault_seams.h"

using seams::cut_if_planned;
using seams::fails;
using seams::observed;
using seams::planned_descriptor_path;
using seams::signal_after;
using seams::swap_if_planned;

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
  observed.calloc_result = __real_calloc(count, size);
  return observed.calloc_result;
}

void __wrap_free(void* pointer) {
  if (pointer != nullptr)
    observed.freed_pointer = pointer;
  __real_free(pointer);
}

void __wrap_srandom(unsigned seed) {
  __real_srandom(observed.forced_seed != 0 ? observed.forced_seed : seed);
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
  const char* path = planned_descriptor_path(fault_call::write_call, fd, buffer, sizeof buffer);
  if (fails(fault_call::write_call, path))
    return -1;
  ssize_t result = __real_write(fd, data, length);
  signal_after(fault_call::write_call, path);
  return result;
}

int __wrap_fsync(int fd) {
  char buffer[4096];
  const char* path = planned_descriptor_path(fault_call::fsync_call, fd, buffer, sizeof buffer);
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
    ++observed.contexts_alive;
  return context;
}

void __wrap_EVP_CIPHER_CTX_free(EVP_CIPHER_CTX* context) {
  if (context != nullptr)
    --observed.contexts_alive;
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
