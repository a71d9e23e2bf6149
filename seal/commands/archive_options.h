// What a command that writes a release archive (pack, seal --archive) settles before it
// writes: where the archive may go, and SOURCE_DATE_EPOCH.
#pragma once

#include <string>

#include "seal/archive/pack_package.h"

// Whether the archive may be written at `output`: nothing is there, and it does not lie in
// `source` (the package or the tree it is made of, which would then no longer be what it was).
bool archive_may_go_to(const std::string& output, const std::string& source, std::string* err);
// SOURCE_DATE_EPOCH, when it is set, into `settings`.
bool read_source_date(pack_settings* settings, std::string* err);
