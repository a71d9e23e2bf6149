// New keys: the AES key file packages are sealed with, and the signing key pair.
#pragma once

#include <string>

// A new random key and IV in the key-file format, to `output` (mode 0600) or, for "", to
// standard output; its fingerprint goes to standard error. A file appears whole or not at
// all, and an existing one is never overwritten. 0, or -1 after a message.
int make_key_file(const std::string& output);
// A new ECDSA P-256 pair: the private key to NAME (PEM, mode 0600), the public one to
// NAME.pub. Both new, or neither. 0, or -1 after a message.
int make_signing_key_pair(const std::string& name);
