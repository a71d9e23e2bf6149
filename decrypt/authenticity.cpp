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
#include "decrypt/hex_digits.h"
#include "decrypt/holders.h"
#include "decrypt/key_material.h"
#include "decrypt/signing_key.h"

namespace {

constexpr int sha256_bytes = 32;
constexpr char manifest_header[] = "# fw-seal manifest 1";
constexpr char ramdisk_prefix[] = UNSEAL_RAMDISK "/";
// A manifest or signature larger than this is no package's.
constexpr int64_t largest_signed_file = 64 << 20;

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
  EVP_MD_CTX* digest;
  int failures;
  long last_entry;  // the entry the last decrypted file met, -1 for none
};
signed_manifest manifest = {nullptr, nullptr, 0, nullptr, 0, -1};

void not_authentic(const char* path, const char* reason) {
  printf("Package not authentic: %s (%s)\n", path, reason);
  ++manifest.failures;
}

manifest_entry* entries() {
  return manifest.entries;
}

// The whole of a small sealed file, decrypted into a new buffer that `out` owns.
int decrypt_small_file(const char* path, heap_memory* out, size_t* length) {
  unique_fd fd;
  heap_memory sealed;
  heap_memory plain;
  cipher_context context;
  fd.reset(open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  struct stat status;
  if (!fd || fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    not_authentic(path, "missing or not a regular file");
    return -1;
  }
  if (status.st_size <= 0 || status.st_size > largest_signed_file ||
      status.st_size % cipher_block_bytes != 0) {
    not_authentic(path, "not a sealed file");
    return -1;
  }
  size_t size = static_cast<size_t>(status.st_size);
  sealed.reset(malloc(size));
  plain.reset(malloc(size + cipher_block_bytes + 1));
  context.reset(EVP_CIPHER_CTX_new());
  if (!sealed || !plain || !context) {
    not_authentic(path, "out of memory");
    return -1;
  }
  auto* in = static_cast<unsigned char*>(sealed.get());
  auto* text = static_cast<unsigned char*>(plain.get());
  if (read(fd.get(), in, size) != static_cast<ssize_t>(size)) {
    not_authentic(path, "cannot be read");
    return -1;
  }
  int written = 0;
  int last = 0;
  if (EVP_DecryptInit_ex(context.get(), aes_256_cbc(), nullptr, key_slot, iv_slot) != 1 ||
      EVP_DecryptUpdate(context.get(), text, &written, in, static_cast<int>(size)) != 1 ||
      EVP_DecryptFinal_ex(context.get(), text + written, &last) != 1) {
    ERR_clear_error();
    not_authentic(path, "does not decrypt");
    return -1;
  }
  *length = static_cast<size_t>(written + last);
  text[*length] = 0;
  out->reset(plain.release());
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
  int manifest_read = decrypt_small_file(signed_manifest_path, &text_storage, &manifest_length);
  int signature_read = decrypt_small_file(signature_path, &signature, &signature_length);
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

void note_decrypted_file(const char* path, int64_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(manifest.digest, digest, &length);
  manifest.last_entry = -1;
  if (is_signed_file(path))
    return;
  manifest_entry* entry = find_entry(path);
  if (entry == nullptr) {
    not_authentic(path, "not in the manifest");
  } else if (entry->state != entry_state::unmet) {
    not_authentic(path, "met twice");
  } else if (entry->size != size || memcmp(entry->digest, digest, sha256_bytes) != 0) {
    entry->state = entry_state::reported;
    not_authentic(path, "content differs from the manifest");
  } else {
    entry->state = entry_state::met;
    manifest.last_entry = entry - entries();
  }
}

long last_met_entry() {
  return manifest.last_entry;
}

void note_failed_file(const char* path) {
  if (is_signed_file(path))
    return;
  manifest_entry* entry = find_entry(path);
  if (entry == nullptr) {
    not_authentic(path, "not in the manifest");
  } else if (entry->state == entry_state::unmet) {
    entry->state = entry_state::reported;
    not_authentic(path, "did not decrypt");
  }
}

void note_other_name(const char* path, long first_entry) {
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
      printf("Package not authentic: %s%s (missing)\n", ramdisk_prefix, entries()[i].name);
      ++manifest.failures;
    }
  }
  return manifest.failures == 0 ? 0 : -1;
}
