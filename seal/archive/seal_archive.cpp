#include "seal/archive/seal_archive.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "base/holders.h"
#include "base/shown_name.h"
#include "seal/archive/archive_reader.h"
#include "seal/archive/archive_writer.h"
#include "seal/archive/unpacked_tree.h"
#include "seal/io/file_io.h"
#include "seal/io/progress.h"
#include "seal/package/judgment.h"
#include "seal/package/manifest_reader.h"
#include "seal/package/own_files.h"
#include "seal/package/preflight.h"

namespace {

// One seal into an archive in the making.
struct archive_seal_run {
  const package_listing& listing;
  const key_pair& key;
  const sealing_options& options;
  const pack_settings& settings;
  const std::string& output;
  int image_fd;
  stream_buffers* buffers;
  package_manifest manifest;       // every entry's metadata, and each file's content once digested
  std::vector<unique_fd> plain{};  // each payload file's plaintext, by its index in the listing
  sealing_plan plan{};
  sealed_manifest sealed{};
  progress shown{};
  archive_file archive{};
  archive_contents contents{};

  bool fail(const std::string& path, const std::string& problem, std::string* err) {
    shown.break_line();
    return failed(
        err, shown_name(path) + ": " + problem + "; nothing was written to " + shown_name(output));
  }
};

// The phases, in order.

// Each payload file opened once, still the file the listing met (the image by the descriptor
// its lock holds already); a package of more files than the process may hold open gets the
// descriptors it needs, as far as the system lets it.
bool open_plain_files(archive_seal_run* run, std::string* err) {
  const std::vector<payload_file>& files = run->listing.files;
  struct rlimit limit;
  rlim_t wanted = files.size() + 64;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < wanted) {
    limit.rlim_cur = limit.rlim_max < wanted ? limit.rlim_max : wanted;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  for (const payload_file& file : files) {
    const std::string& path = file.names[0];
    unique_fd fd;
    if (!file.is_image || run->image_fd < 0)
      fd.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
    int plain_fd = fd ? fd.get() : file.is_image ? run->image_fd : -1;
    struct stat status;
    if (plain_fd < 0 || fstat(plain_fd, &status) != 0)
      return run->fail(path, "cannot be opened (" + errno_text(errno) + ")", err);
    struct stat listed;
    if (!listed_status(run->listing, file.manifest_name, &listed) || !S_ISREG(status.st_mode) ||
        status.st_size != file.size || status.st_ino != listed.st_ino ||
        status.st_dev != listed.st_dev) {
      return run->fail(path, "changed since it was listed", err);
    }
    run->plan.plain_fds.push_back(plain_fd);
    run->plain.push_back(std::move(fd));
  }
  return true;
}

// Each one's plaintext digested, which the manifest records before any member is written.
bool digest_plain_files(archive_seal_run* run, std::string* err) {
  const package_listing& listing = run->listing;
  for (size_t i = 0; i < listing.files.size(); ++i) {
    const payload_file& file = listing.files[i];
    piece_stream digest;
    stream_totals totals;
    std::string problem;
    bool read = start_piece_stream(nullptr, &digest, &problem);
    for (int64_t at = 0; read && at < file.size;) {
      if (interruption_pending())
        return failed(err, "interrupted; nothing was written to " + shown_name(run->output));
      size_t want = static_cast<size_t>(std::min<int64_t>(file.size - at, io_chunk_bytes));
      ssize_t got = pread(run->plan.plain_fds[i], run->buffers->sealed, want, at);
      if (got <= 0) {
        problem =
            got < 0 ? "cannot be read (" + errno_text(errno) + ")" : "changed since it was listed";
        read = false;
        break;
      }
      read = feed_piece_stream(&digest, run->buffers->sealed, static_cast<size_t>(got),
                               run->buffers, &problem);
      at += got;
    }
    if (!read || !finish_piece_stream(&digest, run->buffers, &totals, &problem))
      return run->fail(file.names[0], problem, err);
    run->plan.plain.push_back(totals);
    for (const std::string& name : manifest_names(listing, file))
      set_content(&run->manifest, name, totals.plain_bytes, totals.sha256_hex);
  }
  return true;
}

// The manifest and its signature, sealed in memory; a package whose unpacker would lose what
// the manifest records is refused before anything is written.
bool make_own_files(archive_seal_run* run, std::string* err) {
  std::string manifest_path = run->output + ":" + manifest_entry_name;
  std::string text = format_manifest(run->manifest);
  std::string signature;
  std::string problem;
  if (!manifest_fits(text, &problem) || !signature_text(text, run->options, &signature, &problem) ||
      !seal_text_bytes(text, run->key, &run->plan.manifest, &problem) ||
      (!signature.empty() &&
       !seal_text_bytes(signature, run->key, &run->plan.signature, &problem))) {
    return run->fail(manifest_path, problem, err);
  }
  run->sealed.text = text;
  if (!parse_package_manifest(run->key, &run->sealed, &problem))
    return run->fail(manifest_path, problem, err);
  run->plan.own_files_time = time(nullptr);
  run->plan.trailer = run->options.has_trailer ? run->options.trailer : nullptr;
  std::vector<std::string> lost;
  check_losses(run->settings, run->sealed.parsed, !signature.empty(), &lost);
  return failures(err, lost);
}

// The archive written into its temporary, each payload file sealed as its member goes in.
bool write_archive(archive_seal_run* run, std::string* err) {
  archive_request request;
  request.format = run->settings.format;
  request.listing = &run->listing;
  request.sealing = &run->plan;
  request.manifest = &run->sealed.parsed;
  request.own_files_owner = run->options.owner;
  request.has_time_limit = run->settings.has_time_limit;
  request.time_limit = run->settings.time_limit;
  request.key = &run->key;
  request.buffers = run->buffers;
  request.shown = &run->shown;
  bool written = write_package_archive(run->output, request, &run->archive, &run->contents, err);
  run->shown.break_line();
  return written;
}

// The archive read back as verify reads it, the payload's content by this seal's ledger, and
// judged for the device it was sealed for.
bool judge_archive(archive_seal_run* run, std::string* err) {
  unique_fd fd(open(run->archive.temporary.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat status;
  if (!fd || fstat(fd.get(), &status) != 0)
    return run->fail(run->archive.temporary, "cannot be read (" + errno_text(errno) + ")", err);
  archive_reading reading;
  reading.path = run->output;
  reading.fd = fd.get();
  reading.size = status.st_size;
  reading.format = run->settings.format;
  reading.unpacker = run->settings.unpacker;
  reading.key = &run->key;
  reading.written = &run->contents.payload;
  reading.buffers = run->buffers;
  unpacked_tree tree;
  std::string problem;
  if (!read_package_archive(reading, &tree, &problem))
    return failed(err, problem + "\nnot written: the archive is not one verify takes");
  package_listing held;
  list_source_package(unpacked_source(tree), &held);
  judging_options own;
  const judging_options* judging = &run->settings.judging;
  if (!run->settings.judged_for_device) {
    if (!judging_for_seal(run->options, false, &own, err))
      return false;
    judging = &own;
  }
  package_verdict verdict;
  judge_package(held, run->key, *judging, decrypted_now(), run->buffers, nullptr, &verdict);
  if (interruption_pending())
    return failed(err, "interrupted; nothing was written to " + shown_name(run->output));
  if (failures(err, verdict.failures))
    return true;
  *err += std::string(run->settings.judged_for_device ? "\nthe device would refuse the archive"
                                                      : "\nthe archive is not what was sealed") +
          "; nothing was written to " + shown_name(run->output);
  return false;
}

}  // namespace

bool seal_archive(const package_listing& listing, const key_pair& key,
                  const sealing_options& options, const package_manifest& described,
                  const pack_settings& settings, const std::string& output, int image_fd,
                  stream_buffers* buffers, seal_result* out, std::string* err) {
  archive_seal_run run{listing, key, options, settings, output, image_fd, buffers, described};
  // The line follows the write, which seals every byte; the digests before it are not shown.
  run.shown = progress_for(listing.files.size(), listing.total_bytes, options.quiet,
                           options.progress_lines, "sealing");
  if (!open_plain_files(&run, err) ||
      !check_fresh_tree(listing, key, options, run.plan.plain_fds, &out->warnings, err) ||
      !digest_plain_files(&run, err) || !make_own_files(&run, err) || !write_archive(&run, err) ||
      !judge_archive(&run, err) || !commit_package_archive(&run.archive, err)) {
    return false;
  }
  out->summary = seal_summary(listing, listing.files.size(), listing.total_bytes,
                              "into " + shown_name(output));
  return true;
}
