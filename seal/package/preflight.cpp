#include "seal/package/preflight.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "base/crypto_library.h"
#include "base/holders.h"
#include "base/package_layout.h"
#include "base/shown_name.h"
#include "manifest/package_rules.h"
#include "seal/io/file_io.h"
#include "seal/io/streams.h"
#include "seal/keys/signing.h"
#include "seal/package/manifest_writer.h"
#include "seal/package/own_files.h"
#include "seal/package/tree_description.h"

namespace {

// The kernel reads at most this much of a script's first line.
constexpr int interpreter_line_bytes = 256;

// The descriptor among `plain_fds` (by the listing's files) of the payload file named `path`,
// or -1.
int plain_fd_of(const package_listing& listing, const std::vector<int>& plain_fds,
                const std::string& path) {
  for (size_t i = 0; i < plain_fds.size() && i < listing.files.size(); ++i) {
    const std::vector<std::string>& names = listing.files[i].names;
    if (std::find(names.begin(), names.end(), path) != names.end())
      return plain_fds[i];
  }
  return -1;
}

// Why the device could not run the script at `path`, or "". Its first line is read through
// `fd` where the run holds the file open already.
std::string script_problem(const std::string& path, int fd) {
  struct stat status;
  if (lstat(path.c_str(), &status) != 0)
    return "missing";
  if (!S_ISREG(status.st_mode))
    return "not a regular file";
  if ((status.st_mode & 0111) == 0)
    return "not executable";
  unique_fd opened;
  if (fd < 0) {
    opened.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
    fd = opened.get();
  }
  char start[interpreter_line_bytes];
  ssize_t got = fd >= 0 ? pread(fd, start, sizeof start, 0) : -1;
  if (got < 2 || start[0] != '#' || start[1] != '!')
    return "does not start with \"#!\"";
  const char* end = static_cast<const char*>(memchr(start, '\n', static_cast<size_t>(got)));
  if (end != nullptr && end > start && end[-1] == '\r')
    return "its first line ends in CR (a DOS line end), which the device takes as part of the "
           "interpreter's name";
  return "";
}

// Where a path lies once every link is followed; for one that does not exist yet, its parent's.
std::string resolved(std::string path) {
  path = without_trailing_slashes(path);
  char real[PATH_MAX];
  if (realpath(path.c_str(), real) != nullptr)
    return real;
  std::string parent = directory_of(path);
  size_t slash = path.rfind('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (realpath(parent.c_str(), real) == nullptr)
    return "";
  return std::string(real) == "/" ? "/" + base : std::string(real) + "/" + base;
}

bool lies_within(const std::string& inner, const std::string& outer) {
  return !inner.empty() && !outer.empty() &&
         (inner == outer || inner.rfind(outer == "/" ? outer : outer + "/", 0) == 0);
}

// The device runs "check && patch" through /bin/sh -c: both must be scripts it can run, unless
// --allow-unusual-scripts says otherwise.
bool check_scripts(const package_listing& listing, const sealing_options& options,
                   const std::vector<int>& plain_fds, std::string* err) {
  if (options.allow_unusual_scripts)
    return true;
  std::vector<std::string> problems;
  for (const char* name : {"check", "patch"}) {
    std::string path = listing.setup_dir + "/" + name;
    std::string why = script_problem(path, plain_fd_of(listing, plain_fds, path));
    if (!why.empty()) {
      problems.push_back(
          shown_name(path) + ": " + why +
          "; the device runs setup/check && setup/patch through /bin/sh -c (seal anyway "
          "with --allow-unusual-scripts)");
    }
  }
  return failures(err, problems);
}

// The key id of a signer (none for no signer), which proves it is a key it can sign with.
bool signer_key_id(const signer& who, std::string* id, std::string* err) {
  std::string problem;
  bool is_private = !who.private_key.empty();
  return !who.set() ||
         signing_key_id(is_private ? who.private_key : who.public_key, is_private, who.pin_file, id,
                        &problem) ||
         failed(err, problem + "; nothing was written");
}

}  // namespace

bool check_listing(const package_listing& listing, std::string* err) {
  return failures(err, listing.problems);
}

bool check_signed_scripts(const package_listing& listing, const sealing_options& options,
                          std::string* err) {
  if (!options.signing.set())
    return true;
  std::vector<std::string> problems;
  for (const char* name : {"check", "patch"}) {
    std::string path = listing.setup_dir + "/" + name;
    struct stat status;
    if (lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
      problems.push_back(shown_name(path) +
                         ": missing or not a regular file; a signed device hands over only to "
                         "regular files of the manifest");
    }
  }
  return failures(err, problems);
}

bool check_signer(const signer& who, std::string* err) {
  std::string id;
  return signer_key_id(who, &id, err);
}

bool check_signers(const sealing_options& options, std::string* err,
                   std::vector<std::string>* ids) {
  std::vector<std::string> private_ids;
  std::vector<std::string> all_ids;
  for (const signer& who : signers_of(options)) {
    std::string id;
    if (!signer_key_id(who, &id, err))
      return false;
    all_ids.push_back(id);
    if (who.private_key.empty())
      continue;
    if (std::find(private_ids.begin(), private_ids.end(), id) != private_ids.end()) {
      return failed(err, shown_name(who.private_key) + ": the key " + id +
                             " signs once; nothing was written");
    }
    private_ids.push_back(id);
  }
  if (ids != nullptr) {
    std::sort(all_ids.begin(), all_ids.end());
    *ids = all_ids;
  }
  return true;
}

bool check_sealed_sizes(const package_listing& listing, const sealing_options& options,
                        std::string* err) {
  std::vector<std::string> problems;
  for (const payload_file& file : listing.files) {
    bool trailer = trailer_of(file, options) != nullptr;
    if (sealed_file_fits(file.size, trailer))
      continue;
    problems.push_back(shown_name(file.names[0]) + ": too large: " + std::to_string(file.size) +
                       " bytes take " + std::to_string(sealed_file_bytes(file.size, trailer)) +
                       " sealed, and the device takes files of at most " +
                       std::to_string(largest_file_bytes) + " bytes");
  }
  return failures(err, problems);
}

bool check_owners(const package_listing& listing, const sealing_options& options,
                  std::string* err) {
  uid_t uid = geteuid();
  if (uid == 0 || options.owner.set)
    return true;
  std::vector<gid_t> groups(static_cast<size_t>(NGROUPS_MAX) + 1);
  int count = getgroups(static_cast<int>(groups.size()), groups.data());
  groups.resize(count < 0 ? 0 : static_cast<size_t>(count));
  groups.push_back(getegid());
  auto can_give = [&](const struct stat& status) {
    return status.st_uid == uid &&
           std::find(groups.begin(), groups.end(), status.st_gid) != groups.end();
  };
  // A copy takes every entry; in place only the payload files are written again.
  std::vector<std::pair<std::string, struct stat>> written;
  if (options.mode == seal_mode::copy) {
    std::vector<standing_entry> entries;
    if (!package_entries(listing, &entries, err))
      return false;
    for (const standing_entry& entry : entries)
      written.emplace_back(entry.path, entry.status);
  } else {
    for (const payload_file& file : listing.files) {
      struct stat status;
      if (lstat(file.names[0].c_str(), &status) == 0)
        written.emplace_back(file.names[0], status);
    }
  }
  std::vector<std::string> problems;
  for (const auto& [path, status] : written) {
    if (can_give(status))
      continue;
    problems.push_back(
        shown_name(path) + ": owned by " + std::to_string(status.st_uid) + ":" +
        std::to_string(status.st_gid) + ", which fw-seal running as user " + std::to_string(uid) +
        " cannot give what it writes; seal as root, or record the owner the archive gives "
        "with --owner UID:GID");
  }
  return failures(err, problems);
}

bool beyond_chance(const std::vector<int>& padding_lengths, size_t candidates) {
  // Under a key it was not sealed with, a file's last block decrypts to 16 random bytes, which
  // end in valid padding of L bytes or more with a chance of at most 256^-L * 256/255. For each
  // L, k of n files with such padding has a chance of at most C(n, k) times that to the k-th;
  // the 16 values of L share the one in a billion.
  const double log_threshold = std::log(1e-9 / cipher_block_bytes);
  const double n = static_cast<double>(candidates);
  for (int least = 1; least <= cipher_block_bytes; ++least) {
    double k = 0;
    for (int length : padding_lengths)
      k += length >= least ? 1 : 0;
    if (k == 0)
      break;
    double log_choices = std::lgamma(n + 1) - std::lgamma(k + 1) - std::lgamma(n - k + 1);
    double log_each = -least * std::log(256.0) - std::log(255.0 / 256.0);
    if (log_choices + k * log_each < log_threshold)
      return true;
  }
  return false;
}

bool check_output_place(const package_listing& listing, const sealing_options& options,
                        std::string* err) {
  std::string output = resolved(options.output);
  std::string setup = resolved(listing.setup_dir);
  std::string image = listing.image.empty() ? "" : resolved(listing.image);
  std::string why;
  if (lies_within(output, setup)) {
    why = "lies inside the setup tree " + shown_name(listing.setup_dir) +
          ", which the sealed copy would then become part of";
  } else if (lies_within(setup, output)) {
    why = "holds the setup tree " + shown_name(listing.setup_dir);
  } else if (lies_within(image, output)) {
    why = "holds the image " + shown_name(listing.image);
  }
  if (why.empty())
    return true;
  return failed(
      err, shown_name(options.output) + ": " + why + "; give an output directory outside both");
}

namespace {

bool check_plain_tree(const package_listing& listing, const key_pair& key,
                      const sealing_options& options, const std::vector<int>& plain_fds,
                      std::vector<std::string>* warnings, std::string* err) {
  if (listing.has_manifest || listing.has_signature) {
    return failed(err,
                  shown_name(listing.setup_dir) + ": already sealed (it has " +
                      (listing.has_manifest ? std::string("a manifest, ") + manifest_file_name
                                            : std::string("a signature, ") + signature_file_name) +
                      "); verify it with fw-seal verify, or seal the plain tree");
  }
  // In place, a record is an interrupted run's, which the run resumes instead.
  if (listing.has_journal && options.mode == seal_mode::copy) {
    return failed(err, shown_name(listing.setup_dir) +
                           ": partly sealed by an interrupted fw-seal --in-place (" + "it has " +
                           journal_name + "); run that command again to finish it");
  }
  std::vector<std::string> leftovers;
  for (const std::string& leftover : listing.leftovers) {
    leftovers.push_back(shown_name(leftover) +
                        ": a name fw-seal keeps for its own temporary files, but "
                        "there is no record of an interrupted run; rename or remove it");
  }
  if (!failures(err, leftovers))
    return false;
  // A plain file whose length is a multiple of 16 ends in valid padding now and then by
  // chance, so only more of them, or longer paddings, than chance gives say "sealed". Files
  // whose last two blocks are the same (zero-filled ones, copies) pass or fail together, so
  // they count once.
  std::vector<int> padding_lengths;
  std::set<std::string> tails;
  std::string first_looking_sealed;
  int image_padding = 0;
  for (size_t i = 0; i < listing.files.size(); ++i) {
    const payload_file& file = listing.files[i];
    // An image sealed before may carry a trailer whatever this run's options say: its length
    // tells which reading can be ciphertext.
    int64_t trailer = file.is_image && file.size % cipher_block_bytes == image_trailer_length
                          ? image_trailer_length
                          : 0;
    int64_t length = file.size - trailer;
    if (length <= 0 || length % cipher_block_bytes != 0)
      continue;
    int padding_bytes = 0;
    std::string tail;
    std::string invalid;
    bool valid = check_padding(i < plain_fds.size() ? plain_fds[i] : -1, file.names[0], trailer,
                               key, &padding_bytes, &tail, &invalid);
    if (tail.empty() || !tails.insert(tail).second)
      continue;
    if (!valid)
      continue;
    if (padding_lengths.empty())
      first_looking_sealed = file.names[0];
    padding_lengths.push_back(padding_bytes);
    if (file.is_image)
      image_padding = padding_bytes;
  }
  size_t candidates = tails.size();
  if (beyond_chance(padding_lengths, candidates)) {
    return failed(
        err, std::to_string(padding_lengths.size()) + " of " +
                 count_of(candidates, "file looks", "files look") +
                 " sealed already (valid padding under this key), such as " +
                 shown_name(first_looking_sealed) +
                 ", but the tree has no manifest and no record of an interrupted run; start again "
                 "from the plain tree");
  }
  // Alone, an image that ends in valid padding is what chance gives now and then; but one
  // sealed twice hands the device's patch ciphertext, so the engineer hears of it.
  if (image_padding != 0) {
    warnings->push_back(
        shown_name(listing.image) + ": flash.bin ends in " +
        count_of(static_cast<size_t>(image_padding), "byte", "bytes") +
        " of valid padding under this key, as a sealed image does (and a plain one now and "
        "then by chance); if it was sealed before, this seals it twice");
  }
  return true;
}

}  // namespace

bool check_fresh_tree(const package_listing& listing, const key_pair& key,
                      const sealing_options& options, const std::vector<int>& plain_fds,
                      std::vector<std::string>* warnings, std::string* err) {
  return check_plain_tree(listing, key, options, plain_fds, warnings, err) &&
         check_scripts(listing, options, plain_fds, err);
}
