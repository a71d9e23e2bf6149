/*
 * Runs a whole string through OpenSSL's AES-256-CBC in one init, update and final sequence.
 */
#include "tests/support/test_cipher.h"

#include <openssl/evp.h>

#include "base/crypto_library.h"

bool aes_256_cbc_whole(bool encrypt, const unsigned char* key, const unsigned char* iv,
                       const std::string& in, std::string* out) {
  cipher_context context;
  context.reset(EVP_CIPHER_CTX_new());
  // Padding adds at most 16 bytes, so 32 spare bytes are enough: 32 bytes of plaintext become 48.
  out->assign(in.size() + 32, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out->data());
  int length = 0;
  int last = 0;
  bool ok = context &&
            EVP_CipherInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, key, iv, encrypt) == 1 &&
            EVP_CipherUpdate(context.get(), bytes, &length,
                             reinterpret_cast<const unsigned char*>(in.data()),
                             static_cast<int>(in.size())) == 1 &&
            EVP_CipherFinal_ex(context.get(), bytes + length, &last) == 1;
  // Final writes after the bytes of Update, so the true size is the sum of both.
  out->resize(ok ? static_cast<size_t>(length + last) : 0);
  return ok;
}
