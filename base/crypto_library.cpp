#include "base/crypto_library.h"

#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <string.h>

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

#if OPENSSL_VERSION_NUMBER >= 0x10100000L
unsigned long crypto_library_version() {
  return OpenSSL_version_num();
}
const char* crypto_library_version_text() {
  return OpenSSL_version(OPENSSL_VERSION);
}
#else
unsigned long crypto_library_version() {
  return SSLeay();
}
const char* crypto_library_version_text() {
  return SSLeay_version(SSLEAY_VERSION);
}
#endif

#if OPENSSL_VERSION_NUMBER >= 0x30000000L
bool is_p256_key(EVP_PKEY* key) {
  char curve[64] = {};
  size_t length = 0;
  return EVP_PKEY_get_base_id(key) == EVP_PKEY_EC &&
         EVP_PKEY_get_group_name(key, curve, sizeof curve, &length) == 1 &&
         strcmp(curve, "prime256v1") == 0;
}
#else
bool is_p256_key(EVP_PKEY* key) {
  if (EVP_PKEY_base_id(key) != EVP_PKEY_EC)
    return false;
  // get1, not get0: 1.0.2 has only the counted form.
  EC_KEY* ec = EVP_PKEY_get1_EC_KEY(key);
  bool p256 =
      ec != nullptr && EC_GROUP_get_curve_name(EC_KEY_get0_group(ec)) == NID_X9_62_prime256v1;
  EC_KEY_free(ec);
  return p256;
}
#endif

void open_crypto_library() {
  ERR_load_crypto_strings();
  OPENSSL_add_all_algorithms_noconf();
  // Deprecated since 1.1.0, where OPENSSL_init_crypto replaces it; 1.0.2 has only this call,
  // and it still reads the configuration file everywhere.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  OPENSSL_config(nullptr);
#pragma GCC diagnostic pop
  fetch_cipher();
}

void close_crypto_library() {
  release_cipher();
  EVP_cleanup();
  ERR_free_strings();
}

int check_last_block_padding(EVP_CIPHER_CTX* context, const unsigned char* key,
                             const unsigned char* iv, const unsigned char* ciphertext,
                             int32_t length, unsigned char* scratch, int* padding_bytes) {
  const unsigned char* last = ciphertext + length - cipher_block_bytes;
  const unsigned char* chain = length == cipher_block_bytes ? iv : last - cipher_block_bytes;
  int out = 0;
  if (EVP_DecryptInit_ex(context, aes_256_cbc(), nullptr, key, chain) != 1)
    return -1;
  if (EVP_DecryptUpdate(context, scratch, &out, last, cipher_block_bytes) != 1)
    return -1;
  if (EVP_DecryptFinal_ex(context, scratch, &out) != 1)
    return 0;
  // The one block was held back, so the final call gave what is left of it.
  if (padding_bytes != nullptr)
    *padding_bytes = cipher_block_bytes - out;
  return 1;
}
