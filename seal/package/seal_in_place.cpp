#include "seal/package/seal_in_place.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "base/holders.h"
#include "base/package_layout.h"
#include "base/shown_name.h"
#include "seal/io/file_io.h"
#include "seal/io/hex_text.h"
#include "seal/io/progress.h"
#include "seal/package/in_place_record.h"
#include "seal/package/judgment.h"
#include "seal/package/manifest_reader.h"
#include "seal/package/own_files.h"
#include "seal/package/preflight.h"
#include "seal/package/temporary_names.h"

namespace {

std::string trailer_text(const sealing_options& options) {
  return options.has_trailer ? hex_text(options.trailer, image_trailer_length) : "none";
}

// One seal in place in the making.
struct in_place_run {
  const package_listing& listing;
  const key_pair& key;
  const sealing_options& options;
  stream_buffers* buffers;
  seal_result* out;
  package_manifest manifest;  // every entry's metadata, then the content the record gives it
  in_place_record record{};
  bool resumed = false;  // the record is an interrupted run's
  unique_fd record_fd{};
  std::string manifest_text{};
  progress shown{};
  written_files written{};

  // "WHY: 3 of 7 files sealed; run the same command again to finish".
  bool stop(const std::string& why, std::string* err) {
    shown.break_line();
    return failed(err, why + ": " + std::to_string(record.sealed.size()) + " of " +
                           count_of(record.files.size(), "file", "files") +
                           " sealed; run the same command again to finish");
  }
  bool fail(const std::string& why, std::string* err) {
    shown.break_line();
    return failed(err, why);
  }
};

// The interrupted run's record must describe this very tree and these options.
bool record_matches(const in_place_run& run, std::string* err) {
  const in_place_record& record = run.record;
  std::string fingerprint = key_fingerprint(run.key);
  if (!record.key.empty() && record.key != fingerprint) {
    return failed(err, "the interrupted run sealed under the key " + record.key +
                           ", this run's key is " + fingerprint +
                           "; run it again with the same --key");
  }
  if (record.trailer != trailer_text(run.options)) {
    return failed(err, "the interrupted run sealed the image with --image-trailer " +
                           record.trailer + "; run it again with the same options");
  }
  // A run that signs ends signed: its re-run must sign with the same keys.
  if (!record.signers.empty() && record.signers != run.options.signer_ids) {
    std::string ids;
    for (const std::string& id : record.signers)
      ids += (ids.empty() ? "" : ", ") + id;
    return failed(err, "the interrupted run signs with the key" +
                           std::string(record.signers.size() > 1 ? "s " : " ") + ids +
                           "; run it again with the same signers");
  }
  std::set<std::string> recorded;
  for (const recorded_file& file : record.files)
    recorded.insert(file.names.begin(), file.names.end());
  std::set<std::string> listed = listed_names(run.listing);
  std::vector<std::string> differences;
  for (const std::string& name : listed) {
    if (recorded.count(name) == 0) {
      differences.push_back(shown_name(host_path(run.listing, name)) +
                            ": not in the record of the interrupted run; remove it, finish "
                            "the run, then start again from the plain tree");
    }
  }
  for (const std::string& name : recorded) {
    if (listed.count(name) != 0)
      continue;
    std::string shown = name == manifest_image_name ? name : host_path(run.listing, name);
    differences.push_back(shown_name(shown) +
                          ": in the record of the interrupted run, but not in this package" +
                          (name == manifest_image_name ? " (give the same IMAGE)" : ""));
  }
  return failures(err, differences);
}

// Removes what the interrupted run of the record left: its temporaries in the tree and beside
// the image. A temporary of any other run is refused, never removed.
bool clear_leftovers(const in_place_run& run, std::string* err) {
  const std::string& tag = run.record.tag;
  std::vector<std::string> others;
  for (const std::string& leftover : run.listing.leftovers) {
    size_t slash = leftover.rfind('/');
    struct stat status;
    if (is_temporary_of(leftover.substr(slash + 1), tag) && lstat(leftover.c_str(), &status) == 0 &&
        !S_ISDIR(status.st_mode)) {
      unlink(leftover.c_str());
      continue;
    }
    others.push_back(shown_name(leftover) +
                     ": a name fw-seal keeps for its own temporary files, but the record of the "
                     "interrupted run does not name it; rename or remove it");
  }
  if (!failures(err, others))
    return false;
  if (run.listing.image.empty())
    return true;
  if (!tag.empty()) {
    unlink(temporary_path(run.listing.image, tag).c_str());
    return true;
  }
  // Before run tags every run used this one name beside its image, so it may be another's.
  std::string legacy = directory_of(run.listing.image) + "/" + legacy_temporary_name;
  struct stat status;
  if (lstat(legacy.c_str(), &status) == 0) {
    run.out->warnings.push_back(shown_name(legacy) +
                                ": left beside the image by an earlier fw-seal, perhaps of another "
                                "tree; remove it once no fw-seal runs there");
  }
  return true;
}

// A fresh run: the gate, then the record of every file's plaintext, written before the first
// file is touched.
bool start_record(in_place_run* run, std::string* err) {
  if (!check_fresh_tree(run->listing, run->key, run->options, {}, &run->out->warnings, err))
    return false;
  in_place_record& record = run->record;
  record = in_place_record{};
  record.trailer = trailer_text(run->options);
  record.key = key_fingerprint(run->key);
  record.tag = new_run_tag();
  record.signers = run->options.signer_ids;
  for (const payload_file& file : run->listing.files) {
    stream_totals digest;
    std::string problem;
    if (!read_file_stream(file.names[0], 0, nullptr, run->buffers, nullptr, &digest, &problem)) {
      return failed(err, interruption_pending() ? "interrupted; nothing was sealed"
                                                : shown_name(file.names[0]) + ": " + problem);
    }
    record.files.push_back(
        {digest.plain_bytes, digest.sha256_hex, manifest_names(run->listing, file)});
  }
  if (!write_new_record(run->listing.setup_dir, record, err))
    return false;
  record.ready = true;
  return true;
}

// The phases, in order.

// The record of this run: the interrupted run's, checked against this tree and these options
// and cleared of what it left, or a new one.
bool open_record(in_place_run* run, std::string* err) {
  const std::string& setup_dir = run->listing.setup_dir;
  if (run->listing.has_journal) {
    if (!read_record(setup_dir, &run->record, err))
      return false;
    // Cut short before any file was touched: it starts afresh.
    if (!run->record.ready)
      unlink(record_path(setup_dir).c_str());
  }
  run->resumed = run->record.ready;
  if (!run->resumed && !start_record(run, err))
    return false;
  if (run->resumed &&
      (!record_matches(*run, err) || !clear_leftovers(*run, err) ||
       (run->record.tag.empty() && !upgrade_record(setup_dir, &run->record, err)))) {
    return false;
  }
  run->record_fd.reset(
      open(record_path(setup_dir).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
  return run->record_fd || failed(err, shown_name(record_path(setup_dir)) + ": cannot write (" +
                                           errno_text(errno) + ")");
}

// The manifest is known before the first file is sealed: the record has every digest, and
// sealing keeps each entry's metadata. A manifest the device would refuse stops the run here.
bool plan_manifest(in_place_run* run, std::string* err) {
  for (const recorded_file& file : run->record.files) {
    for (const std::string& name : file.names)
      set_content(&run->manifest, name, file.size, file.sha256_hex);
  }
  run->manifest_text = format_manifest(run->manifest);
  return manifest_fits(run->manifest_text, err);
}

// Whether the file at `path` decrypts to what the record says it held.
bool decrypts_to_record(const in_place_run& run, const std::string& path, const recorded_file& file,
                        int64_t trailer_bytes) {
  stream_totals opened;
  std::string problem;
  return read_file_stream(path, trailer_bytes, &run.key, run.buffers, nullptr, &opened, &problem) &&
         opened.sha256_hex == file.sha256_hex && opened.plain_bytes == file.size;
}

// What a file of the record holds now: plain, or sealed (`*sealed`: it decrypts to what the
// record says); false when it is neither, or when a signal stopped the reading.
bool plain_or_sealed(const in_place_run& run, const std::string& path, const recorded_file& file,
                     int64_t trailer_bytes, bool* sealed, std::string* err) {
  *sealed = false;
  stream_totals plain;
  if (read_file_stream(path, 0, nullptr, run.buffers, nullptr, &plain, err) &&
      plain.sha256_hex == file.sha256_hex && plain.plain_bytes == file.size) {
    return true;
  }
  if (interruption_pending())
    return false;
  *sealed = decrypts_to_record(run, path, file, trailer_bytes);
  return *sealed || interruption_pending() ||
         failed(err,
                "changed since the run began (neither its plaintext nor its sealed form); start "
                "again from the plain tree");
}

// Seals one file of the record beside itself and renames it into place.
bool seal_one(in_place_run* run, const std::string& path, const recorded_file& file,
              const unsigned char* trailer, std::string* err) {
  std::string temporary = temporary_path(path, run->record.tag);
  stream_totals sealed;
  if (!seal_new_file(path, temporary, run->key, trailer, true, run->buffers, &run->shown, &sealed,
                     err)) {
    return false;  // and nothing was left at the temporary's name
  }
  if (sealed.sha256_hex != file.sha256_hex) {
    unlink(temporary.c_str());
    return failed(err, "changed while it was sealed");
  }
  return rename_into_place(temporary, path, "cannot replace it", err) &&
         (sync_directory(directory_of(path)) ||
          failed(err, "cannot replace it (" + errno_text(errno) + ")"));
}

// Makes every other name of the file the sealed file again.
bool relink(const std::string& first, const std::string& other, const std::string& tag,
            std::string* err) {
  struct stat a;
  struct stat b;
  if (lstat(first.c_str(), &a) == 0 && lstat(other.c_str(), &b) == 0 && a.st_ino == b.st_ino &&
      a.st_dev == b.st_dev) {
    return true;
  }
  std::string temporary = temporary_path(other, tag);
  if (link(first.c_str(), temporary.c_str()) != 0)
    return failed(err, "cannot link " + shown_name(other) + " (" + errno_text(errno) + ")");
  return rename_into_place(temporary, other, "cannot link " + shown_name(other), err);
}

// One file of the record, sealed exactly once: proved sealed, found sealed or sealed now.
bool seal_recorded_file(in_place_run* run, size_t index, std::string* err) {
  const recorded_file& file = run->record.files[index];
  std::string first = host_path(run->listing, file.names[0]);
  const unsigned char* trailer = file.names[0] == manifest_image_name && run->options.has_trailer
                                     ? run->options.trailer
                                     : nullptr;
  int64_t trailer_bytes = trailer ? image_trailer_length : 0;
  std::string problem;
  if (run->record.sealed.count(index) != 0) {
    // The record says it was sealed; only its content can prove it still is.
    bool proved = decrypts_to_record(*run, first, file, trailer_bytes);
    if (!proved && !interruption_pending()) {
      return run->fail(shown_name(first) +
                           ": the record says it is sealed, but it does not decrypt to what was "
                           "sealed; start again from the plain tree",
                       err);
    }
    return proved || run->stop("interrupted", err);
  }
  // Sealed, or still plain? The record says which content each one has.
  bool sealed = false;
  if (run->resumed && !plain_or_sealed(*run, first, file, trailer_bytes, &sealed, &problem)) {
    return interruption_pending() ? run->stop("interrupted", err)
                                  : run->fail(shown_name(first) + ": " + problem, err);
  }
  if (!sealed && !seal_one(run, first, file, trailer, &problem)) {
    return run->stop(interruption_pending() ? "interrupted" : shown_name(first) + ": " + problem,
                     err);
  }
  return true;
}

// Every file of the record sealed exactly once, its other names linked again, and each name's
// identity kept for the judgment at the end.
bool seal_files(in_place_run* run, std::string* err) {
  const std::vector<recorded_file>& files = run->record.files;
  for (size_t i = 0; i < files.size(); ++i) {
    if (interruption_pending())
      return run->stop("interrupted", err);
    if (!seal_recorded_file(run, i, err))
      return false;
    const recorded_file& file = files[i];
    std::string problem;
    std::string first = host_path(run->listing, file.names[0]);
    for (size_t n = 1; n < file.names.size(); ++n) {
      if (!relink(first, host_path(run->listing, file.names[n]), run->record.tag, &problem))
        return run->stop(problem, err);
    }
    for (const std::string& name : file.names) {
      written_file& left = run->written[name];
      left = {{}, file.size, file.sha256_hex, ""};
      identity_of(host_path(run->listing, name), &left.identity);
    }
    if (run->record.sealed.count(i) == 0) {
      if (!append_line(run->record_fd.get(), "sealed " + std::to_string(i) + "\n"))
        return run->stop("cannot write the record (" + errno_text(errno) + ")", err);
      run->record.sealed.insert(i);
    }
    run->shown.finish_file(file.size);
  }
  run->shown.break_line();
  return true;
}

bool write_own_files(in_place_run* run, std::string* err) {
  std::string problem;
  return write_manifest_files(run->listing.setup_dir, run->manifest_text, run->key, run->options,
                              run->record.tag, &problem) ||
         run->stop(problem, err);
}

// The tree must now be what was sealed. If it is not, it keeps its record and loses the
// manifest, so no one takes it for a finished package, and the same command names the same
// fault until it is mended.
bool judge_tree(in_place_run* run, std::string* err) {
  const std::string& setup_dir = run->listing.setup_dir;
  std::string failures;
  if (judge_written_package(setup_dir, run->listing.image, run->key, run->options, run->written,
                            true, run->buffers, &failures)) {
    return true;
  }
  unlink((setup_dir + "/" + signature_file_name).c_str());
  unlink((setup_dir + "/" + manifest_file_name).c_str());
  sync_directory(setup_dir);
  return failed(err,
                failures +
                    "\nthe sealed tree is not what was sealed; it keeps the record of this run "
                    "and no manifest: mend what is named and run the same command again");
}

bool remove_record(in_place_run* run, std::string* err) {
  run->record_fd.reset(-1);
  std::string path = record_path(run->listing.setup_dir);
  return (unlink(path.c_str()) == 0 && sync_directory(run->listing.setup_dir)) ||
         failed(err, shown_name(path) + ": cannot remove the record (" + errno_text(errno) + ")");
}

}  // namespace

bool seal_in_place(const package_listing& listing, const key_pair& key,
                   const sealing_options& options, const package_manifest& described,
                   stream_buffers* buffers, seal_result* out, std::string* err) {
  in_place_run run{listing, key, options, buffers, out, described};
  if (!open_record(&run, err) || !plan_manifest(&run, err))
    return false;
  run.shown = progress_for(listing.files.size(), listing.total_bytes, options.quiet,
                           options.progress_lines, "sealing");
  if (!seal_files(&run, err) || !write_own_files(&run, err) || !judge_tree(&run, err) ||
      !remove_record(&run, err)) {
    return false;
  }
  out->summary = seal_summary(listing, run.record.files.size(), listing.total_bytes, "in place");
  return true;
}

bool finish_sealed_in_place(const package_listing& listing, const key_pair& key,
                            const sealing_options& options, const package_manifest& described,
                            stream_buffers* buffers, bool* finished, seal_result* out,
                            std::string* err) {
  *finished = false;
  sealed_manifest manifest;
  std::string problem;
  if (!listing.leftovers.empty() || listing.has_signature != options.signing.set() ||
      !read_package_manifest(listing, key, &manifest, &problem)) {
    return true;
  }
  // The manifest this command writes for this tree, with the content the manifest records.
  package_manifest expected = described;
  for (size_t i = 0; i < manifest.parsed.count; ++i) {
    const manifest_record& record = manifest.parsed.records[i];
    if (record.kind == manifest_kind::payload && expected.entries.count(record.name) != 0)
      set_content(&expected, record.name, record.size, hex_text(record.sha256, sha256_bytes));
  }
  // The manifest says whether the image has a trailer, not which: its last bytes do.
  if (format_manifest(expected) != manifest.text ||
      (options.has_trailer && !ends_in(listing.image, options.trailer, image_trailer_length))) {
    return true;
  }
  // It is this command's: the content too, as verify proves it.
  judging_options judging;
  package_listing judged;
  if (!judging_for_seal(options, false, &judging, err) ||
      !list_package(listing.setup_dir, listing.image, listing_mode::judge, &judged, err)) {
    return false;
  }
  progress shown = progress_for(judged.files.size(), judged.total_bytes, options.quiet,
                                options.progress_lines, "checking");
  package_verdict verdict;
  judge_package(judged, key, judging, decrypted_now(), buffers, &shown, &verdict);
  if (!failures(err, verdict.failures)) {
    *err += "\n" + shown_name(listing.setup_dir) +
            ": sealed in place as this command seals it, but it is no longer what was sealed";
    return false;
  }
  *finished = true;
  out->summary = seal_summary(listing, judged.files.size(), judged.total_bytes, "in place");
  return true;
}
