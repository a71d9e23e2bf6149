// A package judged as the device will judge it: the one judgment that verify gives, and that
// ends every seal and every sign. verify decrypts every payload file; a seal or a sign, which
// has just written the package, takes each written file's identity instead, so a file another
// process changed or replaced since is caught without reading its content again.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "seal/io/file_ledger.h"
#include "seal/io/streams.h"
#include "seal/keys/key_file.h"
#include "seal/keys/signature_list.h"
#include "seal/keys/signing.h"
#include "seal/package/listing.h"
#include "seal/package/sealing_options.h"
#include "seal/package/tree_description.h"

// Where the judgment takes each payload file's content from: decrypted now (and, when `seen`
// is given, entered into it as it was read), or as this run wrote it, by the ledger `written`,
// as long as each file's identity is still the one the ledger gives.
struct judged_content {
  enum { decrypted, as_written } mode = decrypted;
  const written_files* written = nullptr;
  written_files* seen = nullptr;
};
inline judged_content decrypted_now(written_files* seen = nullptr) {
  return {judged_content::decrypted, nullptr, seen};
}
inline judged_content as_written_by(const written_files& written) {
  return {judged_content::as_written, &written, nullptr};
}

// The device a command judges for, as its command line describes it.
struct judged_device {
  std::vector<std::string> signing_public_keys;  // a signed device that trusts these keys (PEM)
  size_t signatures_required = 1;                // signatures by distinct ones of them it requires
  bool signatures_required_given = false;
  owner_override owner;  // every entry as owned by this (seal --owner)
  uint32_t security_floor = 0;
  std::string compatible;  // the device's model; "" for any
  int verifier = -1;       // 1: it has the package verifier, 0: it lacks it, -1: either kind
  std::string binary;      // a device build whose version note gives the keys and the rules
};

// The kind of device a package is judged for, its keys read.
struct judging_options {
  std::vector<trusted_key> signing_keys;  // a signed device that trusts these; none: unsigned
  size_t signatures_required = 1;         // signatures by distinct ones of them it requires
  owner_override owner;                   // every entry as owned by this (seal --owner)
  uint32_t security_floor = 0;
  std::string compatible;  // the device's model; "" for any
  int verifier = -1;       // 1: it has the package verifier, 0: it lacks it, -1: either kind
  bool has_trailer = false;
  unsigned char trailer[8] = {};  // the image must end in these bytes
  bool own_record = false;        // the in-place record is the judging run's own
  bool format_1 = false;          // judged for the devices of format 1, which take it signed
  // The device must hand over to check and patch; a seal told to allow unusual scripts leaves
  // them to the package (a signed device's rule for them holds all the same).
  bool hand_over = true;
};

// One entry of the package: "" when it is as the manifest says.
struct entry_verdict {
  std::string name;  // in the manifest ("setup/...", "flash.bin"); "" for none
  std::string path;  // on this host
  std::string problem;
};

struct package_verdict {
  std::vector<entry_verdict> entries;  // every entry judged, in the order met
  std::vector<std::string> failures;   // every failure, as fw-seal words it ("PATH: problem")
  std::vector<std::string> notes;      // what the judgment could not prove, as fw-seal words it
  bool by_manifest = false;
  bool manifest_read = false;
  int format = 0;
  uint32_t security_version = 0;
  std::vector<std::string> compatible;
  std::string release;
  bool image_trailer = false;
  bool has_image = false;
  bool is_signed = false;
  std::string signature;       // "verified", "does not verify: ...", "not checked", "not signed"
  std::string signing_key_id;  // of the one signature, when there is one
  std::vector<signature_check> signatures;  // each signature, as the device judged it
  size_t files = 0;
  int64_t bytes = 0;
};

// Judges the package of `listing` (a judging listing) for the device `options` describe, each
// payload file's content taken as `content` says (a decryption moves `shown`).
void judge_package(const package_listing& listing, const key_pair& key,
                   const judging_options& options, const judged_content& content,
                   stream_buffers* buffers, progress* shown, package_verdict* out);

// The device a seal is made for: one that trusts the seal's signer, with its owner and trailer.
bool judging_for_seal(const sealing_options& options, bool in_place, judging_options* out,
                      std::string* err);

// The judgment that ends a seal: the package just written at `setup_dir` and `image` is one
// the device it was sealed for takes, judged by status reads and the identities in `written`.
// False with every failure in `err`, one to a line.
bool judge_written_package(const std::string& setup_dir, const std::string& image,
                           const key_pair& key, const sealing_options& options,
                           const written_files& written, bool in_place, stream_buffers* buffers,
                           std::string* err);

// Which kind of device a package with this trailer flag is for, in words.
const char* device_kind_text(bool image_trailer);
