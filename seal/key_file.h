// The key file: a line "key=<64 hex digits>" and a line "iv=<32 hex digits>"; blanks around
// "=" allowed, hex case-insensitive, every other line ignored.
#pragma once

#include <string>

struct key_pair {
  unsigned char key[32];
  unsigned char iv[16];
};

// Returns 0, or -1 after one message on standard error that names the file and the line
// (never the key).
int read_key_file(const char* path, key_pair* out);

// `pair` in the key-file format.
std::string key_file_text(const key_pair& pair);

// The key's fingerprint, which a package may show without showing the key: the first 8 bytes,
// as 16 hex digits, of the SHA-256 of "fw-seal key fingerprint 1\nkey=<hex>\niv=<hex>\n".
std::string key_fingerprint(const key_pair& pair);
