#include "seal/sign_package.h"

#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include "seal/file_io.h"
#include "seal/manifest_files.h"
#include "seal/preflight.h"
#include "seal/progress.h"
#include "seal/shown_name.h"
#include "seal/signing.h"
#include "seal/temporary_names.h"
#include "seal/verified_manifest.h"
#include "seal/verify.h"

int sign_package(const package_listing& listing, const key_pair& key, const seal_options& options,
                 bool print_payload, stream_buffers* buffers) {
  verified_manifest manifest;
  std::string problem;
  if (open_package_manifest(listing, key, &manifest) != 0)
    return 1;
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
  // A tree changed since it was sealed is never signed: verify's whole check first, quietly.
  seal_options check = options;
  check.quiet = true;
  check.signing_public_key.clear();
  if (verify_package(listing, key, check, buffers) != 0) {
    report(shown_name(listing.setup_dir) +
           ": differs from its manifest (see above); nothing was signed");
    return 1;
  }
  // From here a signal stops the signer and leaves the old signature; fw-seal then ends by it.
  catch_interruptions();
  std::string signature;
  if (!make_signature(options.signing, manifest.text, manifest.parsed.info.format, &signature,
                      &problem)) {
    report(problem + "; nothing was signed");
    return 1;
  }
  // Only the signature changes, and whole: sealed beside it, then renamed over it.
  problem = replace_with_sealed_text(listing.setup_dir, signature_file_name, signature, key,
                                     new_run_tag());
  if (!problem.empty()) {
    report(problem);
    return 1;
  }
  printf("signed %s\n", shown_name(listing.setup_dir).c_str());
  return 0;
}
