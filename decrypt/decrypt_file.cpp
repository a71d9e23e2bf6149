#include "decrypt/decrypt_file.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "base/holders.h"
#include "base/package_layout.h"
#include "base/shown_name.h"
#include "decrypt/key_material.h"
#include "manifest/entry_check.h"
#include "unseal_config.h"

// The key material, which only the device binary links, fills them; the path-only interfaces
// decrypt with them, and run_upgrade hands them down as the run's.
unsigned char* key_slot = nullptr;
unsigned char* iv_slot = nullptr;

namespace {

// Scratch for every decryption call; files are decrypted one after another.
alignas(64) unsigned char decrypt_buffer[decrypt_buffer_bytes];

// Only a build that checks packages hands the decryptor a digest context (signed_manifest.h
// decides which builds do); the others carry none of this code.
constexpr bool digests_plaintext = UNSEAL_SIGNED != 0;

void begin_digest(EVP_MD_CTX* digest) {
  if (digests_plaintext && digest != nullptr)
    EVP_DigestInit_ex(digest, EVP_sha256(), nullptr);
}

void digest_plaintext(EVP_MD_CTX* digest, const unsigned char* bytes, int length) {
  if (digests_plaintext && digest != nullptr)
    EVP_DigestUpdate(digest, bytes, static_cast<size_t>(length));
}

void finish_digest(EVP_MD_CTX* digest, unsigned char* sha256) {
  unsigned int length = 0;
  if (digests_plaintext && digest != nullptr)
    EVP_DigestFinal_ex(digest, sha256, &length);
}

// The line that names the file comes first; the library's queue, if any, says more.
int report_decrypt_failure(const char* path, const char* reason) {
  printf("Decrypt fail %s (%s)\n", show_name(path), reason);
  ERR_print_errors_fp(stderr);
  return -1;
}

bool has_image_trailer(const char* path) {
  return strcmp(path, package_image_path) == 0 && device_expects_image_trailer();
}

// A mapped file that another process cuts short raises SIGBUS at the next access beyond its
// new end. That ends the decryption of the one file, not the run.
//
// A signal handler is handed nothing of the caller's, so what it needs lives at file scope:
// the jump back out of the pass it interrupts and whether a pass is running. Whether the
// handler is in place goes with them: a process has one action for SIGBUS.
sigjmp_buf bus_error_exit;
volatile sig_atomic_t guarding = 0;
bool bus_error_handler_installed = false;

void on_bus_error(int, siginfo_t* info, void*) {
  // While a pass runs, the only mapped file it touches is the one it decrypts. (The address is
  // not compared: qemu-user reports it a page off.) A SIGBUS sent by a process is not ours.
  if (guarding && info->si_code == BUS_ADRERR)
    siglongjmp(bus_error_exit, 1);
  // Not a file we are decrypting: the default action ends the process here and now, so no
  // later file runs unguarded.
  signal(SIGBUS, SIG_DFL);
  raise(SIGBUS);
}

void catch_bus_errors() {
  if (bus_error_handler_installed)
    return;
  struct sigaction action = {};
  action.sa_sigaction = on_bus_error;
  // Not deferred, so the jump out of the handler leaves the signal unblocked.
  action.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  sigaction(SIGBUS, &action, nullptr);
  bus_error_handler_installed = true;
}

enum class pass { probe_padding, decrypt };
enum class pass_result { done, invalid_padding, library_failed, bus_error };

pass_result probe_padding(EVP_CIPHER_CTX* context, key_material keys, const unsigned char* base,
                          int32_t length) {
  switch (check_last_block_padding(context, keys.key, keys.iv, base, length, decrypt_buffer)) {
    case 1:
      return pass_result::done;
    case 0:
      return pass_result::invalid_padding;
    default:
      return pass_result::library_failed;
  }
}

pass_result decrypt_mapping(EVP_CIPHER_CTX* context, key_material keys, EVP_MD_CTX* digest,
                            unsigned char* base, int32_t length, int32_t* written_out) {
  if (EVP_DecryptInit_ex(context, aes_256_cbc(), nullptr, keys.key, keys.iv) != 1)
    return pass_result::library_failed;
  // A signed build digests the plaintext here, from the decrypt buffer while it is hot.
  begin_digest(digest);
  // Plaintext block i lands over ciphertext block i, which the cipher has already taken in.
  int32_t consumed = 0;
  int32_t written = 0;
  do {
    int32_t chunk =
        length - consumed < decrypt_chunk_bytes ? length - consumed : decrypt_chunk_bytes;
    int out = 0;
    if (EVP_DecryptUpdate(context, decrypt_buffer, &out, base + consumed, chunk) != 1)
      return pass_result::library_failed;
    consumed += chunk;
    digest_plaintext(digest, decrypt_buffer, out);
    memcpy(base + written, decrypt_buffer, static_cast<size_t>(out));
    written += out;
  } while (consumed < length);
  int out = 0;
  if (EVP_DecryptFinal_ex(context, decrypt_buffer, &out) != 1)
    return pass_result::library_failed;
  digest_plaintext(digest, decrypt_buffer, out);
  memcpy(base + written, decrypt_buffer, static_cast<size_t>(out));
  *written_out = written + out;
  return pass_result::done;
}

// A bus error jumps from the handler back to here, over the frames of the pass: they hold
// nothing that needs releasing, so every resource stays with the caller's holders.
pass_result guarded_pass(pass kind, EVP_CIPHER_CTX* context, key_material keys, EVP_MD_CTX* digest,
                         unsigned char* base, int32_t length, int32_t* written) {
  catch_bus_errors();
  if (sigsetjmp(bus_error_exit, 0) != 0) {
    guarding = 0;
    return pass_result::bus_error;
  }
  guarding = 1;
  pass_result result = kind == pass::probe_padding
                           ? probe_padding(context, keys, base, length)
                           : decrypt_mapping(context, keys, digest, base, length, written);
  guarding = 0;
  return result;
}

int report_pass_failure(const char* path, pass_result result, const char* padding_reason) {
  switch (result) {
    case pass_result::done:
      return 0;
    case pass_result::invalid_padding:
      return report_decrypt_failure(path, padding_reason);
    case pass_result::library_failed:
      return report_decrypt_failure(path, "the cipher failed");
    case pass_result::bus_error:
      return report_decrypt_failure(path, "the file was cut short while it was decrypted");
  }
  return -1;
}

// Plaintext written into a hole of a sparse file needs a new RAM-disk page, and a full RAM
// disk answers that write with SIGBUS. So every page is allocated before the first write.
int allocate_holes(int fd, const char* path, const struct stat& status) {
  if (static_cast<int64_t>(status.st_blocks) * 512 >= static_cast<int64_t>(status.st_size))
    return 0;
  if (fallocate(fd, 0, 0, status.st_size) == 0)
    return 0;
  int err = errno;
  // ramfs allocates nothing ahead, and having no size limit it refuses no page either.
  if (err == EOPNOTSUPP)
    return 0;
  printf("Decrypt fail %s (no space for its holes, %d:%s)\n", show_name(path), err, strerror(err));
  return -1;
}

// A file capability (capability_attribute_name) is an attribute that the kernel drops when the
// file is cut to its plaintext length; a sealed helper must reach the device with it.

int map_descriptor(int fd, const char* path, const struct stat& status, unsigned char** base) {
  if (status.st_size > largest_file_bytes) {
    printf("File too large %s (%lld bytes, the limit is %lld)\n", show_name(path),
           static_cast<long long>(status.st_size), static_cast<long long>(largest_file_bytes));
    return -1;
  }
  void* mapped =
      mmap(nullptr, static_cast<size_t>(status.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mapped == MAP_FAILED) {
    int err = errno;
    printf("Mmap file fail %s (%d:%s)\n", show_name(path), err, strerror(err));
    return -1;
  }
  *base = static_cast<unsigned char*>(mapped);
  return 0;
}

// Decrypts the mapped file; the mapping is this function's from the start, the descriptor
// stays the caller's.
int decrypt_mapped_file(int fd, unsigned char* base, const struct stat& status, const char* path,
                        key_material keys, EVP_MD_CTX* digest, decrypted_file* out) {
  file_mapping mapping(mapped_region{base, static_cast<size_t>(status.st_size)});
  out->invalid_padding = false;

  int32_t length = static_cast<int32_t>(status.st_size);
  if (has_image_trailer(path))
    length -= image_trailer_length;

  cipher_context context(EVP_CIPHER_CTX_new());
  if (!context)
    return report_decrypt_failure(path, "no cipher context");
  EVP_CIPHER_CTX_set_padding(context.get(), 1);

  // Decryption in place has no undo, so a file that would fail at the final call (wrong key,
  // damaged, unencrypted or cut short) is found out before its first byte is overwritten.
  if (length <= 0 || length % cipher_block_bytes != 0)
    return report_decrypt_failure(path, "length is not a positive multiple of 16");
  int32_t written = 0;
  pass_result probed =
      guarded_pass(pass::probe_padding, context.get(), keys, nullptr, base, length, &written);
  out->invalid_padding = probed == pass_result::invalid_padding;
  if (report_pass_failure(path, probed, "invalid padding") != 0)
    return -1;
  if (allocate_holes(fd, path, status) != 0)
    return -1;
  unsigned char* capability = out->capability;
  ssize_t capability_length =
      fgetxattr(fd, capability_attribute_name, capability, capability_bytes);
  if (report_pass_failure(
          path, guarded_pass(pass::decrypt, context.get(), keys, digest, base, length, &written),
          "the cipher failed") != 0) {
    return -1;
  }
  context.reset(nullptr);

  mapped_region region = mapping.release();
  if (munmap(region.base, region.length) != 0) {
    int err = errno;
    printf("Munmap fail (%d:%s)\n", err, strerror(err));
    return -1;
  }
  if (ftruncate(fd, written) != 0) {
    int err = errno;
    printf("Truncate fail (%d:%s)\n", err, strerror(err));
    return -1;
  }
  if (capability_length > 0 && fsetxattr(fd, capability_attribute_name, capability,
                                         static_cast<size_t>(capability_length), 0) != 0) {
    int err = errno;
    printf("Capability lost %s (%d:%s)\n", show_name(path), err, strerror(err));
    return -1;
  }
  finish_digest(digest, out->sha256);
  out->device = status.st_dev;
  out->inode = status.st_ino;
  out->mode = status.st_mode;
  out->uid = status.st_uid;
  out->gid = status.st_gid;
  out->capability_length = capability_length > 0 ? static_cast<int>(capability_length) : 0;
  out->size = written;
  return 0;
}

}  // namespace

int map_file_rw(const char* path, int* fd_out, unsigned char** map_out, struct stat* status) {
  if (path == nullptr || fd_out == nullptr || map_out == nullptr || status == nullptr) {
    puts("Invalid input parameters");
    return -1;
  }
  unique_fd fd(open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    int err = errno;
    printf("Open file fail %s (%d:%s)\n", show_name(path), err, strerror(err));
    return -1;
  }
  if (fstat(fd.get(), status) != 0) {
    printf("Unable to stat file: %s\n", show_name(path));
    return -1;
  }
  if (map_descriptor(fd.get(), path, *status, map_out) != 0)
    return -1;
  *fd_out = fd.release();
  return 0;
}

int decrypt_file_in_place(const char* path) {
  int raw_fd = -1;
  unsigned char* base = nullptr;
  struct stat status;
  if (map_file_rw(path, &raw_fd, &base, &status) != 0)
    return -1;
  unique_fd fd(raw_fd);
  decrypted_file written;
  if (decrypt_mapped_file(fd.get(), base, status, path, {key_slot, iv_slot}, nullptr, &written) !=
      0)
    return -1;
  close(fd.release());
  return 0;
}

int decrypt_file_at(int dir_fd, const char* name, const char* path, dev_t device, key_material keys,
                    EVP_MD_CTX* digest, decrypted_file* out) {
  out->invalid_padding = false;
  unique_fd fd(openat(dir_fd, name, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    int err = errno;
    printf("Open file fail %s (%d:%s)\n", show_name(path), err, strerror(err));
    return -1;
  }
  // What was opened counts, not what a status read saw before.
  struct stat status;
  if (fstat(fd.get(), &status) != 0) {
    printf("Unable to stat file: %s\n", show_name(path));
    return -1;
  }
  if (!S_ISREG(status.st_mode)) {
    printf("Not a regular file, skipped %s\n", show_name(path));
    return -1;
  }
  if (status.st_dev != device) {
    printf("Not on the RAM disk, skipped %s (another filesystem)\n", show_name(path));
    return -1;
  }
  unsigned char* base = nullptr;
  if (map_descriptor(fd.get(), path, status, &base) != 0)
    return -1;
  if (decrypt_mapped_file(fd.get(), base, status, path, keys, digest, out) != 0)
    return -1;
  close(fd.release());
  return 0;
}

int decrypt_image_at(const char* path, dev_t device, key_material keys, EVP_MD_CTX* digest,
                     decrypted_file* out) {
  // Opening a device node read-write can act on hardware: look before opening. A link is
  // refused by the open itself.
  struct stat status;
  if (fstatat(AT_FDCWD, path, &status, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(status.st_mode) &&
      !S_ISLNK(status.st_mode)) {
    printf("Not a regular file, skipped %s\n", show_name(path));
    return -1;
  }
  return decrypt_file_at(AT_FDCWD, path, path, device, keys, digest, out);
}

bool device_expects_image_trailer() {
  return access(UNSEAL_VERIFIER_PATH, F_OK) == -1;
}
