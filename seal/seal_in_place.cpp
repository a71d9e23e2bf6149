#include "seal/seal_in_place.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "base/holders.h"
#include "base/package_layout.h"
#include "seal/file_io.h"
#include "seal/hex_text.h"
#include "seal/journal.h"
#include "seal/verified_manifest.h"
#include "seal/judgment.h"
#include "seal/manifest_files.h"
#include "seal/preflight.h"
#include "seal/shown_name.h"
#include "seal/temporary_names.h"

namespace {

std::string trailer_text(const seal_options& options) {
  return options.has_trailer ? hex_text(options.trailer, image_trailer_length) : "none";
}

int stop_in_place(const progress& shown, size_t done, size_t total, const std::string& why) {
  shown.break_line();
  report(why + ": " + std::to_string(done) + " of " + count_of(total, "file", "files") +
         " sealed; run the same command again to finish");
  return 1;
}

// A fresh run: the tree must be plain; then the record of every file's plaintext is written
// before the first file is touched.
int start_journal(const package_listing& listing, const key_pair& key, const seal_options& options,
                  stream_buffers* buffers, journal* record) {
  if (check_plain_tree(listing, key, options) != 0 || check_scripts(listing, options) != 0)
    return -1;
  record->trailer = trailer_text(options);
  record->key = key_fingerprint(key);
  record->tag = new_run_tag();
  for (const payload_file& file : listing.files) {
    stream_result digest = digest_file(file.names[0], buffers, nullptr);
    if (digest.interrupted) {
      report("interrupted; nothing was sealed");
      return -1;
    }
    if (!digest.problem.empty()) {
      report(shown_name(file.names[0]) + ": " + digest.problem);
      return -1;
    }
    record->files.push_back({digest.plain_bytes, digest.sha256_hex, manifest_names(listing, file)});
  }
  std::string path = listing.setup_dir + "/" + journal_name;
  unique_fd fd;
  fd.reset(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  std::string text = journal_text(*record);
  if (!fd ||
      !write_all(fd.get(), reinterpret_cast<const unsigned char*>(text.data()), text.size()) ||
      fsync(fd.get()) != 0 || !append_line(fd.get(), "ready\n") ||
      sync_directory(listing.setup_dir) != 0) {
    int err = errno;
    report(shown_name(path) + ": cannot write the record of this run (" + errno_text(err) +
           "); nothing was sealed");
    // Only a record this run created goes; another run's stays where it is.
    if (fd) {
      fd.reset(-1);
      unlink(path.c_str());
    }
    return -1;
  }
  record->ready = true;
  return 0;
}

// The record of an interrupted run: it must describe this very tree and these options.
int resume_journal(const package_listing& listing, const key_pair& key, const seal_options& options,
                   journal* record) {
  std::string path = listing.setup_dir + "/" + journal_name;
  std::string text;
  std::string problem = read_whole(path, &text) == 0 ? parse_journal(text, record)
                                                     : "cannot read (" + errno_text(errno) + ")";
  if (!problem.empty()) {
    report(shown_name(path) + ": " + problem + "; rename or remove it");
    return -1;
  }
  if (!record->ready)
    return 0;
  std::string fingerprint = key_fingerprint(key);
  if (!record->key.empty() && record->key != fingerprint) {
    report("the interrupted run sealed under the key " + record->key + ", this run's key is " +
           fingerprint + "; run it again with the same --key");
    return -1;
  }
  if (record->trailer != trailer_text(options)) {
    report("the interrupted run sealed the image with --image-trailer " + record->trailer +
           "; run it again with the same options");
    return -1;
  }
  std::set<std::string> recorded;
  for (const journal_file& file : record->files)
    recorded.insert(file.names.begin(), file.names.end());
  std::set<std::string> listed = listed_names(listing);
  int differences = 0;
  for (const std::string& name : listed) {
    if (recorded.count(name) == 0) {
      report(shown_name(host_path(listing, name)) +
             ": not in the record of the interrupted run; remove it, finish "
             "the run, then start again from the plain tree");
      ++differences;
    }
  }
  for (const std::string& name : recorded) {
    if (listed.count(name) == 0) {
      std::string shown = name == manifest_image_name ? name : host_path(listing, name);
      report(shown_name(shown) + ": in the record of the interrupted run, but not in this " +
             "package" + (name == manifest_image_name ? " (give the same IMAGE)" : ""));
      ++differences;
    }
  }
  return differences == 0 ? 0 : -1;
}

// Makes every other name of the file the sealed file again.
std::string relink(const std::string& first, const std::string& other, const std::string& tag) {
  struct stat a;
  struct stat b;
  if (lstat(first.c_str(), &a) == 0 && lstat(other.c_str(), &b) == 0 && a.st_ino == b.st_ino &&
      a.st_dev == b.st_dev) {
    return "";
  }
  std::string temporary = temporary_path(other, tag);
  if (link(first.c_str(), temporary.c_str()) != 0)
    return "cannot link " + shown_name(other) + " (" + errno_text(errno) + ")";
  if (rename(temporary.c_str(), other.c_str()) != 0) {
    int err = errno;
    unlink(temporary.c_str());
    return "cannot link " + shown_name(other) + " (" + errno_text(err) + ")";
  }
  return "";
}

// What a file of the record holds now: plain, or sealed (`*sealed`: it decrypts to what the
// record says); a problem when it is neither, or when a signal stopped the reading.
stream_result standing_of(const std::string& path, const journal_file& file, int64_t trailer_bytes,
                          const key_pair& key, stream_buffers* buffers, bool* sealed) {
  *sealed = false;
  stream_result plain = digest_file(path, buffers, nullptr);
  if (plain.interrupted || (plain.problem.empty() && plain.sha256_hex == file.sha256_hex &&
                            plain.plain_bytes == file.size)) {
    return plain;
  }
  stream_result opened = open_file_stream(path, trailer_bytes, key, buffers, nullptr);
  if (opened.interrupted)
    return opened;
  *sealed = opened.problem.empty() && opened.sha256_hex == file.sha256_hex &&
            opened.plain_bytes == file.size;
  opened.problem = *sealed ? ""
                           : "changed since the run began (neither its plaintext nor its sealed "
                             "form); start again from the plain tree";
  return opened;
}

// Seals one file of the record beside itself and renames it into place.
stream_result seal_one(const std::string& path, const journal_file& file,
                       const unsigned char* trailer, const std::string& tag, const key_pair& key,
                       stream_buffers* buffers, progress* shown) {
  std::string temporary = temporary_path(path, tag);
  stream_result sealed = seal_new_file(path, temporary, key, trailer, true, buffers, shown);
  if (!sealed.problem.empty())
    return sealed;  // and nothing was left at the temporary's name
  if (sealed.sha256_hex != file.sha256_hex) {
    sealed.problem = "changed while it was sealed";
    unlink(temporary.c_str());
  } else if (rename(temporary.c_str(), path.c_str()) != 0) {
    sealed.problem = "cannot replace it (" + errno_text(errno) + ")";
    unlink(temporary.c_str());
  } else if (sync_directory(directory_of(path)) != 0) {
    sealed.problem = "cannot replace it (" + errno_text(errno) + ")";
  }
  return sealed;
}

// Removes what the interrupted run of the record left: its temporaries in the tree and beside
// the image. A temporary of any other run is refused, never removed.
int clear_leftovers(const package_listing& listing, const journal& record) {
  int others = 0;
  for (const std::string& leftover : listing.leftovers) {
    size_t slash = leftover.rfind('/');
    struct stat status;
    if (is_temporary_of(leftover.substr(slash + 1), record.tag) &&
        lstat(leftover.c_str(), &status) == 0 && !S_ISDIR(status.st_mode)) {
      unlink(leftover.c_str());
      continue;
    }
    report(shown_name(leftover) +
           ": a name fw-seal keeps for its own temporary files, but the record of the "
           "interrupted run does not name it; rename or remove it");
    ++others;
  }
  if (others != 0)
    return -1;
  if (listing.image.empty())
    return 0;
  if (!record.tag.empty()) {
    unlink(temporary_path(listing.image, record.tag).c_str());
    return 0;
  }
  // Before run tags every run used this one name beside its image, so it may be another's.
  std::string legacy = directory_of(listing.image) + "/" + legacy_temporary_name;
  struct stat status;
  if (lstat(legacy.c_str(), &status) == 0) {
    warn(shown_name(legacy) +
         ": left beside the image by an earlier fw-seal, perhaps of another tree; remove it "
         "once no fw-seal runs there");
  }
  return 0;
}

// A record of an earlier fw-seal becomes one of this version, with a tag for the temporaries
// this run makes, so that a re-run after another interruption knows them: written beside and
// renamed over the old one.
int upgrade_journal(const std::string& setup_dir, journal* record) {
  record->tag = new_run_tag();
  std::string text = journal_text(*record) + "ready\n";
  for (size_t index : record->sealed)
    text += "sealed " + std::to_string(index) + "\n";
  std::string path = setup_dir + "/" + journal_name;
  std::string temporary = temporary_path(path, record->tag);
  unique_fd fd;
  fd.reset(open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  bool written =
      fd && write_all(fd.get(), reinterpret_cast<const unsigned char*>(text.data()), text.size()) &&
      fsync(fd.get()) == 0 && rename(temporary.c_str(), path.c_str()) == 0 &&
      sync_directory(setup_dir) == 0;
  if (written)
    return 0;
  int err = errno;
  if (fd)
    unlink(temporary.c_str());
  report(shown_name(path) + ": cannot write the record of this run (" + errno_text(err) + ")");
  return -1;
}

}  // namespace

int seal_in_place(const package_listing& listing, const key_pair& key, const seal_options& options,
                  const package_manifest& described, stream_buffers* buffers) {
  journal record;
  if (listing.has_journal && resume_journal(listing, key, options, &record) != 0)
    return 1;
  if (listing.has_journal && !record.ready) {
    // Cut short before any file was touched: start afresh, from an empty record.
    unlink((listing.setup_dir + "/" + journal_name).c_str());
    record = journal{};
  }
  // A fresh run has just digested every file for the record; only a resumed one must find
  // out from each file's content whether it is still plain.
  bool resumed = record.ready;
  if (!resumed) {
    if (start_journal(listing, key, options, buffers, &record) != 0)
      return 1;
  } else if (clear_leftovers(listing, record) != 0 ||
             (record.tag.empty() && upgrade_journal(listing.setup_dir, &record) != 0)) {
    return 1;
  }
  std::string journal_path = listing.setup_dir + "/" + journal_name;
  unique_fd journal_fd;
  journal_fd.reset(open(journal_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
  if (!journal_fd) {
    report(shown_name(journal_path) + ": cannot write (" + errno_text(errno) + ")");
    return 1;
  }

  // The manifest is known before the first file is sealed: the record has every digest, and
  // sealing keeps each entry's metadata. A manifest the device would refuse stops the run here.
  package_manifest manifest = described;
  for (const journal_file& file : record.files) {
    for (const std::string& name : file.names)
      set_content(&manifest, name, file.size, file.sha256_hex);
  }
  std::string manifest_text = format_manifest(manifest);
  if (std::string too_large = manifest_size_problem(manifest_text); !too_large.empty()) {
    report(too_large);
    return 1;
  }
  progress shown =
      progress_for(listing.files.size(), listing.total_bytes, options.quiet, "sealing");
  size_t total = record.files.size();
  written_files written;
  for (size_t i = 0; i < total; ++i) {
    if (interruption_pending())
      return stop_in_place(shown, record.sealed.size(), total, "interrupted");
    const journal_file& file = record.files[i];
    std::string first = host_path(listing, file.names[0]);
    const unsigned char* trailer =
        file.names[0] == manifest_image_name && options.has_trailer ? options.trailer : nullptr;
    int64_t trailer_bytes = trailer ? image_trailer_length : 0;
    std::string problem;
    if (record.sealed.count(i) != 0) {
      // The record says it was sealed; only its content can prove it still is.
      stream_result opened = open_file_stream(first, trailer_bytes, key, buffers, nullptr);
      if (opened.interrupted)
        return stop_in_place(shown, record.sealed.size(), total, "interrupted");
      if (!opened.problem.empty() || opened.sha256_hex != file.sha256_hex ||
          opened.plain_bytes != file.size) {
        shown.break_line();
        report(shown_name(first) +
               ": the record says it is sealed, but it does not decrypt to what was sealed; "
               "start again from the plain tree");
        return 1;
      }
    } else {
      // Sealed, or still plain? The record says which content each one has.
      bool sealed = false;
      stream_result step;
      if (resumed)
        step = standing_of(first, file, trailer_bytes, key, buffers, &sealed);
      if (!step.interrupted && !step.problem.empty()) {
        shown.break_line();
        report(shown_name(first) + ": " + step.problem);
        return 1;
      }
      if (!step.interrupted && !sealed)
        step = seal_one(first, file, trailer, record.tag, key, buffers, &shown);
      if (step.interrupted)
        return stop_in_place(shown, record.sealed.size(), total, "interrupted");
      if (!step.problem.empty())
        return stop_in_place(shown, record.sealed.size(), total,
                             shown_name(first) + ": " + step.problem);
    }
    for (size_t n = 1; n < file.names.size(); ++n) {
      problem = relink(first, host_path(listing, file.names[n]), record.tag);
      if (!problem.empty())
        return stop_in_place(shown, record.sealed.size(), total, problem);
    }
    // Each name as this run leaves the file, for the judgment at the end.
    for (const std::string& name : file.names) {
      written_file& left = written[name];
      left = {{}, file.size, file.sha256_hex};
      identity_of(host_path(listing, name), &left.identity);
    }
    if (record.sealed.count(i) == 0) {
      if (!append_line(journal_fd.get(), "sealed " + std::to_string(i) + "\n")) {
        return stop_in_place(shown, record.sealed.size(), total,
                             "cannot write the record (" + errno_text(errno) + ")");
      }
      record.sealed.insert(i);
    }
    shown.finish_file(file.size);
  }
  shown.break_line();

  std::string problem =
      write_manifest_files(listing.setup_dir, manifest_text, key, options, record.tag);
  if (!problem.empty())
    return stop_in_place(shown, record.sealed.size(), total, problem);
  // The tree must now be what was sealed. If it is not, it keeps its record and loses the
  // manifest, so no one takes it for a finished package, and the same command names the same
  // fault until it is mended.
  if (judge_written_package(listing.setup_dir, listing.image, key, options, written, true,
                            buffers) != 0) {
    unlink((listing.setup_dir + "/" + signature_file_name).c_str());
    unlink((listing.setup_dir + "/" + manifest_file_name).c_str());
    sync_directory(listing.setup_dir);
    report(
        "the sealed tree is not what was sealed; it keeps the record of this run and no "
        "manifest: mend what is named and run the same command again");
    return 1;
  }
  journal_fd.reset(-1);
  if (unlink(journal_path.c_str()) != 0 || sync_directory(listing.setup_dir) != 0) {
    report(shown_name(journal_path) + ": cannot remove the record (" + errno_text(errno) + ")");
    return 1;
  }
  printf("sealed %s (%lld bytes) in place; %s\n", count_of(total, "file", "files").c_str(),
         static_cast<long long>(listing.total_bytes), left_alone(listing).c_str());
  return 0;
}

int finish_sealed_in_place(const package_listing& listing, const key_pair& key,
                           const seal_options& options, const package_manifest& described,
                           stream_buffers* buffers) {
  verified_manifest manifest;
  std::string problem;
  if (!listing.leftovers.empty() || listing.has_signature != options.signing.set() ||
      read_verified_manifest(listing, key, &manifest, &problem) != 0) {
    return -1;
  }
  // The manifest this command writes for this tree, with the content the manifest records.
  package_manifest expected = described;
  for (size_t i = 0; i < manifest.parsed.count; ++i) {
    const manifest_record& record = manifest.parsed.records[i];
    if (record.kind == manifest_kind::payload && expected.entries.count(record.name) != 0)
      set_content(&expected, record.name, record.size, hex_text(record.sha256, sha256_bytes));
  }
  if (format_manifest(expected) != manifest.text)
    return -1;
  // The manifest says whether the image has a trailer, not which: its last bytes do.
  if (options.has_trailer && !ends_in(listing.image, options.trailer, image_trailer_length))
    return -1;
  // Then the content too, as verify proves it (the trailer's bytes once more).
  judging_options judging;
  if (!judging_for_seal(options, false, &judging, &problem)) {
    report(problem);
    return 1;
  }
  package_listing judged;
  if (list_package(listing.setup_dir, listing.image, listing_mode::judge, &judged) != 0)
    return 1;
  progress shown = progress_for(judged.files.size(), judged.total_bytes, options.quiet, "checking");
  package_verdict verdict;
  judge_package(judged, key, judging, nullptr, nullptr, buffers, &shown, &verdict);
  for (const std::string& failure : verdict.failures)
    report(failure);
  if (!verdict.failures.empty()) {
    report(shown_name(listing.setup_dir) +
           ": sealed in place as this command seals it, but it is no longer what was sealed");
    return 1;
  }
  printf("sealed %s (%lld bytes) in place; %s\n",
         count_of(judged.files.size(), "file", "files").c_str(),
         static_cast<long long>(judged.total_bytes), left_alone(listing).c_str());
  return 0;
}
