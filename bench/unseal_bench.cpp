// Benchmark driver: the decryptor and the walk on their own, a system-call floor, and a
// sampler that measures any command's time, RAM-disk use and anonymous memory.
//   unseal_bench decrypt FILE        decrypt_file_in_place on FILE
//   unseal_bench tree DIR            decrypt_tree on DIR
//   unseal_bench tree-by-path DIR    the same through paths: lstat and decrypt_file_in_place per
//                                    file, as the walk did before it held descriptors
//   unseal_bench floor DIR           the walk's and the decryptor's system calls, no cipher
//   unseal_bench make-tree DIR N B   N files of B bytes each, 1000 to a subdirectory
//   unseal_bench make-links DIR N    N empty files with a second name each, 1000 pairs to a
//                                    subdirectory: the walk's record of hard links at its most
//   unseal_bench speed SECONDS       the cipher's own limit: MB/s of decrypting one 1 MiB
//                                    buffer over and over, as `openssl speed` does
//   unseal_bench sample DIR -- CMD   run CMD; print seconds, peak bytes used on DIR's
//                                    filesystem beyond the start, and peak anonymous KiB
//   unseal_bench verify SECONDS KEY.der TEXT SIGNATURE.der
//                                    one ECDSA P-256 signature check over TEXT, over and over,
//                                    as a signed device makes it for each signature it counts:
//                                    print microseconds a check (fails if it does not verify)
#include <dirent.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "base/crypto_library.h"
#include "decrypt/decrypt_file.h"
#include "decrypt/decrypt_tree.h"
#include "decrypt/key_material.h"

namespace {

int usage() {
  fputs(
      "usage: unseal_bench decrypt FILE | tree DIR | tree-by-path DIR | floor DIR |\n"
      "                    make-tree DIR N BYTES | make-links DIR N | speed SECONDS |\n"
      "                    sample DIR -- COMMAND... |\n"
      "                    verify SECONDS KEY.der TEXT SIGNATURE.der\n",
      stderr);
  return 2;
}

// The same calls per file as the walk and the decryptor make, without the cipher.
void floor_file(const char* path) {
  int fd = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd < 0)
    return;
  struct stat status;
  if (fstat(fd, &status) == 0 && status.st_size > 0) {
    void* base = mmap(nullptr, static_cast<size_t>(status.st_size), PROT_READ | PROT_WRITE,
                      MAP_SHARED, fd, 0);
    if (base != MAP_FAILED) {
      munmap(base, static_cast<size_t>(status.st_size));
      if (ftruncate(fd, status.st_size) != 0)
        perror("ftruncate");
    }
  }
  close(fd);
}

// The walk by paths: lstat, then the floor's calls or decrypt_file_in_place for each file, as
// decrypt_tree did before it held descriptors.
void walk_by_path(const char* path, bool decrypt) {
  DIR* directory = opendir(path);
  if (directory == nullptr)
    return;
  char child[tree_path_bytes];
  struct stat status;
  while (struct dirent* entry = readdir(directory)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
      continue;
    snprintf(child, sizeof child, "%s/%s", path, entry->d_name);
    if (lstat(child, &status) != 0)
      continue;
    if (S_ISDIR(status.st_mode)) {
      walk_by_path(child, decrypt);
    } else if (S_ISREG(status.st_mode) && decrypt) {
      decrypt_file_in_place(child);
    } else if (S_ISREG(status.st_mode)) {
      floor_file(child);
    }
  }
  closedir(directory);
}

long long used_bytes(const char* dir) {
  struct statfs filesystem;
  if (statfs(dir, &filesystem) != 0)
    return -1;
  return static_cast<long long>(filesystem.f_blocks - filesystem.f_bfree) *
         static_cast<long long>(filesystem.f_bsize);
}

long anon_kib(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  FILE* status = fopen(path, "re");
  if (status == nullptr)
    return -1;
  char line[256];
  long kib = -1;
  while (fgets(line, sizeof line, status) != nullptr) {
    if (sscanf(line, "RssAnon: %ld kB", &kib) == 1)
      break;
  }
  fclose(status);
  return kib;
}

double now() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

int sample(const char* dir, char** command) {
  long long baseline = used_bytes(dir);
  double start = now();
  pid_t child = fork();
  if (child == 0) {
    // The sampler's line is this process's standard output; the command's own goes nowhere.
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0)
      dup2(null, STDOUT_FILENO);
    execvp(command[0], command);
    _exit(127);
  }
  long long peak_used = baseline;
  long peak_anon = 0;
  int status = 0;
  for (;;) {
    long long used = used_bytes(dir);
    if (used > peak_used)
      peak_used = used;
    long anon = anon_kib(child);
    if (anon > peak_anon)
      peak_anon = anon;
    pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child)
      break;
    usleep(200);
  }
  double seconds = now() - start;
  printf("%.6f %lld %ld\n", seconds, peak_used - baseline, peak_anon);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

int make_tree(const char* root, long count, long bytes) {
  static char content[1 << 20];
  if (bytes > static_cast<long>(sizeof content))
    return 2;
  for (long i = 0; i < bytes; ++i)
    content[i] = static_cast<char>(i * 131 + 7);
  char path[tree_path_bytes];
  for (long i = 0; i < count; ++i) {
    snprintf(path, sizeof path, "%s/d%ld", root, i / 1000);
    if (i % 1000 == 0 && mkdir(path, 0755) != 0)
      return 1;
    snprintf(path, sizeof path, "%s/d%ld/f%ld", root, i / 1000, i);
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
      return 1;
    memcpy(content, &i, sizeof i);  // every file differs
    bool written = write(fd, content, static_cast<size_t>(bytes)) == bytes;
    close(fd);
    if (!written)
      return 1;
  }
  return 0;
}

