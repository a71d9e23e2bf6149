/*
 * Settles which device a package is judged for, from either a device binary or separate options,
 * and puts the result into one judging_options. check_device_options comes first and reads no
 * file, so it can only compare what was given and count key paths. judging_options_for then reads
 * the keys or the binary's note, and counts again once the key IDs are known.
 */
#include "seal/commands/device_options.h"

#include <algorithm>

#include "base/shown_name.h"
#include "seal/io/file_io.h"
#include "seal/io/key_pair.h"
#include "seal/keys/signing.h"
#include "seal/package/device_note.h"

bool check_device_options(const judged_device& device, std::string* err) {
  if (!device.binary.empty()) {
    if (device.signatures_required_given) {
      return failed(err,
                    "--device takes the number of signatures it requires from the device binary; "
                    "give it without --signatures-required");
    }
    return (device.signing_public_keys.empty() && device.security_floor == 0 &&
            device.compatible.empty()) ||
           failed(err,
                  "--device takes the signing keys, the floor and the model from the device "
                  "binary; give it without --signing-key, --security-floor and "
                  "--expect-compatible");
  }
  // The floor of 1 lets a count of 1 pass with no key given. With two keys, 2 passes and 3 is
  // refused.
  return device.signatures_required <= std::max<size_t>(1, device.signing_public_keys.size()) ||
         failed(err,
                "--signatures-required asks for more signatures than the --signing-key keys "
                "given");
}

bool judging_options_for(const judged_device& device, const key_pair& key, judging_options* out,
                         std::string* err) {
  // The floor and model set here stand only without a device binary; the note's values replace
  // them below. On failure `out` may be left partly filled.
  out->owner = device.owner;
  out->security_floor = device.security_floor;
  out->compatible = device.compatible;
  out->verifier = device.verifier;
  if (!device.binary.empty()) {
    device_note note;
    if (!read_device_note(device.binary, &note, err))
      return false;
    if (note.aes_fingerprint != key_fingerprint(key)) {
      return failed(err, shown_name(device.binary) + ": built with the key " +
                             note.aes_fingerprint + ", not with this one (" + key_fingerprint(key) +
                             ")");
    }
    out->security_floor = note.security_version;
    out->compatible = note.compatible;
    out->signatures_required = note.signatures_required;
    for (size_t i = 0; i < note.public_keys.size(); ++i) {
      out->signing_keys.emplace_back();
      trusted_key& trusted = out->signing_keys.back();
      if (!trusted_key_from_der(note.public_keys[i], "the device's key", &trusted, err))
        return false;
      // The device finds a key by the ID its build recorded, which a build from before keys
      // were known by their uncompressed point took from the encoding it was given.
      if (i < note.key_ids.size())
        trusted.id = note.key_ids[i];
    }
    return true;
  }
  // Keys are added to the end of the list, so `out` must arrive with none for the count below to
  // be right.
  for (const std::string& path : device.signing_public_keys) {
    out->signing_keys.emplace_back();
    if (!read_trusted_key(path, false, "", &out->signing_keys.back(), err))
      return false;
  }
  out->signatures_required = device.signatures_required;
  // One key given through two files counts once. Keys A, A and B with a required count of 3 pass
  // check_device_options, which sees three paths, but fail here with two distinct IDs.
  size_t distinct = 0;
  for (size_t i = 0; i < out->signing_keys.size(); ++i) {
    bool earlier = false;
    for (size_t j = 0; j < i; ++j)
      earlier = earlier || out->signing_keys[j].id == out->signing_keys[i].id;
    distinct += earlier ? 0 : 1;
  }
  return out->signatures_required <= std::max<size_t>(1, distinct) ||
         failed(err,
                "--signatures-required asks for more signatures than the distinct keys "
                "given");
}
