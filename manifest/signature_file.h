// The signature file (setup/.fw-signature, sealed), as the signed device reads it and fw-seal
// writes it. One signature keeps the form every signed device has read:
//   fw-seal signature 2
//   key-id 0123456789abcdef
//   DER
// Two to eight, in ascending order of their keys' IDs, each DER closed by a newline:
//   fw-seal signature 3
//   key-id 0123456789abcdef 71
//   DER
//   key-id 89abcdef01234567 70
//   DER
// Built as device code.
#pragma once

#include <stddef.h>

inline constexpr char signature_header[] = "fw-seal signature 2\n";
inline constexpr char signature_list_header[] = "fw-seal signature 3\n";
inline constexpr int signing_key_id_digits = 16;
inline constexpr size_t most_signatures = 8;
// A P-256 signature in DER takes 8 to 72 bytes.
inline constexpr size_t shortest_listed_der = 8;
inline constexpr size_t longest_listed_der = 72;
// The largest signature file of either form, before it is sealed.
inline constexpr size_t largest_signature_text = 1024;

struct package_signature {
  char key_id[signing_key_id_digits + 1];
  const unsigned char* der;  // into the file's bytes
  size_t der_length;
};

struct signature_list {
  int format;  // 2: one signature, 3: a list
  package_signature signatures[most_signatures];
  size_t count;
};

// Finds the key ID (16 hex digits and a zero byte) and the DER in a signature file of format 2.
// Returns 0, or -1 when it is not in that form. What every signed device before lists reads.
int parse_signature_file(const unsigned char* bytes, size_t length, char* key_id,
                         const unsigned char** der, size_t* der_length);

// The signatures of a file of either form, pointing into `bytes`. Returns 0, or -1 with
// `problem` saying what is wrong; nothing of a list is taken unless all of it is in form.
int parse_signature_list(const unsigned char* bytes, size_t length, signature_list* out,
                         const char** problem);

// Why a device that requires `required` signatures by distinct keys it trusts refuses `list`,
// of which `verified[i]` says whether signature i verified under such a key; null when it takes
// it. The reason goes into `out`: the count, and the IDs that verified.
const char* signature_count_problem(const signature_list& list, const bool* verified,
                                    size_t required, char* out, size_t size);
