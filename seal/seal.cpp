#include "seal/seal.h"

#include "seal/preflight.h"
#include "seal/progress.h"
#include "seal/seal_copy.h"
#include "seal/seal_in_place.h"

int seal_package(const package_listing& listing, const key_pair& key, const seal_options& options,
                 stream_buffers* buffers) {
  if (report_problems(listing) != 0 || check_signed_scripts(listing, options) != 0)
    return 1;
  catch_interruptions();
  if (options.output.empty())
    return seal_in_place(listing, key, options, buffers);
  if (check_output_place(listing, options) != 0 || check_plain_tree(listing, key, options) != 0 ||
      check_scripts(listing, options) != 0) {
    return 1;
  }
  return seal_copy(listing, key, options, buffers);
}
