// The judgment that ends a seal: the package just written judged for the device it was
// sealed for, each payload file by the identity the seal left it with.
#include "seal/package/judgment.h"

#include <string.h>

#include <algorithm>

#include "seal/io/file_io.h"
#include "seal/keys/signing.h"

bool judging_for_seal(const sealing_options& options, bool in_place, judging_options* out,
                      std::string* err) {
  out->owner = options.owner;
  out->has_trailer = options.has_trailer;
  memcpy(out->trailer, options.trailer, sizeof out->trailer);
  out->own_record = in_place;
  out->format_1 = options.manifest_format == 1;
  out->hand_over = !options.allow_unusual_scripts;
  // A device that trusts every signer, and requires each of them.
  for (const signer& who : signers_of(options)) {
    out->signing_keys.emplace_back();
    if (!read_signer_key(who, &out->signing_keys.back(), err))
      return false;
  }
  out->signatures_required = std::max<size_t>(1, out->signing_keys.size());
  return true;
}

bool judge_written_package(const std::string& setup_dir, const std::string& image,
                           const key_pair& key, const sealing_options& options,
                           const written_files& written, bool in_place, stream_buffers* buffers,
                           std::string* err) {
  judging_options judging;
  package_listing listing;
  if (!judging_for_seal(options, in_place, &judging, err) ||
      !list_package(setup_dir, image,
                    in_place ? listing_mode::judge_own_record : listing_mode::judge, &listing,
                    err)) {
    return false;
  }
  package_verdict verdict;
  judge_package(listing, key, judging, as_written_by(written), buffers, nullptr, &verdict);
  return failures(err, verdict.failures);
}
