// An entry's metadata carried from the plain tree to the sealed one.
#pragma once

#include <sys/stat.h>

#include <string>

#include "seal/io/streams.h"

// Owner (where this user may set it), then mode (a change of owner clears set-user-ID and
// set-group-ID), then attributes, then times.
bool copy_metadata(const std::string& from, const struct stat& status, const std::string& to,
                   std::string* err);
// An entry the device leaves alone, copied as it is with its metadata; a directory (a control
// directory) with everything below it.
bool copy_verbatim(const std::string& from, const struct stat& status, const std::string& to,
                   stream_buffers* buffers, std::string* err);
