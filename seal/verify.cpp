#include "seal/verify.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "base/holders.h"
#include "base/package_layout.h"
#include "seal/file_io.h"
#include "seal/json.h"
#include "seal/progress.h"
#include "seal/shown_name.h"
#include "seal/signing.h"
#include "seal/tree_manifest.h"
#include "seal/verified_manifest.h"

int verify_package(const package_listing& listing, const key_pair& key, const seal_options& options,
                   stream_buffers* buffers) {
  int failures = 0;
  // Every entry's verdict, by the path on this host: "" when it is as the manifest says.
  std::vector<std::pair<std::string, std::string>> verdicts;
  auto fail = [&](const std::string& path, const std::string& problem) {
    report(shown_name(path) + ": " + problem);
    verdicts.emplace_back(path, problem);
    ++failures;
  };
  auto finish = [&](size_t files, long long bytes) {
    if (!options.json) {
      printf("verified %s, %lld bytes, %s\n", count_of(files, "file", "files").c_str(), bytes,
             count_of(static_cast<size_t>(failures), "failure", "failures").c_str());
    } else {
      std::string out =
          "{\"schema\": " + std::to_string(json_schema) +
          ", \"command\": \"verify\", \"verified\": " + (failures == 0 ? "true" : "false") +
          ", \"failures\": " + std::to_string(failures) + ", \"entries\": [";
      for (size_t i = 0; i < verdicts.size(); ++i) {
        out += std::string(i == 0 ? "" : ", ") + "{" + json_name_members(verdicts[i].first) +
               ", \"ok\": " + (verdicts[i].second.empty() ? "true" : "false") +
               (verdicts[i].second.empty() ? ""
                                           : ", \"problem\": " + json_string(verdicts[i].second)) +
               "}";
      }
      printf("%s]}\n", out.c_str());
    }
    return failures == 0 ? 0 : 1;
  };
  for (const std::string& problem : listing.problems) {
    report(problem);
    ++failures;
  }
  if (listing.has_journal) {
    fail(listing.setup_dir, "an in-place seal was interrupted; run it again to finish");
  }
  bool signed_device = !options.signing_public_key.empty();
  progress shown =
      progress_for(listing.files.size(), listing.total_bytes, options.quiet, "verifying");
  verified_manifest manifest;
  bool by_manifest = listing.has_manifest;
  std::string manifest_path = listing.setup_dir + "/" + manifest_file_name;
  if (!by_manifest) {
    if (signed_device) {
      fail(manifest_path, "missing; a signed device takes no package without one");
    } else {
      report(shown_name(listing.setup_dir) +
             ": no manifest; checked padding only, which does not prove content");
    }
  } else {
    std::string problem;
    if (read_verified_manifest(listing, key, &manifest, &problem) != 0) {
      fail(manifest_path, problem);
      return finish(0, 0);
    }
    if (signed_device) {
      std::string signature_path = listing.setup_dir + "/" + signature_file_name;
      std::string signature;
      if (!listing.has_signature) {
        problem = "not signed";
      } else {
        problem = open_text(signature_path, key, largest_sealed_signature, &signature);
      }
      if (problem.empty())
        signature_file_matches(options.signing_public_key, manifest.text, signature,
                               manifest.parsed.info.format, &problem);
      if (!problem.empty())
        fail(signature_path, problem);
      if (manifest.parsed.info.format != 2)
        fail(manifest_path,
             "manifest format 1 does not cover the whole tree; a signed device "
             "refuses it");
    }
  }
  const manifest_info& info = manifest.parsed.info;
  if (by_manifest && info.format == 2) {
    std::string compatible;
    for (int i = 0; i < info.compatible_count; ++i)
      compatible += std::string(i == 0 ? "" : ", ") + info.compatible[i];
    if (!options.json) {
      printf("package: security version %u, compatible %s, release %s\n", info.security_version,
             compatible.empty() ? "(none)" : compatible.c_str(),
             info.release == nullptr ? "(none)" : info.release);
    }
    // Judged as a device with this floor and model would, by the same rule.
    char rule[1280];
    const char* model = options.compatible.empty() ? "" : options.compatible[0].c_str();
    if (const char* why =
            package_rule_mismatch(info, options.security_version, model, rule, sizeof rule)) {
      fail(manifest_path, why);
    }
  }
  for (const payload_file& file : listing.files) {
    bool trailer = file.is_image && (by_manifest ? info.image_trailer : options.has_trailer);
    std::string problem;
    if (!by_manifest) {
      problem = padding_problem(file.names[0], trailer ? image_trailer_length : 0, key);
    } else {
      stream_result opened =
          open_file_stream(file.names[0], trailer ? image_trailer_length : 0, key, buffers, &shown);
      problem = opened.problem;
      std::vector<std::string> names = manifest_names(listing, file);
      // A file that does not decrypt is named for that alone, not as missing too.
      for (size_t n = 0; n < names.size() && !problem.empty(); ++n) {
        if (const manifest_record* record = find_manifest_record(manifest.parsed, names[n].c_str()))
          manifest.met[static_cast<size_t>(record - manifest.parsed.records)] = true;
      }
      for (size_t n = 0; n < names.size() && problem.empty(); ++n) {
        standing_entry entry{names[n], file.names[n], {}, false};
        manifest_entry described;
        if (lstat(entry.path.c_str(), &entry.status) != 0) {
          problem = "cannot read its status (" + errno_text(errno) + ")";
          break;
        }
        problem = describe_entry(entry, false, options.owner, &described);
        described.size = opened.plain_bytes;
        described.sha256_hex = opened.sha256_hex;
        if (problem.empty())
          problem = entry_problem(&manifest, names[n], described, entry.path);
        if (!problem.empty() && n > 0)
          problem = shown_name(names[n]) + ", a hard link of it: " + problem;
      }
    }
    if (problem.empty() && file.is_image && options.has_trailer) {
      unsigned char end[image_trailer_length];
      unique_fd fd;
      fd.reset(open(file.names[0].c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      if (!trailer) {
        problem = "the manifest says the image has no trailer";
      } else if (!fd ||
                 pread(fd.get(), end, sizeof end, file.size - image_trailer_length) !=
                     image_trailer_length ||
                 memcmp(end, options.trailer, sizeof end) != 0) {
        problem = "its trailer is not the one given";
      }
    }
    if (!problem.empty()) {
      shown.break_line();
      fail(file.names[0], problem);
    } else {
      verdicts.emplace_back(file.names[0], "");
    }
    shown.finish_file(file.size);
  }
  // Everything else the device meets: the root, directories, control files, links and
  // special files, as they stand. Format 1 records none of them.
  if (by_manifest && info.format == 2) {
    std::vector<standing_entry> entries;
    std::string problem = package_entries(listing, &entries);
    if (!problem.empty()) {
      report(problem);
      ++failures;
    }
    for (const standing_entry& entry : entries) {
      if (kind_of_mode(entry.status.st_mode, entry.control) == manifest_kind::payload)
        continue;  // decrypted and compared above
      manifest_entry described;
      problem = describe_entry(entry, false, options.owner, &described);
      if (problem.empty())
        problem = entry_problem(&manifest, entry.name, described, entry.path);
      if (!problem.empty()) {
        shown.break_line();
        fail(entry.path, problem);
      } else {
        verdicts.emplace_back(entry.path, "");
      }
    }
  }
  for (size_t i = 0; i < manifest.met.size(); ++i) {
    if (manifest.met[i])
      continue;
    std::string name = manifest.parsed.records[i].name;
    bool no_image = name == manifest_image_name && listing.image.empty();
    shown.break_line();
    fail(no_image ? name : host_path(listing, name),
         no_image ? "in the manifest, but no IMAGE was given"
                  : "in the manifest, but missing from the package");
  }
  if (signed_device && by_manifest) {
    for (const char* script : {"setup/check", "setup/patch"}) {
      const manifest_record* record = find_manifest_record(manifest.parsed, script);
      struct stat status;
      std::string path = listing.setup_dir + "/" + (script + 6);
      if (record == nullptr || record->kind != manifest_kind::payload ||
          lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        fail(path,
             "not a regular file listed in the manifest; a signed device does not hand "
             "over to it");
      }
    }
  }
  shown.break_line();
  return finish(listing.files.size(), static_cast<long long>(listing.total_bytes));
}
