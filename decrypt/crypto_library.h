// Start and release of the crypto library, and what the decryptor takes from it.
#pragma once

// Pins the library's 1.0.2 interface, so its 1.0.2 calls build without deprecation warnings.
#ifndef OPENSSL_API_COMPAT
#define OPENSSL_API_COMPAT 0x10002000L
#endif

#include <openssl/evp.h>

#include "decrypt/holders.h"

// Loads the error strings, registers the algorithms and reads the library's configuration file
// (OPENSSL_CONF or the default one; a missing file is no error). Prints nothing.
void open_crypto_library();
void close_crypto_library();

// Owns one cipher context.
using cipher_context = holder<EVP_CIPHER_CTX*, nullptr, EVP_CIPHER_CTX_free>;

// AES-256-CBC, looked up once per run where the library supports that.
const EVP_CIPHER* aes_256_cbc();
