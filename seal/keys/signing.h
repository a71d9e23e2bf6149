// ECDSA P-256 with SHA-256 over a package's manifest, through the library's EVP calls.
#pragma once

#include <string>
#include <vector>

#include "base/crypto_library.h"

#include "manifest/package_rules.h"

// A new key pair as PEM texts: the private key and the public one.
bool make_signing_key(std::string* private_pem, std::string* public_pem, std::string* err);

// A key is named by a PEM file or by a pkcs11: URI (a key on a token, whose PIN, where one is
// needed, comes from the URI's pin-source or else from the first line of `pin_file`).

// A key's ID: the first 8 bytes, as 16 hex digits, of the SHA-256 of its DER
// SubjectPublicKeyInfo with the point uncompressed, whatever form the key file holds it in. Of a
// private key, its public half's.
bool signing_key_id(const std::string& key_name, bool is_private, const std::string& pin_file,
                    std::string* id, std::string* err);

// A key that signatures are checked with, its ID, and how messages name it.
struct trusted_key {
  std::string shown;
  std::string id;
  // The IDs of its point compressed and hybrid, which signature files written when a key was
  // known by the encoding it came in may name it by.
  std::vector<std::string> other_form_ids;
  key_holder key;
};
// A public key, or a private key's public half (from a file; of a token's key, the key alone).
bool read_trusted_key(const std::string& key_name, bool is_private, const std::string& pin_file,
                      trusted_key* out, std::string* err);
// The PEM text of `key`'s public half, as a NAME.pub holds it.
bool public_key_pem(const trusted_key& key, std::string* pem);
// From the DER of a SubjectPublicKeyInfo, such as a device build carries.
bool trusted_key_from_der(const std::string& der, const std::string& shown, trusted_key* out,
                          std::string* err);
// Whether the DER signature `der` signs `text` under `key`.
bool der_verifies(const trusted_key& key, const std::string& text, const std::string& der);

// Who signs a manifest: a private key (a file or a token's), a command, or a signature made
// elsewhere (DER, in a file). The last two need the public key whose ID the signature file
// records, and the signature must verify under it before anything is written.
struct signer {
  std::string private_key;
  std::string pin_file;  // the PIN of a key by pkcs11: URI, on its first line
  std::string command;
  int command_timeout = 0;  // seconds the command may take before it is ended; 0: no limit
  std::string signature_file;
  std::string public_key;
  bool set() const { return !private_key.empty() || !command.empty() || !signature_file.empty(); }
};

// One signature of a package: the ID of its key and the DER.
struct listed_signature {
  std::string key_id;  // 16 hex digits
  std::string der;
};
// The signature of `text` by `who`, and the ID of the key it verifies under.
bool make_listed_signature(const signer& who, const std::string& text, listed_signature* out,
                           std::string* err);

// The key a signer's signature verifies under: its private key's public half, or the public
// key given with a command or a signature made elsewhere.
bool read_signer_key(const signer& who, trusted_key* out, std::string* err);
