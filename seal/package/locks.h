// The locks a seal or a sign holds from before the tree is listed: on the tree and on the image,
// exclusive for a run that changes them (in place, sign), shared for one that copies them
// (--output). So no two runs change one tree or one image at once, and no copy is made while one
// does; copies may run side by side.
#pragma once

#include <string>

#include "base/holders.h"

struct package_locks {
  unique_fd tree;
  unique_fd image;
};

// False with `err` when another fw-seal holds one of them.
bool lock_package(const std::string& setup_dir, const std::string& image, bool exclusive,
                  package_locks* locks, std::string* err);
