/*
 * Opens a directory entry, checks its type on the open descriptor, then streams the content
 * through SHA-256 in buffer-sized pieces. Holders close the descriptor and free the digest context
 * on every return path.
 */
#include "base/file_digest.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/crypto_library.h"
#include "base/holders.h"

int sha256_of_file_at(int dir_fd, const char* name, unsigned char* sha256, int64_t* size) {
  // One thread: one read buffer for every file.
  static unsigned char buffer[64 * 1024];
  unique_fd fd;
  digest_context digest;
  fd.reset(openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (!fd)
    return -1;
  struct stat status;
  if (fstat(fd.get(), &status) != 0)
    return -1;
  if (!S_ISREG(status.st_mode)) {
    // fstat succeeded, so errno has to be set by hand.
    errno = EINVAL;
    return -1;
  }
  digest.reset(EVP_MD_CTX_create());
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
    errno = ENOMEM;
    return -1;
  }
  int64_t total = 0;
  // A read of 0 ends the loop; a failed read returns with *size and the digest unwritten.
  for (ssize_t got; (got = read(fd.get(), buffer, sizeof buffer)) != 0; total += got) {
    if (got < 0)
      return -1;
    EVP_DigestUpdate(digest.get(), buffer, static_cast<size_t>(got));
  }
  unsigned int length = 0;
  EVP_DigestFinal_ex(digest.get(), sha256, &length);
  *size = total;
  return 0;
}
