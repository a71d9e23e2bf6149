#include "seal/sign_package.h"

#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "seal/file_io.h"
#include "seal/judgment.h"
#include "seal/manifest_files.h"
#include "seal/preflight.h"
#include "seal/progress.h"
#include "seal/shown_name.h"
#include "seal/signing.h"
#include "seal/temporary_names.h"
#include "seal/verified_manifest.h"

namespace {

int report_verdict(const package_verdict& verdict) {
  for (const std::string& failure : verdict.failures)
    report(failure);
  return verdict.failures.empty() ? 0 : -1;
}

}  // namespace

int sign_package(const package_listing& listing, const key_pair& key, const seal_options& options,
                 bool print_payload, stream_buffers* buffers) {
  verified_manifest manifest;
  std::string problem;
  std::string manifest_path = listing.setup_dir + "/" + manifest_file_name;
  if (open_package_manifest(listing, key, &manifest) != 0)
    return 1;
  file_identity signed_manifest;
  if (!identity_of(manifest_path, &signed_manifest)) {
    report(shown_name(manifest_path) + ": cannot read its status (" + errno_text(errno) + ")");
    return 1;
  }
  if (print_payload) {
    bool written =
        fwrite(manifest.text.data(), 1, manifest.text.size(), stdout) == manifest.text.size() &&
        fflush(stdout) == 0;
    if (!written)
      report("cannot write the payload (" + errno_text(errno) + ")");
    return written ? 0 : 1;
  }
  if (check_signer(options) != 0)
    return 1;
  // The device it is signed for: the signer's key, or the keys of the device binary given, which
  // must hold the signer's.
  judging_options device;
  trusted_key signer;
  if (!judging_options_for(options, key, &device, &problem) ||
      !read_signer_key(options.signing, &signer, &problem)) {
    report(problem + "; nothing was signed");
    return 1;
  }
  if (options.device.empty()) {
    device.signing_keys.push_back(std::move(signer));
  } else if (std::none_of(device.signing_keys.begin(), device.signing_keys.end(),
                          [&](const trusted_key& trusted) { return trusted.id == signer.id; })) {
    report(shown_name(options.device) + ": does not trust the signer's key " + signer.id +
           "; nothing was signed");
    return 1;
  }
  // A tree changed since it was sealed, or one the device would refuse, is never signed: the
  // whole judgment first, as that device judges everything but the signature.
  judging_options unsigned_device;
  unsigned_device.owner = device.owner;
  unsigned_device.security_floor = device.security_floor;
  unsigned_device.compatible = device.compatible;
  unsigned_device.verifier = device.verifier;
  package_verdict before;
  written_files seen;
  judge_package(listing, key, unsigned_device, nullptr, &seen, buffers, nullptr, &before);
  if (report_verdict(before) != 0) {
    report(shown_name(listing.setup_dir) + ": differs from its manifest; nothing was signed");
    return 1;
  }
  // The signer may take its time (a token asking for its PIN); a signal stops it.
  catch_interruptions();
  std::string signature;
  if (!make_signature(options.signing, manifest.text, manifest.parsed.info.format, &signature,
                      &problem)) {
    report(problem + "; nothing was signed");
    return 1;
  }
  file_identity now;
  if (!identity_of(manifest_path, &now) || !same_identity(now, signed_manifest)) {
    report(shown_name(manifest_path) +
           ": changed while it was signed (another process wrote or replaced it); nothing was "
           "signed");
    return 1;
  }
  // Only the signature changes, and whole: sealed beside it, then renamed over it.
  problem = replace_with_sealed_text(listing.setup_dir, signature_file_name, signature, key,
                                     new_run_tag());
  if (!problem.empty()) {
    report(problem);
    return 1;
  }
  // And the package as it now stands is one that device takes.
  package_listing after;
  package_verdict verdict;
  if (list_package(listing.setup_dir, listing.image, listing_mode::judge, &after) != 0)
    return 1;
  judge_package(after, key, device, &seen, nullptr, buffers, nullptr, &verdict);
  if (report_verdict(verdict) != 0) {
    report(shown_name(listing.setup_dir) +
           ": changed while it was signed; the package as it stands does not verify");
    return 1;
  }
  printf("signed %s\n", shown_name(listing.setup_dir).c_str());
  return 0;
}
