// What fw-seal checks before it writes anything: each returns 0, or -1 after naming every
// problem it found.
#pragma once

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
// The one gate of a fresh run, in either mode: the tree must be plain. It must hold none of
// fw-seal's own files, and its files must not look sealed under this key already.
int check_plain_tree(const package_listing& listing, const key_pair& key,
                     const seal_options& options);
// --output: OUTDIR must lie outside the setup tree, and neither the tree nor the image inside
// OUTDIR.
int check_output_place(const package_listing& listing, const seal_options& options);
