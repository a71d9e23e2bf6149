/*
 * Writes a key pair as key-file text, and hashes that text behind a fixed first line for the
 * fingerprint.
 */
#include "seal/io/key_pair.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "seal/io/hex_text.h"

std::string key_file_text(const key_pair& pair) {
  return "key=" + hex_text(pair.key, sizeof pair.key) +
         "\niv=" + hex_text(pair.iv, sizeof pair.iv) + "\n";
}

std::string key_fingerprint(const key_pair& pair) {
  std::string text = "fw-seal key fingerprint 1\n" + key_file_text(pair);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  // A plain memset of a string about to be destroyed could be optimized away.
  OPENSSL_cleanse(text.data(), text.size());
  return hex_text(digest, 8);
}
