#include "seal/package/judgment.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "base/holders.h"
#include "base/package_layout.h"
#include "base/shown_name.h"
#include "manifest/package_rules.h"
#include "manifest/signature_file.h"
#include "seal/io/file_io.h"
#include "seal/io/hex_text.h"
#include "seal/io/key_pair.h"
#include "seal/keys/signature_list.h"
#include "seal/package/device_paths.h"
#include "seal/package/manifest_reader.h"
#include "seal/package/tree_description.h"

const char* device_kind_text(bool image_trailer) {
  return image_trailer ? "a device without the package verifier (the image carries a trailer)"
                       : "a device with the package verifier (the image carries no trailer)";
}

namespace {

// One judgment in progress: the phases below fill the verdict in turn.
struct judge {
  const package_listing& listing;
  const key_pair& key;
  const judging_options& options;
  const judged_content& content;
  stream_buffers* buffers;
  progress* shown;
  package_verdict* out;
  sealed_manifest manifest;
  std::vector<bool> decrypted;  // per file of the listing: the device's walk decrypts it

  bool signed_device() const { return !options.signing_keys.empty(); }
  std::string manifest_path() const { return listing.setup_dir + "/" + manifest_file_name; }
  std::string signature_file() const { return listing.setup_dir + "/" + signature_file_name; }

  // One entry's verdict: it passes when `problem` is "".
  void judged(const std::string& path, const std::string& name, const std::string& problem) {
    if (!problem.empty()) {
      if (shown != nullptr)
        shown->break_line();
      out->failures.push_back(shown_name(path) + ": " + problem);
    }
    out->entries.push_back({name, path, problem});
  }

  // What the listing found that the device would not handle, and a seal cut short.
  void tree_problems() {
    for (const std::string& problem : listing.problems)
      out->failures.push_back(problem);
    if (listing.has_journal && !options.own_record) {
      judged(listing.setup_dir, manifest_root_name,
             "an in-place seal was interrupted; run it again to finish");
    }
  }

  // The manifest, read through the device's parser. False when nothing more can be judged.
  bool read_manifest() {
    out->by_manifest = listing.has_manifest;
    if (!listing.has_manifest) {
      if (signed_device()) {
        judged(manifest_path(), manifest_entry_name,
               "missing; a signed device takes no package without one");
      } else {
        out->notes.push_back(shown_name(listing.setup_dir) +
                             ": no manifest; checked padding only, which does not prove content");
      }
      return true;
    }
    std::string problem;
    if (!read_package_manifest(listing, key, &manifest, &problem)) {
      judged(manifest_path(), manifest_entry_name, problem);
      // The device checks the signature over the text before it parses it, an empty text too.
      if (signed_device() && manifest.decrypted)
        signature_over(manifest.text, 0);
      return false;
    }
    const manifest_info& info = manifest.parsed.info;
    out->manifest_read = true;
    out->format = info.format;
    out->security_version = info.security_version;
    for (int i = 0; i < info.compatible_count; ++i)
      out->compatible.push_back(info.compatible[i]);
    out->release = info.release == nullptr ? "" : info.release;
    out->image_trailer = info.image_trailer;
    out->has_image = info.has_image;
    return true;
  }

  // Whether the signature file signs `text` (a manifest of `format`, 0 when it does not parse)
  // as often as the device requires, under the keys it trusts; a failure is named. Which keys
  // the file names is kept in any case.
  bool signature_over(const std::string& text, int format) {
    std::string signature;
    std::string problem;
    if (!listing.has_signature) {
      problem = "not signed";
    } else {
      source_text(listing.source, signature_entry_name, key, largest_sealed_signature, &signature,
                  &problem);
    }
    std::vector<listed_signature> listed;
    std::string unread;
    if (problem.empty() && format != 1 && read_signature_list(signature, &listed, &unread)) {
      for (const listed_signature& one : listed)
        out->signatures.push_back({one.key_id, -1, ""});
      out->signing_key_id = listed.size() == 1 ? listed[0].key_id : "";
    }
    if (!signed_device())
      return false;
    std::vector<signature_check> checks;
    if (problem.empty() &&
        signatures_verify(options.signing_keys, options.signatures_required, text, signature,
                          format == 0 ? 2 : format, &checks, &problem)) {
      out->signature = "verified";
      out->signatures = checks;
      if (checks.size() == 1)
        out->signing_key_id = checks[0].key_id;
      return true;
    }
    if (!checks.empty())
      out->signatures = checks;
    out->signature = "does not verify: " + problem;
    judged(signature_file(), signature_entry_name, problem);
    return false;
  }

