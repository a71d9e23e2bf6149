// ECDSA P-256 with SHA-256 over a package's manifest, through the library's EVP calls.
#pragma once

#include <string>

inline constexpr char signature_name[] = ".fw-signature";

// A new key pair as PEM texts: the private key and the public one.
bool make_signing_key(std::string* private_pem, std::string* public_pem, std::string* problem);

// The signature (DER) of `text` under the private key in the PEM file `key_path`.
bool sign_text(const std::string& key_path, const std::string& text, std::string* signature,
               std::string* problem);

// Whether `signature` signs `text` under the public key in the PEM file `key_path`.
bool signature_matches(const std::string& key_path, const std::string& text,
                       const std::string& signature, std::string* problem);
