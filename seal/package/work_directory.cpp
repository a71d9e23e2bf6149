/*
 * Gives a run a private directory beside its result and removes it again unless the run commits
 * it. claim_work_directory clears old directories, then makes, locks and checks a new one; the
 * destructor does the removal. The flock is on the directory itself, and the kernel drops it when
 * a process dies, which is how a killed run's directory can be told from a live one's.
 */
#include "seal/package/work_directory.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "base/shown_name.h"
#include "seal/io/file_io.h"

namespace {

constexpr char building_infix[] = ".fw-seal-";
constexpr size_t building_suffix_length = 6;  // mkdtemp's XXXXXX

// The work directories beside `result` that no live run holds locked.
void remove_stale_builds(const std::string& result) {
  size_t slash = result.rfind('/');
  std::string parent = directory_of(result);
  std::string prefix =
      (slash == std::string::npos ? result : result.substr(slash + 1)) + building_infix;
  dir_stream directory(opendir(parent.c_str()));
  if (!directory)
    return;
  std::vector<std::string> stale;
  while (struct dirent* entry = readdir(directory.get())) {
    std::string name = entry->d_name;
    // For the result "pkg" the prefix "pkg.fw-seal-" has 12 characters, so only names of exactly
    // 18 match.
    if (name.size() != prefix.size() + building_suffix_length || name.rfind(prefix, 0) != 0)
      continue;
    std::string path = parent + "/" + name;
    unique_fd held(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (held && flock(held.get(), LOCK_EX | LOCK_NB) == 0)
      stale.push_back(path);
  }
  for (const std::string& path : stale)
    remove_recursively(path);
}

}  // namespace

work_directory::~work_directory() {
  // The lock is a member, so it is still held while this removal runs.
  if (!path.empty() && !committed)
    remove_recursively(path);
}

bool claim_work_directory(const std::string& result, work_directory* out, std::string* err) {
  remove_stale_builds(result);
  std::string pattern = result + building_infix + std::string(building_suffix_length, 'X');
  // mkdtemp writes the chosen name over the X's, so it needs a writable, null-terminated buffer.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr) {
    return failed(err, "cannot create a directory beside " + shown_name(result) + " (" +
                           errno_text(errno) + ")");
  }
  out->path = name.data();
  out->lock.reset(open(out->path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // An inode number is unique only within its device, so both are compared.
  struct stat locked;
  struct stat named;
  if (!out->lock || flock(out->lock.get(), LOCK_EX | LOCK_NB) != 0 ||
      fstat(out->lock.get(), &locked) != 0 || lstat(out->path.c_str(), &named) != 0 ||
      locked.st_ino != named.st_ino || locked.st_dev != named.st_dev) {
    // An empty path keeps the destructor from removing a directory that may no longer be this
    // run's.
    out->path.clear();
    return failed(
        err, "cannot create a directory beside " + shown_name(result) + " (another run took it)");
  }
  return true;
}
