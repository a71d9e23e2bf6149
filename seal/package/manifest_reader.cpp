/*
 * Fetches a package's manifest text, parses it and compares package entries with its records.
 * open_package_manifest adds the check for a missing manifest to read_package_manifest, which
 * hands the text to parse_package_manifest. Parsing must succeed before entry_problem is called,
 * because it sizes `met`, where entry_problem marks the records that were answered.
 */
#include "seal/package/manifest_reader.h"

#include "base/shown_name.h"
#include "seal/io/file_io.h"
#include "seal/io/hex_text.h"
#include "seal/io/streams.h"
#include "seal/package/tree_description.h"

std::string entry_problem(sealed_manifest* manifest, const std::string& name,
                          const manifest_entry& described, const package_source& source) {
  const manifest_record* record = find_manifest_record(manifest->parsed, name.c_str());
  if (record == nullptr)
    return "not in the manifest (added after sealing?)";
  size_t index = static_cast<size_t>(record - manifest->parsed.records);
  // The mark is set before the comparison, so a record whose entry differs still counts as met,
  // and one left unmarked had no entry at all. A second call for the same name stops here.
  if (manifest->met[index])
    return "met twice";
  manifest->met[index] = true;
  unsigned char sha256[sha256_bytes];
  observed_entry found = observed_from(described, sha256);
  char scratch[96];
  const char* why = entry_mismatch(*record, found, scratch, sizeof scratch);
  // Attributes are read only when the manifest lists them all and nothing else differed, so an
  // earlier mismatch is the one reported.
  if (why == nullptr && manifest->parsed.info.all_xattrs) {
    std::string capability;
    std::vector<std::pair<std::string, std::string>> others;
    std::string problem;
    if (!source_attributes(source, name, &capability, &others, &problem))
      return problem;
    // These hold pointers into `others`, which must stay unchanged until the comparison is done.
    std::vector<observed_xattr> found_xattrs;
    for (const auto& [attribute, value] : others) {
      found_xattrs.push_back(
          {attribute.c_str(), reinterpret_cast<const unsigned char*>(value.data()), value.size()});
    }
    why = listed_xattrs_mismatch(*record, found_xattrs.data(), found_xattrs.size());
  }
  if (why == nullptr)
    return "";
  std::string reason = why;
  std::string recorded_digest =
      record->has_digest ? hex_text(record->sha256, sha256_bytes) : std::string();
  // Details are added only when both sides are of the same kind. With 10 bytes found and 12
  // recorded, the reason gains "(10 bytes, the manifest says 12)"; the digests are shown only when
  // the sizes agree.
  bool content_differs = record->has_digest && record->kind == found.kind &&
                         (found.size != record->size || described.sha256_hex != recorded_digest);
  if (content_differs) {
    // Say what differs: the size, or else the digest.
    reason +=
        found.size != record->size
            ? " (" + std::to_string(found.size) + " bytes, the manifest says " +
                  std::to_string(record->size) + ")"
            : " (SHA-256 " + described.sha256_hex + ", the manifest says " + recorded_digest + ")";
  }
  return reason;
}

bool read_package_manifest(const package_listing& listing, const key_pair& key,
                           sealed_manifest* out, std::string* err) {
  if (!source_text(listing.source, manifest_entry_name, key, largest_sealed_manifest, &out->text,
                   err)) {
    return false;
  }
  out->decrypted = true;
  return parse_package_manifest(key, out, err);
}

bool parse_package_manifest(const key_pair& key, sealed_manifest* out, std::string* err) {
  // The parser writes into its buffer, so it gets a copy and `text` stays as signed. The records
  // point into that copy, which must not change while they are in use.
  out->parsed_text = out->text;
  void* records = nullptr;
  manifest_problem parse_problem;
  int result = parse_manifest_text(out->parsed_text.data(), out->parsed_text.size(), &out->parsed,
                                   &records, &parse_problem);
  // Ownership is taken before the result is checked, so a failed parse is covered too.
  out->records.reset(records);
  if (result != 0) {
    // Under another key one manifest in 256 still ends in valid padding: then it is garbage.
    return failed(err, (parse_problem.line == 0 ? std::string(parse_problem.what)
                                                : "line " + std::to_string(parse_problem.line) +
                                                      ": " + parse_problem.what) +
                           "; not a manifest under this key (fingerprint " + key_fingerprint(key) +
                           "): another key, damaged or not sealed");
  }
  out->met.assign(out->parsed.count, false);
  return true;
}

bool open_package_manifest(const package_listing& listing, const key_pair& key,
                           sealed_manifest* out, std::string* err) {
  std::string path = listing.setup_dir + "/" + manifest_file_name;
  // What kept the listing from finding one: not a directory, say.
  if (!listing.has_manifest && !listing.problems.empty())
    return failures(err, listing.problems);
  std::string problem;
  if (!listing.has_manifest) {
    problem = "missing; the package was not sealed by fw-seal";
  } else if (read_package_manifest(listing, key, out, &problem)) {
    return true;
  }
  return failed(err, shown_name(path) + ": " + problem);
}
