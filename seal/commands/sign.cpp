/*
 * Adds, replaces or drops a signature of a sealed package in place, or prints the bytes a
 * signature must cover. After the options are checked, one sign_run goes through the phases in a
 * fixed order: read the manifest, settle the device, judge the tree, build the new signature text,
 * replace the signature, judge again. Each phase leaves in the run what later ones need, and the
 * first that fails ends the command. Dropping a signature takes the same path without a signer;
 * printing the payload leaves it once the manifest is read.
 */
#include "seal/commands/commands.h"

#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "base/shown_name.h"
#include "manifest/signature_file.h"
#include "seal/commands/package_session.h"
#include "seal/io/file_io.h"
#include "seal/io/progress.h"
#include "seal/keys/signature_list.h"
#include "seal/keys/signing.h"
#include "seal/package/judgment.h"
#include "seal/package/manifest_reader.h"
#include "seal/package/own_files.h"
#include "seal/package/preflight.h"
#include "seal/package/temporary_names.h"

namespace {

// Entries with a text carry this command's own wording for the option; the others give its id
// alone.
constexpr command_option sign_options[] = {
    {option_id::key},
    {option_id::sign,
     "      --sign NAME          sign with the private key NAME (PEM), or with a key on a token "
     "by\n"
     "                           its pkcs11: URI\n"},
    {option_id::sign_command,
     "      --sign-command CMD   sign through /bin/sh -c CMD: it gets the bytes to sign on its\n"
     "                           standard input and writes the DER ECDSA P-256 signature of their\n"
     "                           SHA-256 on its standard output (openssl dgst -sha256 -sign ...);\n"
     "                           SIGINT, SIGTERM and SIGHUP are passed on to it\n"},
    {option_id::sign_timeout},
    {option_id::signature},
    {option_id::signing_key,
     "      --signing-key NAME.pub  the public key of --sign-command or --signature: its ID goes\n"
     "                           into the signature file, and the signature must verify under "
     "it\n"
     "                           (a file, or a pkcs11: URI)\n"},
    {option_id::pin_file},
    {option_id::print_payload},
    {option_id::append},
    {option_id::drop},
    {option_id::owner},
    {option_id::security_floor,
     "      --security-floor N   sign only what a device whose floor is N takes\n"},
    {option_id::expect_compatible,
     "      --expect-compatible STRING  sign only what a device of that model takes\n"},
    {option_id::verifier,
     "      --verifier yes|no    sign only what a device with (or without) the package verifier\n"
     "                           takes; required with --device FILE when its note does not say\n"},
    {option_id::device,
     "      --device FILE        sign only what that device build takes (the signer's key among\n"
     "                           the keys it trusts)\n"},
    {option_id::quiet},  // sign prints errors and its summary only, always
    {option_id::help},
};

// The one signer: the last --sign, and the last --signing-key.
signer signer_of(const command_request& request) {
  signer who = request.signing;
  const std::vector<std::string>& more = request.sealing.more_signing_keys;
  // With b and c in more_signing_keys the private key becomes c; with none there, the one in
  // request.signing stays.
  if (!more.empty())
    who.private_key = more.back();
  who.public_key = request.last_signing_key();
  return who;
}

// The device signed for, its signing keys aside: the signer's is the one that counts.
judged_device device_of(const command_request& request) {
  // A copy is cleared, so the request keeps its keys. choose_device later settles which keys
  // count.
  judged_device device = request.device;
  device.signing_public_keys.clear();
  return device;
}

// Tells three uses apart: dropping, printing the payload and signing. Dropping is settled first
// and returns early, because the signer count further down would refuse a request without a
// signer.
bool check_sign_request(const command_request& request, std::string* err) {
  const signer who = signer_of(request);
  bool append = request.has(option_id::append);
  bool print_payload = request.has(option_id::print_payload);
  // Each term is 0 or 1, so this counts the kinds of signer given: --sign together with
  // --signature makes 2, which is refused below.
  int signers = !who.private_key.empty() + !who.command.empty() + !who.signature_file.empty();
  if (!check_key_and_package(request, false, err))
    return false;
  if (!request.drop_id.empty()) {
    if (append || print_payload || signers != 0 || !who.public_key.empty())
      return failed(err,
                    "--drop ID signs nothing: give it without a signer, --append or "
                    "--print-payload");
    return check_device_options(device_of(request), err);
  }
  if (append && print_payload)
    return failed(err, "--print-payload signs nothing: no --append with it");
  // Printing wants no signer and no public key; signing wants a count of exactly 1, so both 0 and
  // 2 fail.
  if (print_payload ? signers != 0 || !who.public_key.empty() : signers != 1) {
    return failed(err, print_payload ? "--print-payload signs nothing: no signer with it"
                                     : "give one of --sign, --sign-command and --signature");
  }
  // Exactly one signer is left here, so equal emptiness means a wrong pair. Both empty: a command
  // or signature file without its public key. Both set: --sign with a --signing-key it has no use
  // for.
  if (!print_payload && who.private_key.empty() == who.public_key.empty()) {
    return failed(err, who.private_key.empty()
                           ? "--sign-command and --signature need --signing-key NAME.pub"
                           : "--sign NAME takes no --signing-key: the key ID comes from NAME");
  }
  return check_signer_extras(who, {who}, err) && check_device_options(device_of(request), err);
}

// One sign in the making.
struct sign_run {
  // Both references are borrowed: the session and the request must outlive the run.
  package_session& session;
  const command_request& request;
  // This and device_given are computed from request as the run is built. Members are initialised
  // in the order they are declared, so request has to stay above them.
  const signer signing = signer_of(request);
  const judged_device device_given = device_of(request);
  sealed_manifest manifest{};
  // Kept so that replace_signature can tell whether the manifest on disk is still the one that was
  // signed.
  file_identity signed_manifest{};  // the manifest file as it was read
  judging_options device{};         // the device it is signed for
  // Filled by judge_before and handed to judge_after, which ties the second judgment to the files
  // the first one read.
  written_files seen{};             // each payload file as the judgment read it
  // What gets sealed as the signature file: a written signature list, or the bare DER for a
  // manifest of format 1.
  std::string signature{};
  // The IDs of the signer's key in its point's other forms, under which it may have signed
  // before.
  std::vector<std::string> signer_other_ids{};
  // Stays empty when a signature is dropped, since no key is read then.
  std::string signer_id{};  // of the key that signs

