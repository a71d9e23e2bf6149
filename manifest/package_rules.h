// The rules by which a package is taken or refused beyond the comparison of each entry with its
// record: the package's own files, the limits, the manifest's format, the image and its
// trailer, the fleet rules and the hand-over scripts. The signed device applies them, and
// fw-seal's verify, seal and sign judge by the same code. Built as device code.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "base/package_layout.h"
#include "manifest/manifest_format.h"
#include "manifest/signature_file.h"

// The package's own files at the top of its setup tree: sealed, and listed nowhere. By their
// names in the tree, in the manifest and messages, and on the device.
#define UNSEAL_MANIFEST_FILE ".fw-manifest"
#define UNSEAL_SIGNATURE_FILE ".fw-signature"
inline constexpr char manifest_file_name[] = UNSEAL_MANIFEST_FILE;
inline constexpr char signature_file_name[] = UNSEAL_SIGNATURE_FILE;
inline constexpr char manifest_entry_name[] = "setup/" UNSEAL_MANIFEST_FILE;
inline constexpr char signature_entry_name[] = "setup/" UNSEAL_SIGNATURE_FILE;
inline constexpr char device_manifest_path[] = UNSEAL_SETUP_ROOT "/" UNSEAL_MANIFEST_FILE;
inline constexpr char device_signature_path[] = UNSEAL_SETUP_ROOT "/" UNSEAL_SIGNATURE_FILE;

// fw-seal's own files in a tree it seals in place, which no package it calls good holds: the
// record of an in-place run at the top of the setup tree, and the temporaries, each beside the
// file it stands for, DIR/.fw-seal.TAG.NAME with a TAG of six characters per run. Before run
// tags, every temporary was DIR/.fw-seal.tmp.
inline constexpr char journal_name[] = ".fw-seal.journal";
inline constexpr char temporary_prefix[] = ".fw-seal.";
inline constexpr int run_tag_length = 6;
inline constexpr char legacy_temporary_name[] = ".fw-seal.tmp";

// Whether `name`, as the manifest names entries ("setup/.fw-manifest"), is one of them.
bool is_package_own_file(const char* name);

// Larger sealed manifests and signatures are refused by the device before they are read: a
// signature file holds at most 1 KiB, which takes one more block sealed.
inline constexpr int64_t largest_sealed_manifest = 16 << 20;
inline constexpr int64_t largest_sealed_signature = largest_signature_text + 16;

// What a file of `plain_bytes` takes sealed: the ciphertext with its padding, and the image
// trailer after it.
int64_t sealed_file_bytes(int64_t plain_bytes, bool trailer);
// Whether the device can map a file of that many plaintext bytes once it is sealed.
bool sealed_file_fits(int64_t plain_bytes, bool trailer);
// Why the device decrypts no sealed file of `file_bytes` bytes, the last `trailer_bytes` of them
// no ciphertext, or null when it may: it maps no file of 2 GiB or more, and the ciphertext is
// whole blocks, one at least. `scratch` holds the reason.
inline constexpr char too_large_file_reason[] = "too large: the device takes less than 2 GiB";
const char* sealed_file_problem(int64_t file_bytes, int64_t trailer_bytes, char* scratch,
                                size_t scratch_size);

// Why a signed device refuses a manifest of this format, or null.
const char* signed_format_problem(int format);

// Why a device that does (or does not) expect an image trailer refuses the package's image,
// or null. A package sealed for the other kind of device would fail at its image with a line
// that says nothing of why.
const char* image_trailer_problem(const manifest_info& info, bool device_expects_trailer);

// Why a package is not for a device with the security-version floor `floor` and the model
// `compatible` ("" for any), or null when it is. `scratch` holds the reason.
const char* package_rule_mismatch(const manifest_info& info, uint32_t floor, const char* compatible,
                                  char* scratch, size_t scratch_size);
// Each rule alone, for a judgment that names every rule the package fails: why its security
// version is below `floor`, why it is not made for `compatible` ("" for any), or null.
const char* security_floor_mismatch(const manifest_info& info, uint32_t floor, char* scratch,
                                    size_t scratch_size);
const char* compatible_mismatch(const manifest_info& info, const char* compatible, char* scratch,
                                size_t scratch_size);

// The scripts that the hand-over runs, as the manifest names them.
inline constexpr const char* handover_script_names[] = {"setup/check", "setup/patch"};

// What the hand-over finds of one script: its entry (not followed), what the entry names with
// its links followed, and whether that is a file this run decrypted.
struct handover_finding {
  bool missing = false;    // no entry of that name
  bool readable = true;    // its status, and that of what it leads to, could be read
  bool link = false;       // the entry is a symbolic link
  bool regular = false;    // what it names is a regular file
  bool decrypted = false;  // and one this run decrypted
};
// Why the hand-over may not run a script found so, or null when it may: a script that is
// missing, plain text, under another key, or a link to anything this run did not decrypt would
// otherwise run as root. Every device applies it; verify names a refusal in the same words.
const char* handover_refusal(const handover_finding& found);

// A signed package's scripts are regular files of its own, never links: why the script
// `name`, found to be a regular file or not, is not one a signed device hands over to, or null.
const char* handover_script_problem(const parsed_manifest& manifest, const char* name,
                                    bool found_regular);

// The package's own files of a signed package are regular files as fw-seal writes them: mode
// 0644, owned by root or by the owner the manifest records for the setup tree (what seal
// --owner records and pack --owner gives them). Why one of `mode` (the permission bits) and
// owner `uid`:`gid` is not, or null. `scratch` holds the reason.
inline constexpr unsigned own_file_mode = 0644;
const char* own_file_problem(const parsed_manifest& manifest, unsigned mode, uint32_t uid,
                             uint32_t gid, char* scratch, size_t scratch_size);

// The reason that names an entry of a directory whose path on the device would be over 1023
// characters; `shown` is its name as messages show it. Held in `scratch`.
const char* too_long_entry_reason(const char* shown, char* scratch, size_t scratch_size);
