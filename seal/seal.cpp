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

int lock_tree(const std::string& setup_dir, bool in_place, unique_fd* lock) {
  lock->reset(open(setup_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!*lock) {
    report(shown_name(setup_dir) + ": not a directory (" + errno_text(errno) + ")");
    return -1;
  }
  if (flock(lock->get(), (in_place ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0)
    return 0;
  report(shown_name(setup_dir) + ": another fw-seal is sealing this tree");
  return -1;
}

int seal_package(const package_listing& listing, const key_pair& key, const seal_options& options,
                 stream_buffers* buffers) {
  bool in_place = options.output.empty();
  // A resumed run's record was made by a run that checked its sizes on the plaintext.
  bool resumed = in_place && listing.has_journal;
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
  if (in_place)
    return seal_in_place(listing, key, options, described, buffers);
  if (check_output_place(listing, options) != 0 || check_plain_tree(listing, key, options) != 0 ||
      check_scripts(listing, options) != 0) {
    return 1;
  }
  return seal_copy(listing, key, options, described, buffers);
}
