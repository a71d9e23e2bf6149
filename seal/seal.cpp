#include "seal/seal.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <map>
#include <set>
#include <utility>

#include "base/crypto_library.h"
#include "base/holders.h"
#include "base/package_layout.h"
#include "seal/json.h"
#include "seal/manifest.h"
#include "seal/signing.h"
#include "seal/tree_manifest.h"

namespace {

constexpr size_t io_chunk_bytes = 1 << 20;
// Version 2 escapes blanks and tabs in names and records the key's fingerprint; version 1,
// whose names hold no blank, is still read, so a tree it left half sealed can be finished.
constexpr char journal_header[] = "fw-seal journal 2";
constexpr char journal_header_1[] = "fw-seal journal 1";
volatile sig_atomic_t interrupted = 0;
// Reused by every file: sealing many small files must not allocate per file.
unsigned char plain_buffer[io_chunk_bytes + 2 * cipher_block_bytes];
unsigned char next_plain_buffer[io_chunk_bytes];
unsigned char sealed_buffer[io_chunk_bytes + 2 * cipher_block_bytes];

std::string errno_text(int err) {
  return std::to_string(err) + ":" + strerror(err);
}

void report(const std::string& text) {
  fprintf(stderr, "fw-seal: %s\n", text.c_str());
}

std::string directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

int syncfs_of(const std::string& path) {
  unique_fd fd;
  fd.reset(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd ? syncfs(fd.get()) : -1;
}

bool write_all(int fd, const unsigned char* data, size_t length) {
  while (length > 0) {
    ssize_t done = write(fd, data, length);
    if (done < 0 && errno == EINTR)
      continue;
    if (done <= 0) {
      if (done == 0)
        errno = ENOSPC;
      return false;
    }
    data += done;
    length -= static_cast<size_t>(done);
  }
  return true;
}

// Reads up to `length` bytes; fewer only at the end of the file.
ssize_t read_full(int fd, unsigned char* data, size_t length) {
  size_t got = 0;
  while (got < length) {
    ssize_t n = read(fd, data + got, length - got);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return -1;
    if (n == 0)
      break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// The whole of a file fw-seal made itself (a manifest, a record): 0, or -1 when it cannot be
// opened.
int read_whole(const std::string& path, std::string* out, int64_t largest = INT64_MAX) {
  unique_fd fd;
  // A FIFO or device node in its place must not block or act: only a regular file is read.
  fd.reset(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
  struct stat status;
  if (!fd || fstat(fd.get(), &status) != 0)
    return -1;
  if (!S_ISREG(status.st_mode) || status.st_size > largest) {
    errno = S_ISREG(status.st_mode) ? EFBIG : EINVAL;
    return -1;
  }
  for (ssize_t got; (got = read_full(fd.get(), plain_buffer, io_chunk_bytes)) > 0;)
    out->append(reinterpret_cast<const char*>(plain_buffer), static_cast<size_t>(got));
  return 0;
}

// ---- The tree as the device sees it ----

struct lister {
  package_listing* out;
  std::map<std::pair<dev_t, ino_t>, size_t> seen;

  void walk(const std::string& dir, const std::string& relative_dir) {
    dir_stream directory;
    directory.reset(opendir(dir.c_str()));
    if (!directory) {
      int err = errno;
      out->problems.push_back(shown_name(dir) + ": cannot open the directory (" + errno_text(err) +
                              ")");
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
        int err = errno;
        out->problems.push_back(shown_name(path) + ": cannot read its status (" + errno_text(err) +
                                ")");
        continue;
      }
      if (reserved(relative_dir.empty(), name, path))
        continue;
      std::string device_path = std::string(setup_root_path) + "/" + relative;
      entry_kind kind =
          classify_entry(is_control_file(device_path.c_str()), status.st_mode, device_path.size());
      tree_entry listed{relative, kind, status, 0};
      switch (kind) {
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
          out->problems.push_back(shown_name(path) + ": path too long for the device (" +
                                  std::to_string(device_path.size()) + " characters, " +
                                  std::to_string(tree_path_bytes - 1) + " at most)");
          continue;
        case entry_kind::directory:
          out->entries.push_back(listed);
          walk(path, relative);
          continue;
        case entry_kind::file:
          listed.file = add_file(path, "setup/" + relative, status, false);
          break;
      }
      out->entries.push_back(listed);
    }
  }

  // fw-seal's own names are its own business, never payload.
  bool reserved(bool at_top, const std::string& name, const std::string& path) {
    if (at_top && name == manifest_name) {
      out->has_manifest = true;
      return true;
    }
    if (at_top && name == signature_name) {
      out->has_signature = true;
      return true;
    }
    if (at_top && name == journal_name) {
      out->has_journal = true;
      return true;
    }
    if (name == temporary_name) {
      out->leftovers.push_back(path);
      return true;
    }
    return false;
  }

  size_t add_file(const std::string& path, const std::string& manifest_name,
                  const struct stat& status, bool is_image) {
    auto identity = std::make_pair(status.st_dev, status.st_ino);
    if (auto known = seen.find(identity); known != seen.end()) {
      out->files[known->second].names.push_back(path);
      return known->second;
    }
    seen[identity] = out->files.size();
    payload_file file;
    file.names.push_back(path);
    file.manifest_name = manifest_name;
    file.size = status.st_size;
    file.is_image = is_image;
    out->files.push_back(file);
    out->total_bytes += status.st_size;
    return out->files.size() - 1;
  }
};

// ---- Streams through the cipher and the digest ----

struct stream_result {
  std::string problem;  // "" when all went well
  int64_t plain_bytes = 0;
  std::string sha256_hex;
};

bool start_digest(digest_context* digest) {
  digest->reset(EVP_MD_CTX_create());
  return *digest && EVP_DigestInit_ex(digest->get(), EVP_sha256(), nullptr) == 1;
}

std::string finish_digest(EVP_MD_CTX* digest) {
  unsigned char value[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(digest, value, &length) != 1)
    return "";
  return hex_text(value, length);
}

struct digest_job {
  EVP_MD_CTX* digest;
  const unsigned char* bytes;
  size_t length;
};

void* run_digest_job(void* job) {
  auto* work = static_cast<digest_job*>(job);
  EVP_DigestUpdate(work->digest, work->bytes, work->length);
  return nullptr;
}

// Encrypts everything `in` holds into `out` (and the trailer after it), digesting the
// plaintext on the way.
stream_result seal_stream(int in, int out, const key_pair& key, const unsigned char* trailer) {
  stream_result result;
  cipher_context context;
  digest_context digest;
  context.reset(EVP_CIPHER_CTX_new());
  if (!context || EVP_EncryptInit_ex(context.get(), aes_256_cbc(), nullptr, key.key, key.iv) != 1 ||
      !start_digest(&digest)) {
    ERR_clear_error();
    result.problem = "the cipher failed";
    return result;
  }
  int sealed = 0;
  // Two plaintext buffers: while the second core digests a whole chunk, this one encrypts and
  // writes it, then reads the next chunk into the other buffer. All three only read the chunk.
  unsigned char* chunks[2] = {plain_buffer, next_plain_buffer};
  int current = 0;
  ssize_t got = read_full(in, chunks[current], io_chunk_bytes);
  while (got > 0) {
    result.plain_bytes += got;
    if (result.plain_bytes >= largest_file_bytes) {
      result.problem = "too large: the device takes less than 2 GiB";
      return result;
    }
    digest_job job{digest.get(), chunks[current], static_cast<size_t>(got)};
    pthread_t hasher;
    bool parallel = got == static_cast<ssize_t>(io_chunk_bytes) &&
                    pthread_create(&hasher, nullptr, run_digest_job, &job) == 0;
    if (!parallel)
      run_digest_job(&job);
    bool encrypted = EVP_EncryptUpdate(context.get(), sealed_buffer, &sealed, chunks[current],
                                       static_cast<int>(got)) == 1;
    bool written = encrypted && write_all(out, sealed_buffer, static_cast<size_t>(sealed));
    int err = errno;
    ssize_t next = written ? read_full(in, chunks[1 - current], io_chunk_bytes) : 0;
    int read_err = errno;
    if (parallel)
      pthread_join(hasher, nullptr);
    if (!encrypted || !written) {
      result.problem = !encrypted ? "the cipher failed" : "cannot write (" + errno_text(err) + ")";
      return result;
    }
    got = next;
    current = 1 - current;
    if (got < 0)
      errno = read_err;
  }
  if (got < 0) {
    result.problem = "cannot read (" + errno_text(errno) + ")";
    return result;
  }
  if (EVP_EncryptFinal_ex(context.get(), sealed_buffer, &sealed) != 1) {
    result.problem = "the cipher failed";
    return result;
  }
  if (trailer != nullptr) {
    memcpy(sealed_buffer + sealed, trailer, image_trailer_length);
    sealed += image_trailer_length;
  }
  if (!write_all(out, sealed_buffer, static_cast<size_t>(sealed))) {
    result.problem = "cannot write (" + errno_text(errno) + ")";
    return result;
  }
  result.sha256_hex = finish_digest(digest.get());
  return result;
}

// Decrypts the first `length` bytes of `in` in memory, chunk by chunk, and digests the
// plaintext; nothing is written anywhere.
stream_result open_stream(int in, int64_t length, const key_pair& key) {
  stream_result result;
  cipher_context context;
  digest_context digest;
  if (length <= 0 || length % cipher_block_bytes != 0) {
    result.problem = "length " + std::to_string(length) + " is not a positive multiple of 16";
    return result;
  }
  context.reset(EVP_CIPHER_CTX_new());
  if (!context || EVP_DecryptInit_ex(context.get(), aes_256_cbc(), nullptr, key.key, key.iv) != 1 ||
      !start_digest(&digest)) {
    ERR_clear_error();
    result.problem = "the cipher failed";
    return result;
  }
  int64_t left = length;
  int plain = 0;
  while (left > 0) {
    size_t want =
        left < static_cast<int64_t>(io_chunk_bytes) ? static_cast<size_t>(left) : io_chunk_bytes;
    ssize_t got = read_full(in, sealed_buffer, want);
    if (got < 0 || static_cast<size_t>(got) != want) {
      result.problem = got < 0 ? "cannot read (" + errno_text(errno) + ")" : "shorter than it was";
      return result;
    }
    left -= got;
    if (EVP_DecryptUpdate(context.get(), plain_buffer, &plain, sealed_buffer,
                          static_cast<int>(got)) != 1) {
      result.problem = "the cipher failed";
      return result;
    }
    EVP_DigestUpdate(digest.get(), plain_buffer, static_cast<size_t>(plain));
    result.plain_bytes += plain;
  }
  if (EVP_DecryptFinal_ex(context.get(), plain_buffer, &plain) != 1) {
    ERR_clear_error();
    result.problem = "invalid padding under this key (wrong key, damaged or not sealed)";
    return result;
  }
  EVP_DigestUpdate(digest.get(), plain_buffer, static_cast<size_t>(plain));
  result.plain_bytes += plain;
  result.sha256_hex = finish_digest(digest.get());
  return result;
}

// The plaintext's digest, for the record of an in-place run.
stream_result digest_stream(int in) {
  stream_result result;
  digest_context digest;
  if (!start_digest(&digest)) {
    result.problem = "the digest failed";
    return result;
  }
  for (;;) {
    ssize_t got = read_full(in, plain_buffer, io_chunk_bytes);
    if (got < 0) {
      result.problem = "cannot read (" + errno_text(errno) + ")";
      return result;
    }
    if (got == 0)
      break;
    EVP_DigestUpdate(digest.get(), plain_buffer, static_cast<size_t>(got));
    result.plain_bytes += got;
  }
  result.sha256_hex = finish_digest(digest.get());
  return result;
}

stream_result open_file_stream(const std::string& path, int64_t trailer_bytes,
                               const key_pair& key) {
  stream_result result;
  unique_fd fd;
  fd.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
  struct stat status;
  if (!fd || fstat(fd.get(), &status) != 0) {
    result.problem = "cannot open (" + errno_text(errno) + ")";
    return result;
  }
  if (status.st_size > largest_file_bytes) {
    result.problem = "too large: the device takes less than 2 GiB";
    return result;
  }
  return open_stream(fd.get(), status.st_size - trailer_bytes, key);
}

// Whether a file ends in valid padding under the key: "" when it does, else why not.
std::string padding_problem(const std::string& path, int64_t trailer_bytes, const key_pair& key) {
  unique_fd fd;
  cipher_context context;
  fd.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
  if (!fd)
    return "cannot open (" + errno_text(errno) + ")";
  struct stat status;
  if (fstat(fd.get(), &status) != 0)
    return "cannot read its status (" + errno_text(errno) + ")";
  int64_t length = status.st_size - trailer_bytes;
  if (status.st_size > largest_file_bytes)
    return "too large: the device takes less than 2 GiB";
  if (length <= 0 || length % cipher_block_bytes != 0)
    return "length " + std::to_string(length) + " is not a positive multiple of 16";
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

// ---- Metadata ----

bool is_root() {
  return geteuid() == 0;
}

// Extended attributes of `from` onto `to`, the file capability last: a change of owner or
// content clears it, so it goes on when nothing else will change.
std::string copy_attributes(const std::string& from, const std::string& to, bool is_link) {
  char names[65536];
  ssize_t length = llistxattr(from.c_str(), names, sizeof names);
  if (length < 0)
    return errno == ENOTSUP ? "" : "cannot list its attributes (" + errno_text(errno) + ")";
  std::vector<std::string> ordered;
  bool capability = false;
  for (ssize_t at = 0; at < length; at += static_cast<ssize_t>(strlen(names + at)) + 1) {
    if (strcmp(names + at, capability_attribute_name) == 0) {
      capability = true;
    } else {
      ordered.push_back(names + at);
    }
  }
  if (capability)
    ordered.push_back(capability_attribute_name);
  static char value[65536];
  for (const std::string& name : ordered) {
    ssize_t size = lgetxattr(from.c_str(), name.c_str(), value, sizeof value);
    if (size < 0)
      return "cannot read its attribute " + name + " (" + errno_text(errno) + ")";
    if (lsetxattr(to.c_str(), name.c_str(), value, static_cast<size_t>(size), 0) != 0) {
      int err = errno;
      // Links take no user attributes on Linux; there is nothing to keep.
      if (is_link && (err == EPERM || err == ENOTSUP))
        continue;
      return "cannot set its attribute " + name + " (" + errno_text(err) + ")";
    }
  }
  return "";
}

// Owner, then mode (a change of owner clears set-user-ID and set-group-ID), then
// attributes, then times.
std::string copy_metadata(const std::string& from, const struct stat& status,
                          const std::string& to) {
  bool is_link = S_ISLNK(status.st_mode);
  if (lchown(to.c_str(), status.st_uid, status.st_gid) != 0 && (errno != EPERM || is_root()))
    return "cannot set its owner (" + errno_text(errno) + ")";
  if (!is_link && chmod(to.c_str(), status.st_mode & 07777) != 0)
    return "cannot set its mode (" + errno_text(errno) + ")";
  std::string problem = copy_attributes(from, to, is_link);
  if (!problem.empty())
    return problem;
  struct timespec times[2] = {status.st_atim, status.st_mtim};
  if (utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    return "cannot set its times (" + errno_text(errno) + ")";
  return "";
}

// ---- Interruptions and progress ----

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

progress progress_for(const package_listing& listing, const seal_options& options,
                      const char* verb) {
  return progress{!options.quiet && isatty(STDERR_FILENO) == 1, verb, listing.files.size(),
                  listing.total_bytes};
}

std::string left_alone(const package_listing& listing) {
  return "left alone: " + std::to_string(listing.skipped_control) + " control files, " +
         std::to_string(listing.skipped_links) + " links, " +
         std::to_string(listing.skipped_special) + " special files";
}

// ---- Checks before anything is written ----

// The device runs "check && patch" through /bin/sh -c: both must be scripts it can run.
int check_scripts(const package_listing& listing, const seal_options& options) {
  if (options.allow_unusual_scripts)
    return 0;
  int problems = 0;
  for (const char* name : {"check", "patch"}) {
    std::string path = listing.setup_dir + "/" + name;
    struct stat status;
    std::string why;
    char start[2] = {};
    unique_fd fd;
    if (lstat(path.c_str(), &status) != 0) {
      why = "missing";
    } else if (!S_ISREG(status.st_mode)) {
      why = "not a regular file";
    } else if ((status.st_mode & 0111) == 0) {
      why = "not executable";
    } else {
      fd.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
      if (!fd || read(fd.get(), start, 2) != 2 || start[0] != '#' || start[1] != '!')
        why = "does not start with \"#!\"";
    }
    if (!why.empty()) {
      report(shown_name(path) + ": " + why +
             "; the device runs setup/check && setup/patch through /bin/sh -c (seal anyway "
             "with --allow-unusual-scripts)");
      ++problems;
    }
  }
  return problems == 0 ? 0 : -1;
}

int report_problems(const package_listing& listing) {
  for (const std::string& problem : listing.problems)
    report(problem);
  return listing.problems.empty() ? 0 : -1;
}

// A signed device hands over only to scripts that are regular files of the manifest, whatever
// --allow-unusual-scripts says.
int check_signed_scripts(const package_listing& listing, const seal_options& options) {
  if (!options.signing.set())
    return 0;
  int problems = 0;
  for (const char* name : {"check", "patch"}) {
    std::string path = listing.setup_dir + "/" + name;
    struct stat status;
    if (lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
      report(shown_name(path) +
             ": missing or not a regular file; a signed device hands over only to "
             "regular files of the manifest");
      ++problems;
    }
  }
  return problems == 0 ? 0 : -1;
}

// The manifest's header and every entry's metadata; the payload's content comes as it is
// sealed.
std::string start_manifest(const package_listing& listing, const key_pair& key,
                           const seal_options& options, package_manifest* out) {
  out->format = options.manifest_format;
  out->image_trailer = options.has_trailer;
  out->has_image = !listing.image.empty();
  out->all_xattrs = options.all_xattrs;
  out->fw_seal_version = FW_SEAL_VERSION;
  out->sealing_key = key_fingerprint(key);
  out->security_version = options.security_version;
  out->compatible = options.compatible;
  out->release = options.release;
  std::vector<standing_entry> entries;
  std::string problem = package_entries(listing, &entries);
  if (!problem.empty())
    return problem;
  for (const standing_entry& entry : entries) {
    problem = describe_entry(entry, options.all_xattrs, options.owner, &out->entries[entry.name]);
    if (!problem.empty())
      return shown_name(entry.path) + ": " + problem;
  }
  return "";
}

void set_content(package_manifest* manifest, const std::string& name, int64_t size,
                 const std::string& sha256_hex) {
  manifest_entry& entry = manifest->entries[name];
  entry.size = size;
  entry.sha256_hex = sha256_hex;
}

// The device refuses a signed manifest larger than it reads.
std::string manifest_size_problem(const std::string& text, const seal_options& options) {
  int64_t sealed =
      (static_cast<int64_t>(text.size()) / cipher_block_bytes + 1) * cipher_block_bytes;
  if (!options.signing.set() || sealed <= largest_sealed_manifest)
    return "";
  return "the manifest would take " + std::to_string(sealed) +
         " bytes sealed, and a signed "
         "device reads at most " +
         std::to_string(largest_sealed_manifest);
}

// Every name of a file as the manifest gives it, the one sealed first.
std::vector<std::string> manifest_names(const package_listing& listing, const payload_file& file) {
  if (file.is_image)
    return {manifest_image_name};
  std::vector<std::string> names;
  for (const std::string& path : file.names)
    names.push_back("setup" + path.substr(listing.setup_dir.size()));
  return names;
}

const unsigned char* trailer_of(const payload_file& file, const seal_options& options) {
  return file.is_image && options.has_trailer ? options.trailer : nullptr;
}

// Seals `from` into the new file `to` and gives it `from`'s metadata. `to` must not exist.
stream_result seal_new_file(const std::string& from, const std::string& to, const key_pair& key,
                            const unsigned char* trailer, bool sync) {
  stream_result result;
  unique_fd in;
  unique_fd out;
  in.reset(open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
  struct stat status;
  if (!in || fstat(in.get(), &status) != 0) {
    result.problem = "cannot open (" + errno_text(errno) + ")";
    return result;
  }
  out.reset(open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out) {
    result.problem = "cannot create " + shown_name(to) + " (" + errno_text(errno) + ")";
    return result;
  }
  result = seal_stream(in.get(), out.get(), key, trailer);
  if (!result.problem.empty())
    return result;
  if (sync && fsync(out.get()) != 0) {
    result.problem = "cannot write (" + errno_text(errno) + ")";
    return result;
  }
  close(out.release());
  result.problem = copy_metadata(from, status, to);
  return result;
}

// A directory tree copied as it is, for a control-file path that names a directory.
std::string copy_verbatim(const std::string& from, const struct stat& status,
                          const std::string& to) {
  if (S_ISDIR(status.st_mode)) {
    if (mkdir(to.c_str(), 0700) != 0)
      return "cannot create " + shown_name(to) + " (" + errno_text(errno) + ")";
    dir_stream directory;
    directory.reset(opendir(from.c_str()));
    if (!directory)
      return "cannot open the directory (" + errno_text(errno) + ")";
    while (struct dirent* entry = readdir(directory.get())) {
      std::string name = entry->d_name;
      if (name == "." || name == "..")
        continue;
      struct stat child;
      if (lstat((from + "/" + name).c_str(), &child) != 0)
        return "cannot read its status (" + errno_text(errno) + ")";
      std::string problem = copy_verbatim(from + "/" + name, child, to + "/" + name);
      if (!problem.empty())
        return problem;
    }
  } else if (S_ISREG(status.st_mode)) {
    unique_fd in;
    unique_fd out;
    in.reset(open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    out.reset(open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!in || !out)
      return "cannot copy (" + errno_text(errno) + ")";
    for (ssize_t got; (got = read_full(in.get(), plain_buffer, io_chunk_bytes)) != 0;) {
      if (got < 0 || !write_all(out.get(), plain_buffer, static_cast<size_t>(got)))
        return "cannot copy (" + errno_text(errno) + ")";
    }
  } else if (S_ISLNK(status.st_mode)) {
    char target[PATH_MAX];
    ssize_t length = readlink(from.c_str(), target, sizeof target - 1);
    if (length < 0)
      return "cannot read the link (" + errno_text(errno) + ")";
    target[length] = 0;
    if (symlink(target, to.c_str()) != 0)
      return "cannot create " + shown_name(to) + " (" + errno_text(errno) + ")";
  } else if (mknod(to.c_str(), status.st_mode & (S_IFMT | 07777), status.st_rdev) != 0) {
    return "cannot create " + shown_name(to) + " (" + errno_text(errno) + ")";
  }
  return copy_metadata(from, status, to);
}

// ---- Sealing into a new directory ----

void remove_tree(const std::string& path) {
  struct stat status;
  if (lstat(path.c_str(), &status) != 0)
    return;
  if (S_ISDIR(status.st_mode)) {
    dir_stream directory;
    directory.reset(opendir(path.c_str()));
    while (directory) {
      struct dirent* entry = readdir(directory.get());
      if (entry == nullptr)
        break;
      if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
        remove_tree(path + "/" + entry->d_name);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

// A directory fw-seal made: removed with everything in it unless it was renamed into place.
struct building_directory {
  std::string path;
  bool committed = false;
  ~building_directory() {
    if (!path.empty() && !committed)
      remove_tree(path);
  }
};

// Decrypts a small sealed file into memory.
std::string open_text(const std::string& path, const key_pair& key, std::string* problem,
                      int64_t largest) {
  unique_fd fd;
  cipher_context context;
  std::string sealed;
  if (read_whole(path, &sealed, largest) != 0) {
    int err = errno;
    *problem = err == EINVAL ? "not a regular file"
               : err == EFBIG
                   ? "larger than the device reads (" + std::to_string(largest) + " bytes at most)"
                   : "cannot open (" + errno_text(err) + ")";
    return "";
  }
  std::string plain(sealed.size() + 2 * cipher_block_bytes, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  int length = 0;
  int last = 0;
  context.reset(EVP_CIPHER_CTX_new());
  bool ok = context &&
            EVP_DecryptInit_ex(context.get(), aes_256_cbc(), nullptr, key.key, key.iv) == 1 &&
            EVP_DecryptUpdate(context.get(), out, &length,
                              reinterpret_cast<const unsigned char*>(sealed.data()),
                              static_cast<int>(sealed.size())) == 1 &&
            EVP_DecryptFinal_ex(context.get(), out + length, &last) == 1;
  ERR_clear_error();
  if (!ok) {
    *problem = "does not decrypt under this key (fingerprint " + key_fingerprint(key) +
               "): another key, damaged or not sealed";
    return "";
  }
  plain.resize(static_cast<size_t>(length + last));
  return plain;
}

// Seals a text of this process into the new file `to`.
stream_result seal_text(const std::string& text, const std::string& to, const key_pair& key) {
  stream_result result;
  unique_fd out;
  cipher_context context;
  out.reset(open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  context.reset(EVP_CIPHER_CTX_new());
  if (!out) {
    result.problem = "cannot create " + shown_name(to) + " (" + errno_text(errno) + ")";
    return result;
  }
  int sealed = 0;
  if (!context || EVP_EncryptInit_ex(context.get(), aes_256_cbc(), nullptr, key.key, key.iv) != 1) {
    result.problem = "the cipher failed";
    return result;
  }
  for (size_t at = 0; at < text.size(); at += io_chunk_bytes) {
    size_t chunk = text.size() - at < io_chunk_bytes ? text.size() - at : io_chunk_bytes;
    if (EVP_EncryptUpdate(context.get(), sealed_buffer, &sealed,
                          reinterpret_cast<const unsigned char*>(text.data() + at),
                          static_cast<int>(chunk)) != 1 ||
        !write_all(out.get(), sealed_buffer, static_cast<size_t>(sealed))) {
      result.problem = "cannot write " + shown_name(to) + " (" + errno_text(errno) + ")";
      return result;
    }
  }
  if (EVP_EncryptFinal_ex(context.get(), sealed_buffer, &sealed) != 1 ||
      !write_all(out.get(), sealed_buffer, static_cast<size_t>(sealed)) || fsync(out.get()) != 0) {
    result.problem = "cannot write " + shown_name(to) + " (" + errno_text(errno) + ")";
    return result;
  }
  result.plain_bytes = static_cast<int64_t>(text.size());
  return result;
}

int output_failure(const progress& shown, const std::string& path, const std::string& problem,
                   const seal_options& options) {
  shown.break_line();
  report(shown_name(path) + ": " + problem + "; nothing was written to " +
         shown_name(options.output));
  return 1;
}

int seal_into_output(const package_listing& listing, const key_pair& key,
                     const seal_options& options) {
  building_directory building;
  struct stat existing;
  if (lstat(options.output.c_str(), &existing) == 0) {
    report(shown_name(options.output) +
           ": exists; fw-seal writes a package only into a new "
           "directory");
    return 1;
  }
  std::string pattern = options.output + ".fw-seal-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr) {
    report("cannot create a directory beside " + shown_name(options.output) + " (" +
           errno_text(errno) + ")");
    return 1;
  }
  building.path = name.data();
  std::string setup = building.path + "/setup";
  struct stat setup_status;
  if (stat(listing.setup_dir.c_str(), &setup_status) != 0 || mkdir(setup.c_str(), 0700) != 0) {
    report("cannot create " + shown_name(setup) + " (" + errno_text(errno) + ")");
    return 1;
  }

  package_manifest manifest;
  std::string described = start_manifest(listing, key, options, &manifest);
  if (!described.empty()) {
    report(described);
    return 1;
  }
  catch_interruptions();
  progress shown = progress_for(listing, options, "sealing");
  std::vector<std::string> sealed_as(listing.files.size());
  for (const tree_entry& entry : listing.entries) {
    if (interrupted)
      break;
    std::string from = listing.setup_dir + "/" + entry.relative;
    std::string to = setup + "/" + entry.relative;
    std::string problem;
    switch (entry.kind) {
      case entry_kind::directory:
        if (mkdir(to.c_str(), 0700) != 0)
          problem = "cannot create " + shown_name(to) + " (" + errno_text(errno) + ")";
        break;
      case entry_kind::file: {
        const payload_file& file = listing.files[entry.file];
        if (!sealed_as[entry.file].empty()) {
          if (link(sealed_as[entry.file].c_str(), to.c_str()) != 0)
            problem = "cannot link " + shown_name(to) + " (" + errno_text(errno) + ")";
          break;
        }
        stream_result sealed = seal_new_file(from, to, key, trailer_of(file, options), false);
        problem = sealed.problem;
        sealed_as[entry.file] = to;
        for (const std::string& listed : manifest_names(listing, file))
          set_content(&manifest, listed, sealed.plain_bytes, sealed.sha256_hex);
        shown.step(file.size);
        break;
      }
      case entry_kind::control_file:
      case entry_kind::link:
      case entry_kind::special:
        problem = copy_verbatim(from, entry.status, to);
        break;
      case entry_kind::too_long:
        break;
    }
    if (!problem.empty())
      return output_failure(shown, from, problem, options);
  }
  for (size_t i = 0; i < listing.files.size() && !interrupted; ++i) {
    const payload_file& file = listing.files[i];
    if (!file.is_image)
      continue;
    stream_result sealed = seal_new_file(file.names[0], building.path + "/" + manifest_image_name,
                                         key, trailer_of(file, options), false);
    if (!sealed.problem.empty())
      return output_failure(shown, file.names[0], sealed.problem, options);
    set_content(&manifest, file.manifest_name, sealed.plain_bytes, sealed.sha256_hex);
    shown.step(file.size);
  }
  shown.break_line();
  if (interrupted) {
    report("interrupted; nothing was written to " + shown_name(options.output));
    return 1;
  }

  // The manifest, sealed like any payload file, then the directories' own metadata, the
  // deepest first so that nothing changes their times afterwards.
  std::string manifest_text = format_manifest(manifest);
  if (std::string too_large = manifest_size_problem(manifest_text, options); !too_large.empty())
    return output_failure(shown, setup + "/" + manifest_name, too_large, options);
  stream_result sealed = seal_text(manifest_text, setup + "/" + manifest_name, key);
  if (!sealed.problem.empty())
    return output_failure(shown, setup + "/" + manifest_name, sealed.problem, options);
  if (options.signing.set()) {
    std::string signature;
    std::string problem;
    if (!make_signature(options.signing, manifest_text, options.manifest_format, &signature,
                        &problem))
      return output_failure(shown, setup + "/" + signature_name, problem, options);
    sealed = seal_text(signature, setup + "/" + signature_name, key);
    if (!sealed.problem.empty())
      return output_failure(shown, setup + "/" + signature_name, sealed.problem, options);
  }
  for (size_t i = listing.entries.size(); i-- > 0;) {
    const tree_entry& entry = listing.entries[i];
    if (entry.kind != entry_kind::directory)
      continue;
    std::string problem = copy_metadata(listing.setup_dir + "/" + entry.relative, entry.status,
                                        setup + "/" + entry.relative);
    if (!problem.empty())
      return output_failure(shown, listing.setup_dir + "/" + entry.relative, problem, options);
  }
  std::string problem = copy_metadata(listing.setup_dir, setup_status, setup);
  if (problem.empty() && chmod(building.path.c_str(), 0755) != 0)
    problem = "cannot set its mode (" + errno_text(errno) + ")";
  if (problem.empty() && syncfs_of(building.path) != 0)
    problem = "cannot write it out (" + errno_text(errno) + ")";
  if (!problem.empty())
    return output_failure(shown, listing.setup_dir, problem, options);
  // Only a complete package takes the name; an existing one is never replaced.
  if (renameat2(AT_FDCWD, building.path.c_str(), AT_FDCWD, options.output.c_str(),
                RENAME_NOREPLACE) != 0) {
    int err = errno;
    report("cannot rename the sealed package to " + shown_name(options.output) + " (" +
           errno_text(err) + ")");
    return 1;
  }
  building.committed = true;
  printf("sealed %zu files (%lld bytes) into %s; %s\n", listing.files.size(),
         static_cast<long long>(listing.total_bytes), shown_name(options.output).c_str(),
         left_alone(listing).c_str());
  return 0;
}

// ---- Sealing in place, with a record that lets a re-run finish the job ----

struct journal_file {
  int64_t size = 0;
  std::string sha256_hex;
  std::vector<std::string> names;  // as in the manifest; the first is the one sealed
};

struct journal {
  bool ready = false;  // written in full: sealing may have begun
  std::string key;     // the fingerprint of the key it seals under; "" in version 1
  std::string trailer;
  std::vector<journal_file> files;
  std::set<size_t> sealed;
};

std::string trailer_text(const seal_options& options) {
  return options.has_trailer ? hex_text(options.trailer, image_trailer_length) : "none";
}

// A name in the record: sha256sum's escapes, and blanks and tabs too, so names split at blanks.
std::string journal_name_text(const std::string& name) {
  bool escaped = false;
  std::string out;
  for (char c : escape_name(name, &escaped)) {
    out += c == ' ' ? std::string("\\s") : c == '\t' ? std::string("\\t") : std::string(1, c);
  }
  return out;
}

bool parse_journal_name(const std::string& text, int version, std::string* name) {
  if (version == 1)
    return unescape_name(text, name);
  std::string plain;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == 's' || text[i + 1] == 't')) {
      plain += text[i + 1] == 's' ? ' ' : '\t';
      ++i;
    } else {
      plain += text[i];
      if (text[i] == '\\' && i + 1 < text.size())
        plain += text[++i];
    }
  }
  return unescape_name(plain, name);
}

// A count in its one written form, at most `largest`.
bool parse_count(const std::string& text, uint64_t largest, uint64_t* out) {
  if (text.empty() || text.size() > 19 ||
      text.find_first_not_of("0123456789") != std::string::npos ||
      (text[0] == '0' && text.size() > 1)) {
    return false;
  }
  uint64_t value = std::strtoull(text.c_str(), nullptr, 10);
  if (value > largest)
    return false;
  *out = value;
  return true;
}

std::string journal_text(const journal& record) {
  std::string text =
      std::string(journal_header) + "\nkey " + record.key + "\ntrailer " + record.trailer + "\n";
  for (const journal_file& file : record.files) {
    text += "file " + std::to_string(file.size) + " " + file.sha256_hex;
    for (const std::string& name : file.names)
      text += " " + journal_name_text(name);
    text += "\n";
  }
  return text;
}

// Returns "" and fills `out`, or why the text is no record of fw-seal's. It never trusts a
// number or a name it has not checked.
std::string parse_journal(const std::string& text, journal* out) {
  size_t start = 0;
  int version = 0;
  for (int line_number = 1; start < text.size(); ++line_number) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos)
      break;  // a line cut short by the interruption
    std::string line = text.substr(start, end - start);
    start = end + 1;
    std::string damaged = "damaged at line " + std::to_string(line_number);
    uint64_t number = 0;
    if (line_number == 1) {
      version = line == journal_header ? 2 : line == journal_header_1 ? 1 : 0;
      if (version == 0)
        return "not a record of fw-seal's";
    } else if (version == 2 && line.rfind("key ", 0) == 0) {
      out->key = line.substr(4);
    } else if (line.rfind("trailer ", 0) == 0) {
      out->trailer = line.substr(8);
    } else if (line.rfind("file ", 0) == 0 && !out->ready) {
      journal_file file;
      std::vector<std::string> fields;
      for (size_t at = 5; at <= line.size();) {
        size_t blank = line.find(' ', at);
        fields.push_back(
            line.substr(at, blank == std::string::npos ? std::string::npos : blank - at));
        at = blank == std::string::npos ? line.size() + 1 : blank + 1;
      }
      if (fields.size() < 3 || !parse_count(fields[0], largest_file_bytes, &number) ||
          fields[1].size() != 2 * sha256_bytes ||
          fields[1].find_first_not_of("0123456789abcdef") != std::string::npos) {
        return damaged;
      }
      file.size = static_cast<int64_t>(number);
      file.sha256_hex = fields[1];
      for (size_t n = 2; n < fields.size(); ++n) {
        std::string name;
        if (fields[n].empty() || !parse_journal_name(fields[n], version, &name))
          return damaged;
        file.names.push_back(name);
      }
      out->files.push_back(file);
    } else if (line == "ready" && !out->ready) {
      out->ready = true;
    } else if (line.rfind("sealed ", 0) == 0 && out->ready && !out->files.empty() &&
               parse_count(line.substr(7), out->files.size() - 1, &number)) {
      out->sealed.insert(static_cast<size_t>(number));
    } else {
      return damaged;
    }
  }
  return "";
}

bool append_line(int fd, const std::string& line) {
  return write_all(fd, reinterpret_cast<const unsigned char*>(line.data()), line.size()) &&
         fdatasync(fd) == 0;
}

int sync_directory(const std::string& path) {
  unique_fd fd;
  fd.reset(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd ? fsync(fd.get()) : -1;
}

std::string host_path(const package_listing& listing, const std::string& name) {
  return name == manifest_image_name ? listing.image : listing.setup_dir + name.substr(5);
}

int stop_in_place(const progress& shown, size_t done, size_t total, const std::string& why) {
  shown.break_line();
  report(why + ": " + std::to_string(done) + " of " + std::to_string(total) +
         " files sealed; run the same command again to finish");
  return 1;
}

// Names of the package, as the manifest gives them, from the listing.
std::set<std::string> listed_names(const package_listing& listing) {
  std::set<std::string> names;
  for (const payload_file& file : listing.files) {
    for (const std::string& name : manifest_names(listing, file))
      names.insert(name);
  }
  return names;
}

// A fresh run: refuses a tree that is sealed or half sealed without a record, then writes
// the record of every file's plaintext before the first file is touched.
int start_journal(const package_listing& listing, const key_pair& key, const seal_options& options,
                  journal* record) {
  if (listing.has_manifest || listing.has_signature) {
    report(shown_name(listing.setup_dir) + ": already sealed (it has a manifest, " + manifest_name +
           "); verify it with fw-seal verify, or seal the plain tree");
    return -1;
  }
  for (const std::string& leftover : listing.leftovers) {
    report(shown_name(leftover) +
           ": a name fw-seal keeps for its own temporary files, but "
           "there is no record of an interrupted run; rename or remove it");
  }
  if (!listing.leftovers.empty() || check_scripts(listing, options) != 0)
    return -1;
  // One plain file in 256 whose length is a multiple of 16 ends in valid padding by chance,
  // so a single such file says nothing; several, far beyond chance, or all of them do.
  std::vector<std::string> look_sealed;
  size_t candidates = 0;
  for (const payload_file& file : listing.files) {
    int64_t trailer = trailer_of(file, options) ? image_trailer_length : 0;
    int64_t length = file.size - trailer;
    if (length <= 0 || length % cipher_block_bytes != 0)
      continue;
    ++candidates;
    if (padding_problem(file.names[0], trailer, key).empty())
      look_sealed.push_back(file.names[0]);
  }
  if ((look_sealed.size() >= 2 && look_sealed.size() * 64 > candidates) ||
      (!look_sealed.empty() && look_sealed.size() == listing.files.size())) {
    report(std::to_string(look_sealed.size()) + " of " + std::to_string(candidates) +
           " files look sealed already (valid padding under this key), such as " +
           shown_name(look_sealed[0]) +
           ", but the tree has no manifest and no record of an interrupted run; start again "
           "from the plain tree, for example with --output");
    return -1;
  }
  record->trailer = trailer_text(options);
  record->key = key_fingerprint(key);
  for (const payload_file& file : listing.files) {
    unique_fd in;
    in.reset(open(file.names[0].c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
    stream_result digest;
    if (in) {
      digest = digest_stream(in.get());
    } else {
      digest.problem = "cannot open (" + errno_text(errno) + ")";
    }
    if (!digest.problem.empty()) {
      report(shown_name(file.names[0]) + ": " + digest.problem);
      return -1;
    }
    record->files.push_back({digest.plain_bytes, digest.sha256_hex, manifest_names(listing, file)});
  }
  std::string path = listing.setup_dir + "/" + journal_name;
  unique_fd fd;
  fd.reset(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  std::string text = journal_text(*record);
  if (!fd ||
      !write_all(fd.get(), reinterpret_cast<const unsigned char*>(text.data()), text.size()) ||
      fsync(fd.get()) != 0 || !append_line(fd.get(), "ready\n") ||
      sync_directory(listing.setup_dir) != 0) {
    int err = errno;
    report(shown_name(path) + ": cannot write the record of this run (" + errno_text(err) +
           "); nothing was sealed");
    // Only a record this run created goes; another run's stays where it is.
    if (fd) {
      fd.reset(-1);
      unlink(path.c_str());
    }
    return -1;
  }
  record->ready = true;
  return 0;
}

// The record of an interrupted run: it must describe this very tree and these options.
int resume_journal(const package_listing& listing, const key_pair& key, const seal_options& options,
                   journal* record) {
  std::string path = listing.setup_dir + "/" + journal_name;
  std::string text;
  std::string problem = read_whole(path, &text) == 0 ? parse_journal(text, record)
                                                     : "cannot read (" + errno_text(errno) + ")";
  if (!problem.empty()) {
    report(shown_name(path) + ": " + problem + "; rename or remove it");
    return -1;
  }
  if (!record->ready)
    return 0;
  std::string fingerprint = key_fingerprint(key);
  if (!record->key.empty() && record->key != fingerprint) {
    report("the interrupted run sealed under the key " + record->key + ", this run's key is " +
           fingerprint + "; run it again with the same --key");
    return -1;
  }
  if (record->trailer != trailer_text(options)) {
    report("the interrupted run sealed the image with --image-trailer " + record->trailer +
           "; run it again with the same options");
    return -1;
  }
  std::set<std::string> recorded;
  for (const journal_file& file : record->files)
    recorded.insert(file.names.begin(), file.names.end());
  std::set<std::string> listed = listed_names(listing);
  int differences = 0;
  for (const std::string& name : listed) {
    if (recorded.count(name) == 0) {
      report(shown_name(name) +
             ": not in the record of the interrupted run; remove it, finish "
             "the run, then start again from the plain tree");
      ++differences;
    }
  }
  for (const std::string& name : recorded) {
    if (listed.count(name) == 0) {
      report(shown_name(name) + ": in the record of the interrupted run, but not in this " +
             "package" + (name == manifest_image_name ? " (give the same IMAGE)" : ""));
      ++differences;
    }
  }
  return differences == 0 ? 0 : -1;
}

// Makes every other name of the file the sealed file again.
std::string relink(const std::string& first, const std::string& other) {
  struct stat a;
  struct stat b;
  if (lstat(first.c_str(), &a) == 0 && lstat(other.c_str(), &b) == 0 && a.st_ino == b.st_ino &&
      a.st_dev == b.st_dev) {
    return "";
  }
  std::string temporary = directory_of(other) + "/" + temporary_name;
  if (link(first.c_str(), temporary.c_str()) != 0)
    return "cannot link " + shown_name(other) + " (" + errno_text(errno) + ")";
  if (rename(temporary.c_str(), other.c_str()) != 0) {
    int err = errno;
    unlink(temporary.c_str());
    return "cannot link " + shown_name(other) + " (" + errno_text(err) + ")";
  }
  return "";
}

int seal_in_place(const package_listing& listing, const key_pair& key,
                  const seal_options& options) {
  journal record;
  // One run at a time on a tree: a second one would take the record for its own.
  unique_fd lock;
  lock.reset(open(listing.setup_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!lock || flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    report(shown_name(listing.setup_dir) + ": another fw-seal is sealing this tree");
    return 1;
  }
  if (listing.has_journal && resume_journal(listing, key, options, &record) != 0)
    return 1;
  if (listing.has_journal && !record.ready) {
    // Cut short before any file was touched: start afresh, from an empty record.
    unlink((listing.setup_dir + "/" + journal_name).c_str());
    record = journal{};
  }
  // A fresh run has just digested every file for the record; only a resumed one must find
  // out from each file's content whether it is still plain.
  bool resumed = record.ready;
  if (!resumed) {
    if (start_journal(listing, key, options, &record) != 0)
      return 1;
  } else {
    for (const std::string& leftover : listing.leftovers)
      unlink(leftover.c_str());
  }
  std::string journal_path = listing.setup_dir + "/" + journal_name;
  unique_fd journal_fd;
  journal_fd.reset(open(journal_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
  if (!journal_fd) {
    report(shown_name(journal_path) + ": cannot write (" + errno_text(errno) + ")");
    return 1;
  }

  // The manifest is known before the first file is sealed: the record has every digest, and
  // sealing keeps each entry's metadata. A manifest the device would refuse stops the run here.
  package_manifest manifest;
  std::string manifest_text;
  std::string described = start_manifest(listing, key, options, &manifest);
  if (described.empty()) {
    for (const journal_file& file : record.files) {
      for (const std::string& name : file.names)
        set_content(&manifest, name, file.size, file.sha256_hex);
    }
    manifest_text = format_manifest(manifest);
    described = manifest_size_problem(manifest_text, options);
  }
  if (!described.empty()) {
    report(described);
    return 1;
  }
  catch_interruptions();
  progress shown = progress_for(listing, options, "sealing");
  size_t total = record.files.size();
  for (size_t i = 0; i < total; ++i) {
    if (interrupted)
      return stop_in_place(shown, record.sealed.size(), total, "interrupted");
    const journal_file& file = record.files[i];
    std::string first = host_path(listing, file.names[0]);
    const unsigned char* trailer =
        file.names[0] == manifest_image_name && options.has_trailer ? options.trailer : nullptr;
    if (record.sealed.count(i) != 0) {
      // The record says it was sealed; only its content can prove it still is.
      stream_result opened = open_file_stream(first, trailer ? image_trailer_length : 0, key);
      if (!opened.problem.empty() || opened.sha256_hex != file.sha256_hex ||
          opened.plain_bytes != file.size) {
        shown.break_line();
        report(shown_name(first) +
               ": the record says it is sealed, but it does not decrypt to what was sealed; "
               "start again from the plain tree");
        return 1;
      }
    } else {
      // Sealed, or still plain? The record says which content each one has.
      bool is_plain = true;
      if (resumed) {
        unique_fd in;
        in.reset(open(first.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
        stream_result plain = in ? digest_stream(in.get()) : stream_result{"cannot open", 0, ""};
        is_plain = plain.problem.empty() && plain.sha256_hex == file.sha256_hex &&
                   plain.plain_bytes == file.size;
      }
      if (!is_plain) {
        stream_result opened = open_file_stream(first, trailer ? image_trailer_length : 0, key);
        if (!opened.problem.empty() || opened.sha256_hex != file.sha256_hex) {
          shown.break_line();
          report(shown_name(first) +
                 ": changed since the run began (neither its plaintext nor "
                 "its sealed form); start again from the plain tree");
          return 1;
        }
      } else {
        std::string temporary = directory_of(first) + "/" + temporary_name;
        stream_result sealed = seal_new_file(first, temporary, key, trailer, true);
        if (sealed.problem.empty() && sealed.sha256_hex != file.sha256_hex)
          sealed.problem = "changed while it was sealed";
        if (!sealed.problem.empty()) {
          unlink(temporary.c_str());
          return stop_in_place(shown, record.sealed.size(), total,
                               shown_name(first) + ": " + sealed.problem);
        }
        if (rename(temporary.c_str(), first.c_str()) != 0 ||
            sync_directory(directory_of(first)) != 0) {
          int err = errno;
          unlink(temporary.c_str());
          return stop_in_place(shown, record.sealed.size(), total,
                               shown_name(first) + ": cannot replace it (" + errno_text(err) + ")");
        }
      }
    }
    for (size_t n = 1; n < file.names.size(); ++n) {
      std::string problem = relink(first, host_path(listing, file.names[n]));
      if (!problem.empty())
        return stop_in_place(shown, record.sealed.size(), total, problem);
    }
    if (record.sealed.count(i) == 0) {
      if (!append_line(journal_fd.get(), "sealed " + std::to_string(i) + "\n")) {
        return stop_in_place(shown, record.sealed.size(), total,
                             "cannot write the record (" + errno_text(errno) + ")");
      }
      record.sealed.insert(i);
    }
    shown.step(file.size);
  }
  shown.break_line();

  std::string temporary = listing.setup_dir + "/" + temporary_name;
  std::string problem;
  std::string signature;
  if (options.signing.set() && !make_signature(options.signing, manifest_text,
                                               options.manifest_format, &signature, &problem)) {
    return stop_in_place(shown, record.sealed.size(), total, problem);
  }
  // The manifest, then its signature, each sealed beside and renamed into place.
  for (const char* name : {manifest_name, signature_name}) {
    if (name == signature_name && !options.signing.set())
      break;
    unlink(temporary.c_str());
    stream_result sealed =
        seal_text(name == manifest_name ? manifest_text : signature, temporary, key);
    if (!sealed.problem.empty() ||
        rename(temporary.c_str(), (listing.setup_dir + "/" + name).c_str()) != 0 ||
        sync_directory(listing.setup_dir) != 0) {
      int err = errno;
      unlink(temporary.c_str());
      return stop_in_place(shown, record.sealed.size(), total,
                           std::string("cannot write ") + name + " (" + errno_text(err) + ")");
    }
  }
  journal_fd.reset(-1);
  if (unlink(journal_path.c_str()) != 0 || sync_directory(listing.setup_dir) != 0) {
    report(shown_name(journal_path) + ": cannot remove the record (" + errno_text(errno) + ")");
    return 1;
  }
  printf("sealed %zu files (%lld bytes) in place; %s\n", total,
         static_cast<long long>(listing.total_bytes), left_alone(listing).c_str());
  return 0;
}

}  // namespace

std::string shown_name(const std::string& name) {
  std::string out;
  for (unsigned char c : name) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\v':
        out += "\\v";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case ' ':
        out += "\\ ";
        break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          char octal[5];
          snprintf(octal, sizeof octal, "\\%03o", c);
          out += octal;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

int list_package(const std::string& setup_dir, const std::string& image, package_listing* out) {
  struct stat status;
  if (stat(setup_dir.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    report(shown_name(setup_dir) + ": not a directory");
    return -1;
  }
  out->setup_dir = setup_dir;
  while (out->setup_dir.size() > 1 && out->setup_dir.back() == '/')
    out->setup_dir.pop_back();
  out->image = image;
  lister walker{out, {}};
  walker.walk(out->setup_dir, "");
  if (image.empty())
    return 0;

  if (lstat(image.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    report(shown_name(image) + ": the image is not a regular file");
    return -1;
  }
  char real_setup[PATH_MAX];
  char real_image[PATH_MAX];
  if (realpath(setup_dir.c_str(), real_setup) == nullptr ||
      realpath(image.c_str(), real_image) == nullptr) {
    report("cannot resolve " + shown_name(image) + " (" + errno_text(errno) + ")");
    return -1;
  }
  std::string inside = std::string(real_setup) + "/";
  if (std::string(real_image).rfind(inside, 0) == 0) {
    report(shown_name(image) + ": the image lies inside the setup tree");
    return -1;
  }
  if (walker.seen.count({status.st_dev, status.st_ino}) != 0) {
    report(shown_name(image) +
           ": the image is a hard link of a file of the setup tree, which "
           "would be sealed once for both; give the image a copy of its own");
    return -1;
  }
  walker.add_file(image, manifest_image_name, status, true);
  // The image is sealed beside itself, through the same temporary name.
  std::string beside = directory_of(image) + "/" + temporary_name;
  if (lstat(beside.c_str(), &status) == 0)
    out->leftovers.push_back(beside);
  return 0;
}

int seal_package(const package_listing& listing, const key_pair& key, const seal_options& options) {
  if (report_problems(listing) != 0 || check_signed_scripts(listing, options) != 0)
    return 1;
  if (!options.output.empty()) {
    if (listing.has_manifest || listing.has_journal || listing.has_signature ||
        !listing.leftovers.empty()) {
      report(shown_name(listing.setup_dir) + ": sealed or partly sealed already (it has " +
             "fw-seal's own files); seal the plain tree");
      return 1;
    }
    if (check_scripts(listing, options) != 0)
      return 1;
    return seal_into_output(listing, key, options);
  }
  return seal_in_place(listing, key, options);
}

namespace {

// One manifest as verify holds it: the text and the shared parser's records, which point
// into it.
struct verified_manifest {
  std::string text;         // as it was signed
  std::string parsed_text;  // the same, which the parser splits in place
  parsed_manifest parsed = {};
  heap_memory records;
  std::vector<bool> met;
};

// Compares one entry of the package with its record, as the device does: "" when they agree.
std::string entry_problem(verified_manifest* manifest, const std::string& name,
                          const manifest_entry& described, const std::string& path) {
  const manifest_record* record = find_manifest_record(manifest->parsed, name.c_str());
  if (record == nullptr)
    return "not in the manifest (added after sealing?)";
  size_t index = static_cast<size_t>(record - manifest->parsed.records);
  if (manifest->met[index])
    return "met twice";
  manifest->met[index] = true;
  unsigned char sha256[sha256_bytes];
  observed_entry found = observed_from(described, sha256);
  char scratch[96];
  const char* why = entry_mismatch(*record, found, scratch, sizeof scratch);
  if (why == nullptr && manifest->parsed.info.all_xattrs)
    why = xattrs_mismatch(*record, path.c_str());
  if (why == nullptr)
    return "";
  std::string reason = why;
  if (record->has_digest && found.size != record->size) {
    reason += " (" + std::to_string(found.size) + " bytes, the manifest says " +
              std::to_string(record->size) + ")";
  }
  return reason;
}

int read_verified_manifest(const package_listing& listing, const key_pair& key,
                           verified_manifest* out, std::string* problem) {
  out->text =
      open_text(listing.setup_dir + "/" + manifest_name, key, problem, largest_sealed_manifest);
  if (!problem->empty())
    return -1;
  out->parsed_text = out->text;
  void* records = nullptr;
  manifest_problem parse_problem;
  int result = parse_manifest_text(out->parsed_text.data(), out->parsed_text.size(), &out->parsed,
                                   &records, &parse_problem);
  out->records.reset(records);
  if (result != 0) {
    *problem = parse_problem.line == 0
                   ? std::string(parse_problem.what)
                   : "line " + std::to_string(parse_problem.line) + ": " + parse_problem.what;
    return -1;
  }
  out->met.assign(out->parsed.count, false);
  return 0;
}

// The manifest of a package that must have one, for sign and inspect: 0, or -1 after a message.
int open_package_manifest(const package_listing& listing, const key_pair& key,
                          verified_manifest* out) {
  std::string path = listing.setup_dir + "/" + manifest_name;
  std::string problem =
      listing.has_manifest ? "" : "missing; the package was not sealed by fw-seal";
  if (problem.empty() && read_verified_manifest(listing, key, out, &problem) == 0)
    return 0;
  report(shown_name(path) + ": " + problem);
  return -1;
}

}  // namespace

int verify_package(const package_listing& listing, const key_pair& key,
                   const seal_options& options) {
  int failures = 0;
  // Every entry's verdict, by the path on this host: "" when it is as the manifest says.
  std::vector<std::pair<std::string, std::string>> verdicts;
  auto fail = [&](const std::string& path, const std::string& problem) {
    report(shown_name(path) + ": " + problem);
    verdicts.emplace_back(path, problem);
    ++failures;
  };
  auto finish = [&](size_t files, long long bytes) {
    if (!options.json) {
      printf("verified %zu files, %lld bytes, %d failures\n", files, bytes, failures);
    } else {
      std::string out =
          "{\"schema\": " + std::to_string(json_schema) +
          ", \"command\": \"verify\", \"verified\": " + (failures == 0 ? "true" : "false") +
          ", \"failures\": " + std::to_string(failures) + ", \"entries\": [";
      for (size_t i = 0; i < verdicts.size(); ++i) {
        out += std::string(i == 0 ? "" : ", ") + "{" + json_name_members(verdicts[i].first) +
               ", \"ok\": " + (verdicts[i].second.empty() ? "true" : "false") +
               (verdicts[i].second.empty() ? ""
                                           : ", \"problem\": " + json_string(verdicts[i].second)) +
               "}";
      }
      printf("%s]}\n", out.c_str());
    }
    return failures == 0 ? 0 : 1;
  };
  for (const std::string& problem : listing.problems) {
    report(problem);
    ++failures;
  }
  if (listing.has_journal) {
    fail(listing.setup_dir, "an in-place seal was interrupted; run it again to finish");
  }
  bool signed_device = !options.signing_public_key.empty();
  progress shown = progress_for(listing, options, "verifying");
  verified_manifest manifest;
  bool by_manifest = listing.has_manifest;
  std::string manifest_path = listing.setup_dir + "/" + manifest_name;
  if (!by_manifest) {
    if (signed_device) {
      fail(manifest_path, "missing; a signed device takes no package without one");
    } else {
      report(shown_name(listing.setup_dir) +
             ": no manifest; checked padding only, which does not prove content");
    }
  } else {
    std::string problem;
    if (read_verified_manifest(listing, key, &manifest, &problem) != 0) {
      fail(manifest_path, problem);
      return finish(0, 0);
    }
    if (signed_device) {
      std::string signature_path = listing.setup_dir + "/" + signature_name;
      std::string signature;
      if (!listing.has_signature) {
        problem = "not signed";
      } else {
        signature = open_text(signature_path, key, &problem, largest_sealed_signature);
      }
      if (problem.empty())
        signature_file_matches(options.signing_public_key, manifest.text, signature,
                               manifest.parsed.info.format, &problem);
      if (!problem.empty())
        fail(signature_path, problem);
      if (manifest.parsed.info.format != 2)
        fail(manifest_path,
             "manifest format 1 does not cover the whole tree; a signed device "
             "refuses it");
    }
  }
  const manifest_info& info = manifest.parsed.info;
  if (by_manifest && info.format == 2) {
    std::string compatible;
    for (int i = 0; i < info.compatible_count; ++i)
      compatible += std::string(i == 0 ? "" : ", ") + info.compatible[i];
    if (!options.json) {
      printf("package: security version %u, compatible %s, release %s\n", info.security_version,
             compatible.empty() ? "(none)" : compatible.c_str(),
             info.release == nullptr ? "(none)" : info.release);
    }
    // Judged as a device with this floor and model would, by the same rule.
    char rule[1280];
    const char* model = options.compatible.empty() ? "" : options.compatible[0].c_str();
    if (const char* why =
            package_rule_mismatch(info, options.security_version, model, rule, sizeof rule)) {
      fail(manifest_path, why);
    }
  }
  for (const payload_file& file : listing.files) {
    bool trailer = file.is_image && (by_manifest ? info.image_trailer : options.has_trailer);
    std::string problem;
    if (!by_manifest) {
      problem = padding_problem(file.names[0], trailer ? image_trailer_length : 0, key);
    } else {
      stream_result opened =
          open_file_stream(file.names[0], trailer ? image_trailer_length : 0, key);
      problem = opened.problem;
      std::vector<std::string> names = manifest_names(listing, file);
      // A file that does not decrypt is named for that alone, not as missing too.
      for (size_t n = 0; n < names.size() && !problem.empty(); ++n) {
        if (const manifest_record* record = find_manifest_record(manifest.parsed, names[n].c_str()))
          manifest.met[static_cast<size_t>(record - manifest.parsed.records)] = true;
      }
      for (size_t n = 0; n < names.size() && problem.empty(); ++n) {
        standing_entry entry{names[n], file.names[n], {}, false};
        manifest_entry described;
        if (lstat(entry.path.c_str(), &entry.status) != 0) {
          problem = "cannot read its status (" + errno_text(errno) + ")";
          break;
        }
        problem = describe_entry(entry, false, options.owner, &described);
        described.size = opened.plain_bytes;
        described.sha256_hex = opened.sha256_hex;
        if (problem.empty())
          problem = entry_problem(&manifest, names[n], described, entry.path);
        if (!problem.empty() && n > 0)
          problem = shown_name(names[n]) + ", a hard link of it: " + problem;
      }
    }
    if (problem.empty() && file.is_image && options.has_trailer) {
      unsigned char end[image_trailer_length];
      unique_fd fd;
      fd.reset(open(file.names[0].c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      if (!trailer) {
        problem = "the manifest says the image has no trailer";
      } else if (!fd ||
                 pread(fd.get(), end, sizeof end, file.size - image_trailer_length) !=
                     image_trailer_length ||
                 memcmp(end, options.trailer, sizeof end) != 0) {
        problem = "its trailer is not the one given";
      }
    }
    if (!problem.empty()) {
      shown.break_line();
      fail(file.names[0], problem);
    } else {
      verdicts.emplace_back(file.names[0], "");
    }
    shown.step(file.size);
  }
  // Everything else the device meets: the root, directories, control files, links and
  // special files, as they stand. Format 1 records none of them.
  if (by_manifest && info.format == 2) {
    std::vector<standing_entry> entries;
    std::string problem = package_entries(listing, &entries);
    if (!problem.empty()) {
      report(problem);
      ++failures;
    }
    for (const standing_entry& entry : entries) {
      if (kind_of_mode(entry.status.st_mode, entry.control) == manifest_kind::payload)
        continue;  // decrypted and compared above
      manifest_entry described;
      problem = describe_entry(entry, false, options.owner, &described);
      if (problem.empty())
        problem = entry_problem(&manifest, entry.name, described, entry.path);
      if (!problem.empty()) {
        shown.break_line();
        fail(entry.path, problem);
      } else {
        verdicts.emplace_back(entry.path, "");
      }
    }
  }
  for (size_t i = 0; i < manifest.met.size(); ++i) {
    if (manifest.met[i])
      continue;
    std::string name = manifest.parsed.records[i].name;
    shown.break_line();
    fail(name, name == manifest_image_name && listing.image.empty()
                   ? "in the manifest, but no IMAGE was given"
                   : "in the manifest, but missing from the package");
  }
  if (signed_device && by_manifest) {
    for (const char* script : {"setup/check", "setup/patch"}) {
      const manifest_record* record = find_manifest_record(manifest.parsed, script);
      struct stat status;
      std::string path = listing.setup_dir + "/" + (script + 6);
      if (record == nullptr || record->kind != manifest_kind::payload ||
          lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        fail(path,
             "not a regular file listed in the manifest; a signed device does not hand "
             "over to it");
      }
    }
  }
  shown.break_line();
  return finish(listing.files.size(), static_cast<long long>(listing.total_bytes));
}

int sign_package(const package_listing& listing, const key_pair& key, const seal_options& options,
                 bool print_payload) {
  verified_manifest manifest;
  std::string problem;
  if (open_package_manifest(listing, key, &manifest) != 0)
    return 1;
  if (print_payload) {
    bool written =
        fwrite(manifest.text.data(), 1, manifest.text.size(), stdout) == manifest.text.size() &&
        fflush(stdout) == 0;
    if (!written)
      report("cannot write the payload (" + errno_text(errno) + ")");
    return written ? 0 : 1;
  }
  // A tree changed since it was sealed is never signed: verify's whole check first, quietly.
  seal_options check = options;
  check.quiet = true;
  check.signing_public_key.clear();
  if (verify_package(listing, key, check) != 0) {
    report(shown_name(listing.setup_dir) +
           ": differs from its manifest (see above); nothing was signed");
    return 1;
  }
  std::string signature;
  if (!make_signature(options.signing, manifest.text, manifest.parsed.info.format, &signature,
                      &problem)) {
    report(problem + "; nothing was signed");
    return 1;
  }
  // Only the signature changes, and whole: sealed beside it, then renamed over it.
  std::string temporary = listing.setup_dir + "/" + temporary_name;
  std::string target = listing.setup_dir + "/" + signature_name;
  unlink(temporary.c_str());  // what an interrupted run left
  stream_result sealed = seal_text(signature, temporary, key);
  if (sealed.problem.empty() && rename(temporary.c_str(), target.c_str()) != 0)
    sealed.problem = "cannot replace " + shown_name(target) + " (" + errno_text(errno) + ")";
  if (sealed.problem.empty() && sync_directory(listing.setup_dir) != 0)
    sealed.problem =
        "cannot write " + shown_name(listing.setup_dir) + " (" + errno_text(errno) + ")";
  if (!sealed.problem.empty()) {
    unlink(temporary.c_str());
    report(sealed.problem);
    return 1;
  }
  printf("signed %s\n", shown_name(listing.setup_dir).c_str());
  return 0;
}

namespace {

std::string json_or_null(const char* text) {
  return text == nullptr ? "null" : json_string(text);
}

}  // namespace

int inspect_package(const package_listing& listing, const key_pair& key,
                    const seal_options& options) {
  verified_manifest manifest;
  std::string problem;
  if (open_package_manifest(listing, key, &manifest) != 0)
    return 1;
  const manifest_info& info = manifest.parsed.info;
  // The signature: by which key, and whether it verifies under the one given.
  std::string signer_id;
  std::string verdict = "not checked";
  int status = 0;
  if (listing.has_signature) {
    std::string signature_path = listing.setup_dir + "/" + signature_name;
    std::string signature = open_text(signature_path, key, &problem, largest_sealed_signature);
    char id[signing_key_id_digits + 1] = {};
    const unsigned char* der = nullptr;
    size_t der_length = 0;
    if (problem.empty() && info.format == 2 &&
        parse_signature_file(reinterpret_cast<const unsigned char*>(signature.data()),
                             signature.size(), id, &der, &der_length) == 0) {
      signer_id = id;
    }
    if (!options.signing_public_key.empty()) {
      std::string why;
      bool verified =
          problem.empty() && signature_file_matches(options.signing_public_key, manifest.text,
                                                    signature, info.format, &why);
      verdict = verified ? "verified" : "does not verify: " + (problem.empty() ? why : problem);
      status = verified ? 0 : 1;
    }
  } else if (!options.signing_public_key.empty()) {
    verdict = "does not verify: not signed";
    status = 1;
  }
  std::vector<std::string> compatible;
  for (int i = 0; i < info.compatible_count; ++i)
    compatible.push_back(info.compatible[i]);

  if (options.json) {
    std::string out =
        "{\"schema\": " + std::to_string(json_schema) +
        ", \"command\": \"inspect\", \"format\": " + std::to_string(info.format) +
        ", \"fw_seal_version\": " + json_or_null(info.fw_seal_version) +
        ", \"sealing_key\": " + json_or_null(info.sealing_key) +
        ", \"signed\": " + (listing.has_signature ? "true" : "false") +
        ", \"signing_key_id\": " + (signer_id.empty() ? "null" : json_string(signer_id)) +
        ", \"signature\": " + json_string(verdict) +
        ", \"security_version\": " + std::to_string(info.security_version) + ", \"compatible\": [";
    for (size_t i = 0; i < compatible.size(); ++i)
      out += (i == 0 ? "" : ", ") + json_string(compatible[i]);
    out += std::string("], \"release\": ") + json_or_null(info.release) +
           ", \"image_trailer\": " + (info.image_trailer ? "true" : "false") +
           ", \"image\": " + (info.has_image ? "true" : "false") + ", \"entries\": [";
    for (size_t i = 0; i < manifest.parsed.count; ++i) {
      const manifest_record& record = manifest.parsed.records[i];
      char mode[8];
      snprintf(mode, sizeof mode, "%04o", record.mode);
      out += std::string(i == 0 ? "" : ", ") + "{" + json_name_members(record.name) +
             ", \"type\": \"" + kind_name(record.kind) + "\"" +
             ", \"size\": " + (record.size < 0 ? "null" : std::to_string(record.size));
      if (record.xattrs != nullptr) {
        out += std::string(", \"mode\": \"") + mode + "\", \"uid\": " + std::to_string(record.uid) +
               ", \"gid\": " + std::to_string(record.gid);
      }
      out += ", \"sha256\": " + (record.has_digest
                                     ? "\"" + hex_text(record.sha256, sha256_bytes) + "\""
                                     : std::string("null"));
      if (record.kind == manifest_kind::link) {
        out +=
            ", \"target\": " + json_string(std::string(reinterpret_cast<const char*>(record.target),
                                                       record.target_length));
      }
      out += "}";
    }
    printf("%s]}\n", out.c_str());
    return status;
  }
  std::string models;
  for (const std::string& model : compatible)
    models += (models.empty() ? "" : ", ") + model;
  printf("format %d, sealed by fw-seal %s with the key %s\n", info.format,
         info.fw_seal_version == nullptr ? "(unknown)" : info.fw_seal_version,
         info.sealing_key == nullptr ? "(unknown)" : info.sealing_key);
  if (listing.has_signature) {
    printf("signed by the key %s: %s\n", signer_id.empty() ? "(unknown)" : signer_id.c_str(),
           verdict.c_str());
  } else {
    printf("not signed%s\n", options.signing_public_key.empty() ? "" : ": does not verify");
  }
  printf("security version %u, compatible %s, release %s\n", info.security_version,
         models.empty() ? "(none)" : models.c_str(),
         info.release == nullptr ? "(none)" : info.release);
  printf("image %s, trailer %s\n", info.has_image ? "yes" : "no",
         info.image_trailer ? "yes" : "no");
  for (size_t i = 0; i < manifest.parsed.count; ++i) {
    const manifest_record& record = manifest.parsed.records[i];
    std::string owner = record.xattrs == nullptr
                            ? "-"
                            : std::to_string(record.uid) + ":" + std::to_string(record.gid);
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", record.mode);
    printf("%-7s %s %-11s %12s %s %s\n", kind_name(record.kind),
           record.xattrs == nullptr ? "----" : mode, owner.c_str(),
           record.size < 0 ? "-" : std::to_string(record.size).c_str(),
           record.has_digest ? hex_text(record.sha256, sha256_bytes).c_str() : "-",
           shown_name(record.name).c_str());
  }
  return status;
}
