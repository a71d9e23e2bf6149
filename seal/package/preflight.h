// What fw-seal checks before it writes anything: each returns true, or false with every problem
// it found in `err`, one to a line.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

#include "seal/io/key_pair.h"
#include "seal/package/listing.h"
#include "seal/package/sealing_options.h"

// Entries the device would not handle, found by the listing.
bool check_listing(const package_listing& listing, std::string* err);
// A signed device hands over only to scripts that are regular files of the manifest, whatever
// --allow-unusual-scripts says.
bool check_signed_scripts(const package_listing& listing, const sealing_options& options,
                          std::string* err);
// The signer's key must be one it can sign with before anything is written.
bool check_signer(const signer& who, std::string* err);
// Each signer of a seal, and no key twice; `ids`, when given, gets their key IDs, sorted.
bool check_signers(const sealing_options& options, std::string* err,
                   std::vector<std::string>* ids = nullptr);
// The device maps files of less than 2 GiB: every payload file must fit once it is sealed.
bool check_sealed_sizes(const package_listing& listing, const sealing_options& options,
                        std::string* err);
// What fw-seal writes is owned by the user it runs as: unless that is root, or --owner records
// the owner the archive will give, every entry it writes must be owned by that user and one of
// its groups, or the manifest would record an owner the package does not have.
bool check_owners(const package_listing& listing, const sealing_options& options, std::string* err);
// The one gate of a fresh run, in either mode: the tree must be plain, with scripts the device
// can run. It must hold none of fw-seal's own files, and its files must not look sealed under
// this key already. `warnings` gets what the engineer should hear of an image that may have
// been sealed before. `plain_fds`, when the run holds the payload files open already (by the
// listing's files), are read instead of opening each file again; empty, each is opened by its
// name.
bool check_fresh_tree(const package_listing& listing, const key_pair& key,
                      const sealing_options& options, const std::vector<int>& plain_fds,
                      std::vector<std::string>* warnings, std::string* err);
// Whether the files that end in valid padding under the key, `padding_lengths` (1 to 16 bytes
// each) among `candidates` files whose length is a positive multiple of 16, are more than
// chance gives a plain tree once in a billion.
bool beyond_chance(const std::vector<int>& padding_lengths, size_t candidates);
// --output: OUTDIR must lie outside the setup tree, and neither the tree nor the image inside
// OUTDIR.
bool check_output_place(const package_listing& listing, const sealing_options& options,
                        std::string* err);