  // The signature, as a signed device checks it; which key signed it in any case.
  void signature() {
    out->is_signed = listing.has_signature;
    out->signature = listing.has_signature ? "not checked" : "not signed";
    if (!out->manifest_read)
      return;
    signature_over(manifest.text, manifest.parsed.info.format);
    const char* why =
        signed_device() ? signed_format_problem(manifest.parsed.info.format) : nullptr;
    if (why != nullptr && !options.format_1)
      judged(manifest_path(), manifest_entry_name, why);
  }

  // The fleet rules and the trailer rule of the device judged for.
  void package_rules() {
    if (!out->manifest_read || manifest.parsed.info.format != 2)
      return;
    const manifest_info& info = manifest.parsed.info;
    // Each rule the package fails, where the device names the first.
    char rule[1280];
    if (const char* why = security_floor_mismatch(info, options.security_floor, rule, sizeof rule))
      judged(manifest_path(), manifest_entry_name, why);
    if (const char* why =
            compatible_mismatch(info, options.compatible.c_str(), rule, sizeof rule)) {
      judged(manifest_path(), manifest_entry_name, why);
    }
    if (options.verifier >= 0) {
      if (const char* why = image_trailer_problem(info, options.verifier == 0))
        judged(listing.image.empty() ? manifest_image_name : listing.image, manifest_image_name,
               why);
    }
  }

  // The content a file of the package holds now: decrypted, or as this run wrote it. False
  // with `err` when it is not what it should be.
  bool content_of(const payload_file& file, bool trailer, stream_totals* totals, std::string* err) {
    if (content.mode == judged_content::decrypted) {
      file_identity before;
      bool known = content.seen != nullptr && identity_of(file.names[0], &before);
      if (!source_content(listing.source, manifest_names(listing, file)[0], &key,
                          trailer ? image_trailer_length : 0, buffers, shown, totals, err)) {
        return false;
      }
      if (content.seen != nullptr) {
        file_identity after;
        if (!known || !identity_of(file.names[0], &after) || !same_identity(before, after))
          return failed(err, "changed while it was read");
        for (const std::string& name : manifest_names(listing, file))
          (*content.seen)[name] = {after, totals->plain_bytes, totals->sha256_hex, ""};
      }
      return true;
    }
    std::vector<std::string> names = manifest_names(listing, file);
    for (size_t n = 0; n < names.size(); ++n) {
      auto found = content.written->find(names[n]);
      file_identity now;
      if (found == content.written->end() &&
          find_manifest_record(manifest.parsed, names[n].c_str()) == nullptr) {
        return failed(err, "not in the manifest (added after sealing?)");
      }
      if (found == content.written->end() || !identity_of(file.names[n], &now) ||
          !same_identity(now, found->second.identity)) {
        return failed(err, "changed since fw-seal wrote it (another process wrote or replaced it)");
      }
      if (!found->second.problem.empty())
        return failed(err, found->second.problem);
      totals->plain_bytes = found->second.plain_bytes;
      totals->sha256_hex = found->second.sha256_hex;
    }
    return true;
  }

