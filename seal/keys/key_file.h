// The key file: a line "key=<64 hex digits>" and a line "iv=<32 hex digits>"; blanks around
// "=" allowed, hex case-insensitive, every other line ignored.
#pragma once

#include <string>
#include <vector>

#include "seal/io/key_pair.h"

// False with `err` naming the file and the line (never the key). `warnings` gets what the
// caller should say of a key file that others can read.
bool read_key_file(const char* path, key_pair* out, std::vector<std::string>* warnings,
                   std::string* err);
