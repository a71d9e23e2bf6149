/*
 * Turns key names (PEM files, pkcs11: URIs or DER bytes) into P-256 keys with IDs, and makes and
 * checks DER ECDSA signatures over a text. read_key is the common way in for named keys. An ID is
 * hashed from a re-encoding of the key's point, so one key has one ID whatever encoding it came
 * in. make_listed_signature ties the parts together: it picks the way of signing and pairs the
 * signature with its key's ID. Failures empty OpenSSL's error queue, which is shared by all calls
 * on a thread, so that library_error does not report an earlier call's trouble.
 */
#include "seal/keys/signing.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <utility>

#include "base/crypto_library.h"
#include "base/shown_name.h"
#include "manifest/manifest_format.h"
#include "manifest/signature_file.h"
#include "seal/io/file_io.h"
#include "seal/io/hex_text.h"
#include "seal/io/outside_signer.h"
#include "seal/io/progress.h"
#include "seal/keys/signature_list.h"
#include "seal/keys/token_key.h"

namespace {

void free_pkey_context(EVP_PKEY_CTX* context) {
  EVP_PKEY_CTX_free(context);
}
// BIO_free returns an int, which the wrapper drops so that the deleters here all have one shape.
void free_bio(BIO* bio) {
  BIO_free(bio);
}
using key_context = holder<EVP_PKEY_CTX*, nullptr, free_pkey_context>;
using memory_bio = holder<BIO*, nullptr, free_bio>;

// ERR_get_error takes the oldest queued error, usually the root cause; the rest are then dropped.
// Code 0 means the queue was empty, so a general text stands in. Call it before anything that
// clears the queue.
std::string library_error() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return code == 0 ? "the library failed" : text;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // `data` points into the BIO's own memory, so the text is copied out while the BIO is still
  // alive.
  long length = BIO_get_mem_data(bio, &data);
  return length > 0 ? std::string(data, static_cast<size_t>(length)) : "";
}

// A public key (or a private key's public half) as PEM; false when the library cannot write it.
bool pem_of_public_key(EVP_PKEY* key, std::string* pem) {
  memory_bio text;
  text.reset(BIO_new(BIO_s_mem()));
  if (!text || PEM_write_bio_PUBKEY(text.get(), key) != 1)
    return false;
  *pem = bio_text(text.get());
  return !pem->empty();
}

// Reads a key, from its file or its token, and makes sure it is on the one curve the device
// checks with. Every key fw-seal signs or checks with comes through here.
bool read_key(const std::string& path, bool is_private, const std::string& pin_file,
              key_holder* key, std::string* err) {
  // For a token's private key this loads only the public half: `key` can then name and verify but
  // not sign, which is why make_listed_signature sends such keys to token_sign_digest. `pin_file`
  // matters only on this branch.
  if (is_token_key_name(path)) {
    if (!load_token_key(path, is_private, pin_file, key, err))
      return false;
  } else {
    memory_bio file(BIO_new_file(path.c_str(), "r"));
    if (!file)
      return failed(err, "cannot read " + shown_name(path));
    key->reset(is_private ? PEM_read_bio_PrivateKey(file.get(), nullptr, nullptr, nullptr)
                          : PEM_read_bio_PUBKEY(file.get(), nullptr, nullptr, nullptr));
    if (!*key) {
      ERR_clear_error();
      return failed(
          err, shown_name(path) + " is not a PEM " + (is_private ? "private" : "public") + " key");
    }
  }
  if (is_p256_key(key->get()))
    return true;
  // `key` still holds the key of the wrong kind here, so callers must go by the result and not by
  // whether `key` is set.
  ERR_clear_error();
  return failed(err, shown_name(path) + " is not an ECDSA P-256 key");
}

void free_group(EC_GROUP* group) {
  EC_GROUP_free(group);
}
void free_point(EC_POINT* point) {
  EC_POINT_free(point);
}
void free_x509_pubkey(X509_PUBKEY* key) {
  X509_PUBKEY_free(key);
}
using ec_group = holder<EC_GROUP*, nullptr, free_group>;
using ec_point = holder<EC_POINT*, nullptr, free_point>;
using x509_pubkey = holder<X509_PUBKEY*, nullptr, free_x509_pubkey>;

