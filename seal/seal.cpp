#include "seal/seal.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <openssl/err.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <utility>

#include "decrypt/crypto_library.h"
#include "decrypt/decrypt_file.h"
#include "decrypt/decrypt_tree.h"
#include "decrypt/holders.h"
#include "decrypt/package_layout.h"

namespace {

constexpr size_t io_chunk_bytes = 1 << 20;
volatile sig_atomic_t interrupted = 0;
// Reused by every file: sealing many small files must not allocate per file.
unsigned char plain_buffer[io_chunk_bytes];
unsigned char sealed_buffer[io_chunk_bytes + 2 * cipher_block_bytes];

std::string errno_text(int err) {
  return std::to_string(err) + ":" + strerror(err);
}

struct lister {
  package_listing* out;
  std::map<std::pair<dev_t, ino_t>, size_t> seen;

  void walk(const std::string& dir, const std::string& relative_dir) {
    dir_stream directory;
    directory.reset(opendir(dir.c_str()));
    if (!directory) {
      out->problems.push_back(dir + ": cannot open the directory (" + errno_text(errno) + ")");
      return;
    }
    while (struct dirent* entry = readdir(directory.get())) {
      std::string name = entry->d_name;
      if (name == "." || name == "..")
        continue;
      std::string path = dir + "/" + name;
      std::string relative = relative_dir.empty() ? name : relative_dir + "/" + name;
      struct stat status;
      if (lstat(path.c_str(), &status) != 0) {
        out->problems.push_back(path + ": cannot read its status (" + errno_text(errno) + ")");
        continue;
      }
      std::string device_path = std::string(setup_root_path) + "/" + relative;
      switch (classify_entry(is_control_file(device_path.c_str()), status.st_mode,
                             device_path.size())) {
        case entry_kind::control_file:
          ++out->skipped_control;
          break;
        case entry_kind::link:
          ++out->skipped_links;
          break;
        case entry_kind::special:
          ++out->skipped_special;
          break;
        case entry_kind::too_long:
          out->problems.push_back(path + ": path too long for the device (" +
                                  std::to_string(device_path.size()) + " characters, " +
                                  std::to_string(tree_path_bytes - 1) + " at most)");
          break;
        case entry_kind::directory:
          walk(path, relative);
          break;
        case entry_kind::file:
          add_file(path, relative, status, false);
          break;
      }
    }
  }

