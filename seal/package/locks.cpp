#include "seal/package/locks.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>

#include "base/shown_name.h"
#include "seal/io/file_io.h"

bool lock_package(const std::string& setup_dir, const std::string& image, bool exclusive,
                  package_locks* locks, std::string* err) {
  int kind = (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  locks->tree.reset(open(setup_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!locks->tree)
    return failed(err, shown_name(setup_dir) + ": not a directory (" + errno_text(errno) + ")");
  if (flock(locks->tree.get(), kind) != 0)
    return failed(err, shown_name(setup_dir) + ": another fw-seal is sealing this tree");
  if (image.empty())
    return true;
  // The image lies outside the tree, where another tree's run may seal an image too.
  locks->image.reset(
      open(image.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (!locks->image)
    return true;  // the listing names what is wrong with it
  return flock(locks->image.get(), kind) == 0 ||
         failed(err, shown_name(image) + ": another fw-seal is sealing this image");
}
