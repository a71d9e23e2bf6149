// A signing key on a PKCS#11 token, named by a pkcs11: URI (RFC 7512) wherever fw-seal takes a
// key file. The private key stays on the token: the token signs a digest, and fw-seal writes the
// DER signature itself.
#pragma once

#include <string>

#include "base/crypto_library.h"

// Whether `name` is a pkcs11: URI rather than a file.
bool is_token_key_name(const std::string& name);

// The public key of the key `uri` names: of the public-key object it names, or, where it names a
// private key (`is_private`, or type=private), the public key that belongs to that private key,
// read after a login. The module is the URI's module-path or module-name, else every module
// p11-kit is configured with; exactly one token and one key object must match. The PIN is read
// from the URI's pin-source or else from `pin_file` (its first line), once per run; a private key
// needs one. A URI that holds pin-value is refused, as the PIN would show in the process list.
// False with one line in `err`, which names the PKCS#11 return value where a call failed.
bool load_token_key(const std::string& uri, bool is_private, const std::string& pin_file,
                    key_holder* key, std::string* err);

inline constexpr size_t token_digest_bytes = 32;

// The DER ECDSA signature of the SHA-256 `digest` by the private key `uri` names, made by the
// token (CKM_ECDSA), with the login of the run, and a login of its own where the key asks for
// one on every use.
bool token_sign_digest(const std::string& uri, const std::string& pin_file,
                       const unsigned char (&digest)[token_digest_bytes], std::string* der,
                       std::string* err);

// The modules a run loaded, the sessions and logins on their tokens and the PINs it read stay
// for the keys after the first; one of these, held around a command, lets them all go when it
// goes, once the command has freed every key.
struct token_keys_in_use {
  token_keys_in_use() = default;
  token_keys_in_use(const token_keys_in_use&) = delete;
  token_keys_in_use& operator=(const token_keys_in_use&) = delete;
  ~token_keys_in_use();
};
