/*
 * Gives the tests their scratch directories, file reading and writing, random content and a
 * comparable picture of a directory tree. A temp_dir creates its directory on construction and
 * removes the whole tree on destruction, so paths under it are valid only while it lives. Most
 * failures of system calls become exceptions that carry the errno text, while removal ignores
 * errors.
 */
#include "tests/support/test_support.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

[[noreturn]] void fail_with_errno(const std::string& what) {
  throw std::runtime_error(what + ": " + strerror(errno));
}

temp_dir::temp_dir(const char* parent) {
  std::string pattern = std::string(parent) + "/fw-unseal-test.XXXXXX";
  // mkdtemp replaces the X's inside `pattern` itself, so `path` is taken from it only afterwards.
  if (mkdtemp(pattern.data()) == nullptr)
    fail_with_errno("mkdtemp");
  path = pattern;
}

temp_dir::~temp_dir() {
  remove_tree(path);
}

void remove_tree(const std::string& path) {
  // FTW_DEPTH visits the contents before their directory, which must be empty to be removed.
  // FTW_PHYS keeps the walk from following symbolic links out of the tree.
  nftw(
      path.c_str(),
      [](const char* name, const struct stat* status, int, struct FTW*) {
        if (S_ISDIR(status->st_mode))
          chmod(name, 0700);
        remove(name);
        return 0;
      },
      64, FTW_DEPTH | FTW_PHYS);
}

void make_dirs(const std::string& path) {
  std::string partial;
  std::stringstream parts(path);
  std::string part;
  while (std::getline(parts, part, '/')) {
    // For "/a/b" the parts are "", "a" and "b", and `partial` grows as "/", "/a/", "/a/b/". The
    // empty part is added before it is skipped, which keeps an absolute path absolute.
    partial += part + "/";
    if (part.empty())
      continue;
    if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST)
      fail_with_errno("mkdir " + partial);
  }
}

void write_file(const std::string& path, const std::string& content, mode_t mode) {
  // O_NOFOLLOW makes the open fail when the last component is a symbolic link, so a link's target
  // is not overwritten.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0)
    fail_with_errno("open " + path);
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n <= 0)
      fail_with_errno("write " + path);
    done += static_cast<size_t>(n);
  }
  // The mode given to open is cut by the umask and is ignored for a file that already exists, so
  // it is set again here.
  fchmod(fd, mode);
  close(fd);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    fail_with_errno("read " + path);
  std::ostringstream out;
  // An empty file sets the fail bit of `out`, but str() still returns an empty string.
  out << in.rdbuf();
  return out.str();
}

bool path_exists(const std::string& path) {
  struct stat status;
  // lstat looks at the link itself, so a dangling symbolic link counts as existing.
  return lstat(path.c_str(), &status) == 0;
}

std::string random_bytes(size_t count) {
  std::string bytes(count, '\0');
  if (count > 0 &&
      RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
    throw std::runtime_error("RAND_bytes failed");
  }
  return bytes;
}

std::string file_capability(int bit) {
  // Its magic and flags, then permitted and inheritable of the low 32 capabilities, and of the
  // high 32.
  uint32_t words[5] = {0x02000001u, 0, 0, 0, 0};
  // Bit 10 sets word 1 to 1 << 10, and bit 40 would set word 3 to 1 << 8. The inheritable words
  // stay zero.
  words[bit < 32 ? 1 : 3] = 1u << (bit % 32);
  return std::string(reinterpret_cast<const char*>(words), sizeof words);
}

static void snapshot_into(const std::string& root, const std::string& relative,
                          std::map<std::string, std::string>* out) {
  std::string path = relative.empty() ? root : root + "/" + relative;
  DIR* directory = opendir(path.c_str());
  if (directory == nullptr)
    fail_with_errno("opendir " + path);
  while (struct dirent* entry = readdir(directory)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..")
      continue;
    std::string child = relative.empty() ? name : relative + "/" + name;
    struct stat status;
    if (lstat((root + "/" + child).c_str(), &status) != 0)
      fail_with_errno("lstat " + child);
    // The type and permissions come first, in decimal: a regular file of mode 0644 holding "hi"
    // gives "33188 hi". Owner, times and link count are not part of the picture.
    std::string description = std::to_string(status.st_mode) + " ";
    if (S_ISREG(status.st_mode)) {
      description += read_file(root + "/" + child);
    } else if (S_ISLNK(status.st_mode)) {
      char target[4096];
      ssize_t length = readlink((root + "/" + child).c_str(), target, sizeof target);
      description += std::string(target, static_cast<size_t>(length > 0 ? length : 0));
    } else if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode)) {
      description += std::to_string(status.st_rdev);
    }
    (*out)[child] = description;
    // The status is from lstat, so a link to a directory is recorded by its target and not
    // entered.
    if (S_ISDIR(status.st_mode))
      snapshot_into(root, child, out);
  }
  closedir(directory);
}

std::map<std::string, std::string> tree_snapshot(const std::string& root) {
  std::map<std::string, std::string> snapshot;
  snapshot_into(root, "", &snapshot);
  return snapshot;
}
