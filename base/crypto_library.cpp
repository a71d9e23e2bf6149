#include "base/crypto_library.h"

#include <openssl/conf.h>
#include <openssl/err.h>

// Every difference between library versions lives in this file.
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
namespace {
// An implicit fetch per context initialisation costs a method-store lookup; fetching the
// cipher once per run avoids it.
EVP_CIPHER* fetched_cipher = nullptr;
}  // namespace

const EVP_CIPHER* aes_256_cbc() {
  return fetched_cipher != nullptr ? fetched_cipher : EVP_aes_256_cbc();
}

static void fetch_cipher() {
  ERR_set_mark();
  fetched_cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  ERR_pop_to_mark();
}

static void release_cipher() {
  EVP_CIPHER_free(fetched_cipher);
  fetched_cipher = nullptr;
}
#else
const EVP_CIPHER* aes_256_cbc() {
  return EVP_aes_256_cbc();
}
static void fetch_cipher() {}
static void release_cipher() {}
#endif

void open_crypto_library() {
  ERR_load_crypto_strings();
  OPENSSL_add_all_algorithms_noconf();
  OPENSSL_config(nullptr);
  fetch_cipher();
}

void close_crypto_library() {
  release_cipher();
  EVP_cleanup();
  ERR_free_strings();
}

int check_last_block_padding(EVP_CIPHER_CTX* context, const unsigned char* key,
                             const unsigned char* iv, const unsigned char* ciphertext,
                             int32_t length, unsigned char* scratch) {
  const unsigned char* last = ciphertext + length - cipher_block_bytes;
  const unsigned char* chain = length == cipher_block_bytes ? iv : last - cipher_block_bytes;
  int out = 0;
  if (EVP_DecryptInit_ex(context, aes_256_cbc(), nullptr, key, chain) != 1)
    return -1;
  if (EVP_DecryptUpdate(context, scratch, &out, last, cipher_block_bytes) != 1)
    return -1;
  return EVP_DecryptFinal_ex(context, scratch, &out) == 1 ? 1 : 0;
}