// The DER SubjectPublicKeyInfo of `key`'s point written in `form`, on the named curve; "" when
// the library cannot write it.
std::string public_der_in_form(EVP_PKEY* key, point_conversion_form_t form) {
  // Given a null pointer, i2d_PUBKEY allocates the buffer itself, and it must be released with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  int length = i2d_PUBKEY(key, &der);
  if (length <= 0)
    return "";
  // d2i functions move the pointer they are given past what they read. A copy is handed over so
  // that `der` still points at the start of the buffer when it is freed.
  const unsigned char* bytes = der;
  x509_pubkey given(d2i_X509_PUBKEY(nullptr, &bytes, length));
  OPENSSL_free(der);
  // The curve is built by name and not taken from the key, so the parameters a key file carried do
  // not reach the result.
  ec_group curve(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  ec_point point(curve ? EC_POINT_new(curve.get()) : nullptr);
  // X509_PUBKEY_get0_param lends a pointer into `given`, so `given` has to outlive the conversion
  // to `point`.
  const unsigned char* given_point = nullptr;
  int given_length = 0;
  if (!given || !point ||
      X509_PUBKEY_get0_param(nullptr, &given_point, &given_length, nullptr, given.get()) != 1 ||
      EC_POINT_oct2point(curve.get(), point.get(), given_point, static_cast<size_t>(given_length),
                         nullptr) != 1) {
    return "";
  }
  // With no buffer, the call only returns the size: on P-256, 1 + 32 = 33 bytes compressed, and 1
  // + 32 + 32 = 65 uncompressed or hybrid.
  size_t point_length = EC_POINT_point2oct(curve.get(), point.get(), form, nullptr, 0, nullptr);
  // This buffer must come from OPENSSL_malloc because X509_PUBKEY_set0_param takes it over on
  // success. The extra byte keeps the request above zero when the size call failed and gave 0.
  auto* encoded = static_cast<unsigned char*>(OPENSSL_malloc(point_length + 1));
  x509_pubkey written(X509_PUBKEY_new());
  if (point_length == 0 || encoded == nullptr || !written ||
      EC_POINT_point2oct(curve.get(), point.get(), form, encoded, point_length, nullptr) !=
          point_length ||
      X509_PUBKEY_set0_param(written.get(), OBJ_nid2obj(NID_X9_62_id_ecPublicKey), V_ASN1_OBJECT,
                             OBJ_nid2obj(NID_X9_62_prime256v1), encoded,
                             static_cast<int>(point_length)) != 1) {
    // Ownership passes only when set0_param succeeds, so on each failure that leads here the
    // buffer is still ours to free. Freeing it after success would free it twice.
    OPENSSL_free(encoded);
    return "";
  }
  // i2d writes into a buffer it is given and allocates only for null. `der` still holds the freed
  // address, so it is reset first.
  der = nullptr;
  length = i2d_X509_PUBKEY(written.get(), &der);
  if (length <= 0)
    return "";
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  return out;
}

// The ID of `key`'s point written in `form`; "" when the library cannot write it. The point
// alone decides: a key file may hold it in any form, and a key is one key whichever.
std::string id_in_form(EVP_PKEY* key, point_conversion_form_t form) {
  std::string der = public_der_in_form(key, form);
  if (der.empty()) {
    ERR_clear_error();
    return "";
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  EVP_Digest(der.data(), der.size(), digest, &digest_length, EVP_sha256(), nullptr);
  // Each byte gives two hex digits, so an ID of 16 digits takes the first 8 of the digest's 32
  // bytes.
  return hex_text(digest, signing_key_id_digits / 2);
}

// A key's ID is that of its point uncompressed: what keygen writes, so the IDs of keys made
// that way never changed.
std::string id_of(EVP_PKEY* key) {
  return id_in_form(key, POINT_CONVERSION_UNCOMPRESSED);
}

// The key's ID and the IDs of its point's other forms.
bool take_ids(trusted_key* out, std::string* err) {
  out->id = id_of(out->key.get());
  // The order is compressed, then hybrid. All three IDs must be present, since a missing one would
  // let a signature filed under that form go unrecognised.
  out->other_form_ids = {id_in_form(out->key.get(), POINT_CONVERSION_COMPRESSED),
                         id_in_form(out->key.get(), POINT_CONVERSION_HYBRID)};
  return (!out->id.empty() && !out->other_form_ids[0].empty() && !out->other_form_ids[1].empty()) ||
         failed(err, out->shown + ": the library cannot write its public key");
}

// A key read as read_key reads it, and its ID.
bool read_key_and_id(const std::string& key_name, bool is_private, const std::string& pin_file,
                     key_holder* key, std::string* id, std::string* err) {
  if (!read_key(key_name, is_private, pin_file, key, err))
    return false;
  *id = id_of(key->get());
  return !id->empty() ||
         failed(err, shown_name(key_name) + ": the library cannot write its public key");
}

}  // namespace

bool signing_key_id(const std::string& key_name, bool is_private, const std::string& pin_file,
                    std::string* id, std::string* err) {
  key_holder key;
  return read_key_and_id(key_name, is_private, pin_file, &key, id, err);
}

bool read_trusted_key(const std::string& key_name, bool is_private, const std::string& pin_file,
                      trusted_key* out, std::string* err) {
  if (!read_key(key_name, is_private, pin_file, &out->key, err))
    return false;
  // This has to be set before take_ids, whose error message names the key by out->shown.
  out->shown = shown_name(key_name);
  return take_ids(out, err);
}

bool public_key_pem(const trusted_key& key, std::string* pem) {
  if (pem_of_public_key(key.key.get(), pem))
    return true;
  ERR_clear_error();
  return false;
}

bool read_signer_key(const signer& who, trusted_key* out, std::string* err) {
  // A private key wins when both are set. Otherwise the public key given with a command or a
  // signature file is read.
  bool is_private = !who.private_key.empty();
  return read_trusted_key(is_private ? who.private_key : who.public_key, is_private, who.pin_file,
                          out, err);
}

bool trusted_key_from_der(const std::string& der, const std::string& shown, trusted_key* out,
                          std::string* err) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
  out->key.reset(d2i_PUBKEY(nullptr, &bytes, static_cast<long>(der.size())));
  if (!out->key || !is_p256_key(out->key.get())) {
    ERR_clear_error();
    return failed(err, shown + " holds no ECDSA P-256 public key");
  }
  out->shown = shown;
  return take_ids(out, err);
}