  void add_file(const std::string& path, const std::string& relative, const struct stat& status,
                bool is_image) {
    auto identity = std::make_pair(status.st_dev, status.st_ino);
    if (auto known = seen.find(identity); known != seen.end()) {
      out->files[known->second].names.push_back(path);
      return;
    }
    seen[identity] = out->files.size();
    payload_file file;
    file.names.push_back(path);
    file.relative = relative;
    file.size = status.st_size;
    file.is_image = is_image;
    out->files.push_back(file);
    out->total_bytes += status.st_size;
  }
};

bool write_all(int fd, const unsigned char* data, size_t length) {
  while (length > 0) {
    ssize_t done = write(fd, data, length);
    if (done < 0 && errno == EINTR)
      continue;
    if (done <= 0)
      return false;
    data += done;
    length -= static_cast<size_t>(done);
  }
  return true;
}

// A temporary file beside its target: removed unless it was renamed into place.
struct temporary_file {
  std::string path;
  unique_fd fd;
  bool committed = false;
  ~temporary_file() {
    if (!path.empty() && !committed)
      unlink(path.c_str());
  }
};

std::string directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_name(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool make_temporary(const std::string& beside, temporary_file* temp) {
  // Not named after the file: a name of 255 bytes leaves no room for a prefix.
  std::string pattern = directory_of(beside) + "/.fw-seal.XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  temp->fd.reset(mkostemp(name.data(), O_CLOEXEC));
  if (!temp->fd)
    return false;
  temp->path = name.data();
  return true;
}

// Encrypts one file into a temporary file beside it, then renames that over every name of the
// file, so each name shows either the old plaintext or the whole ciphertext, never a mix.
std::string seal_file(const payload_file& file, const key_pair& key, const seal_options& options) {
  const std::string& path = file.names[0];
  unique_fd in;
  cipher_context context;
  temporary_file temp;
  in.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
  if (!in)
    return "cannot open (" + errno_text(errno) + ")";
  struct stat status;
  if (fstat(in.get(), &status) != 0)
    return "cannot read its status (" + errno_text(errno) + ")";
  int64_t sealed_size = (status.st_size / cipher_block_bytes + 1) * cipher_block_bytes +
                        (file.is_image && options.has_trailer ? image_trailer_length : 0);
  if (sealed_size > largest_file_bytes)
    return "too large: the device takes less than 2 GiB";
  if (!make_temporary(path, &temp))
    return "cannot create a file beside it (" + errno_text(errno) + ")";

  context.reset(EVP_CIPHER_CTX_new());
  if (!context || EVP_EncryptInit_ex(context.get(), aes_256_cbc(), nullptr, key.key, key.iv) != 1) {
    ERR_print_errors_fp(stderr);
    return "the cipher failed";
  }
  for (;;) {
    ssize_t got = read(in.get(), plain_buffer, sizeof plain_buffer);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return "cannot read (" + errno_text(errno) + ")";
    if (got == 0)
      break;
    int out = 0;
    if (EVP_EncryptUpdate(context.get(), sealed_buffer, &out, plain_buffer,
                          static_cast<int>(got)) != 1) {
      ERR_print_errors_fp(stderr);
      return "the cipher failed";
    }
    if (!write_all(temp.fd.get(), sealed_buffer, static_cast<size_t>(out))) {
      return "cannot write beside it (" + errno_text(errno) + ")";
    }
  }
  int out = 0;
  if (EVP_EncryptFinal_ex(context.get(), sealed_buffer, &out) != 1) {
    ERR_print_errors_fp(stderr);
    return "the cipher failed";
  }
  if (file.is_image && options.has_trailer) {
    memcpy(sealed_buffer + out, options.trailer, image_trailer_length);
    out += image_trailer_length;
  }
  if (!write_all(temp.fd.get(), sealed_buffer, static_cast<size_t>(out))) {
    return "cannot write beside it (" + errno_text(errno) + ")";
  }
  if (fchmod(temp.fd.get(), status.st_mode & 07777) != 0 ||
      (fchown(temp.fd.get(), status.st_uid, status.st_gid) != 0 && errno != EPERM) ||
      fsync(temp.fd.get()) != 0) {
    return "cannot finish the sealed copy (" + errno_text(errno) + ")";
  }
  if (rename(temp.path.c_str(), path.c_str()) != 0) {
    return "cannot replace it (" + errno_text(errno) + ")";
  }
  temp.committed = true;
  // The other names of a hard-linked file follow the one sealed file.
  for (size_t i = 1; i < file.names.size(); ++i) {
    std::string link_name = directory_of(file.names[i]) + "/.fw-seal.link." +
                            std::to_string(getpid()) + "." + std::to_string(i);
    if (link(path.c_str(), link_name.c_str()) != 0 ||
        rename(link_name.c_str(), file.names[i].c_str()) != 0) {
      int err = errno;
      unlink(link_name.c_str());
      return "sealed, but its other name " + file.names[i] + " could not follow (" +
             errno_text(err) + ")";
    }
  }
  return "";
}

void on_signal(int) {
  interrupted = 1;
}

void catch_interruptions() {
  struct sigaction action = {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP})
    sigaction(signal_number, &action, nullptr);
}

struct progress {
  bool shown;
  const char* verb;
  size_t files_total;
  int64_t bytes_total;
  size_t files_done = 0;
  int64_t bytes_done = 0;

  void step(int64_t bytes) {
    ++files_done;
    bytes_done += bytes;
    if (!shown)
      return;
    fprintf(stderr, "\r%s: %zu/%zu files, %.1f/%.1f MiB", verb, files_done, files_total,
            static_cast<double>(bytes_done) / 1048576.0,
            static_cast<double>(bytes_total) / 1048576.0);
  }
  // A failure line must not land in the middle of the progress line.
  void break_line() const {
    if (shown && files_done > 0)
      fputc('\n', stderr);
  }
};

int64_t trailer_bytes_of(const payload_file& file, const seal_options& options) {
  return file.is_image && options.has_trailer ? image_trailer_length : 0;
}

}  // namespace

