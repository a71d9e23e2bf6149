/*
 * Prints what an opened manifest says about its package, as one JSON object or as plain lines of
 * text. The manifest is opened first, and no details are printed unless that succeeds. The
 * signature is judged next, which settles the verdict and the status; both output forms then draw
 * on that one result. The status is 1 when the manifest cannot be opened, or when a signing public
 * key was given and the signature is absent or does not verify, and 0 otherwise.
 */
#include "seal/inspect.h"

#include <stdio.h>

#include <string>
#include <vector>

#include "seal/file_io.h"
#include "seal/hex_text.h"
#include "seal/json.h"
#include "seal/shown_name.h"
#include "seal/signing.h"
#include "seal/streams.h"
#include "seal/verified_manifest.h"

namespace {

// An absent text becomes a bare null, without quotes, so a reader can tell it from an empty
// string.
std::string json_or_null(const char* text) {
  return text == nullptr ? "null" : json_string(text);
}

}  // namespace

int inspect_package(const package_listing& listing, const key_pair& key,
                    const seal_options& options) {
  verified_manifest manifest;
  std::string problem;
  if (open_package_manifest(listing, key, &manifest) != 0) {
    if (options.json)
      print_json_error("inspect", first_reported());
    return 1;
  }
  const manifest_info& info = manifest.parsed.info;
  // The signature: by which key, and whether it verifies under the one given.
  std::string signer_id;
  // Stays so, with status 0, when no public key is given: a signature nobody asked to check is not
  // a failure.
  std::string verdict = "not checked";
  int status = 0;
  if (listing.has_signature) {
    std::string signature_path = listing.setup_dir + "/" + signature_file_name;
    std::string signature;
    // A signature that cannot be opened does not end the run. The rest is still listed, and
    // `problem` reaches the output only through the verdict, when a public key was given.
    problem = open_text(signature_path, key, largest_sealed_signature, &signature);
    // One byte more than the digits and zeroed, so the id ends in a NUL.
    char id[signing_key_id_digits + 1] = {};
    const unsigned char* der = nullptr;
    size_t der_length = 0;
    // Only format 2 is parsed for a key id; otherwise `signer_id` stays empty and shows as null or
    // "(unknown)". The id is independent of the verdict, so it is shown even when the signature
    // does not verify.
    if (problem.empty() && info.format == 2 &&
        parse_signature_file(reinterpret_cast<const unsigned char*>(signature.data()),
                             signature.size(), id, &der, &der_length) == 0) {
      signer_id = id;
    }
    if (!options.signing_public_key.empty()) {
      std::string why;
      // `problem` is tested first, so a signature that was not opened is never matched; `why` is
      // then empty and `problem` supplies the reason.
      bool verified =
          problem.empty() && signature_file_matches(options.signing_public_key, manifest.text,
                                                    signature, info.format, &why);
      verdict = verified ? "verified" : "does not verify: " + (problem.empty() ? why : problem);
      status = verified ? 0 : 1;
    }
  } else if (!options.signing_public_key.empty()) {
    verdict = "does not verify: not signed";
    status = 1;
  }
  std::vector<std::string> compatible;
  for (int i = 0; i < info.compatible_count; ++i)
    compatible.push_back(info.compatible[i]);

  if (options.json) {
    std::string out =
        "{\"schema\": " + std::to_string(json_schema) +
        ", \"command\": \"inspect\", \"format\": " + std::to_string(info.format) +
        ", \"fw_seal_version\": " + json_or_null(info.fw_seal_version) +
        ", \"sealing_key\": " + json_or_null(info.sealing_key) +
        ", \"signed\": " + (listing.has_signature ? "true" : "false") +
        ", \"signing_key_id\": " + (signer_id.empty() ? "null" : json_string(signer_id)) +
        ", \"signature\": " + json_string(verdict) +
        ", \"security_version\": " + std::to_string(info.security_version) + ", \"compatible\": [";
    for (size_t i = 0; i < compatible.size(); ++i)
      out += (i == 0 ? "" : ", ") + json_string(compatible[i]);
    out += std::string("], \"release\": ") + json_or_null(info.release) +
           ", \"image_trailer\": " + (info.image_trailer ? "true" : "false") +
           ", \"image\": " + (info.has_image ? "true" : "false") + ", \"entries\": [";
    for (size_t i = 0; i < manifest.parsed.count; ++i) {
      const manifest_record& record = manifest.parsed.records[i];
      char mode[8];
      // Octal with at least four digits: decimal 420 gives "0644". It goes out as a JSON string
      // because JSON numbers have no octal form.
      snprintf(mode, sizeof mode, "%04o", record.mode);
      out += std::string(i == 0 ? "" : ", ") + "{" + json_name_members(record.name) +
             ", \"type\": \"" + kind_name(record.kind) + "\"" +
             ", \"size\": " + (record.size < 0 ? "null" : std::to_string(record.size));
      // Without xattrs an entry's mode and owner are left out here; the text form keeps its
      // columns and prints "----" and "-".
      if (record.xattrs != nullptr) {
        out += std::string(", \"mode\": \"") + mode + "\", \"uid\": " + std::to_string(record.uid) +
               ", \"gid\": " + std::to_string(record.gid);
      }
      out += ", \"sha256\": " + (record.has_digest
                                     ? "\"" + hex_text(record.sha256, sha256_bytes) + "\""
                                     : std::string("null"));
      // The target is built from its pointer and length, so it need not end in a NUL.
      if (record.kind == manifest_kind::link) {
        out += ", " +
               json_text_members("target", std::string(reinterpret_cast<const char*>(record.target),
                                                       record.target_length));
      }
      out += "}";
    }
    printf("%s]}\n", out.c_str());
    return status;
  }
  std::string models;
  for (const std::string& model : compatible)
    models += (models.empty() ? "" : ", ") + model;
  printf("format %d, sealed by fw-seal %s with the key %s\n", info.format,
         info.fw_seal_version == nullptr ? "(unknown)" : info.fw_seal_version,
         info.sealing_key == nullptr ? "(unknown)" : info.sealing_key);
  if (listing.has_signature) {
    printf("signed by the key %s: %s\n", signer_id.empty() ? "(unknown)" : signer_id.c_str(),
           verdict.c_str());
  } else {
    // With a public key given this reads "not signed: does not verify", in step with the status 1
    // set above.
    printf("not signed%s\n", options.signing_public_key.empty() ? "" : ": does not verify");
  }
  printf("security version %u, compatible %s, release %s\n", info.security_version,
         models.empty() ? "(none)" : models.c_str(),
         info.release == nullptr ? "(none)" : info.release);
  printf("image %s, trailer %s\n", info.has_image ? "yes" : "no",
         info.image_trailer ? "yes" : "no");
  for (size_t i = 0; i < manifest.parsed.count; ++i) {
    const manifest_record& record = manifest.parsed.records[i];
    std::string owner = record.xattrs == nullptr
                            ? "-"
                            : std::to_string(record.uid) + ":" + std::to_string(record.gid);
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", record.mode);
    // The temporary strings behind the c_str() calls live until the whole printf expression ends,
    // so the pointers hold. The name comes last because its length varies and would upset the
    // columns after it.
    printf("%-7s %s %-11s %12s %s %s\n", kind_name(record.kind),
           record.xattrs == nullptr ? "----" : mode, owner.c_str(),
           record.size < 0 ? "-" : std::to_string(record.size).c_str(),
           record.has_digest ? hex_text(record.sha256, sha256_bytes).c_str() : "-",
           shown_name(record.name).c_str());
  }
  return status;
}