  std::string trailer_problem(const payload_file& file, bool trailer) {
    if (!file.is_image || !options.has_trailer)
      return "";
    if (!trailer)
      return "the manifest says the image has no trailer";
    std::string found;
    if (!source_end(listing.source, manifest_image_name, &found))
      return "its trailer cannot be read";
    if (memcmp(found.data(), options.trailer, image_trailer_length) == 0)
      return "";
    // Both, so a wrong value is told from a wrong image.
    return "its trailer is not the one given: expected " +
           hex_text(options.trailer, image_trailer_length) + ", found " + hex_text(found);
  }

  // Every file the device decrypts, under each of its names: one content, each name judged.
  void payload() {
    const manifest_info& info = manifest.parsed.info;
    decrypted.assign(listing.files.size(), false);
    for (size_t index = 0; index < listing.files.size(); ++index) {
      const payload_file& file = listing.files[index];
      bool trailer = file.is_image && (out->by_manifest ? info.image_trailer : options.has_trailer);
      std::vector<std::string> names = manifest_names(listing, file);
      std::vector<std::string> problems(names.size());
      int64_t trailer_bytes = trailer ? image_trailer_length : 0;
      // Whether the device's decryption of it succeeds, which its padding decides.
      bool decrypts = false;
      if (!out->by_manifest) {
        decrypts = source_padding(listing.source, names[0], key, trailer_bytes, &problems[0]);
      } else {
        stream_totals totals;
        std::string content_problem;
        bool content_known = content_of(file, trailer, &totals, &content_problem);
        decrypts = content_known;
        for (size_t n = 0; n < names.size(); ++n) {
          if (!content_known) {
            // A file whose content is wrong is named for that alone, not as missing too.
            if (const manifest_record* record =
                    find_manifest_record(manifest.parsed, names[n].c_str())) {
              manifest.met[static_cast<size_t>(record - manifest.parsed.records)] = true;
            }
            continue;
          }
          standing_entry entry;
          manifest_entry described;
          if (!status_of_entry(listing, names[n], &entry, &problems[n]) ||
              !describe_entry(listing.source, entry, false, options.owner, &described,
                              &problems[n])) {
            continue;
          }
          described.size = totals.plain_bytes;
          described.sha256_hex = totals.sha256_hex;
          problems[n] = entry_problem(&manifest, names[n], described, listing.source);
        }
        if (!content_known)
          problems[0] = content_problem;
      }
      decrypted[index] = decrypts;
      if (problems[0].empty())
        problems[0] = trailer_problem(file, trailer);
      for (size_t n = 0; n < names.size(); ++n)
        judged(file.names[n], names[n], problems[n]);
      if (shown != nullptr)
        shown->finish_file(file.size);
    }
    out->files = listing.files.size();
    out->bytes = listing.total_bytes;
  }

  // Everything else the device meets: the root, directories, control files, links and special
  // files, as they stand. Format 1 records none of them.
  void other_entries() {
    if (!out->manifest_read || manifest.parsed.info.format != 2)
      return;
    std::vector<standing_entry> entries;
    std::string problem;
    if (!package_entries(listing, &entries, &problem))
      out->failures.push_back(problem);
    for (const standing_entry& entry : entries) {
      if (kind_of_mode(entry.status.st_mode, entry.control) == manifest_kind::payload)
        continue;  // judged with the payload
      manifest_entry described;
      if (describe_entry(listing.source, entry, false, options.owner, &described, &problem))
        problem = entry_problem(&manifest, entry.name, described, listing.source);
      judged(entry.path, entry.name, problem);
    }
  }

  void missing_entries() {
    for (size_t i = 0; i < manifest.met.size(); ++i) {
      if (manifest.met[i])
        continue;
      std::string name = manifest.parsed.records[i].name;
      bool no_image = name == manifest_image_name && listing.image.empty() && listing.image_operand;
      judged(no_image ? name : source_path(listing.source, name), name,
             no_image ? "in the manifest, but no IMAGE was given"
                      : "in the manifest, but missing from the package");
    }
  }

