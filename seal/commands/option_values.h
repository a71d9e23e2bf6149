// The values fw-seal's options take, read one way for every command that takes them, and the
// usage errors that name what is wrong with one.
#pragma once

#include <stdint.h>

#include <string>

#include "seal/package/tree_description.h"

// 16 hex digits, the 8 bytes of an image trailer.
bool read_trailer(const std::string& text, unsigned char* out);
// A security version, 0 to 4294967295.
bool read_security_version(const std::string& text, uint32_t* out);
// A compatible string or a release: 1 to 64 characters of A-Za-z0-9._,+-, as the manifest
// takes them.
bool is_label(const std::string& text);
// "UID:GID", two numbers.
bool read_owner(const std::string& text, owner_override* out);
// A number of seconds, 1 or more.
bool read_seconds(const std::string& text, int* out);
// "yes" (1) or "no" (0).
bool read_yes_no(const std::string& text, int* out);

inline constexpr char bad_trailer[] = "--image-trailer takes 16 hex digits (8 bytes)";
inline constexpr char bad_security_version[] =
    "a security version is an integer from 0 to 4294967295";
inline constexpr char bad_compatible[] =
    "a compatible string is 1 to 64 characters of A-Za-z0-9._,+-";
inline constexpr char bad_release[] = "a release is 1 to 64 characters of A-Za-z0-9._,+-";
inline constexpr char bad_owner[] = "--owner takes UID:GID, two numbers";
inline constexpr char bad_sign_timeout[] = "--sign-timeout takes a number of seconds, 1 or more";
inline constexpr char lone_sign_timeout[] = "--sign-timeout goes with --sign-command";
inline constexpr char lone_pin_file[] = "--pin-file is the PIN of a key by pkcs11: URI: give one";
inline constexpr char bad_verifier[] = "--verifier takes yes or no";
inline constexpr char one_model[] = "--expect-compatible names one model, the device's";
inline constexpr char bad_signatures_required[] =
    "--signatures-required takes a number from 1 to 8";
inline constexpr char more_signatures_than_keys[] =
    "--signatures-required asks for more signatures than the --signing-key keys given";
inline constexpr char device_and_count[] =
    "--device takes the number of signatures it requires from the device binary; give it without "
    "--signatures-required";
inline constexpr char device_and_rules[] =
    "--device takes the signing keys, the floor and the model from the device binary; give it "
    "without --signing-key, --security-floor and --expect-compatible";
