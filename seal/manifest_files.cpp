/*
 * Builds a package's manifest in two steps and puts it, sealed, into the setup tree.
 * start_manifest fills the header from the options and each entry's metadata from the listing;
 * set_content adds size and digest by name afterwards. The size checks work on formatted text,
 * planned or final. write_manifest_files signs the plain text if asked to, then replaces the
 * sealed files through a temporary and a rename. Where a function here returns a complaint, ""
 * means success.
 */
#include "seal/manifest_files.h"

#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include "base/crypto_library.h"
#include "seal/file_io.h"
#include "seal/shown_name.h"
#include "seal/streams.h"
#include "seal/temporary_names.h"
#include "seal/tree_manifest.h"

// The manifest's header and every entry's metadata; the payload's content comes as it is
// sealed.
std::string start_manifest(const package_listing& listing, const key_pair& key,
                           const seal_options& options, package_manifest* out) {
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
  std::string problem = package_entries(listing, &entries);
  if (!problem.empty())
    return problem;
  // The map slot is created before describe_entry runs, so after a failure `out` holds a partial
  // manifest that must not be used.
  for (const standing_entry& entry : entries) {
    problem = describe_entry(entry, options.all_xattrs, options.owner, &out->entries[entry.name]);
    if (!problem.empty())
      return shown_name(entry.path) + ": " + problem;
  }
  return "";
}

// Leaves the metadata from start_manifest in place and overwrites only these two fields. A name
// not yet in the manifest gets a new entry.
void set_content(package_manifest* manifest, const std::string& name, int64_t size,
                 const std::string& sha256_hex) {
  manifest_entry& entry = manifest->entries[name];
  entry.size = size;
  entry.sha256_hex = sha256_hex;
}

// The limit applies to the sealed length, so the text's length is converted first. A manifest of
// exactly the limit passes.
std::string manifest_size_problem(const std::string& text) {
  int64_t sealed = sealed_file_bytes(static_cast<int64_t>(text.size()), false);
  if (sealed <= largest_sealed_manifest)
    return "";
  return "the manifest would take " + std::to_string(sealed) +
         " bytes sealed, and the device and verify read at most " +
         std::to_string(largest_sealed_manifest);
}

// Needs only names and the sizes in the listing, so it can be asked before any payload is hashed.
// The work is done on a copy, and `described` keeps its entries without content.
std::string planned_manifest_problem(const package_listing& listing,
                                     const package_manifest& described) {
  // Every payload file with a digest of the one length a digest has, and its size as it
  // stands: what the finished manifest takes, or a little more.
  package_manifest planned = described;
  // One payload file can have several names, and each takes its own lines in the text. The
  // placeholder digest is 2 * 32 = 64 digits long.
  for (const payload_file& file : listing.files) {
    for (const std::string& name : manifest_names(listing, file))
      set_content(&planned, name, file.size, std::string(2 * sha256_bytes, '0'));
  }
  return manifest_size_problem(format_manifest(planned));
}

// The pointer is borrowed from `options`; nullptr means the file gets no trailer.
const unsigned char* trailer_of(const payload_file& file, const seal_options& options) {
  return file.is_image && options.has_trailer ? options.trailer : nullptr;
}

std::string replace_with_sealed_text(const std::string& setup_dir, const char* name,
                                     const std::string& text, const key_pair& key,
                                     const std::string& tag) {
  std::string target = setup_dir + "/" + name;
  std::string temporary = temporary_path(target, tag);
  std::string problem = seal_text(text, temporary, key);
  if (!problem.empty())
    return problem;
  // The rename swaps the finished file in at once, so a reader finds the old file or the new one,
  // never half of one.
  if (rename(temporary.c_str(), target.c_str()) != 0) {
    // The message is built before unlink, which may change errno.
    problem = "cannot write " + shown_name(target) + " (" + errno_text(errno) + ")";
    unlink(temporary.c_str());
    return problem;
  }
  // The new name lasts through a power cut only once the directory is synced. A failure here is
  // reported although the new file already stands in place.
  if (sync_directory(setup_dir) != 0)
    return "cannot write " + shown_name(setup_dir) + " (" + errno_text(errno) + ")";
  return "";
}

std::string write_manifest_files(const std::string& setup_dir, const std::string& manifest_text,
                                 const key_pair& key, const seal_options& options,
                                 const std::string& tag) {
  std::string signature;
  std::string problem;
  // Made over the plain manifest text, and before anything is replaced, so a failed signature
  // leaves both files in the tree as they were.
  if (options.signing.set() && !make_signature(options.signing, manifest_text,
                                               options.manifest_format, &signature, &problem)) {
    return problem;
  }
  problem = replace_with_sealed_text(setup_dir, manifest_file_name, manifest_text, key, tag);
  if (problem.empty() && options.signing.set())
    problem = replace_with_sealed_text(setup_dir, signature_file_name, signature, key, tag);
  return problem;
}
