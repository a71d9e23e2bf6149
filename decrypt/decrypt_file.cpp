#include "decrypt/decrypt_file.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "decrypt/holders.h"
#include "decrypt/key_material.h"
#include "decrypt/package_layout.h"
#include "unseal_config.h"

namespace {

// Scratch for every decryption call; files are decrypted one after another.
alignas(64) unsigned char decrypt_buffer[decrypt_buffer_bytes];

// The library's queue says what failed; where it is empty, `reason` names the file instead.
int report_decrypt_failure(const char* path, const char* reason) {
  if (reason != nullptr && ERR_peek_error() == 0)
    printf("Decrypt fail %s (%s)\n", path, reason);
  ERR_print_errors_fp(stderr);
  return -1;
}

bool has_image_trailer(const char* path) {
  return strcmp(path, package_image_path) == 0 && access(UNSEAL_VERIFIER_PATH, F_OK) == -1;
}

}  // namespace

int map_file_rw(const char* path, int* fd_out, unsigned char** map_out, struct stat* status) {
  unique_fd fd;
  if (path == nullptr || fd_out == nullptr || map_out == nullptr || status == nullptr) {
    puts("Invalid input parameters");
    return -1;
  }
  fd.reset(open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    int err = errno;
    printf("Open file fail %s (%d:%s)\n", path, err, strerror(err));
    return -1;
  }
  if (fstat(fd.get(), status) != 0) {
    printf("Unable to stat file: %s\n", path);
    return -1;
  }
  if (status->st_size > largest_file_bytes) {
    printf("File too large %s (%lld bytes, the limit is %lld)\n", path,
           static_cast<long long>(status->st_size), static_cast<long long>(largest_file_bytes));
    return -1;
  }
  void* base = mmap(nullptr, static_cast<size_t>(status->st_size), PROT_READ | PROT_WRITE,
                    MAP_SHARED, fd.get(), 0);
  if (base == MAP_FAILED) {
    int err = errno;
    printf("Mmap file fail %s (%d:%s)\n", path, err, strerror(err));
    return -1;
  }
  *fd_out = fd.release();
  *map_out = static_cast<unsigned char*>(base);
  return 0;
}

int check_last_block_padding(EVP_CIPHER_CTX* context, const unsigned char* key,
                             const unsigned char* iv, const unsigned char* ciphertext,
                             int32_t length, unsigned char* scratch) {
  const unsigned char* last = ciphertext + length - cipher_block_bytes;
  const unsigned char* chain = length == cipher_block_bytes ? iv : last - cipher_block_bytes;
  int out = 0;
  if (EVP_DecryptInit_ex(context, aes_256_cbc(), nullptr, key, chain) != 1)
    return -1;
  if (EVP_DecryptUpdate(context, scratch, &out, last, cipher_block_bytes) != 1)
    return -1;
  return EVP_DecryptFinal_ex(context, scratch, &out) == 1 ? 1 : 0;
}

int decrypt_file_in_place(const char* path) {
  unique_fd fd;
  file_mapping mapping;
  cipher_context context;

  int raw_fd = -1;
  unsigned char* base = nullptr;
  struct stat status;
  if (map_file_rw(path, &raw_fd, &base, &status) != 0)
    return -1;
  fd.reset(raw_fd);
  mapping.reset({base, static_cast<size_t>(status.st_size)});

  int32_t length = static_cast<int32_t>(status.st_size);
  if (has_image_trailer(path))
    length -= image_trailer_length;

  context.reset(EVP_CIPHER_CTX_new());
  if (!context)
    return report_decrypt_failure(path, nullptr);
  EVP_CIPHER_CTX_set_padding(context.get(), 1);

  // Decryption in place has no undo, so a file that would fail at the final call (wrong key,
  // damaged, unencrypted or cut short) is found out before its first byte is overwritten.
  if (length <= 0 || length % cipher_block_bytes != 0) {
    return report_decrypt_failure(path, "length is not a positive multiple of 16");
  }
  switch (
      check_last_block_padding(context.get(), key_slot, iv_slot, base, length, decrypt_buffer)) {
    case 1:
      break;
    case 0:
      return report_decrypt_failure(path, "invalid padding");
    default:
      return report_decrypt_failure(path, nullptr);
  }

  if (EVP_DecryptInit_ex(context.get(), aes_256_cbc(), nullptr, key_slot, iv_slot) != 1) {
    return report_decrypt_failure(path, nullptr);
  }
  // Plaintext block i lands over ciphertext block i, which the cipher has already taken in.
  int32_t consumed = 0;
  int32_t written = 0;
  do {
    int32_t chunk =
        length - consumed < decrypt_chunk_bytes ? length - consumed : decrypt_chunk_bytes;
    int out = 0;
    if (EVP_DecryptUpdate(context.get(), decrypt_buffer, &out, base + consumed, chunk) != 1) {
      return report_decrypt_failure(path, nullptr);
    }
    consumed += chunk;
    memcpy(base + written, decrypt_buffer, static_cast<size_t>(out));
    written += out;
  } while (consumed < length);

  int out = 0;
  if (EVP_DecryptFinal_ex(context.get(), decrypt_buffer, &out) != 1) {
    return report_decrypt_failure(path, nullptr);
  }
  memcpy(base + written, decrypt_buffer, static_cast<size_t>(out));
  written += out;
  context.reset(nullptr);

  mapped_region region = mapping.release();
  if (munmap(region.base, region.length) != 0) {
    int err = errno;
    printf("Munmap fail (%d:%s)\n", err, strerror(err));
    return -1;
  }
  if (ftruncate(fd.get(), written) != 0) {
    int err = errno;
    printf("Truncate fail (%d:%s)\n", err, strerror(err));
    return -1;
  }
  close(fd.release());
  return 0;
}
