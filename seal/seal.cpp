#include "seal/seal.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>

#include "seal/file_io.h"
#include "seal/manifest_files.h"
#include "seal/preflight.h"
#include "seal/progress.h"
#include "seal/seal_copy.h"
#include "seal/seal_in_place.h"
#include "seal/shown_name.h"

int lock_package(const std::string& setup_dir, const std::string& image, bool exclusive,
                 package_locks* locks) {
  locks->tree.reset(open(setup_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!locks->tree) {
    report(shown_name(setup_dir) + ": not a directory (" + errno_text(errno) + ")");
    return -1;
  }
  if (flock(locks->tree.get(), (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    report(shown_name(setup_dir) + ": another fw-seal is sealing this tree");
    return -1;
  }
  if (image.empty())
    return 0;
  // The image lies outside the tree, where another tree's run may seal an image too.
  locks->image.reset(
      open(image.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (!locks->image)
    return 0;  // the listing names what is wrong with it
  if (flock(locks->image.get(), (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    report(shown_name(image) + ": another fw-seal is sealing this image");
    return -1;
  }
  return 0;
}

int seal_package(const package_listing& listing, const key_pair& key, const seal_options& options,
                 stream_buffers* buffers) {
  bool in_place = options.output.empty();
  // A resumed run's record was made by a run that checked its sizes on the plaintext; a tree
  // sealed already holds sealed sizes.
  bool resumed = in_place && (listing.has_journal || listing.has_manifest);
  if (report_problems(listing) != 0 || check_signer(options) != 0 ||
      check_signed_scripts(listing, options) != 0 ||
      (!resumed && check_sealed_sizes(listing, options) != 0) ||
      check_owners(listing, options) != 0) {
    return 1;
  }
  // Every entry's metadata, and the manifest's size, before anything is written.
  package_manifest described;
  std::string problem = start_manifest(listing, key, options, &described);
  if (problem.empty())
    problem = planned_manifest_problem(listing, described);
  if (!problem.empty()) {
    report(problem + "; nothing was written");
    return 1;
  }
  catch_interruptions();
  if (in_place && listing.has_manifest && !listing.has_journal) {
    int finished = finish_sealed_in_place(listing, key, options, described, buffers);
    if (finished >= 0)
      return finished;
  }
  if (in_place)
    return seal_in_place(listing, key, options, described, buffers);
  if (check_output_place(listing, options) != 0 || check_plain_tree(listing, key, options) != 0 ||
      check_scripts(listing, options) != 0) {
    return 1;
  }
  return seal_copy(listing, key, options, described, buffers);
}