bool der_verifies(const trusted_key& key, const std::string& text, const std::string& der) {
  digest_context context;
  context.reset(EVP_MD_CTX_create());
  // EVP_DigestVerifyFinal gives 0 for a mismatch and may give a negative value for malformed DER,
  // so only 1 counts as a match.
  bool matches =
      context &&
      EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.key.get()) == 1 &&
      EVP_DigestVerifyUpdate(context.get(), text.data(), text.size()) == 1 &&
      EVP_DigestVerifyFinal(context.get(), reinterpret_cast<const unsigned char*>(der.data()),
                            der.size()) == 1;
  // A signature that does not verify can leave errors queued, though here it is an ordinary
  // answer.
  ERR_clear_error();
  return matches;
}

bool make_signing_key(std::string* private_pem, std::string* public_pem, std::string* err) {
  key_context context;
  key_holder key;
  memory_bio private_text;
  context.reset(EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr));
  EVP_PKEY* made = nullptr;
  // The context must be initialised for key generation before its curve can be set. The
  // named-curve encoding makes the key files carry the curve's identifier instead of its full
  // parameters.
  if (!context || EVP_PKEY_keygen_init(context.get()) != 1 ||
      EVP_PKEY_CTX_set_ec_paramgen_curve_nid(context.get(), NID_X9_62_prime256v1) != 1 ||
      EVP_PKEY_CTX_set_ec_param_enc(context.get(), OPENSSL_EC_NAMED_CURVE) != 1 ||
      EVP_PKEY_keygen(context.get(), &made) != 1) {
    return failed(err, library_error());
  }
  key.reset(made);
  private_text.reset(BIO_new(BIO_s_mem()));
  // With no cipher given, the private key's PEM is written unencrypted. `private_pem` is assigned
  // only after both texts could be written.
  if (!private_text ||
      PEM_write_bio_PrivateKey(private_text.get(), key.get(), nullptr, nullptr, 0, nullptr,
                               nullptr) != 1 ||
      !pem_of_public_key(key.get(), public_pem)) {
    return failed(err, library_error());
  }
  *private_pem = bio_text(private_text.get());
  return true;
}

namespace {

// The DER signature of `text` under the private key `key`.
bool sign_with(EVP_PKEY* key, const std::string& text, std::string* signature, std::string* err) {
  digest_context context(EVP_MD_CTX_create());
  size_t length = 0;
  if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSignUpdate(context.get(), text.data(), text.size()) != 1 ||
      EVP_DigestSignFinal(context.get(), nullptr, &length) != 1) {
    return failed(err, library_error());
  }
  // The first EVP_DigestSignFinal gave only an upper bound. A P-256 signature in DER takes at most
  // 72 bytes and is often 70 or 71, so the string is cut to the real length after signing.
  signature->assign(length, '\0');
  if (EVP_DigestSignFinal(context.get(), reinterpret_cast<unsigned char*>(signature->data()),
                          &length) != 1) {
    return failed(err, library_error());
  }
  signature->resize(length);
  return true;
}

