#include "seal/package/seal_copy.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "base/holders.h"
#include "base/shown_name.h"
#include "seal/io/file_io.h"
#include "seal/io/metadata.h"
#include "seal/io/progress.h"
#include "seal/package/judgment.h"
#include "seal/package/own_files.h"
#include "seal/package/preflight.h"
#include "seal/package/temporary_names.h"
#include "seal/package/work_directory.h"

namespace {

// One sealed copy in the making.
struct copy_run {
  const package_listing& listing;
  const key_pair& key;
  const sealing_options& options;
  stream_buffers* buffers;
  package_manifest manifest;  // every entry's metadata, and each file's content once sealed
  std::string tag = new_run_tag();
  work_directory building{};
  std::string setup{};  // building/setup
  progress shown{};
  std::vector<std::string> sealed_as{};  // per payload file: where its first name was sealed
  written_files written{};

  // "PATH: problem; nothing was written to OUTDIR".
  bool fail(const std::string& path, const std::string& problem, std::string* err) {
    shown.break_line();
    return failed(err, shown_name(path) + ": " + problem + "; nothing was written to " +
                           shown_name(options.output));
  }
  bool stopped(std::string* err) {
    shown.break_line();
    return failed(err, "interrupted; nothing was written to " + shown_name(options.output));
  }
};

// The phases, in order.

// OUTDIR is new, outside the tree, and the work directory beside it is made and locked.
bool claim_output(copy_run* run, std::string* err) {
  const std::string& output = run->options.output;
  struct stat existing;
  if (lstat(output.c_str(), &existing) == 0) {
    return failed(
        err, shown_name(output) + ": exists; fw-seal writes a package only into a new directory");
  }
  if (!claim_work_directory(output, &run->building, err))
    return false;
  run->setup = run->building.path + "/setup";
  return mkdir(run->setup.c_str(), 0700) == 0 ||
         failed(err, "cannot create " + shown_name(run->setup) + " (" + errno_text(errno) + ")");
}

// The identity of a sealed file, at `path`, under every name it has, as this run leaves it.
void left_as_sealed(copy_run* run, const payload_file& file, const std::string& path) {
  file_identity identity;
  identity_of(path, &identity);
  for (const std::string& name : manifest_names(run->listing, file))
    run->written[name].identity = identity;
}

// A payload file, or the image, sealed into `to`, its content entered under every name it has.
bool seal_first(copy_run* run, const payload_file& file, const std::string& to, std::string* err) {
  stream_totals sealed;
  if (!seal_new_file(file.names[0], to, run->key, trailer_of(file, run->options), false,
                     run->buffers, &run->shown, &sealed, err)) {
    return false;
  }
  for (const std::string& name : manifest_names(run->listing, file)) {
    set_content(&run->manifest, name, sealed.plain_bytes, sealed.sha256_hex);
    run->written[name] = {{}, sealed.plain_bytes, sealed.sha256_hex, ""};
  }
  left_as_sealed(run, file, to);
  run->shown.finish_file(file.size);
  return true;
}

// A payload file sealed into `to`, or linked to where its first name was sealed.
bool seal_payload(copy_run* run, const tree_entry& entry, const std::string& to, std::string* err) {
  const payload_file& file = run->listing.files[entry.file];
  std::string& first = run->sealed_as[entry.file];
  if (first.empty()) {
    first = to;
    return seal_first(run, file, to, err);
  }
  if (link(first.c_str(), to.c_str()) != 0)
    return failed(err, "cannot link " + shown_name(to) + " (" + errno_text(errno) + ")");
  left_as_sealed(run, file, to);  // a new name changes its identity
  return true;
}

// Every entry of the tree, parents first: directories made, payload sealed, the rest copied
// as it stands.
bool copy_entries(copy_run* run, std::string* err) {
  run->sealed_as.assign(run->listing.files.size(), "");
  for (const tree_entry& entry : run->listing.entries) {
    if (interruption_pending())
      return run->stopped(err);
    std::string from = run->listing.setup_dir + "/" + entry.relative;
    std::string to = run->setup + "/" + entry.relative;
    std::string problem;
    bool done = true;
    switch (entry.kind) {
      case entry_kind::directory:
        done = mkdir(to.c_str(), 0700) == 0 ||
               failed(&problem, "cannot create " + shown_name(to) + " (" + errno_text(errno) + ")");
        break;
      case entry_kind::file:
        done = seal_payload(run, entry, to, &problem);
        break;
      case entry_kind::control_file:
      case entry_kind::link:
      case entry_kind::special:
        done = copy_verbatim(from, entry.status, to, run->buffers, &problem);
        break;
      case entry_kind::too_long:
        break;
    }
    if (!done)
      return interruption_pending() ? run->stopped(err) : run->fail(from, problem, err);
  }
  return true;
}

bool seal_image(copy_run* run, std::string* err) {
  for (const payload_file& file : run->listing.files) {
    std::string problem;
    if (file.is_image &&
        !seal_first(run, file, run->building.path + "/" + manifest_image_name, &problem)) {
      return interruption_pending() ? run->stopped(err) : run->fail(file.names[0], problem, err);
    }
  }
  run->shown.break_line();
  return !interruption_pending() || run->stopped(err);
}

// The manifest, sealed like any payload file, and its signature.
bool write_own_files(copy_run* run, std::string* err) {
  std::string manifest_text = format_manifest(run->manifest);
  std::string problem;
  if (!manifest_fits(manifest_text, &problem) ||
      !write_manifest_files(run->setup, manifest_text, run->key, run->options, run->tag,
                            &problem)) {
    return run->fail(run->options.output + "/setup/" + manifest_file_name, problem, err);
  }
  return true;
}

// The directories' own metadata, the deepest first so that nothing changes their times
// afterwards, then the root's; then everything written out.
bool finish_directories(copy_run* run, std::string* err) {
  const package_listing& listing = run->listing;
  std::string problem;
  for (size_t i = listing.entries.size(); i-- > 0;) {
    const tree_entry& entry = listing.entries[i];
    if (entry.kind == entry_kind::directory &&
        !copy_metadata(listing.setup_dir + "/" + entry.relative, entry.status,
                       run->setup + "/" + entry.relative, &problem)) {
      return run->fail(listing.setup_dir + "/" + entry.relative, problem, err);
    }
  }
  struct stat root;
  bool done = (lstat(listing.setup_dir.c_str(), &root) == 0 ||
               failed(&problem, "cannot read its status (" + errno_text(errno) + ")")) &&
              copy_metadata(listing.setup_dir, root, run->setup, &problem) &&
              (chmod(run->building.path.c_str(), 0755) == 0 ||
               failed(&problem, "cannot set its mode (" + errno_text(errno) + ")")) &&
              (syncfs_of(run->building.path) ||
               failed(&problem, "cannot write it out (" + errno_text(errno) + ")"));
  return done || run->fail(listing.setup_dir, problem, err);
}

// The copy must be what was sealed, every file as this run left it.
bool judge_copy(copy_run* run, std::string* err) {
  std::string image =
      run->listing.image.empty() ? "" : run->building.path + "/" + manifest_image_name;
  std::string failures;
  if (judge_written_package(run->setup, image, run->key, run->options, run->written, false,
                            run->buffers, &failures)) {
    return true;
  }
  return failed(err, failures +
                         "\nthe sealed copy is not what was sealed; nothing was written to " +
                         shown_name(run->options.output));
}

// Only a complete package takes the name; an existing one is never replaced.
bool take_name(copy_run* run, std::string* err) {
  if (renameat2(AT_FDCWD, run->building.path.c_str(), AT_FDCWD, run->options.output.c_str(),
                RENAME_NOREPLACE) != 0) {
    return failed(err, "cannot rename the sealed package to " + shown_name(run->options.output) +
                           " (" + errno_text(errno) + ")");
  }
  run->building.committed = true;
  return true;
}

}  // namespace

bool seal_copy(const package_listing& listing, const key_pair& key, const sealing_options& options,
               const package_manifest& described, stream_buffers* buffers, seal_result* out,
               std::string* err) {
  copy_run run{listing, key, options, buffers, described};
  run.shown = progress_for(listing.files.size(), listing.total_bytes, options.quiet,
                           options.progress_lines, "sealing");
  if (!check_output_place(listing, options, err) ||
      !check_fresh_tree(listing, key, options, {}, &out->warnings, err) ||
      !claim_output(&run, err) || !copy_entries(&run, err) || !seal_image(&run, err) ||
      !write_own_files(&run, err) || !finish_directories(&run, err) || !judge_copy(&run, err) ||
      !take_name(&run, err)) {
    return false;
  }
  out->summary = seal_summary(listing, listing.files.size(), listing.total_bytes,
                              "into " + shown_name(options.output));
  return true;
}
