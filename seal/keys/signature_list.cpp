/*
 * Converts between a signature file's bytes and a list of key IDs with DER signatures, edits such
 * a list, and judges it against the trusted keys. Format 1 is a bare DER tried under one key after
 * another; other formats are parsed, and each signature is checked under the key its ID names. The
 * verdicts go to `checks` for the caller to show, while the return value says whether enough of
 * them hold.
 */
#include "seal/keys/signature_list.h"

#include <algorithm>
#include <utility>

#include "manifest/signature_file.h"
#include "seal/io/file_io.h"

bool read_signature_list(const std::string& file, std::vector<listed_signature>* out,
                         std::string* err) {
  signature_list list;
  const char* why = nullptr;
  if (parse_signature_list(reinterpret_cast<const unsigned char*>(file.data()), file.size(), &list,
                           &why) != 0) {
    return failed(err, why);
  }
  // Cleared only after a successful parse, so a malformed file leaves the caller's list as it was.
  out->clear();
  for (size_t i = 0; i < list.count; ++i) {
    const package_signature& signature = list.signatures[i];
    // DER is binary and may contain zero bytes, so the length is passed explicitly.
    out->push_back({signature.key_id, std::string(reinterpret_cast<const char*>(signature.der),
                                                  signature.der_length)});
  }
  return true;
}

bool write_signature_list(std::vector<listed_signature> signatures, std::string* file,
                          std::string* err) {
  // Sorting makes the order of the file independent of the order of signing, and puts equal IDs
  // side by side so that the loop below need compare only neighbours. The list was passed by
  // value, so the caller's order is kept.
  std::sort(
      signatures.begin(), signatures.end(),
      [](const listed_signature& a, const listed_signature& b) { return a.key_id < b.key_id; });
  if (signatures.empty() || signatures.size() > most_signatures)
    return failed(err, "a package carries one to 8 signatures");
  for (size_t i = 1; i < signatures.size(); ++i) {
    if (signatures[i].key_id == signatures[i - 1].key_id)
      return failed(err, "two signatures by the key " + signatures[i].key_id);
  }
  // A lone signature has its own form, in which the DER simply runs to the end of the file. With
  // several, each entry states its length: a 71-byte DER follows "key-id <id> 71" and a newline,
  // and one more newline closes it.
  if (signatures.size() == 1) {
    *file =
        std::string(signature_header) + "key-id " + signatures[0].key_id + "\n" + signatures[0].der;
    return true;
  }
  *file = signature_list_header;
  for (const listed_signature& signature : signatures) {
    if (signature.der.size() < shortest_listed_der || signature.der.size() > longest_listed_der) {
      return failed(err,
                    "the signature by the key " + signature.key_id + " is not a P-256 signature");
    }
    *file += "key-id " + signature.key_id + " " + std::to_string(signature.der.size()) + "\n" +
             signature.der + "\n";
  }
  return true;
}

void put_signature(std::vector<listed_signature>* signatures, listed_signature signature,
                   const std::vector<std::string>& other_form_ids) {
  // Erasing comes before adding, so the new signature stays even if its own ID is among
  // `other_form_ids`. With A and B listed, putting a new B with A as the other form leaves just
  // the new B, in its old place.
  std::erase_if(*signatures, [&](const listed_signature& listed) {
    return std::find(other_form_ids.begin(), other_form_ids.end(), listed.key_id) !=
           other_form_ids.end();
  });
  for (listed_signature& listed : *signatures) {
    if (listed.key_id == signature.key_id) {
      listed = std::move(signature);
      return;
    }
  }
  signatures->push_back(std::move(signature));
}

namespace {

// The pointer leads into `keys`, so it holds only while that vector is unchanged.
const trusted_key* key_by_id(const std::vector<trusted_key>& keys, const std::string& id) {
  for (const trusted_key& key : keys) {
    if (key.id == id)
      return &key;
  }
  return nullptr;
}

// The DER alone, as the devices of format 1 take it: under any trusted key.
bool format_1_verifies(const std::vector<trusted_key>& keys, const std::string& text,
                       const std::string& file, std::vector<signature_check>* checks,
                       std::string* err) {
  // A bare DER doesn't say who signed it, so the keys are tried in order and the first match ends
  // the search. Either way one check is recorded, with an empty ID when no key matched.
  for (const trusted_key& key : keys) {
    if (der_verifies(key, text, file)) {
      checks->push_back({key.id, 1, key.shown});
      return true;
    }
  }
  checks->push_back({"", 0, ""});
  return failed(err, "the signature does not match the manifest under " +
                         (keys.size() == 1 ? keys[0].shown : std::string("any trusted key")));
}

}  // namespace

bool signatures_verify(const std::vector<trusted_key>& keys, size_t required,
                       const std::string& text, const std::string& file, int format,
                       std::vector<signature_check>* checks, std::string* err) {
  checks->clear();
  // Decided before parsing, since a format 1 file has no header or key ID to read.
  if (format == 1)
    return format_1_verifies(keys, text, file, checks, err);
  std::vector<listed_signature> signatures;
  if (!read_signature_list(file, &signatures, err))
    return false;
  signature_list counted = {};
  bool verified[most_signatures] = {};
  counted.count = signatures.size();
  for (size_t i = 0; i < signatures.size(); ++i) {
    const trusted_key* key = key_by_id(keys, signatures[i].key_id);
    // `verified` has three values: 1 for a match, 0 for a trusted key whose signature fails, and
    // -1 when no trusted key has this ID.
    signature_check check{signatures[i].key_id, -1, ""};
    if (key != nullptr) {
      check.verified = der_verifies(*key, text, signatures[i].der) ? 1 : 0;
      check.shown = key->shown;
    }
    verified[i] = check.verified == 1;
    // string::copy adds no terminating zero, so the next line does. Only the count and the IDs are
    // filled in `counted`; the verdicts travel in `verified`, under the same indexes.
    signatures[i].key_id.copy(counted.signatures[i].key_id, signing_key_id_digits);
    counted.signatures[i].key_id[signing_key_id_digits] = 0;
    checks->push_back(std::move(check));
  }
  // One signature for a device that requires one: in the words a single signature always had.
  if (signatures.size() == 1 && required == 1 && !verified[0]) {
    const signature_check& only = (*checks)[0];
    if (only.verified == 0)
      return failed(err, "the signature does not match the manifest under " + only.shown);
    // Here the check is -1, an unknown signer. With a single trusted key the message can name both
    // sides; with more it names only the signer.
    if (keys.size() == 1) {
      return failed(err, "signed by the key " + only.key_id + ", not by " + keys[0].shown + " (" +
                             keys[0].id + ")");
    }
    return failed(err, "signed by the key " + only.key_id + ", which this device does not trust");
  }
  // Room for 64 characters of wording, and for most_signatures key IDs with one character more for
  // each.
  char reason[64 + most_signatures * (signing_key_id_digits + 1)];
  if (const char* why =
          signature_count_problem(counted, verified, required, reason, sizeof reason)) {
    return failed(err, why);
  }
  return true;
}