  std::string manifest_path() const { return session.listing.setup_dir + "/" + manifest_file_name; }
};

// The phases, in order.

bool read_manifest(sign_run* run, std::string* err) {
  if (!open_package_manifest(run->session.listing, run->session.key, &run->manifest, err))
    return false;
  return identity_of(run->manifest_path(), &run->signed_manifest) ||
         failed(err, shown_name(run->manifest_path()) + ": cannot read its status (" +
                         errno_text(errno) + ")");
}

// The device it is signed for: one that trusts the signer's key, or the device binary given,
// which must trust it. How many signatures that device requires is not judged: a package is
// signed one key at a time. A signature dropped is judged by no device's keys.
bool choose_device(sign_run* run, std::string* err) {
  trusted_key signer;
  std::string problem;
  bool dropping = !run->request.drop_id.empty();
  if (!dropping && !check_signer(run->signing, err))
    return false;
  // When dropping, the second half is skipped and signer stays as constructed; the returns for
  // that case come before anything uses it.
  if (!judging_options_for(run->device_given, run->session.key, &run->device, &problem) ||
      (!dropping && !read_signer_key(run->signing, &signer, &problem))) {
    return failed(err, problem + (dropping ? "; nothing changed" : "; nothing was signed"));
  }
  // Set after judging_options_for has filled the device, so that this count is the one that holds.
  // With a higher one, the first of several signers could not get past judge_after.
  run->device.signatures_required = 1;
  if (dropping) {
    run->device.signing_keys.clear();
    return true;
  }
  // Both are copied before signer is moved into the key list below, after which its fields can no
  // longer be relied on.
  run->signer_other_ids = signer.other_form_ids;
  run->signer_id = signer.id;
  if (run->device_given.binary.empty()) {
    run->device.signing_keys.push_back(std::move(signer));
    return true;
  }
  // A device binary keeps its own key list, and the signer is only looked up in it by ID. An empty
  // list matches nothing and so is refused too.
  const std::vector<trusted_key>& trusted = run->device.signing_keys;
  return std::any_of(trusted.begin(), trusted.end(),
                     [&](const trusted_key& key) { return key.id == signer.id; }) ||
         failed(err, shown_name(run->device_given.binary) + ": does not trust the signer's key " +
                         signer.id + "; nothing was signed");
}

// A tree changed since it was sealed, or one the device would refuse, is never signed: the
// whole judgment first, as that device judges everything but the signature.
bool judge_before(sign_run* run, std::string* err) {
  // Copied field by field rather than whole, so the signer's key and the signature count stay out
  // of it: the package may still be unsigned, or signed by another key, and must get through this
  // judgment all the same.
  judging_options unsigned_device;
  unsigned_device.owner = run->device.owner;
  unsigned_device.security_floor = run->device.security_floor;
  unsigned_device.compatible = run->device.compatible;
  unsigned_device.verifier = run->device.verifier;
  package_verdict before;
  judge_package(run->session.listing, run->session.key, unsigned_device, decrypted_now(&run->seen),
                run->session.buffers.get(), nullptr, &before);
  // A true result means there was nothing to report. Otherwise err already holds the failures, and
  // the closing line is appended to them.
  if (failures(err, before.failures))
    return true;
  *err += "\n" + shown_name(run->session.listing.setup_dir) +
          ": differs from its manifest; nothing was signed";
  return false;
}

// The signatures the package carries now, to keep beside the new one or without a dropped one.
bool read_signatures(sign_run* run, std::vector<listed_signature>* out, std::string* err) {
  const package_listing& listing = run->session.listing;
  std::string path = listing.setup_dir + "/" + signature_file_name;
  std::string file;
  std::string problem;
  if (run->manifest.parsed.info.format == 1)
    return failed(err, "a manifest of format 1 carries one signature; nothing was signed");
  // No signature yet is no error and leaves the list empty: --append then makes a list of one,
  // while --drop goes on to fail because it finds no such key.
  if (!listing.has_signature)
    return true;
  // The read is bounded by largest_sealed_signature, and the list is parsed only if the file could
  // be opened. Either step leaves its reason in problem.
  if (!open_text(path, run->session.key, largest_sealed_signature, &file, &problem) ||
      !read_signature_list(file, out, &problem)) {
    return failed(err, shown_name(path) + ": " + problem +
                           "; sign without --append or --drop to replace it; nothing was signed");
  }
  return true;
}

// Builds the new signature text in the run and leaves the package's own file to replace_signature.
// For a package signed by A and B, signing with C gives C alone, --append gives A, B and C, and
// --drop A gives B.
bool make_new_signature(sign_run* run, std::string* err) {
  std::vector<listed_signature> signatures;
  if ((run->request.has(option_id::append) || !run->request.drop_id.empty()) &&
      !read_signatures(run, &signatures, err)) {
    return false;
  }
  std::string problem;
  if (!run->request.drop_id.empty()) {
    auto dropped = std::find_if(signatures.begin(), signatures.end(), [&](const auto& listed) {
      return listed.key_id == run->request.drop_id;
    });
    // Looked up before the count is checked, so an unknown ID is reported as such even if the
    // package has a single signature.
    if (dropped == signatures.end())
      return failed(err, "no signature by the key " + run->request.drop_id + "; nothing changed");
    // The last signature can't be dropped: of two, one may go; of one, none.
    if (signatures.size() == 1) {
      return failed(err, "the signature by the key " + run->request.drop_id +
                             " is the package's only one; nothing changed");
    }
    signatures.erase(dropped);
    return write_signature_list(signatures, &run->signature, &problem) ||
           failed(err, problem + "; nothing changed");
  }
  // The signer may take its time (a token asking for its PIN); a signal stops it.
  catch_interruptions();
  listed_signature made;
  // Signs the manifest text exactly as read, the same bytes --print-payload writes, so a signature
  // made elsewhere over that output can come back through --signature.
  if (!make_listed_signature(run->signing, run->manifest.text, &made, &problem))
    return failed(err, problem + "; nothing was signed");
  // A manifest of format 1 takes the DER alone.
  if (run->manifest.parsed.info.format == 1) {
    // The list is empty here, as read_signatures refuses --append for format 1, so no earlier
    // signature is lost by skipping it.
    run->signature = std::move(made.der);
    return true;
  }
  // The other IDs go along because an earlier signature by this same key may be listed under one
  // of them.
  put_signature(&signatures, std::move(made), run->signer_other_ids);
  return write_signature_list(signatures, &run->signature, &problem) ||
         failed(err, problem + "; nothing was signed");
}

// Only the signature changes, and whole: sealed beside it, then renamed over it, once the
// manifest it signs is found still in place.
bool replace_signature(sign_run* run, std::string* err) {
  file_identity now;
  // A manifest whose status can't be read counts as changed, so a removed one stops the
  // replacement as well.
  if (!identity_of(run->manifest_path(), &now) || !same_identity(now, run->signed_manifest)) {
    return failed(err, shown_name(run->manifest_path()) +
                           ": changed while it was signed (another process wrote or replaced "
                           "it); nothing was signed");
  }
  return replace_with_sealed_text(run->session.listing.setup_dir, signature_file_name,
                                  run->signature, run->session.key, new_run_tag(), err);
}

// And the package as it now stands is one that device takes.
bool judge_after(sign_run* run, std::string* err) {
  const package_listing& listing = run->session.listing;
  package_listing after;
  // Listed afresh, because the session's listing dates from before the replacement and may still
  // say that there is no signature.
  if (!list_package(listing.setup_dir, listing.image, listing_mode::judge, &after, err))
    return false;
  package_verdict verdict;
  // Unlike judge_before, this uses the full device with its keys, so the new signature itself is
  // judged too.
  judge_package(after, run->session.key, run->device, as_written_by(run->seen),
                run->session.buffers.get(), nullptr, &verdict);
  if (failures(err, verdict.failures))
    return true;
  *err += "\n" + shown_name(listing.setup_dir) +
          ": changed while it was signed; the package as it stands does not verify";
  // The new signature is already in place by now; failing here reports the state of the package
  // and doesn't put the old signature back.
  return false;
}

command_status run_sign(const command_request& request, std::string* err) {
  if (!check_sign_request(request, err))
    return command_status::usage_error;
  package_session session;
  // The run takes the session by reference while it is still unopened; that works because building
  // the run reads only the request.
  sign_run run{session, request};
  if (!open_package_session(request.key_path, request.operands, package_access::sign, &session,
                            err) ||
      !read_manifest(&run, err)) {
    return command_status::failure;
  }
  // Needs just the manifest, so it ends here, before the phases that require a signer.
  if (request.has(option_id::print_payload)) {
    // The bytes go out raw, with no newline added, since one more byte would change what gets
    // signed. The flush counts as part of the write: fwrite may only fill a buffer, and a full
    // disk can show up as late as the flush.
    bool written = fwrite(run.manifest.text.data(), 1, run.manifest.text.size(), stdout) ==
                       run.manifest.text.size() &&
                   fflush(stdout) == 0;
    if (written)
      return command_status::success;
    failed(err, "cannot write the payload (" + errno_text(errno) + ")");
    return command_status::failure;
  }
  // The order matters: judge_before needs the device, make_new_signature the signer's IDs,
  // replace_signature the finished text, and judge_after the files recorded by judge_before.
  if (!choose_device(&run, err) || !judge_before(&run, err) || !make_new_signature(&run, err) ||
      !replace_signature(&run, err) || !judge_after(&run, err)) {
    return command_status::failure;
  }
  if (!request.drop_id.empty()) {
    printf("dropped the signature by the key %s from %s\n", request.drop_id.c_str(),
           shown_name(session.listing.setup_dir).c_str());
  } else {
    printf("signed %s by the key %s\n", shown_name(session.listing.setup_dir).c_str(),
           run.signer_id.c_str());
  }
  return command_status::success;
}

}  // namespace

