/*
 * Supplies the keys, reference ciphertexts and digests that tests hold the programs' results
 * against. Keys are parsed from a text file into a key_pair, which then goes either through the
 * library in this process or, as hex arguments, through the openssl command. The public key
 * identifiers come from shell pipelines around openssl and sha256sum. Most helpers throw on
 * failure, so a test does not go on with a bad reference value.
 */
#include "tests/support/test_support.h"

#include <openssl/evp.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "base/crypto_library.h"
#include "base/hex_digits.h"
#include "decrypt/key_material.h"
#include "tests/support/test_cipher.h"
#include "unseal_test_config.h"

// A filled key_slot marks the work as done, so repeated calls are cheap. The library is opened
// before the key material is built.
void use_build_key_material() {
  if (key_slot != nullptr)
    return;
  open_crypto_library();
  if (build_key_material(&key_slot, &iv_slot) != 0) {
    throw std::runtime_error("cannot build the key material");
  }
}

key_pair read_test_key(const std::string& path) {
  key_pair pair = {};
  bool key = false;
  bool iv = false;
  std::istringstream lines(read_file(path));
  for (std::string line; std::getline(lines, line);) {
    // Blanks and tabs are dropped first, so "key = 00 11" is read like "key=0011".
    line.erase(
        std::remove_if(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t'; }),
        line.end());
    // Four characters of "key=" and 64 hex digits make 32 bytes. With several key lines the last
    // one decides, and a malformed last one clears the flag again.
    if (line.rfind("key=", 0) == 0)
      key = line.size() == 4 + 64 && decode_hex_bytes(line.c_str() + 4, pair.key, 32);
    if (line.rfind("iv=", 0) == 0)
      iv = line.size() == 3 + 32 && decode_hex_bytes(line.c_str() + 3, pair.iv, 16);
  }
  if (!key || !iv)
    throw std::runtime_error("no key and IV in " + path);
  return pair;
}

const key_pair& build_key() {
  // Read on the first call and kept for the life of the process; if reading throws, the next call
  // tries again.
  static const key_pair pair = read_test_key(UNSEAL_TEST_KEY_FILE);
  return pair;
}

std::string build_key_file() {
  return UNSEAL_TEST_KEY_FILE;
}

std::string hex(const unsigned char* bytes, size_t count) {
  std::string text;
  char digits[3];
  for (size_t i = 0; i < count; ++i) {
    snprintf(digits, sizeof digits, "%02x", bytes[i]);
    text += digits;
  }
  return text;
}

static std::string evp_run(const key_pair& key, const std::string& input, bool encrypt, bool* ok) {
  std::string output;
  bool good = aes_256_cbc_whole(encrypt, key.key, key.iv, input, &output);
  if (ok != nullptr)
    *ok = good;
  // A caller that passes `ok` handles a refusal itself; with a null `ok` the refusal becomes an
  // exception.
  if (!good && ok == nullptr)
    throw std::runtime_error("EVP cipher failed");
  return output;
}

std::string evp_encrypt(const key_pair& key, const std::string& plaintext) {
  return evp_run(key, plaintext, true, nullptr);
}

std::string evp_decrypt(const key_pair& key, const std::string& ciphertext, bool* ok) {
  return evp_run(key, ciphertext, false, ok);
}

// Encrypts under a changed key until decryption under `key` fails. One try is not enough, because
// random final bytes form valid padding about once in 256 times.
std::string ciphertext_rejected_by(const key_pair& key, const std::string& plaintext) {
  key_pair other = key;
  for (int attempt = 0;; ++attempt) {
    // The changes add up: the first try alters byte 0 with 0x5a, the second also alters byte 1
    // with 0x5b.
    other.key[attempt % 32] ^= static_cast<unsigned char>(0x5a + attempt);
    std::string ciphertext = evp_encrypt(other, plaintext);
    bool ok = false;
    evp_decrypt(key, ciphertext, &ok);
    if (!ok)
      return ciphertext;
  }
}

void openssl_encrypt_file(const key_pair& key, const std::string& in, const std::string& out) {
  // With -K and -iv the key is used as given, with no password derivation and no salt header, so
  // the output is bare ciphertext like that of evp_encrypt.
  process_result result =
      run_process({"openssl", "enc", "-aes-256-cbc", "-K", hex(key.key, sizeof key.key), "-iv",
                   hex(key.iv, sizeof key.iv), "-in", in, "-out", out});
  if (result.status != 0)
    throw std::runtime_error("openssl enc failed: " + result.err);
}

std::string openssl_encrypt(const key_pair& key, const std::string& plaintext) {
  temp_dir dir;
  write_file(dir / "plain", plaintext);
  openssl_encrypt_file(key, dir / "plain", dir / "sealed");
  // The string is read before `dir` is destroyed and takes both files with it.
  return read_file(dir / "sealed");
}

namespace {

// The first 16 hex digits of the SHA-256 of what `command` writes on its standard output.
std::string id_of_output(const std::string& command) {
  process_result der = run_process({"sh", "-c", command + " | sha256sum"});
  if (der.status != 0 || der.out.size() < 16)
    throw std::runtime_error(command + ": " + der.err);
  return der.out.substr(0, 16);
}

}  // namespace

std::string openssl_key_id(const std::string& public_key_file) {
  // The point is rewritten in uncompressed form before hashing, so compressed and uncompressed
  // files of one key give the same identifier.
  return id_of_output("openssl ec -pubin -in " + shell_quote(public_key_file) +
                      " -conv_form uncompressed -pubout -outform DER 2>/dev/null");
}

std::string openssl_encoding_id(const std::string& public_key_file) {
  // No point form is requested here, unlike in openssl_key_id.
  return id_of_output("openssl pkey -pubin -in " + shell_quote(public_key_file) + " -outform DER");
}

void openssl_convert_point(const std::string& key_file, const std::string& form,
                           const std::string& out) {
  // PEM names a public key in its header line. Without -pubin openssl ec expects a private key,
  // and -pubout keeps the output public.
  bool is_public = read_file(key_file).find("PUBLIC KEY") != std::string::npos;
  std::vector<std::string> argv = {"openssl",    "ec", "-in",  key_file,
                                   "-conv_form", form, "-out", out};
  if (is_public)
    argv.insert(argv.end(), {"-pubin", "-pubout"});
  process_result converted = run_process(argv);
  if (converted.status != 0)
    throw std::runtime_error("openssl ec -conv_form " + form + " failed: " + converted.err);
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return hex(digest, length);
}
