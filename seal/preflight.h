// What fw-seal checks before it writes anything: each returns 0, or -1 after naming every
// problem it found.
#pragma once

#include <stddef.h>

#include <vector>

#include "seal/key_file.h"
#include "seal/listing.h"
#include "seal/seal_options.h"

// Entries the device would not handle, found by the listing.
int report_problems(const package_listing& listing);
// The device runs "check && patch" through /bin/sh -c: both must be scripts it can run, unless
// --allow-unusual-scripts says otherwise.
int check_scripts(const package_listing& listing, const seal_options& options);
// A signed device hands over only to scripts that are regular files of the manifest, whatever
// --allow-unusual-scripts says.
int check_signed_scripts(const package_listing& listing, const seal_options& options);
// The signer's key must be one it can sign with before anything is written.
int check_signer(const seal_options& options);
// The device maps files of less than 2 GiB: every payload file must fit once it is sealed.
int check_sealed_sizes(const package_listing& listing, const seal_options& options);
// What fw-seal writes is owned by the user it runs as: unless that is root, or --owner records
// the owner the archive will give, every entry it writes must be owned by that user and one of
// its groups, or the manifest would record an owner the package does not have.
int check_owners(const package_listing& listing, const seal_options& options);
// The one gate of a fresh run, in either mode: the tree must be plain. It must hold none of
// fw-seal's own files, and its files must not look sealed under this key already.
int check_plain_tree(const package_listing& listing, const key_pair& key,
                     const seal_options& options);
// Whether the files that end in valid padding under the key, `padding_lengths` (1 to 16 bytes
// each) among `candidates` files whose length is a positive multiple of 16, are more than
// chance gives a plain tree once in a billion.
bool beyond_chance(const std::vector<int>& padding_lengths, size_t candidates);
// --output: OUTDIR must lie outside the setup tree, and neither the tree nor the image inside
// OUTDIR.
int check_output_place(const package_listing& listing, const seal_options& options);