  // A signed device's own files, as fw-seal writes them; one that is not a regular file is
  // named where it is read.
  void own_files() {
    if (!signed_device() || !out->manifest_read || manifest.parsed.info.format != 2)
      return;
    for (const char* name : {manifest_entry_name, signature_entry_name}) {
      standing_entry entry;
      std::string unused;
      if (!status_of_entry(listing, name, &entry, &unused) || !S_ISREG(entry.status.st_mode))
        continue;
      uint32_t uid = options.owner.set ? options.owner.uid : entry.status.st_uid;
      uint32_t gid = options.owner.set ? options.owner.gid : entry.status.st_gid;
      char reason[96];
      if (const char* why = own_file_problem(manifest.parsed, entry.status.st_mode & 07777, uid,
                                             gid, reason, sizeof reason)) {
        judged(entry.path, name, why);
      }
    }
  }

  // Whether the walk decrypts the package's own file `name`, as any regular file at the top of
  // the tree: the manifest was, the signature is when it opens.
  bool own_file_decrypts(const std::string& name) {
    if (name == manifest_entry_name)
      return manifest.decrypted;
    std::string text;
    std::string unused;
    return source_text(listing.source, name, key, largest_sealed_signature, &text, &unused);
  }

  // What the hand-over finds of `script` on the device, by the walk's decryption of the package.
  handover_finding finding_of(const std::string& script) {
    handover_finding found;
    device_entry entry = follow_on_device(listing, script, false);
    if (entry.place == device_place::nowhere) {
      found.missing = true;
      return found;
    }
    found.link = entry.place == device_place::package && S_ISLNK(entry.status.st_mode);
    device_entry target = found.link ? follow_on_device(listing, script, true) : entry;
    found.readable = target.place != device_place::nowhere;
    // Nothing outside the package is a file this run decrypted, whatever it is.
    found.regular = target.place == device_place::outside || S_ISREG(target.status.st_mode);
    found.decrypted = target.place == device_place::package && found.regular &&
                      (is_package_own_file(target.name.c_str()) ? own_file_decrypts(target.name)
                                                                : walk_decrypts(target.name));
    return found;
  }

  // Whether `name` is a name of a file that the walk decrypts.
  bool walk_decrypts(const std::string& name) const {
    std::string path = host_path(listing, name);
    for (size_t i = 0; i < listing.files.size(); ++i) {
      const std::vector<std::string>& names = listing.files[i].names;
      if (decrypted[i] && std::find(names.begin(), names.end(), path) != names.end())
        return true;
    }
    return false;
  }

  // The scripts the hand-over runs: a signed device's are regular files of its manifest, which
  // the package's authenticity then proves decrypted; any other device runs only files that
  // its walk decrypted.
  void handover_scripts() {
    for (const char* script : handover_script_names) {
      std::string path = host_path(listing, script);
      if (signed_device()) {
        if (!out->manifest_read)
          continue;
        standing_entry entry;
        std::string unused;
        bool regular =
            status_of_entry(listing, script, &entry, &unused) && S_ISREG(entry.status.st_mode);
        if (const char* why = handover_script_problem(manifest.parsed, script, regular))
          judged(path, script, std::string(why) + "; a signed device does not hand over to it");
      } else if (options.hand_over) {
        if (const char* why = handover_refusal(finding_of(script)))
          judged(path, script, std::string(why) + "; the device does not hand over to it");
      }
    }
  }
};

}  // namespace

void judge_package(const package_listing& listing, const key_pair& key,
                   const judging_options& options, const judged_content& content,
                   stream_buffers* buffers, progress* shown, package_verdict* out) {
  judge j{listing, key, options, content, buffers, shown, out, {}, {}};
  j.tree_problems();
  if (!j.read_manifest())
    return;
  j.signature();
  j.own_files();
  j.package_rules();
  j.payload();
  j.other_entries();
  j.missing_entries();
  j.handover_scripts();
  if (shown != nullptr)
    shown->break_line();
}
