/*
 * Seals a package into a hidden-from-use work directory beside the output and renames it into
 * place as the last step. The entries are created in listing order, then the image is sealed, the
 * manifest is written, the directories get their metadata, and the result is judged against what
 * this run noted in `written`. Each early return leaves the removal to the work directory's
 * destructor, so the output's name appears only after every step has succeeded.
 */
#include "seal/seal_copy.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "base/holders.h"
#include "seal/file_io.h"
#include "seal/manifest.h"
#include "seal/judgment.h"
#include "seal/manifest_files.h"
#include "seal/metadata.h"
#include "seal/progress.h"
#include "seal/shown_name.h"
#include "seal/signing.h"
#include "seal/temporary_names.h"

namespace {

// A directory fw-seal made, OUTDIR.fw-seal-XXXXXX: locked while the run lives, removed with
// everything in it unless it was renamed into place.
struct building_directory {
  std::string path;
  unique_fd lock;
  bool committed = false;
  ~building_directory() {
    // An empty path means that no directory was made, or that its claim failed; neither leaves
    // anything for this run to remove.
    if (!path.empty() && !committed)
      remove_recursively(path);
  }
};

constexpr char building_infix[] = ".fw-seal-";
constexpr size_t building_suffix_length = 6;  // mkdtemp's XXXXXX

// What a run killed before it could clean up left beside OUTDIR: a work directory that no
// live run holds locked.
void remove_stale_builds(const std::string& output) {
  // Without a slash the whole of `output` is the name to match; otherwise only the part after the
  // last slash is, since readdir gives bare names.
  size_t slash = output.rfind('/');
  std::string parent = directory_of(output);
  std::string prefix =
      (slash == std::string::npos ? output : output.substr(slash + 1)) + building_infix;
  dir_stream directory;
  directory.reset(opendir(parent.c_str()));
  if (!directory)
    return;
  std::vector<std::string> stale;
  while (struct dirent* entry = readdir(directory.get())) {
    std::string name = entry->d_name;
    // The exact length matters as well as the prefix: for "out", "out.fw-seal-abc123" is
    // considered, but "out.fw-seal-abc123.old" is left alone.
    if (name.size() != prefix.size() + building_suffix_length || name.rfind(prefix, 0) != 0)
      continue;
    std::string path = parent + "/" + name;
    unique_fd held;
    // O_NOFOLLOW and O_DIRECTORY make the open fail for a symbolic link or a plain file of a
    // matching name, so neither is ever listed for removal.
    held.reset(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (held && flock(held.get(), LOCK_EX | LOCK_NB) == 0)
      stale.push_back(path);
  }
  // Removed only after the scan, so the directory is not changed by this run while readdir walks
  // it.
  for (const std::string& path : stale)
    remove_recursively(path);
}

// Makes and locks the work directory. Another run's clean-up could take a directory in the
// moment before it is locked, so the name must still lead to the locked one.
int start_building(const std::string& output, building_directory* building) {
  std::string pattern = output + building_infix + std::string(building_suffix_length, 'X');
  std::vector<char> name(pattern.begin(), pattern.end());
  // mkdtemp takes a C string and changes it in place, hence the copy with its own terminator.
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr) {
    report("cannot create a directory beside " + shown_name(output) + " (" + errno_text(errno) +
           ")");
    return -1;
  }
  building->path = name.data();
  building->lock.reset(
      open(building->path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat locked;
  struct stat named;
  // The lock belongs to the opened directory, not to its name. If the name has gone, lstat fails;
  // if it leads to a new directory, the inode or device differs.
  if (!building->lock || flock(building->lock.get(), LOCK_EX | LOCK_NB) != 0 ||
      fstat(building->lock.get(), &locked) != 0 || lstat(building->path.c_str(), &named) != 0 ||
      locked.st_ino != named.st_ino || locked.st_dev != named.st_dev) {
    report("cannot create a directory beside " + shown_name(output) + " (another run took it)");
    // From here the name may belong to another run, so the destructor must not act on it.
    building->path.clear();
    return -1;
  }
  return 0;
}

// The identity of a sealed file, at `path`, under every name it has, as this run leaves it.
void left_as_sealed(const package_listing& listing, const payload_file& file,
                    const std::string& path, written_files* written) {
  // Read once for all names, because hard links share one inode. A name not linked yet gets the
  // identity too, and it is refreshed when that link is made.
  file_identity identity;
  identity_of(path, &identity);
  for (const std::string& name : manifest_names(listing, file))
    (*written)[name].identity = identity;
}

int output_failure(const progress& shown, const std::string& path, const std::string& problem,
                   const seal_options& options) {
  // Ends the progress line first, so that the message starts on a line of its own. The returned 1
  // is the exit status that the callers pass on.
  shown.break_line();
  report(shown_name(path) + ": " + problem + "; nothing was written to " +
         shown_name(options.output));
  return 1;
}

}  // namespace

int seal_copy(const package_listing& listing, const key_pair& key, const seal_options& options,
              const package_manifest& described, stream_buffers* buffers) {
  // Declared before any step that can fail, so its destructor covers every return below.
  building_directory building;
  struct stat existing;
  // lstat does not follow links, so even a dangling symbolic link counts as existing. This test
  // only saves work: the rename at the end refuses a name that was taken meanwhile.
  if (lstat(options.output.c_str(), &existing) == 0) {
    report(shown_name(options.output) +
           ": exists; fw-seal writes a package only into a new "
           "directory");
    return 1;
  }
  remove_stale_builds(options.output);
  if (start_building(options.output, &building) != 0)
    return 1;
  std::string tag = new_run_tag();
  std::string setup = building.path + "/setup";
  struct stat setup_status;
  // The mode is 0700 for now, whatever the source has, because the run must be able to create
  // entries inside. The source's status is kept for the end, when the real metadata is set.
  if (stat(listing.setup_dir.c_str(), &setup_status) != 0 || mkdir(setup.c_str(), 0700) != 0) {
    report("cannot create " + shown_name(setup) + " (" + errno_text(errno) + ")");
    return 1;
  }

  // A copy, since `described` is const and has the metadata only; sizes and digests are filled in
  // as each file is sealed.
  package_manifest manifest = described;
  progress shown =
      progress_for(listing.files.size(), listing.total_bytes, options.quiet, "sealing");
  // Runs parallel to listing.files: the path each file was first sealed to, empty until then.
  std::vector<std::string> sealed_as(listing.files.size());
  written_files written;
  // A directory must come before what it holds, or the mkdir, link or copy below it would fail.
  for (const tree_entry& entry : listing.entries) {
    if (interruption_pending())
      break;
    std::string from = listing.setup_dir + "/" + entry.relative;
    std::string to = setup + "/" + entry.relative;
    std::string problem;
    switch (entry.kind) {
      case entry_kind::directory:
        if (mkdir(to.c_str(), 0700) != 0)
          problem = "cannot create " + shown_name(to) + " (" + errno_text(errno) + ")";
        break;
      case entry_kind::file: {
        const payload_file& file = listing.files[entry.file];
        // A file with three names is sealed at the first and linked at the other two. Sealing it
        // again would break the link between the names.
        if (!sealed_as[entry.file].empty()) {
          if (link(sealed_as[entry.file].c_str(), to.c_str()) != 0)
            problem = "cannot link " + shown_name(to) + " (" + errno_text(errno) + ")";
          left_as_sealed(listing, file, to, &written);  // a new name changes its identity
          break;
        }
        stream_result sealed =
            seal_new_file(from, to, key, trailer_of(file, options), false, buffers, &shown);
        // This leaves only the switch. The problem is still empty, so control goes on to the test
        // at the head of the loop, and the interruption is reported after both loops.
        if (sealed.interrupted)
          break;
        problem = sealed.problem;
        sealed_as[entry.file] = to;
        // Size and digest are of the plaintext and are recorded for every name now, although the
        // other names are linked only when their entries come up.
        for (const std::string& listed : manifest_names(listing, file)) {
          set_content(&manifest, listed, sealed.plain_bytes, sealed.sha256_hex);
          written[listed] = {{}, sealed.plain_bytes, sealed.sha256_hex};
        }
        // Must follow the loop above, which replaces each record whole and leaves its identity
        // empty.
        left_as_sealed(listing, file, to, &written);
        shown.finish_file(file.size);
        break;
      }
      case entry_kind::control_file:
      case entry_kind::link:
      case entry_kind::special:
        // These are not encrypted: the copy carries them over as they stand.
        problem = copy_verbatim(from, entry.status, to, buffers);
        break;
      case entry_kind::too_long:
        break;
    }
    if (!problem.empty())
      return output_failure(shown, from, problem, options);
  }
  // The image is among the files but has no entry in the tree, so the loop above never meets it.
  // It goes beside "setup", not into it.
  for (size_t i = 0; i < listing.files.size() && !interruption_pending(); ++i) {
    const payload_file& file = listing.files[i];
    if (!file.is_image)
      continue;
    stream_result sealed = seal_new_file(file.names[0], building.path + "/" + manifest_image_name,
                                         key, trailer_of(file, options), false, buffers, &shown);
    if (sealed.interrupted)
      break;
    if (!sealed.problem.empty())
      return output_failure(shown, file.names[0], sealed.problem, options);
    set_content(&manifest, file.manifest_name, sealed.plain_bytes, sealed.sha256_hex);
    written[file.manifest_name] = {{}, sealed.plain_bytes, sealed.sha256_hex};
    left_as_sealed(listing, file, building.path + "/" + manifest_image_name, &written);
    shown.finish_file(file.size);
  }
  shown.break_line();
  // One test for every way out of the two loops, made before a manifest could describe a package
  // with files lacking.
  if (interruption_pending()) {
    report("interrupted; nothing was written to " + shown_name(options.output));
    return 1;
  }

  // The manifest, sealed like any payload file, then the directories' own metadata, the
  // deepest first so that nothing changes their times afterwards.
  std::string manifest_text = format_manifest(manifest);
  if (std::string too_large = manifest_size_problem(manifest_text); !too_large.empty())
    return output_failure(shown, options.output + "/setup/" + manifest_file_name, too_large,
                          options);
  // Written before any directory gets its metadata, because creating files in "setup" changes that
  // directory's modification time.
  std::string manifest_problem = write_manifest_files(setup, manifest_text, key, options, tag);
  if (!manifest_problem.empty()) {
    return output_failure(shown, options.output + "/setup/" + manifest_file_name, manifest_problem,
                          options);
  }
  // Testing before the decrement lets an unsigned index reach 0 without wrapping: three entries
  // give 2, 1, 0. Going backwards also sets a child before its parent, whose final mode may deny
  // this run the search permission it needs to reach the child.
  for (size_t i = listing.entries.size(); i-- > 0;) {
    const tree_entry& entry = listing.entries[i];
    if (entry.kind != entry_kind::directory)
      continue;
    std::string problem = copy_metadata(listing.setup_dir + "/" + entry.relative, entry.status,
                                        setup + "/" + entry.relative);
    if (!problem.empty())
      return output_failure(shown, listing.setup_dir + "/" + entry.relative, problem, options);
  }
  // The root has no entry in the loop above and comes last, as the parent of them all.
  std::string problem = copy_metadata(listing.setup_dir, setup_status, setup);
  // mkdtemp made the directory with mode 0700; other users could not enter the finished package
  // without this.
  if (problem.empty() && chmod(building.path.c_str(), 0755) != 0)
    problem = "cannot set its mode (" + errno_text(errno) + ")";
  // Done before the rename, so that the final name is not given to a package whose data is still
  // only in memory.
  if (problem.empty() && syncfs_of(building.path) != 0)
    problem = "cannot write it out (" + errno_text(errno) + ")";
  if (!problem.empty())
    return output_failure(shown, listing.setup_dir, problem, options);
  // The package must be what was sealed, every file as this run left it.
  std::string image = listing.image.empty() ? "" : building.path + "/" + manifest_image_name;
  // Judged while it still has its temporary name: a mismatch then ends like any other failure,
  // with the work directory removed.
  if (judge_written_package(setup, image, key, options, written, false, buffers) != 0) {
    report("the sealed copy is not what was sealed; nothing was written to " +
           shown_name(options.output));
    return 1;
  }
  // Only a complete package takes the name; an existing one is never replaced.
  if (renameat2(AT_FDCWD, building.path.c_str(), AT_FDCWD, options.output.c_str(),
                RENAME_NOREPLACE) != 0) {
    // Saved at once, because building the message may itself change errno.
    int err = errno;
    report("cannot rename the sealed package to " + shown_name(options.output) + " (" +
           errno_text(err) + ")");
    return 1;
  }
  // The old path no longer leads to the package, so the destructor must leave that name alone.
  building.committed = true;
  printf("sealed %s (%lld bytes) into %s; %s\n",
         count_of(listing.files.size(), "file", "files").c_str(),
         static_cast<long long>(listing.total_bytes), shown_name(options.output).c_str(),
         left_alone(listing).c_str());
  return 0;
}
