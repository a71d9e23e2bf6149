// A package as it stands on this host, SETUP_DIR and IMAGE: every call reads the filesystem.
#pragma once

#include <string>

#include "seal/package/package_source.h"

// `image` is "" for a package without one.
package_source host_source(const std::string& setup_dir, const std::string& image);
