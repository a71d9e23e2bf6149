// Start and release of the crypto library, and what fw-unseal and fw-seal take from it.
#pragma once

#include <openssl/evp.h>
#include <stdint.h>

#include "base/holders.h"

// Loads the error strings, registers the algorithms and reads the library's configuration file
// (OPENSSL_CONF or the default one; a missing file is no error). Prints nothing.
void open_crypto_library();
void close_crypto_library();

// Owns one cipher context, digest context or key.
using cipher_context = holder<EVP_CIPHER_CTX*, nullptr, EVP_CIPHER_CTX_free>;
inline void free_digest_context(EVP_MD_CTX* context) {
  EVP_MD_CTX_destroy(context);
}
inline void free_key(EVP_PKEY* key) {
  EVP_PKEY_free(key);
}
using digest_context = holder<EVP_MD_CTX*, nullptr, free_digest_context>;
using key_holder = holder<EVP_PKEY*, nullptr, free_key>;

// AES-256-CBC, looked up once per run where the library supports that.
const EVP_CIPHER* aes_256_cbc();

// The version of the library this process runs with, as OPENSSL_VERSION_NUMBER encodes it,
// and its text ("OpenSSL 1.1.1w  11 Sep 2023"). A build against one version's headers that
// runs with another's library is a broken build.
unsigned long crypto_library_version();
const char* crypto_library_version_text();

// Whether the key is an EC key on P-256 (prime256v1), the one curve signatures are checked on.
bool is_p256_key(EVP_PKEY* key);

inline constexpr int cipher_block_bytes = 16;

// Decrypts the last block of a ciphertext of `length` bytes (a positive multiple of 16) alone
// and checks its PKCS#7 padding. Returns 1 when the padding is valid, 0 when it is not (the
// library has queued why), -1 when the library failed. `scratch` takes up to 32 bytes. When the
// padding is valid and `padding_bytes` is given, it gets the padding's length (1 to 16).
int check_last_block_padding(EVP_CIPHER_CTX* context, const unsigned char* key,
                             const unsigned char* iv, const unsigned char* ciphertext,
                             int32_t length, unsigned char* scratch, int* padding_bytes = nullptr);
