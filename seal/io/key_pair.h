// The AES-256 key and IV that a package is sealed under, as the streams take them.
#pragma once

#include <string>

struct key_pair {
  unsigned char key[32];
  unsigned char iv[16];
};

// `pair` in the key-file format: a line "key=<64 hex digits>" and a line "iv=<32 hex digits>".
std::string key_file_text(const key_pair& pair);

// The key's fingerprint, which a package may show without showing the key: the first 8 bytes,
// as 16 hex digits, of the SHA-256 of "fw-seal key fingerprint 1\nkey=<hex>\niv=<hex>\n".
std::string key_fingerprint(const key_pair& pair);
