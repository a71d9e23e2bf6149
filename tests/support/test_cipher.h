// AES-256-CBC with PKCS#7 padding in one call, through the library: the independent reference
// that the tests and the fuzz target compare the decryptor with.
#pragma once

#include <string>

// Encrypts or decrypts `in` whole into `out`; false (and `out` empty) when the library refuses.
bool aes_256_cbc_whole(bool encrypt, const unsigned char* key, const unsigned char* iv,
                       const std::string& in, std::string* out);
