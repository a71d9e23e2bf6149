#include "base/crypto_library.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/opensslv.h>
#include <openssl/rsa.h>

// Headers of one version and a library of another build and link, then fail at run time:
// this build must run with the library its headers describe.
TEST(CryptoLibrary, RunsWithTheLibraryItsHeadersDescribe) {
  // Major, minor and fix; the status nibble of a release and a patch letter may differ.
  EXPECT_EQ(crypto_library_version() >> 12,
            static_cast<unsigned long>(OPENSSL_VERSION_NUMBER) >> 12)
      << "built against " << OPENSSL_VERSION_TEXT << ", running " << crypto_library_version_text();
}

namespace {

key_holder generated_key(int type, int parameter) {
  key_holder key;
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(type, nullptr);
  EVP_PKEY* made = nullptr;
  bool ok = context != nullptr && EVP_PKEY_keygen_init(context) == 1 &&
            (type == EVP_PKEY_EC ? EVP_PKEY_CTX_set_ec_paramgen_curve_nid(context, parameter)
                                 : EVP_PKEY_CTX_set_rsa_keygen_bits(context, parameter)) == 1 &&
            EVP_PKEY_keygen(context, &made) == 1;
  EVP_PKEY_CTX_free(context);
  if (ok)
    key.reset(made);
  return key;
}

}  // namespace

TEST(CryptoLibrary, KnowsAP256KeyOnEveryVersion) {
  const struct {
    const char* name;
    int type;
    int parameter;
    bool p256;
  } cases[] = {
      {"P-256", EVP_PKEY_EC, NID_X9_62_prime256v1, true},
      {"P-384", EVP_PKEY_EC, NID_secp384r1, false},
      {"RSA", EVP_PKEY_RSA, 1024, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    key_holder key = generated_key(c.type, c.parameter);
    ASSERT_TRUE(key);
    EXPECT_EQ(is_p256_key(key.get()), c.p256);
  }
}
