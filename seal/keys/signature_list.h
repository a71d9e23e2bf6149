// The signatures of a package's signature file, as fw-seal reads, writes and checks them: one
// (the form every signed device reads) or a list of two to eight, by distinct keys.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

#include "seal/keys/signing.h"

// The signatures of a signature file of either form; false with `err` as the device words
// it when the file is not in form.
bool read_signature_list(const std::string& file, std::vector<listed_signature>* out,
                         std::string* err);

// The signature file that holds `signatures`, one to eight by distinct keys: the form of one
// signature, or the list in ascending key-ID order.
bool write_signature_list(std::vector<listed_signature> signatures, std::string* file,
                          std::string* err);

// `signature` put into `signatures` in place of one by the same key, or beside them. One filed
// under the ID of another form of the key's point (`other_form_ids`) is by the same key too,
// and goes.
void put_signature(std::vector<listed_signature>* signatures, listed_signature signature,
                   const std::vector<std::string>& other_form_ids);

// One signature as a device that trusts the keys given sees it.
struct signature_check {
  std::string key_id;
  int verified = -1;  // 1: verifies under its key; 0: does not; -1: a key not given
  std::string shown;  // how messages name its key, when it was given
};

// Whether the signature file `file` of a manifest of `format` carries `required` signatures over
// `text` that verify under distinct keys of `keys`, as a device that trusts those keys and
// requires that many checks it. `checks` gets a row for each signature, in the file's order;
// `err` the reason when it does not.
bool signatures_verify(const std::vector<trusted_key>& keys, size_t required,
                       const std::string& text, const std::string& file, int format,
                       std::vector<signature_check>* checks, std::string* err);
