// The package's own files, the manifest and its signature, as fw-seal writes them into a
// package, the same way whether it seals a copy or the tree in place.
#pragma once

#include <string>

#include "seal/io/key_pair.h"
#include "seal/package/listing.h"
#include "seal/package/manifest_writer.h"
#include "seal/package/sealing_options.h"

// The manifest's header and every entry's metadata; the payload's content comes as it is
// sealed.
bool start_manifest(const package_listing& listing, const key_pair& key,
                    const sealing_options& options, package_manifest* out, std::string* err);
void set_content(package_manifest* manifest, const std::string& name, int64_t size,
                 const std::string& sha256_hex);
// The device, and verify, refuse a manifest larger than they read: false when this one is.
bool manifest_fits(const std::string& text, std::string* err);
// The same for the manifest that sealing the listing would write, known before any file is.
bool planned_manifest_fits(const package_listing& listing, const package_manifest& described,
                           std::string* err);
// The trailer that goes after a file's ciphertext: only the image's, when one was given.
const unsigned char* trailer_of(const payload_file& file, const sealing_options& options);
// Seals `text` beside SETUP_DIR/NAME as a temporary of the run `tag` and renames it over NAME,
// so the file changes whole or not at all. A temporary it made and could not rename is
// removed.
bool replace_with_sealed_text(const std::string& setup_dir, const char* name,
                              const std::string& text, const key_pair& key, const std::string& tag,
                              std::string* err);
// The signature file of `manifest_text` by every signer of `options`; "" when there is none.
bool signature_text(const std::string& manifest_text, const sealing_options& options,
                    std::string* out, std::string* err);
// Signs the manifest (with a signer), then seals the manifest and the signature into
// `setup_dir`, each beside as a temporary of the run `tag` and renamed into place. Nothing is
// written when signing fails.
bool write_manifest_files(const std::string& setup_dir, const std::string& manifest_text,
                          const key_pair& key, const sealing_options& options,
                          const std::string& tag, std::string* err);
