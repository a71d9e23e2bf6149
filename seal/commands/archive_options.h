// The options of a command that writes a release archive (pack, seal --archive), read one way
// for both: the format, the unpacker, where the archive may go, SOURCE_DATE_EPOCH.
#pragma once

#include <string>

#include "seal/archive/pack_package.h"

// The help lines of --format and --unpacker.
extern const char format_option_help[];
extern const char unpacker_option_help[];

// The value of --format or --unpacker (`name` without "--") into `settings`; a usage error in
// `err` when it is not one.
bool read_archive_option(const std::string& name, const std::string& value, pack_settings* settings,
                         bool* format_given, std::string* err);
// Whether the archive may be written at `output`: nothing is there, and it does not lie in
// `source` (the package or the tree it is made of, which would then no longer be what it was).
bool archive_may_go_to(const std::string& output, const std::string& source, std::string* err);
// SOURCE_DATE_EPOCH, when it is set, into `settings`.
bool read_source_date(pack_settings* settings, std::string* err);