// A DER ECDSA signature and nothing else.
bool is_der_signature(const std::string& der) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* end = bytes;
  ECDSA_SIG* parsed = d2i_ECDSA_SIG(nullptr, &end, static_cast<long>(der.size()));
  // `end` stops where the parsed structure ends. For a 71-byte signature followed by a newline, it
  // stops at 71 of 72 bytes, and the text is refused.
  bool whole = parsed != nullptr && end == bytes + der.size();
  ECDSA_SIG_free(parsed);
  ERR_clear_error();
  return whole;
}

// Read to its end, blocking, so that a pipe or a slow writer works; never more than one byte
// past the largest signature. A signal caught meanwhile stops the wait.
bool read_signature(const std::string& path, std::string* der, std::string* err) {
  unique_fd fd;
  // The spare byte tells a signature of exactly the limit from a longer one: once it is filled,
  // the input is too large and reading stops.
  char buffer[largest_signature_text + 1];
  size_t got = 0;
  bool broken = false;
  while (!broken && got < sizeof buffer) {
    if (interruption_pending())
      return failed(err, "interrupted while reading " + shown_name(path));
    // Opening sits inside the loop because opening a FIFO waits for a writer and a signal can
    // break that wait. EINTR then goes round again, past the interruption check, and other errors
    // end the loop.
    if (!fd) {
      fd.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
      broken = !fd && errno != EINTR;
      continue;
    }
    ssize_t n = read(fd.get(), buffer + got, sizeof buffer - got);
    // An empty file also ends here with nothing read and counts as success; is_der_signature then
    // refuses it.
    if (n == 0)
      break;
    if (n > 0)
      got += static_cast<size_t>(n);
    broken = n < 0 && errno != EINTR;
  }
  if (broken || got > largest_signature_text) {
    return failed(err,
                  "cannot read " + shown_name(path) + " (a DER signature of at most 1024 bytes)");
  }
  der->assign(buffer, got);
  return true;
}

}  // namespace

bool make_listed_signature(const signer& who, const std::string& text, listed_signature* out,
                           std::string* err) {
  if (!who.private_key.empty() && is_token_key_name(who.private_key)) {
    // The token signs the digest; the signature is listed only once it verifies under the
    // public key the token gave for the private key, whose ID names it.
    trusted_key key;
    unsigned char digest[token_digest_bytes];
    // Loading the key also lets token_key.cpp remember it by URI, kind and PIN file. Signing below
    // passes the same three, so it uses the same key object without a second search.
    if (!read_trusted_key(who.private_key, true, who.pin_file, &key, err))
      return false;
    if (EVP_Digest(text.data(), text.size(), digest, nullptr, EVP_sha256(), nullptr) != 1)
      return failed(err, library_error());
    // `out->der` is filled before the check below, so `out` means nothing when this function
    // returns false.
    if (!token_sign_digest(who.private_key, who.pin_file, digest, &out->der, err))
      return false;
    if (!der_verifies(key, text, out->der)) {
      return failed(err, key.shown +
                             ": the token's signature does not verify under the public key it "
                             "gave for that private key");
    }
    out->key_id = key.id;
    return true;
  }
  if (!who.private_key.empty()) {
    // One reading of the key signs and names the signature.
    key_holder key;
    return read_key_and_id(who.private_key, true, who.pin_file, &key, &out->key_id, err) &&
           sign_with(key.get(), text, &out->der, err);
  }
  std::string der;
  // A command is preferred over a signature file when both are set. Either way the result is held
  // in a local and reaches `out` only after it verifies.
  if (!who.command.empty()) {
    if (!run_sign_command(who.command, text, who.command_timeout, &der, err))
      return false;
  } else if (!read_signature(who.signature_file, &der, err)) {
    return false;
  }
  // Checking the form first gives a signer's stray output, such as text or PEM, its own message
  // instead of a report that the signature does not match.
  if (!is_der_signature(der))
    return failed(err, "what the signer gave is not a DER ECDSA signature");
  trusted_key key;
  if (!read_trusted_key(who.public_key, false, who.pin_file, &key, err))
    return false;
  if (!der_verifies(key, text, der))
    return failed(err, "the signature does not match the manifest under " + key.shown);
  out->key_id = key.id;
  out->der = std::move(der);
  return true;
}