int make_links(const char* root, long count) {
  if (make_tree(root, count, 0) != 0)
    return 1;
  char path[tree_path_bytes];
  char other[tree_path_bytes];
  for (long i = 0; i < count; ++i) {
    snprintf(path, sizeof path, "%s/d%ld/f%ld", root, i / 1000, i);
    snprintf(other, sizeof other, "%s/d%ld/g%ld", root, i / 1000, i);
    if (link(path, other) != 0)
      return 1;
  }
  return 0;
}

int cipher_speed(double seconds) {
  static unsigned char in[decrypt_chunk_bytes];
  static unsigned char out[decrypt_buffer_bytes];
  const unsigned char key[key_length] = {1};
  const unsigned char iv[iv_length] = {2};
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  if (context == nullptr || EVP_DecryptInit_ex(context, aes_256_cbc(), nullptr, key, iv) != 1) {
    return 1;
  }
  EVP_CIPHER_CTX_set_padding(context, 0);
  double start = now();
  double bytes = 0;
  int length = 0;
  while (now() - start < seconds) {
    if (EVP_DecryptUpdate(context, out, &length, in, sizeof in) != 1)
      return 1;
    bytes += length;
  }
  printf("%.0f\n", bytes / (now() - start) / 1e6);
  EVP_CIPHER_CTX_free(context);
  return 0;
}

// The whole of a small file into a new buffer that `out` owns.
int read_small_file(const char* path, heap_memory* out, size_t* length) {
  unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
  struct stat status;
  if (!fd || fstat(fd.get(), &status) != 0 || status.st_size <= 0 || status.st_size > (1 << 24))
    return -1;
  size_t size = static_cast<size_t>(status.st_size);
  heap_memory buffer(malloc(size));
  if (!buffer || read(fd.get(), buffer.get(), size) != static_cast<ssize_t>(size))
    return -1;
  *length = size;
  out->reset(buffer.release());
  return 0;
}

// The device's calls for one signature: the built-in key from its DER, then the digest and the
// check, on one context reset for each.
int signature_speed(double seconds, const char* key_path, const char* text_path,
                    const char* signature_path) {
  heap_memory der;
  heap_memory text;
  heap_memory signature;
  size_t der_length = 0;
  size_t text_length = 0;
  size_t signature_length = 0;
  if (read_small_file(key_path, &der, &der_length) != 0 ||
      read_small_file(text_path, &text, &text_length) != 0 ||
      read_small_file(signature_path, &signature, &signature_length) != 0) {
    fputs("unseal_bench: cannot read the key, the text or the signature\n", stderr);
    return 1;
  }
  digest_context verifier(EVP_MD_CTX_create());
  if (!verifier)
    return 1;
  double start = now();
  long checks = 0;
  do {
    const auto* bytes = static_cast<const unsigned char*>(der.get());
    key_holder key(d2i_PUBKEY(nullptr, &bytes, static_cast<long>(der_length)));
    EVP_MD_CTX_reset(verifier.get());
    bool verifies =
        key &&
        EVP_DigestVerifyInit(verifier.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
        EVP_DigestVerifyUpdate(verifier.get(), text.get(), text_length) == 1 &&
        EVP_DigestVerifyFinal(verifier.get(), static_cast<const unsigned char*>(signature.get()),
                              signature_length) == 1;
    if (!verifies) {
      ERR_print_errors_fp(stderr);
      fputs("unseal_bench: the signature does not verify\n", stderr);
      return 1;
    }
    ++checks;
  } while (now() - start < seconds);
  printf("%.1f\n", (now() - start) / static_cast<double>(checks) * 1e6);
  return 0;
}

// The decryptor with the build's key, as fw-unseal runs it.
void start_decryptor() {
  if (build_key_material(&key_slot, &iv_slot) != 0)
    exit(1);
  open_crypto_library();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3)
    return usage();
  const char* mode = argv[1];
  if (strcmp(mode, "decrypt") == 0) {
    start_decryptor();
    int result = decrypt_file_in_place(argv[2]);
    close_crypto_library();
    return result == 0 ? 0 : 1;
  }
  if (strcmp(mode, "tree") == 0) {
    start_decryptor();
    decrypt_tree(argv[2]);
    close_crypto_library();
    return 0;
  }
  if (strcmp(mode, "tree-by-path") == 0) {
    start_decryptor();
    walk_by_path(argv[2], true);
    close_crypto_library();
    return 0;
  }
  if (strcmp(mode, "floor") == 0) {
    walk_by_path(argv[2], false);
    return 0;
  }
  if (strcmp(mode, "speed") == 0) {
    open_crypto_library();
    return cipher_speed(atof(argv[2]));
  }
  if (strcmp(mode, "make-links") == 0 && argc == 4)
    return make_links(argv[2], atol(argv[3]));
  if (strcmp(mode, "make-tree") == 0 && argc == 5) {
    return make_tree(argv[2], atol(argv[3]), atol(argv[4]));
  }
  if (strcmp(mode, "verify") == 0 && argc == 6) {
    open_crypto_library();
    int result = signature_speed(atof(argv[2]), argv[3], argv[4], argv[5]);
    close_crypto_library();
    return result;
  }
  if (strcmp(mode, "sample") == 0 && argc > 4 && strcmp(argv[3], "--") == 0) {
    return sample(argv[2], argv + 4);
  }
  return usage();
}