int list_package(const std::string& setup_dir, const std::string& image, package_listing* out) {
  struct stat status;
  if (stat(setup_dir.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    fprintf(stderr, "fw-seal: %s: not a directory\n", setup_dir.c_str());
    return -1;
  }
  lister walker{out, {}};
  walker.walk(setup_dir, "");
  if (image.empty())
    return 0;

  if (lstat(image.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    fprintf(stderr, "fw-seal: %s: the image is not a regular file\n", image.c_str());
    return -1;
  }
  char real_setup[PATH_MAX];
  char real_image[PATH_MAX];
  if (realpath(setup_dir.c_str(), real_setup) == nullptr ||
      realpath(image.c_str(), real_image) == nullptr) {
    fprintf(stderr, "fw-seal: cannot resolve %s (%s)\n", image.c_str(), strerror(errno));
    return -1;
  }
  std::string inside = std::string(real_setup) + "/";
  if (std::string(real_image).rfind(inside, 0) == 0) {
    fprintf(stderr, "fw-seal: %s: the image lies inside the setup tree\n", image.c_str());
    return -1;
  }
  walker.add_file(image, base_name(image), status, true);
  return 0;
}

std::string sealed_file_problem(const std::string& path, int64_t trailer_bytes,
                                const key_pair& key) {
  unique_fd fd;
  cipher_context context;
  fd.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
  if (!fd)
    return "cannot open (" + errno_text(errno) + ")";
  struct stat status;
  if (fstat(fd.get(), &status) != 0)
    return "cannot read its status (" + errno_text(errno) + ")";
  if (status.st_size == 0)
    return "empty file";
  if (status.st_size > largest_file_bytes)
    return "too large: the device takes less than 2 GiB";
  int64_t length = status.st_size - trailer_bytes;
  if (length <= 0 || length % cipher_block_bytes != 0) {
    return "length " + std::to_string(length) + " is not a positive multiple of 16";
  }
  unsigned char tail[2 * cipher_block_bytes];
  int tail_length = length >= 2 * cipher_block_bytes ? 2 * cipher_block_bytes : cipher_block_bytes;
  if (pread(fd.get(), tail, static_cast<size_t>(tail_length), length - tail_length) !=
      tail_length) {
    return "cannot read (" + errno_text(errno) + ")";
  }
  context.reset(EVP_CIPHER_CTX_new());
  unsigned char scratch[2 * cipher_block_bytes];
  int valid =
      context ? check_last_block_padding(context.get(), key.key, key.iv, tail, tail_length, scratch)
              : -1;
  ERR_clear_error();
  if (valid < 0)
    return "the cipher failed";
  if (valid == 0)
    return "invalid padding under this key (wrong key, damaged or not sealed)";
  return "";
}

int seal_package(const package_listing& listing, const key_pair& key, const seal_options& options) {
  int failures = 0;
  for (const std::string& problem : listing.problems) {
    printf("fw-seal: %s\n", problem.c_str());
    ++failures;
  }
  if (!options.force && !listing.files.empty()) {
    bool all_sealed = true;
    for (const payload_file& file : listing.files) {
      if (!sealed_file_problem(file.names[0], trailer_bytes_of(file, options), key).empty()) {
        all_sealed = false;
        break;
      }
    }
    if (all_sealed) {
      printf(
          "fw-seal: the package already looks sealed under this key (every payload file "
          "has valid padding); nothing changed. Use --force to seal it again.\n");
      return 1;
    }
  }

  catch_interruptions();
  progress shown{!options.quiet && isatty(STDERR_FILENO) == 1, "sealing", listing.files.size(),
                 listing.total_bytes};
  size_t sealed = 0;
  for (const payload_file& file : listing.files) {
    if (interrupted)
      break;
    std::string problem = seal_file(file, key, options);
    if (!problem.empty()) {
      shown.break_line();
      printf("fw-seal: %s: %s\n", file.names[0].c_str(), problem.c_str());
      ++failures;
    } else {
      ++sealed;
    }
    shown.step(file.size);
  }
  shown.break_line();
  if (interrupted) {
    printf("fw-seal: interrupted: %zu files sealed, the others left as they were\n", sealed);
    return 1;
  }
  printf(
      "sealed %zu files (%lld bytes), %d failed; left alone: %d control files, %d links, %d "
      "special files\n",
      sealed, static_cast<long long>(listing.total_bytes), failures, listing.skipped_control,
      listing.skipped_links, listing.skipped_special);
  return failures == 0 ? 0 : 1;
}

int verify_package(const package_listing& listing, const key_pair& key,
                   const seal_options& options) {
  int failures = 0;
  for (const std::string& problem : listing.problems) {
    printf("FAIL %s\n", problem.c_str());
    ++failures;
  }
  progress shown{!options.quiet && isatty(STDERR_FILENO) == 1, "verifying", listing.files.size(),
                 listing.total_bytes};
  for (const payload_file& file : listing.files) {
    std::string problem = sealed_file_problem(file.names[0], trailer_bytes_of(file, options), key);
    if (!problem.empty()) {
      shown.break_line();
      printf("FAIL %s: %s\n", file.names[0].c_str(), problem.c_str());
      ++failures;
    }
    shown.step(file.size);
  }
  shown.break_line();
  printf("verified %zu files, %lld bytes, %d failures\n", listing.files.size(),
         static_cast<long long>(listing.total_bytes), failures);
  return failures == 0 ? 0 : 1;
}