// A const at namespace scope is local to its file unless it was declared extern first, so other
// files can reach this entry only through such a declaration.
const command_entry sign_command = {
    "sign",
    "usage: fw-seal sign --key FILE (--sign NAME | --sign-command CMD | --signature FILE |\n"
    "                    --print-payload | --drop ID) [OPTION]... SETUP_DIR [IMAGE]\n",
    "Signs, or signs again, a sealed package in place. It first checks every entry against the\n"
    "manifest as verify does, so a tree changed since it was sealed is never signed; then only\n"
    "the sealed signature is replaced, atomically. Content, metadata and the manifest stay as\n"
    "they are: to change what the manifest says, seal again. Without --append or --drop, the new\n"
    "signature replaces all the package carried.\n"
    "A package directory, as seal --output makes it (setup/ and flash.bin, and no check,\n"
    "patch or .fw-manifest of its own), may stand for SETUP_DIR and IMAGE.\n",
    sign_options,
    run_sign,
    "usage: fw-seal sign --key FILE (--sign NAME | --sign-command CMD --signing-key NAME.pub |\n"
    "                    --signature FILE --signing-key NAME.pub) [--append] [--quiet]\n"
    "                    SETUP_DIR [IMAGE]\n"
    "       fw-seal sign --print-payload --key FILE SETUP_DIR [IMAGE]\n"
    "       fw-seal sign --drop ID --key FILE SETUP_DIR [IMAGE]\n",
};
