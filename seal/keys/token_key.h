// A signing key on a PKCS#11 token, named by a pkcs11: URI (RFC 7512) wherever fw-seal takes a
// key file. The private key stays on the token: fw-seal holds a handle that signs through it.
#pragma once

#include <string>

#include "base/crypto_library.h"

// Whether `name` is a pkcs11: URI rather than a file.
bool is_token_key_name(const std::string& name);

// Loads the key `uri` names: the private key (to sign with), or the public key, which may be
// named by the private key's object as well. The module is the URI's module-path, else the
// engine's default (the p11-kit proxy). The PIN is read from the URI's pin-source or else from
// `pin_file` (its first line); a private key needs one. A URI that holds pin-value is refused,
// as the PIN would show in the process list. A public key comes back as a copy of its own,
// usable after every token is let go. False with one line in `err`.
bool load_token_key(const std::string& uri, bool is_private, const std::string& pin_file,
                    key_holder* key, std::string* err);

// The token a run opened stays open for the keys after the first; one of these, held around a
// command, lets it go when it goes, once the command has freed every key. A module must be let
// go before the process ends, while the module is still whole.
struct token_keys_in_use {
  token_keys_in_use() = default;
  token_keys_in_use(const token_keys_in_use&) = delete;
  token_keys_in_use& operator=(const token_keys_in_use&) = delete;
  ~token_keys_in_use();
};
