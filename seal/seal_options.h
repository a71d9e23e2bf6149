// What a command on a package was asked to do, as the command line gave it.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "seal/signing.h"

// The owner that every entry is recorded with, for a tree that an unprivileged user archives
// with tar --owner=UID --group=GID --numeric-owner.
struct owner_override {
  bool set = false;
  uint32_t uid = 0;
  uint32_t gid = 0;
};

struct seal_options {
  bool quiet = false;
  bool allow_unusual_scripts = false;
  bool has_trailer = false;
  unsigned char trailer[8] = {};
  std::string output;                   // seal a copy into this new directory; empty: seal in place
  signer signing;                       // seal, sign: who signs the manifest
  std::string signing_public_key;       // verify: the signature must match this public key (PEM)
  int manifest_format = 2;              // seal: 1 for devices that know only format 1
  bool all_xattrs = false;              // seal: record every extended attribute
  owner_override owner;                 // seal: record this owner; verify: expect it
  uint32_t security_version = 0;        // seal: the package's; verify, sign: the device's floor
  std::vector<std::string> compatible;  // seal: the models it serves; verify, sign: the device's
  std::string release;                  // seal: its display version
  bool json = false;                    // verify, inspect: one JSON document on standard output
  // The device that verify and sign judge for.
  int verifier = -1;   // 1: one with the package verifier, 0: one without, -1: either
  std::string device;  // a device binary whose version note gives the keys and the rules
};
