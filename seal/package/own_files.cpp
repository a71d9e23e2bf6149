/*
 * Fills a package_manifest from a listing, then signs and seals its text into the setup directory.
 * start_manifest comes first, set_content adds each payload's size and digest to the entries it
 * made, and write_manifest_files takes the formatted text last, because the signature covers
 * exactly those bytes. planned_manifest_fits formats a copy with placeholder digests to learn the
 * size early.
 */
#include "seal/package/own_files.h"

#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include "base/crypto_library.h"
#include "base/shown_name.h"
#include "seal/io/file_io.h"
#include "seal/io/streams.h"
#include "seal/keys/signature_list.h"
#include "seal/package/temporary_names.h"
#include "seal/package/tree_description.h"

// Stops at the first entry it cannot describe and leaves `out` partly filled, so a caller drops it
// on false. Entries already in `out` are not cleared; start from an empty manifest.
bool start_manifest(const package_listing& listing, const key_pair& key,
                    const sealing_options& options, package_manifest* out, std::string* err) {
  out->format = options.manifest_format;
  out->image_trailer = options.has_trailer;
  out->has_image = !listing.image.empty();
  out->all_xattrs = options.all_xattrs;
  out->fw_seal_version = FW_SEAL_VERSION;
  out->sealing_key = key_fingerprint(key);
  out->security_version = options.security_version;
  out->compatible = options.compatible;
  out->release = options.release;
  std::vector<standing_entry> entries;
  if (!package_entries(listing, &entries, err))
    return false;
  for (const standing_entry& entry : entries) {
    std::string problem;
    if (!describe_entry(listing.source, entry, options.all_xattrs, options.owner,
                        &out->entries[entry.name], &problem)) {
      return failed(err, shown_name(entry.path) + ": " + problem);
    }
  }
  return true;
}

// A name that start_manifest did not record gets a new entry with mode 0 and owner 0:0, so the
// name must match the recorded one exactly.
void set_content(package_manifest* manifest, const std::string& name, int64_t size,
                 const std::string& sha256_hex) {
  manifest_entry& entry = manifest->entries[name];
  entry.size = size;
  entry.sha256_hex = sha256_hex;
}

// The limit applies to the sealed size, not the text's length, and a manifest of exactly the limit
// still fits. The false stands for no trailer, which only an image carries.
bool manifest_fits(const std::string& text, std::string* err) {
  int64_t sealed = sealed_file_bytes(static_cast<int64_t>(text.size()), false);
  return sealed <= largest_sealed_manifest ||
         failed(err, "the manifest would take " + std::to_string(sealed) +
                         " bytes sealed, and the device and verify read at most " +
                         std::to_string(largest_sealed_manifest));
}

bool planned_manifest_fits(const package_listing& listing, const package_manifest& described,
                           std::string* err) {
  // Every payload file with a digest of the one length a digest has, and its size as it
  // stands: what the finished manifest takes, or a little more.
  package_manifest planned = described;
  for (const payload_file& file : listing.files) {
    // A file listed under several names has its content set under each of them, so each one counts
    // toward the size.
    for (const std::string& name : manifest_names(listing, file))
      set_content(&planned, name, file.size, std::string(2 * sha256_bytes, '0'));
  }
  return manifest_fits(format_manifest(planned), err);
}

// Null means no trailer; check_sealed_sizes tests for it when it works out a file's sealed size.
const unsigned char* trailer_of(const payload_file& file, const sealing_options& options) {
  return file.is_image && options.has_trailer ? options.trailer : nullptr;
}

bool replace_with_sealed_text(const std::string& setup_dir, const char* name,
                              const std::string& text, const key_pair& key, const std::string& tag,
                              std::string* err) {
  std::string target = setup_dir + "/" + name;
  std::string temporary = temporary_path(target, tag);
  if (!seal_text(text, temporary, key, err))
    return false;
  if (!rename_into_place(temporary, target, "cannot write " + shown_name(target), err))
    return false;
  // The rename is lasting only once the directory itself is synced. When this fails, the new text
  // already stands under NAME although the result is false.
  return sync_directory(setup_dir) ||
         failed(err, "cannot write " + shown_name(setup_dir) + " (" + errno_text(errno) + ")");
}

bool signature_text(const std::string& manifest_text, const sealing_options& options,
                    std::string* out, std::string* err) {
  std::vector<listed_signature> signatures;
  for (const signer& who : signers_of(options)) {
    // The slot is added first and filled in place; one signer's failure ends the run before `out`
    // is touched.
    signatures.emplace_back();
    if (!make_listed_signature(who, manifest_text, &signatures.back(), err))
      return false;
  }
  out->clear();
  // With two signers and format 1, both signatures are made but only the first signer's is
  // returned.
  if (options.manifest_format == 1 && !signatures.empty()) {
    *out = signatures[0].der;  // the DER alone, as those devices read it
    return true;
  }
  // Without signers `out` stays empty and the result is true, which write_manifest_files takes as
  // no signature file to write.
  return signatures.empty() || write_signature_list(signatures, out, err);
}

bool write_manifest_files(const std::string& setup_dir, const std::string& manifest_text,
                          const key_pair& key, const sealing_options& options,
                          const std::string& tag, std::string* err) {
  std::string signature;
  if (!signature_text(manifest_text, options, &signature, err))
    return false;
  // The signature is written only after the manifest is in place, so a failure in the second step
  // leaves the new manifest standing.
  return replace_with_sealed_text(setup_dir, manifest_file_name, manifest_text, key, tag, err) &&
         (signature.empty() ||
          replace_with_sealed_text(setup_dir, signature_file_name, signature, key, tag, err));
}
