#include "decrypt/authenticity.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "decrypt/crypto_library.h"
#include "decrypt/decrypt_file.h"
#include "decrypt/handover_scripts.h"
#include "decrypt/hex_digits.h"
#include "decrypt/holders.h"
#include "decrypt/shown_name.h"
#include "decrypt/key_material.h"
#include "decrypt/signing_key.h"

#if UNSEAL_SIGNED

namespace {

constexpr int sha256_bytes = 32;
constexpr char manifest_header[] = "# fw-seal manifest 1";
constexpr char ramdisk_prefix[] = UNSEAL_RAMDISK "/";

enum class entry_state : unsigned char { unmet, met, reported };

// One line of the manifest: a name under the RAM disk ("setup/..." or "flash.bin").
struct manifest_entry {
  const char* name;
  int64_t size;
  unsigned char digest[sha256_bytes];
  entry_state state;
};

// The run's one table. Like the key material it lives until the hand-over replaces the
// process, so it is plain storage: no destructor runs at exit (nor needs the C++ runtime).
struct signed_manifest {
  char* text;               // the manifest's plaintext; entries point into it
  manifest_entry* entries;  // [count], in the manifest's (sorted) order
  size_t count;
  bool image_trailer;
  EVP_MD_CTX* digest;
  int failures;
};
signed_manifest manifest = {nullptr, nullptr, 0, false, nullptr, 0};

void not_authentic(const char* path, const char* reason) {
  printf("Package not authentic: %s (%s)\n", show_name(path), reason);
  ++manifest.failures;
}

manifest_entry* entries() {
  return manifest.entries;
}

// The whole of a small sealed file, decrypted in place in one new buffer that `out` owns.
// Nothing but a regular file is read: a FIFO or device node is refused without blocking.
int decrypt_small_file(const char* path, int64_t largest, heap_memory* out, size_t* length) {
  unique_fd fd;
  heap_memory buffer;
  cipher_context context;
  fd.reset(open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  struct stat status;
  if (!fd || fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    not_authentic(path, "missing or not a regular file");
    return -1;
  }
  if (status.st_size <= 0 || status.st_size > largest || status.st_size % cipher_block_bytes != 0) {
    not_authentic(path, "not a sealed file");
    return -1;
  }
  size_t size = static_cast<size_t>(status.st_size);
  buffer.reset(malloc(size + 1));
  context.reset(EVP_CIPHER_CTX_new());
  if (!buffer || !context) {
    not_authentic(path, "out of memory");
    return -1;
  }
  auto* bytes = static_cast<unsigned char*>(buffer.get());
  if (read(fd.get(), bytes, size) != static_cast<ssize_t>(size)) {
    not_authentic(path, "cannot be read");
    return -1;
  }
  // CBC decrypts in place when input and output are the same bytes; the plaintext is shorter.
  int written = 0;
  int last = 0;
  if (EVP_DecryptInit_ex(context.get(), aes_256_cbc(), nullptr, key_slot, iv_slot) != 1 ||
      EVP_DecryptUpdate(context.get(), bytes, &written, bytes, static_cast<int>(size)) != 1 ||
      EVP_DecryptFinal_ex(context.get(), bytes + written, &last) != 1) {
    ERR_clear_error();
    not_authentic(path, "does not decrypt");
    return -1;
  }
  *length = static_cast<size_t>(written + last);
  bytes[*length] = 0;
  out->reset(buffer.release());
  return 0;
}

// sha256sum's escapes, undone in place: "\\" and "\n".
bool unescape_in_place(char* name) {
  char* to = name;
  for (const char* from = name; *from != 0; ++from) {
    if (*from != '\\') {
      *to++ = *from;
    } else if (from[1] == '\\' || from[1] == 'n') {
      *to++ = from[1] == 'n' ? '\n' : '\\';
      ++from;
    } else {
      return false;
    }
  }
  *to = 0;
  return true;
}

// Splits the manifest into its table: the size lines come first, then the digest lines for
// the same names in the same order, which is strictly ascending.
int parse_manifest(char* text, size_t length, heap_memory* storage) {
  size_t lines = 0;
  for (size_t i = 0; i < length; ++i)
    lines += text[i] == '\n';
  storage->reset(calloc(lines + 1, sizeof(manifest_entry)));
  if (!*storage) {
    not_authentic(signed_manifest_path, "out of memory");
    return -1;
  }
  auto* table = static_cast<manifest_entry*>(storage->get());
  size_t sizes = 0;
  size_t digests = 0;
  int line_number = 0;
  bool trailer_seen = false;
  for (char* line = text; line < text + length; ++line_number) {
    char* end = static_cast<char*>(memchr(line, '\n', static_cast<size_t>(text + length - line)));
    if (end == nullptr) {
      not_authentic(signed_manifest_path, "a line is not ended");
      return -1;
    }
    *end = 0;
    bool good = true;
    if (line_number == 0) {
      good = strcmp(line, manifest_header) == 0;
    } else if (strcmp(line, "# image-trailer yes") == 0 ||
               strcmp(line, "# image-trailer no") == 0) {
      good = !trailer_seen;
      trailer_seen = true;
      manifest.image_trailer = strcmp(line, "# image-trailer yes") == 0;
    } else if (strncmp(line, "# size ", 7) == 0) {
      char* name = nullptr;
      long long size = strtoll(line + 7, &name, 10);
      good = digests == 0 && name != line + 7 && *name == ' ' && size >= 0 &&
             unescape_in_place(++name) && (sizes == 0 || strcmp(table[sizes - 1].name, name) < 0);
      if (good)
        table[sizes++] = {name, size, {}, entry_state::unmet};
    } else {
      bool escaped = line[0] == '\\';
      char* digest = line + (escaped ? 1 : 0);
      good = digests < sizes && strlen(digest) > 2 * sha256_bytes + 2 &&
             strncmp(digest + 2 * sha256_bytes, "  ", 2) == 0 &&
             decode_hex_bytes(digest, table[digests].digest, sha256_bytes);
      char* name = digest + 2 * sha256_bytes + 2;
      good =
          good && (!escaped || unescape_in_place(name)) && strcmp(name, table[digests].name) == 0;
      ++digests;
    }
    if (!good) {
      char reason[64];
      snprintf(reason, sizeof reason, "malformed at line %d", line_number + 1);
      not_authentic(signed_manifest_path, reason);
      return -1;
    }
    line = end + 1;
  }
  if (!trailer_seen || digests != sizes) {
    not_authentic(signed_manifest_path, "incomplete");
    return -1;
  }
  manifest.count = sizes;
  return 0;
}

manifest_entry* find_entry(const char* path) {
  size_t prefix = sizeof ramdisk_prefix - 1;
  if (strncmp(path, ramdisk_prefix, prefix) != 0)
    return nullptr;
  const char* name = path + prefix;
  size_t low = 0;
  size_t high = manifest.count;
  while (low < high) {
    size_t middle = low + (high - low) / 2;
    int order = strcmp(entries()[middle].name, name);
    if (order == 0)
      return &entries()[middle];
    if (order < 0) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return nullptr;
}

bool is_signed_file(const char* path) {
  return strcmp(path, signed_manifest_path) == 0 || strcmp(path, signature_path) == 0;
}

// A package sealed for the other kind of device would fail at its image with a line that
// says nothing of why.
int check_image_trailer_rule() {
  bool expected = device_expects_image_trailer();
  if (manifest.image_trailer == expected)
    return 0;
  not_authentic(package_image_path, expected
                                        ? "sealed without an image trailer, this device expects one"
                                        : "sealed with an image trailer, this device expects none");
  return -1;
}

void check_decrypted_against_manifest(const char* path, const decrypted_file* file, long* met) {
  if (is_signed_file(path))
    return;
  manifest_entry* entry = find_entry(path);
  if (entry == nullptr) {
    not_authentic(path, "not in the manifest");
  } else if (file == nullptr) {
    if (entry->state == entry_state::unmet) {
      entry->state = entry_state::reported;
      not_authentic(path, "did not decrypt");
    }
  } else if (entry->state != entry_state::unmet) {
    not_authentic(path, "met twice");
  } else if (entry->size != file->size || memcmp(entry->digest, file->sha256, sha256_bytes) != 0) {
    entry->state = entry_state::reported;
    not_authentic(path, "content differs from the manifest");
  } else {
    entry->state = entry_state::met;
    *met = entry - entries();
  }
}

// A signed package's scripts are regular files of its own, never links.
void check_script_is_listed(const char* path) {
  struct stat status;
  manifest_entry* entry = find_entry(path);
  if (lstat(path, &status) != 0 || !S_ISREG(status.st_mode) || entry == nullptr) {
    not_authentic(path, "not a regular file listed in the manifest");
  }
}

}  // namespace

int load_signed_manifest() {
  key_holder key;
  digest_context verifier;
  digest_context file_digest;
  heap_memory text_storage;
  heap_memory table_storage;
  heap_memory signature;
  size_t manifest_length = 0;
  size_t signature_length = 0;
  const unsigned char* der = built_in_signing_key;
  key.reset(d2i_PUBKEY(nullptr, &der, static_cast<long>(built_in_signing_key_bytes)));
  file_digest.reset(EVP_MD_CTX_create());
  verifier.reset(EVP_MD_CTX_create());
  if (!key || !file_digest || !verifier) {
    ERR_print_errors_fp(stderr);
    not_authentic(signature_path, "the built-in key cannot be used");
    return -1;
  }
  int manifest_read = decrypt_small_file(signed_manifest_path, largest_sealed_manifest,
                                         &text_storage, &manifest_length);
  int signature_read =
      decrypt_small_file(signature_path, largest_sealed_signature, &signature, &signature_length);
  if (manifest_read != 0 || signature_read != 0)
    return -1;
  auto* text = static_cast<char*>(text_storage.get());
  if (EVP_DigestVerifyInit(verifier.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestVerifyUpdate(verifier.get(), text, manifest_length) != 1 ||
      EVP_DigestVerifyFinal(verifier.get(), static_cast<unsigned char*>(signature.get()),
                            signature_length) != 1) {
    ERR_clear_error();
    not_authentic(signature_path,
                  "the signature does not match the manifest under the built-in key");
    return -1;
  }
  if (parse_manifest(text, manifest_length, &table_storage) != 0)
    return -1;
  if (check_image_trailer_rule() != 0)
    return -1;
  // Handed to the run's table, which keeps them until the process is replaced.
  manifest.text = static_cast<char*>(text_storage.release());
  manifest.entries = static_cast<manifest_entry*>(table_storage.release());
  manifest.digest = file_digest.release();
  return 0;
}

void begin_file_digest() {
  EVP_DigestInit_ex(manifest.digest, EVP_sha256(), nullptr);
}

void digest_plaintext(const unsigned char* bytes, int length) {
  EVP_DigestUpdate(manifest.digest, bytes, static_cast<size_t>(length));
}

void finish_file_digest(unsigned char* sha256) {
  unsigned int length = 0;
  EVP_DigestFinal_ex(manifest.digest, sha256, &length);
}

bool package_lists_image() {
  return find_entry(package_image_path) != nullptr;
}

void check_image_absent() {
  struct stat status;
  if (lstat(package_image_path, &status) == 0 || errno != ENOENT)
    not_authentic(package_image_path, "not in the manifest");
}

void check_other_name(const char* path, long first_entry) {
  manifest_entry* entry = find_entry(path);
  manifest_entry* first = first_entry < 0 ? nullptr : &entries()[first_entry];
  if (entry == nullptr) {
    not_authentic(path, "not in the manifest");
  } else if (first == nullptr || first->state != entry_state::met || entry->size != first->size ||
             memcmp(entry->digest, first->digest, sha256_bytes) != 0) {
    entry->state = entry_state::reported;
    not_authentic(path, "content differs from the manifest");
  } else {
    entry->state = entry_state::met;
  }
}

int finish_authenticity_check() {
  for (size_t i = 0; i < manifest.count; ++i) {
    if (entries()[i].state == entry_state::unmet) {
      printf("Package not authentic: %s%s (missing)\n", ramdisk_prefix,
             show_name(entries()[i].name));
      ++manifest.failures;
    }
  }
  check_script_is_listed(handover_check_path);
  check_script_is_listed(handover_patch_path);
  return manifest.failures == 0 ? 0 : -1;
}

#endif  // UNSEAL_SIGNED

long check_decrypted_file(const char* path, const decrypted_file* file) {
  if (file != nullptr)
    note_handover_script(*file);
  long met = -1;
#if UNSEAL_SIGNED
  check_decrypted_against_manifest(path, file, &met);
#else
  (void)path;
#endif
  return met;
}
