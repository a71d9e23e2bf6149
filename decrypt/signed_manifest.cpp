#include "decrypt/signed_manifest.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "base/crypto_library.h"
#include "base/holders.h"
#include "base/package_layout.h"
#include "base/shown_name.h"
#include "decrypt/decrypt_file.h"
#include "decrypt/key_material.h"
#include "decrypt/signing_key.h"
#include "decrypt/unseal_run.h"
#include "manifest/manifest_format.h"
#include "manifest/package_rules.h"
#include "manifest/signature_file.h"

#if UNSEAL_SIGNED

namespace {

// The whole of a small sealed file, decrypted in place under the run's keys in one new buffer
// that `out` owns; `status` gets the file's status as it was read. Nothing but a regular file
// is read: a FIFO or device node is refused without blocking.
int decrypt_small_file(unseal_run* run, const char* path, int64_t largest, heap_memory* out,
                       size_t* length, struct stat* status_out) {
  signed_package* package = &run->package;
  unique_fd fd(open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  struct stat& status = *status_out;
  if (!fd || fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    not_authentic(package, path, "missing or not a regular file");
    return -1;
  }
  if (status.st_size <= 0 || status.st_size > largest || status.st_size % cipher_block_bytes != 0) {
    not_authentic(package, path, "not a sealed file");
    return -1;
  }
  size_t size = static_cast<size_t>(status.st_size);
  heap_memory buffer(malloc(size + 1));
  cipher_context context(EVP_CIPHER_CTX_new());
  if (!buffer || !context) {
    not_authentic(package, path, "out of memory");
    return -1;
  }
  auto* bytes = static_cast<unsigned char*>(buffer.get());
  if (read(fd.get(), bytes, size) != static_cast<ssize_t>(size)) {
    not_authentic(package, path, "cannot be read");
    return -1;
  }
  // CBC decrypts in place when input and output are the same bytes; the plaintext is shorter.
  int written = 0;
  int last = 0;
  bool decrypted =
      EVP_DecryptInit_ex(context.get(), aes_256_cbc(), nullptr, run->keys.key, run->keys.iv) == 1 &&
      EVP_DecryptUpdate(context.get(), bytes, &written, bytes, static_cast<int>(size)) == 1;
  // Whole blocks decrypt under any key; the final call, which checks the padding, is where a
  // file sealed under another key fails.
  bool padded = decrypted && EVP_DecryptFinal_ex(context.get(), bytes + written, &last) == 1;
  if (!padded) {
    ERR_clear_error();
    not_authentic(package, path, "does not decrypt");
    if (decrypted && strcmp(path, device_manifest_path) == 0)
      run->manifest_under_other_key = true;
    return -1;
  }
  *length = static_cast<size_t>(written + last);
  bytes[*length] = 0;
  out->reset(buffer.release());
  return 0;
}

const trusted_signing_key* trusted_key_of(const char* id) {
  for (size_t i = 0; i < trusted_signing_key_count; ++i) {
    if (strcmp(trusted_signing_keys[i].id, id) == 0)
      return &trusted_signing_keys[i];
  }
  return nullptr;
}

// Whether `signature` signs the manifest's text under `trusted`. Returns 1 or 0, or -1 after
// a line when the built-in key cannot be used.
int signature_verifies(signed_package* package, EVP_MD_CTX* verifier,
                       const trusted_signing_key& trusted, const char* text, size_t text_length,
                       const package_signature& signature) {
  const unsigned char* der = trusted.der;
  key_holder key(d2i_PUBKEY(nullptr, &der, static_cast<long>(trusted.der_bytes)));
  if (!key) {
    ERR_print_errors_fp(stderr);
    not_authentic(package, device_signature_path, "the built-in key cannot be used");
    return -1;
  }
  // The context is used for each signature in turn: reset, or it keeps the first key.
  EVP_MD_CTX_reset(verifier);
  bool verifies = EVP_DigestVerifyInit(verifier, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
                  EVP_DigestVerifyUpdate(verifier, text, text_length) == 1 &&
                  EVP_DigestVerifyFinal(verifier, signature.der, signature.der_length) == 1;
  ERR_clear_error();
  return verifies ? 1 : 0;
}

// The signatures over the manifest's text: as many by distinct trusted keys as this device
// requires must verify. A signature by a key it does not trust is passed over, one that does
// not verify is not counted. Returns 0, or -1 after a line.
int check_signatures(signed_package* package, EVP_MD_CTX* verifier, const char* text,
                     size_t text_length, const unsigned char* file, size_t file_length) {
  signature_list list;
  const char* problem = nullptr;
  if (parse_signature_list(file, file_length, &list, &problem) != 0) {
    not_authentic(package, device_signature_path, problem);
    return -1;
  }
  bool verified[most_signatures] = {};
  for (size_t i = 0; i < list.count; ++i) {
    const trusted_signing_key* trusted = trusted_key_of(list.signatures[i].key_id);
    if (trusted == nullptr)
      continue;
    int verifies =
        signature_verifies(package, verifier, *trusted, text, text_length, list.signatures[i]);
    if (verifies < 0)
      return -1;
    verified[i] = verifies == 1;
  }
  // One signature for a device that requires one is refused in the words it always was.
  if (list.format == 2 && device_signatures_required == 1 && !verified[0]) {
    char reason[96];
    const char* id = list.signatures[0].key_id;
    if (trusted_key_of(id) == nullptr) {
      snprintf(reason, sizeof reason, "signed by the key %s, which this device does not trust", id);
    } else {
      snprintf(reason, sizeof reason, "the signature does not match the manifest under its key");
    }
    not_authentic(package, device_signature_path, reason);
    return -1;
  }
  char reason[64 + most_signatures * (signing_key_id_digits + 1)];
  if (const char* why = signature_count_problem(list, verified, device_signatures_required, reason,
                                                sizeof reason)) {
    not_authentic(package, device_signature_path, why);
    return -1;
  }
  return 0;
}

// The signed text's table, into `package->parsed` (its records into `table`), held to this
// device's rules. Returns 0, or -1 after a line.
int parse_signed_manifest(signed_package* package, char* text, size_t length, heap_memory* table) {
  void* records = nullptr;
  manifest_problem problem;
  int parsed = parse_manifest_text(text, length, &package->parsed, &records, &problem);
  table->reset(records);
  if (parsed != 0) {
    char reason[96];
    snprintf(reason, sizeof reason, "malformed at line %d: %s", problem.line, problem.what);
    not_authentic(package, device_manifest_path, reason);
    return -1;
  }
  if (const char* why = signed_format_problem(package->parsed.info.format)) {
    not_authentic(package, device_manifest_path, why);
    return -1;
  }
  // An older package, or one for another model, is refused before anything of it is decrypted.
  char rule[1280];
  if (const char* why = package_rule_mismatch(package->parsed.info, device_security_version,
                                              device_compatible, rule, sizeof rule)) {
    not_authentic(package, device_manifest_path, why);
    return -1;
  }
  if (const char* why =
          image_trailer_problem(package->parsed.info, device_expects_image_trailer())) {
    not_authentic(package, package_image_path, why);
    return -1;
  }
  return 0;
}

// The manifest and its signature must stand as fw-seal writes them, by the rule the signed
// manifest gives. Returns 0, or -1 after a line for each that does not.
int check_own_files(signed_package* package, const struct stat& manifest,
                    const struct stat& signature) {
  int result = 0;
  const struct {
    const char* path;
    const struct stat& status;
  } own_files[] = {{device_manifest_path, manifest}, {device_signature_path, signature}};
  for (const auto& own : own_files) {
    char reason[96];
    if (const char* why =
            own_file_problem(package->parsed, own.status.st_mode & 07777, own.status.st_uid,
                             own.status.st_gid, reason, sizeof reason)) {
      not_authentic(package, own.path, why);
      result = -1;
    }
  }
  return result;
}
}  // namespace

void not_authentic(signed_package* package, const char* path, const char* reason) {
  printf("Package not authentic: %s (%s)\n", show_name(path), reason);
  ++package->failures;
}

int load_signed_manifest(unseal_run* run) {
  signed_package* package = &run->package;
  digest_context file_digest(EVP_MD_CTX_create());
  digest_context verifier(EVP_MD_CTX_create());
  if (!file_digest || !verifier) {
    not_authentic(package, device_signature_path, "out of memory");
    return -1;
  }
  // The manifest is read only from the setup tree itself: a root that is a link (or lies on
  // another filesystem) would have it read from wherever the link leads.
  struct stat ramdisk;
  struct stat root;
  if (stat(ramdisk_path, &ramdisk) != 0 || lstat(setup_root_path, &root) != 0 ||
      !S_ISDIR(root.st_mode) || root.st_dev != ramdisk.st_dev) {
    not_authentic(package, setup_root_path, "not a directory of the RAM disk");
    return -1;
  }
  heap_memory text_storage;
  heap_memory signature;
  size_t manifest_length = 0;
  size_t signature_length = 0;
  struct stat manifest_status;
  struct stat signature_status;
  int manifest_read = decrypt_small_file(run, device_manifest_path, largest_sealed_manifest,
                                         &text_storage, &manifest_length, &manifest_status);
  int signature_read = decrypt_small_file(run, device_signature_path, largest_sealed_signature,
                                          &signature, &signature_length, &signature_status);
  if (manifest_read != 0 || signature_read != 0)
    return -1;
  // Refused whatever its signature: it does not say enough of the tree to be proved.
  auto* text = static_cast<char*>(text_storage.get());
  if (strncmp(text, manifest_header_1, sizeof manifest_header_1 - 1) == 0 &&
      text[sizeof manifest_header_1 - 1] == '\n') {
    not_authentic(package, device_manifest_path, signed_format_problem(1));
    return -1;
  }
  if (check_signatures(package, verifier.get(), text, manifest_length,
                       static_cast<unsigned char*>(signature.get()), signature_length) != 0) {
    return -1;
  }
  heap_memory table;
  if (parse_signed_manifest(package, text, manifest_length, &table) != 0 ||
      check_own_files(package, manifest_status, signature_status) != 0) {
    return -1;
  }
  heap_memory states(calloc(package->parsed.count + 1, sizeof(entry_state)));
  if (!states) {
    not_authentic(package, device_manifest_path, "out of memory");
    return -1;
  }
  // The run's record keeps them to its end.
  package->text = std::move(text_storage);
  package->table = std::move(table);
  package->tally = {&package->parsed, static_cast<entry_state*>(states.get())};
  package->states = std::move(states);
  package->digest = std::move(file_digest);
  return 0;
}

#endif  // UNSEAL_SIGNED
