#include "seal/archive/pack_package.h"

#include <stdio.h>
#include <unistd.h>

#include "base/shown_name.h"
#include "seal/archive/archive_writer.h"
#include "seal/archive/unpacked_tree.h"
#include "seal/io/file_io.h"
#include "seal/package/manifest_reader.h"

namespace {

constexpr char not_taken[] = "not packed: the package is not one the device takes";

// A user other than root holds the sealed tree as its own: when the verdict refuses entries
// owned by that user for the owner the manifest records, the refusal ends with the --owner that
// judges them as recorded (seal --owner's). "" otherwise.
std::string owner_hint(const package_verdict& verdict, const judging_options& options) {
  uid_t uid = geteuid();
  if (uid == 0 || options.owner.set)
    return "";
  for (const entry_verdict& entry : verdict.entries) {
    unsigned found_uid = 0, found_gid = 0, recorded_uid = 0, recorded_gid = 0;
    if (sscanf(entry.problem.c_str(), "owner %u:%u, the manifest says %u:%u", &found_uid,
               &found_gid, &recorded_uid, &recorded_gid) != 4 ||
        found_uid != uid) {
      continue;
    }
    std::string found = std::to_string(found_uid) + ":" + std::to_string(found_gid);
    std::string recorded = std::to_string(recorded_uid) + ":" + std::to_string(recorded_gid);
    return "\nrunning as user " + std::to_string(uid) + ", fw-seal finds the entries owned by " +
           found + ", not by the manifest's " + recorded + ": pack with --owner " + recorded;
  }
  return "";
}

// A user other than root seals what it owns as its own, and an unpacker that leaves every
// symbolic link root's cannot give one of its links back: the refusal ends with the --owner
// that records the package as root's, as the camera gets it. "" otherwise.
std::string link_owner_hint(const parsed_manifest& manifest, const unpacker_profile& unpacker) {
  uid_t uid = geteuid();
  if (uid == 0 || unpacker.link_owners)
    return "";
  for (size_t i = 0; i < manifest.count; ++i) {
    const manifest_record& record = manifest.records[i];
    if (record.kind != manifest_kind::link || record.uid != uid)
      continue;
    std::string owner = std::to_string(record.uid) + ":" + std::to_string(record.gid);
    return "\nrunning as user " + std::to_string(uid) + ", fw-seal sealed its own entries as " +
           owner + "'s, and " + unpacker.name +
           " leaves every symbolic link root's: seal with --owner 0:0";
  }
  return "";
}

}  // namespace

void check_losses(const pack_settings& settings, const parsed_manifest& manifest, bool is_signed,
                  std::vector<std::string>* lost) {
  for (size_t i = 0; i < manifest.count; ++i) {
    const manifest_record& record = manifest.records[i];
    std::vector<std::string> uncarried = format_losses(settings.format, record);
    lost->insert(lost->end(), uncarried.begin(), uncarried.end());
    // What the archive cannot carry is named once, not again as what the unpacker drops.
    if (!uncarried.empty())
      continue;
    std::string parent_name = parent_of(record.name);
    const manifest_record* parent =
        parent_name.empty() ? nullptr : find_manifest_record(manifest, parent_name.c_str());
    for (const std::string& loss : unpacker_losses(*settings.unpacker, record, parent)) {
      lost->push_back(loss + (is_signed ? "; the signed device would refuse the package"
                                        : "; the device would get the package without it"));
    }
  }
}

namespace {

// A package that cannot be packed. When the package itself is at fault, verify's judgment of it
// (which decrypts every file) names each failure in verify's words; otherwise `why` says it.
bool refuse_to_pack(const package_listing& listing, const key_pair& key,
                    const pack_settings& settings, stream_buffers* buffers, const std::string& why,
                    std::string* err) {
  package_verdict verdict;
  judge_package(listing, key, settings.judging, decrypted_now(), buffers, nullptr, &verdict);
  if (interruption_pending())
    return failed(err, "interrupted; nothing was packed");
  if (verdict.failures.empty())
    return failed(err, why);
  failures(err, verdict.failures);
  *err += std::string("\n") + not_taken + owner_hint(verdict, settings.judging);
  return false;
}

// Each payload file's content, as the write decrypted it under the name that carried it, under
// every name the file has.
written_files payload_under_every_name(const package_listing& listing,
                                       const archive_contents& contents) {
  written_files written;
  for (const payload_file& file : listing.files) {
    std::vector<std::string> names = manifest_names(listing, file);
    const written_file* carried = nullptr;
    for (const std::string& name : names) {
      auto found = contents.payload.find(name);
      if (found != contents.payload.end())
        carried = &found->second;
    }
    if (carried == nullptr)
      continue;
    for (const std::string& name : names)
      written[name] = *carried;
  }
  return written;
}

}  // namespace

