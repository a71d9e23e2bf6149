#include "decrypt/authenticity.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <utility>

#include "base/crypto_library.h"
#include "base/file_digest.h"
#include "base/holders.h"
#include "base/shown_name.h"
#include "decrypt/decrypt_file.h"
#include "decrypt/key_material.h"
#include "decrypt/signing_key.h"
#include "manifest/entry_check.h"
#include "manifest/entry_rule.h"
#include "manifest/manifest_format.h"
#include "manifest/package_rules.h"
#include "manifest/signature_file.h"

#if UNSEAL_SIGNED

namespace {

constexpr char ramdisk_prefix[] = UNSEAL_RAMDISK "/";

void not_authentic(signed_package* package, const char* path, const char* reason) {
  printf("Package not authentic: %s (%s)\n", show_name(path), reason);
  ++package->failures;
}

// The whole of a small sealed file, decrypted in place in one new buffer that `out` owns;
// `status` gets the file's status as it was read. Nothing but a regular file is read: a FIFO
// or device node is refused without blocking.
int decrypt_small_file(signed_package* package, const char* path, int64_t largest,
                       key_material keys, heap_memory* out, size_t* length,
                       struct stat* status_out) {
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
      EVP_DecryptInit_ex(context.get(), aes_256_cbc(), nullptr, keys.key, keys.iv) == 1 &&
      EVP_DecryptUpdate(context.get(), bytes, &written, bytes, static_cast<int>(size)) == 1;
  // Whole blocks decrypt under any key; the final call, which checks the padding, is where a
  // file sealed under another key fails.
  bool padded = decrypted && EVP_DecryptFinal_ex(context.get(), bytes + written, &last) == 1;
  if (!padded) {
    ERR_clear_error();
    not_authentic(package, path, "does not decrypt");
    if (decrypted && strcmp(path, device_manifest_path) == 0)
      package->manifest_under_other_key = true;
    return -1;
  }
  *length = static_cast<size_t>(written + last);
  bytes[*length] = 0;
  out->reset(buffer.release());
  return 0;
}

bool is_signed_file(const char* path) {
  return strcmp(path, device_manifest_path) == 0 || strcmp(path, device_signature_path) == 0;
}

// The entry of a path on the device, -1 for none.
long find_entry(const signed_package& package, const char* path) {
  size_t prefix = sizeof ramdisk_prefix - 1;
  if (strncmp(path, ramdisk_prefix, prefix) != 0)
    return -1;
  return find_tallied_entry(package.tally, path + prefix);
}

observed_entry observed_from(const struct stat& status, bool control) {
  observed_entry found = {};
  found.kind = kind_of_mode(status.st_mode, control);
  found.mode = status.st_mode & 07777;
  found.uid = status.st_uid;
  found.gid = status.st_gid;
  found.size = status.st_size;
  found.device_major = major(status.st_rdev);
  found.device_minor = minor(status.st_rdev);
  return found;
}

// Compares what was found with the entry of `path`. Returns the entry when they agree, -1
// after a line when they do not.
long check_entry(signed_package* package, const char* path, const observed_entry& found) {
  if (is_signed_file(path))
    return -1;
  size_t prefix = sizeof ramdisk_prefix - 1;
  const char* name = strncmp(path, ramdisk_prefix, prefix) == 0 ? path + prefix : path;
  char scratch[96];
  const char* why = nullptr;
  long index = tally_entry(&package->tally, name, found, path, scratch, sizeof scratch, &why);
  if (index < 0)
    not_authentic(package, path, why);
  return index;
}

// An entry that is not decrypted, checked as it stands: its status, its capability, and what
// defines it (a link's target, a file's digest).
void check_as_it_stands(signed_package* package, int dir_fd, const char* name, const char* path,
                        const struct stat& status, bool control) {
  observed_entry found = observed_from(status, control);
  unsigned char capability[capability_bytes];
  ssize_t capability_length =
      lgetxattr(path, capability_attribute_name, capability, sizeof capability);
  if (capability_length > 0) {
    found.capability = capability;
    found.capability_length = static_cast<size_t>(capability_length);
  }
  char target[tree_path_bytes * 4];
  unsigned char sha256[file_sha256_bytes];
  if (S_ISLNK(status.st_mode)) {
    ssize_t length = readlinkat(dir_fd, name, target, sizeof target);
    if (length < 0) {
      not_authentic(package, path, "its target cannot be read");
      return;
    }
    found.target = reinterpret_cast<unsigned char*>(target);
    found.target_length = static_cast<size_t>(length);
  } else if (S_ISREG(status.st_mode)) {
    if (sha256_of_file_at(dir_fd, name, sha256, &found.size) != 0) {
      not_authentic(package, path, "cannot be read");
      return;
    }
    found.sha256 = sha256;
  }
  check_entry(package, path, found);
}

// Everything below a control directory stands as it came: each entry is compared, nothing
// is decrypted. `dir_fd` is this level's, which the stream closes.
void check_kept_directory(signed_package* package, int dir_fd, const char* path, dev_t device) {
  unique_fd descriptor(dir_fd);
  dir_stream directory(fdopendir(descriptor.get()));
  if (!directory) {
    not_authentic(package, path, "cannot be read");
    return;
  }
  descriptor.release();
  int fd = dirfd(directory.get());
  char child[tree_path_bytes];
  while (struct dirent* entry = readdir(directory.get())) {
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
      continue;
    int length = snprintf(child, sizeof child, "%s/%s", path, name);
    struct stat status;
    if (length < 0 || length >= tree_path_bytes) {
      check_too_long_entry(package, path, name);
      continue;
    }
    if (fstatat(fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
      not_authentic(package, child, "its status cannot be read");
      continue;
    }
    check_kept_entry(package, fd, name, child, status, true, device);
  }
}

void check_script_is_listed(signed_package* package, const char* name) {
  char path[sizeof ramdisk_prefix + 32];
  snprintf(path, sizeof path, "%s%s", ramdisk_prefix, name);
  struct stat status;
  bool regular = lstat(path, &status) == 0 && S_ISREG(status.st_mode);
  if (const char* why = handover_script_problem(package->parsed, name, regular))
    not_authentic(package, path, why);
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

int load_signed_manifest(signed_package* package, key_material keys) {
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
  int manifest_read = decrypt_small_file(package, device_manifest_path, largest_sealed_manifest,
                                         keys, &text_storage, &manifest_length, &manifest_status);
  int signature_read = decrypt_small_file(package, device_signature_path, largest_sealed_signature,
                                          keys, &signature, &signature_length, &signature_status);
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

bool package_lists_image(const signed_package& package) {
  return package.parsed.info.has_image;
}

void check_image_absent(signed_package* package) {
  struct stat status;
  if (lstat(package_image_path, &status) == 0 || errno != ENOENT)
    not_authentic(package, package_image_path, "not in the manifest");
}

void check_directory(signed_package* package, const char* path, const struct stat& status) {
  check_entry(package, path, observed_from(status, false));
}

void check_kept_entry(signed_package* package, int dir_fd, const char* name, const char* path,
                      const struct stat& status, bool control, dev_t device) {
  if (!S_ISDIR(status.st_mode)) {
    check_as_it_stands(package, dir_fd, name, path, status, control);
    return;
  }
  unique_fd sub(openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat opened;
  if (!sub || fstat(sub.get(), &opened) != 0 || opened.st_dev != device) {
    not_authentic(package, path, "cannot be read on the RAM disk");
    return;
  }
  check_entry(package, path, observed_from(opened, true));
  check_kept_directory(package, sub.release(), path, device);
}

void check_too_long_entry(signed_package* package, const char* path, const char* name) {
  char reason[shown_name_bytes + 64];
  not_authentic(package, path, too_long_entry_reason(show_name(name), reason, sizeof reason));
}

void check_other_name(signed_package* package, const char* path, long first_entry,
                      const struct stat& status) {
  long index = find_entry(*package, path);
  const manifest_record* first = first_entry < 0 ? nullptr : &package->parsed.records[first_entry];
  if (index < 0) {
    not_authentic(package, path, "not in the manifest");
    return;
  }
  // The same file: the first name's content, and the status it has now.
  observed_entry found = observed_from(status, false);
  found.size = first == nullptr ? -1 : first->size;
  found.sha256 = first == nullptr ? nullptr : first->sha256;
  found.capability = first == nullptr ? nullptr : first->capability;
  found.capability_length = first == nullptr ? 0 : first->capability_length;
  // Its content is known only as the manifest records it for the first name; when that name
  // did not match, no more can be said of this one than whose file it is.
  if (first == nullptr || package->tally.states[first_entry] != entry_state::met) {
    package->tally.states[index] = entry_state::reported;
    not_authentic(package, path,
                  "a hard link of a file that differs from the manifest under another name");
    return;
  }
  check_entry(package, path, found);
}

int finish_authenticity_check(signed_package* package) {
  for (size_t i = 0; i < package->parsed.count; ++i) {
    if (package->tally.states[i] == entry_state::unmet) {
      const char* name = package->parsed.records[i].name;
      printf("Package not authentic: %s%s (missing)\n", ramdisk_prefix, show_name(name));
      ++package->failures;
    }
  }
  for (const char* script : handover_script_names)
    check_script_is_listed(package, script);
  return package->failures == 0 ? 0 : -1;
}

long check_decrypted_file(signed_package* package, const char* path, const decrypted_file* file) {
  if (is_signed_file(path))
    return -1;
  if (file == nullptr) {
    long index = find_entry(*package, path);
    if (index < 0) {
      not_authentic(package, path, "not in the manifest");
    } else if (package->tally.states[index] == entry_state::unmet) {
      package->tally.states[index] = entry_state::reported;
      not_authentic(package, path, "did not decrypt");
    }
    return -1;
  }
  observed_entry found = {};
  found.kind = manifest_kind::payload;
  found.mode = file->mode & 07777;
  found.uid = file->uid;
  found.gid = file->gid;
  found.size = file->size;
  found.sha256 = file->sha256;
  // The capability as the package brought it, before the decryptor set it again.
  found.capability = file->capability_length > 0 ? file->capability : nullptr;
  found.capability_length = static_cast<size_t>(file->capability_length);
  return check_entry(package, path, found);
}

#endif  // UNSEAL_SIGNED