bool settle_unpacker(bool format_given, pack_settings* settings, std::string* err) {
  if (settings->unpacker == nullptr) {
    settings->unpacker =
        find_unpacker(settings->format == archive_format::cpio ? "busybox-cpio" : "busybox-tar");
  }
  if (!format_given)
    settings->format = settings->unpacker->reads;
  return unpacker_reads(*settings->unpacker, settings->format, err);
}

bool pack_package(const package_listing& listing, const key_pair& key,
                  const pack_settings& settings, const std::string& output, stream_buffers* buffers,
                  progress* shown, pack_result* out, std::string* err) {
  archive_request request;
  request.standing = standing_files_of(listing);
  sealed_manifest manifest;
  std::string problem;
  if (!listing.has_manifest) {
    return refuse_to_pack(listing, key, settings, buffers,
                          "not packed: the package has no manifest to pack by", err);
  }
  if (!read_package_manifest(listing, key, &manifest, &problem))
    return refuse_to_pack(listing, key, settings, buffers, problem, err);
  if (manifest.parsed.info.format != 2) {
    return refuse_to_pack(listing, key, settings, buffers,
                          "not packed: a manifest of format 1 records no entry's metadata", err);
  }
  std::vector<std::string> lost;
  check_losses(settings, manifest.parsed, listing.has_signature, &lost);
  if (!lost.empty()) {
    std::string losses;
    failures(&losses, lost);
    losses += link_owner_hint(manifest.parsed, *settings.unpacker);
    return refuse_to_pack(listing, key, settings, buffers, losses, err);
  }

  request.format = settings.format;
  request.listing = &listing;
  request.manifest = &manifest.parsed;
  request.own_files_owner = settings.judging.owner;
  request.has_time_limit = settings.has_time_limit;
  request.time_limit = settings.time_limit;
  request.key = &key;
  request.buffers = buffers;
  request.shown = shown;
  archive_file archive;
  archive_contents contents;
  if (!write_package_archive(output, request, &archive, &contents, &problem)) {
    if (interruption_pending())
      return failed(err, problem);
    return refuse_to_pack(listing, key, settings, buffers, problem, err);
  }
  if (shown != nullptr)
    shown->break_line();

  // The judgment of what went into the archive, by the content the write met.
  written_files written = payload_under_every_name(listing, contents);
  package_verdict verdict;
  judge_package(listing, key, settings.judging, as_written_by(written), buffers, nullptr, &verdict);
  if (interruption_pending())
    return failed(err, "interrupted; nothing was written to " + output);
  if (!verdict.failures.empty()) {
    failures(err, verdict.failures);
    *err += std::string("\n") + not_taken + owner_hint(verdict, settings.judging);
    return false;
  }
  // Every file the archive holds is still the one that went in: what the judgment read
  // afterwards (the manifest, the signature, control files) is what the archive carries.
  for (const auto& [name, identity] : contents.copied) {
    file_identity now;
    std::string path = host_path(listing, name);
    if (!identity_of(path, &now) || !same_identity(now, identity)) {
      return failed(err, shown_name(path) +
                             ": changed while it was packed; nothing was written to " + output);
    }
  }
  out->warnings.insert(out->warnings.end(), verdict.notes.begin(), verdict.notes.end());
  out->files = verdict.files;
  out->bytes = verdict.bytes;
  for (const signature_check& check : verdict.signatures) {
    if (check.verified == 1)
      out->verified_key_ids.push_back(check.key_id);
  }
  return commit_package_archive(&archive, err);
}
