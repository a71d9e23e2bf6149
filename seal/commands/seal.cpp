/*
 * Seals a plain package into a copy, in place or straight into an archive. The request is folded
 * into one sealing_options, whose parts are checked against each other before the key and the tree
 * are opened as a session. The session's listing, key, buffers and locks then serve the later
 * steps until run_seal returns. check_before_writing must come before seal_package: it fills in
 * the signers' IDs and the described manifest that the writers and the final report use.
 */
#include "seal/commands/commands.h"

#include <stdio.h>
#include <string.h>

#include "base/shown_name.h"
#include "manifest/manifest_format.h"
#include "seal/archive/pack_package.h"
#include "seal/archive/seal_archive.h"
#include "seal/commands/package_session.h"
#include "seal/io/file_io.h"
#include "seal/io/progress.h"
#include "seal/package/device_note.h"
#include "seal/package/own_files.h"
#include "seal/package/preflight.h"
#include "seal/package/seal_copy.h"
#include "seal/package/seal_in_place.h"

namespace {

// A row with only an id gives no help text here. Which options may stand together is not said in
// this table but in check_seal_request, so a new option that excludes another needs its rule
// there.
constexpr command_option seal_options[] = {
    {option_id::key, "  -k, --key FILE           the key file (fw-seal keygen)\n"},
    {option_id::output,
     "  -o, --output OUTDIR      write the sealed package to the new directory OUTDIR\n"
     "                           (OUTDIR/setup and OUTDIR/flash.bin), outside SETUP_DIR; the\n"
     "                           plain tree is not touched, and OUTDIR appears only once it is\n"
     "                           complete\n"},
    {option_id::archive},
    {option_id::format},
    {option_id::unpacker},
    {option_id::device,
     "      --device FILE        with --archive: judge the archive as that device build of\n"
     "                           fw-unseal does (see verify), and refuse before writing a\n"
     "                           package for the other kind of camera than FILE's\n"},
    {option_id::in_place},
    {option_id::image_trailer,
     "  -t, --image-trailer HEX  append these 8 bytes (16 hex digits) after the image's "
     "ciphertext\n"},
    {option_id::sign,
     "      --sign NAME          sign the manifest with the private key NAME (fw-seal keygen\n"
     "                           --signing), or with a key on a token by its pkcs11: URI; a "
     "device\n"
     "                           built with its public key takes nothing else; given up to 8\n"
     "                           times, one signature by each key\n"},
    {option_id::sign_command,
     "      --sign-command CMD   sign through /bin/sh -c CMD (bytes to sign on its standard "
     "input,\n"
     "                           the DER signature on its standard output), with --signing-key;\n"
     "                           SIGINT, SIGTERM and SIGHUP are passed on to it\n"},
    {option_id::signing_key,
     "      --signing-key NAME.pub  the public key of --sign-command (or its pkcs11: URI)\n"},
    {option_id::pin_file},
    {option_id::sign_timeout},
    {option_id::owner, "      --owner UID:GID      record every entry as owned by UID:GID\n"},
    {option_id::all_xattrs},
    {option_id::manifest_format},
    {option_id::security_version},
    {option_id::compatible},
    {option_id::release},
    {option_id::allow_unusual_scripts},
    {option_id::quiet},
    {option_id::progress},
    {option_id::help},
};

// What the seal itself takes of the request.
sealing_options sealing_for(const command_request& request) {
  // Starts from a copy of what the request already holds for the seal, so fields not set below,
  // such as manifest_format and security_version, keep the request's values.
  sealing_options options = request.sealing;
  // Anything but --in-place is a copy here, --archive included. A request that names no output at
  // all also gets this mode, and check_seal_request refuses it afterwards.
  options.mode = request.has(option_id::in_place) ? seal_mode::in_place : seal_mode::copy;
  // seal --archive: the archive stands where the sealed copy would.
  options.output =
      request.archive.empty() ? without_trailing_slashes(request.output) : request.archive;
  options.quiet = request.has(option_id::quiet);
  options.progress_lines = request.has(option_id::progress);
  options.allow_unusual_scripts = request.has(option_id::allow_unusual_scripts);
  options.has_trailer = request.has(option_id::image_trailer);
  // Copied whether or not the option was given; has_trailer alone says if the bytes count.
  memcpy(options.trailer, request.trailer, sizeof options.trailer);
  options.signing = request.signing;
  // Must follow the assignment of signing, which would overwrite it.
  options.signing.public_key = request.last_signing_key();
  options.all_xattrs = request.has(option_id::all_xattrs);
  options.owner = request.device.owner;
  return options;
}

// What the options say together; a usage error when they do not fit.
bool check_seal_request(const command_request& request, const sealing_options& options,
                        std::string* err) {
  const signer& who = options.signing;
  if (!check_key_and_package(request, false, err))
    return false;
  // The operands are SETUP_DIR and then IMAGE, so fewer than two means there is no image to carry
  // the trailer.
  if (options.has_trailer && request.operands.size() < 2)
    return failed(err, "--image-trailer needs an IMAGE");
  // A security version of 0 counts as none given.
  if (options.manifest_format == 1 &&
      (options.all_xattrs || options.owner.set || options.security_version != 0 ||
       !options.compatible.empty() || !options.release.empty())) {
    return failed(err,
                  "manifest format 1 records no metadata: no --all-xattrs, --owner, "
                  "--security-version, --compatible or --release");
  }
  if (!who.private_key.empty() && !who.command.empty())
    return failed(err, "give --sign NAME or --sign-command CMD, not both");
  if (!options.more_signing_keys.empty() && options.manifest_format == 1)
    return failed(err, "manifest format 1 carries one signature: give --sign once");
  // more_signing_keys holds the keys after the first, hence the one added: eight --sign options
  // give 7 + 1 = 8 and pass, nine give 9 and are refused.
  if (options.more_signing_keys.size() + 1 > most_signatures)
    return failed(err, "at most 8 signatures: give --sign at most 8 times");
  // Compares two truth values: both empty or both given is accepted. A --signing-key beside --sign
  // is refused here too, since the command is then empty and the public key is not.
  if (who.command.empty() != who.public_key.empty())
    return failed(err, "--sign-command and --signing-key NAME.pub go together");
  if (!check_signer_extras(who, signers_of(options), err))
    return false;
  bool archive = !request.archive.empty();
  bool in_place = request.has(option_id::in_place);
  bool output = request.has(option_id::output);
  if (archive && (in_place || output))
    return failed(err, "give one of --output OUTDIR, --archive FILE and --in-place");
  if (!archive && (request.has(option_id::format) || request.has(option_id::unpacker) ||
                   request.has(option_id::device))) {
    return failed(err, "--format, --unpacker and --device are for --archive FILE");
  }
  // Equal values mean neither or both. Both is as wrong as neither, since the tree is either
  // copied or changed where it stands.
  if (!archive && in_place == output)
    return failed(err, "give either --output OUTDIR (a sealed copy, the usual way) or --in-place");
  return true;
}

// The phases of a seal before anything is written: what the device could not take, and every
// entry's metadata with the manifest's size.
bool check_before_writing(const package_listing& listing, const key_pair& key,
                          sealing_options* checked, package_manifest* described, std::string* err) {
  // A reference, not a copy: the signer IDs that check_signers stores through checked are seen
  // through options by the calls after it.
  const sealing_options& options = *checked;
  bool in_place = options.mode == seal_mode::in_place;
  // A resumed run's record was made by a run that checked its sizes on the plaintext; a tree
  // sealed already holds sealed sizes.
  bool resumed = in_place && (listing.has_journal || listing.has_manifest);
  // The chain stops at the first check that fails. The size check reads the files as plaintext,
  // which is why a resumed run leaves it out while the others still apply.
  if (!check_listing(listing, err) || !check_signers(options, err, &checked->signer_ids) ||
      !check_signed_scripts(listing, options, err) ||
      (!resumed && !check_sealed_sizes(listing, options, err)) ||
      !check_owners(listing, options, err)) {
    return false;
  }
  std::string problem;
  // The size is worked out from what start_manifest put into described, so the two calls cannot
  // change places.
  if (!start_manifest(listing, key, options, described, &problem) ||
      !planned_manifest_fits(listing, *described, &problem)) {
    return failed(err, problem + "; nothing was written");
  }
  return true;
}

// The seal itself, once nothing stands in its way: into a copy, in place (finishing a tree
// this command sealed already, or resuming), or (seal --archive) straight into FILE, as
// seal --output and pack would write it, judged for the device it was sealed for; nothing is
// at FILE unless it is whole.
bool seal_package(package_session* session, const sealing_options& options,
                  const package_manifest& described, const pack_settings& packing,
                  seal_result* result, std::string* err) {
  const package_listing& listing = session->listing;
  stream_buffers* buffers = session->buffers.get();
  // Comes before the first writer, so that a signal in the middle of a seal lets it end in order,
  // with the file in hand finished or the partial output removed, rather than stopping the process
  // at once.
  catch_interruptions();
  // A set unpacker is the mark of --archive. It has to be tested before the mode, because an
  // archive run has the mode copy as well and would otherwise go to seal_copy with the archive's
  // name as its directory.
  if (packing.unpacker != nullptr) {
    return seal_archive(listing, session->key, options, described, packing, options.output,
                        session->locks.image.get(), buffers, result, err);
  }
  if (options.mode == seal_mode::copy)
    return seal_copy(listing, session->key, options, described, buffers, result, err);
  // A manifest with no journal is a tree whose seal ran to its end. With both present, the earlier
  // run stopped after placing the manifest but before removing its journal, and seal_in_place
  // resumes it.
  if (listing.has_manifest && !listing.has_journal) {
    bool finished = false;
    if (!finish_sealed_in_place(listing, session->key, options, described, buffers, &finished,
                                result, err)) {
      return false;
    }
    // A true return with finished still false is no error: the tree is not this command's
    // completed work, and seal_in_place deals with it below.
    if (finished)
      return true;
  }
  return seal_in_place(listing, session->key, options, described, buffers, result, err);
}

// seal --archive --device FILE: the archive is judged as FILE judges it. The kind of camera is
// the one FILE's note records, and the image must be sealed for it; where the note does not
// say, the seal's own --image-trailer says.
bool judging_for_device(const command_request& request, const sealing_options& options,
                        const key_pair& key, pack_settings* packing, std::string* err) {
  const std::string& binary = request.device.binary;
  device_note note;
  if (!read_device_note(binary, &note, err))
    return false;
  bool has_image = request.operands.size() == 2;
  // On the same scale as the note's verifier: 0 for a camera without the package verifier, whose
  // image has a trailer, and 1 for a camera with it. A negative value in the note means that it
  // does not say.
  int sealed_for = options.has_trailer ? 0 : 1;
  // For example, a note with verifier 1 and a seal given --image-trailer compare 1 with 0 and are
  // refused. Without an image there is nothing that could be sealed for the wrong kind.
  if (has_image && note.verifier >= 0 && note.verifier != sealed_for) {
    return failed(err, shown_name(binary) +
                           (note.verifier == 0
                                ? ": built for a camera that lacks the package verifier, whose "
                                  "image carries a trailer: give --image-trailer"
                                : ": built for a camera that has the package verifier, whose "
                                  "image carries no trailer: seal without --image-trailer") +
                           "; nothing was written");
  }
  // The device's keys and rules from the note already read, over the seal's own options.
  judging_options for_device;
  // Points into packing, so what is set below reaches the archive writer with no further copy.
  judging_options* judging = &packing->judging;
  if (!judging_from_note(note, binary, key, &for_device, err) ||
      !judging_for_seal(options, false, judging, err)) {
    return false;
  }
  // These assignments must follow judging_for_seal, which fills the same structure from the seal's
  // own options; done earlier, they could be overwritten and the device's rules lost.
  judging->signing_keys = std::move(for_device.signing_keys);
  judging->signatures_required = for_device.signatures_required;
  judging->security_floor = for_device.security_floor;
  judging->compatible = for_device.compatible;
  // The note wins where it speaks. If it holds -1 and --image-trailer was given, the result is 0.
  judging->verifier = note.verifier >= 0 ? note.verifier : sealed_for;
  packing->judged_for_device = true;
  return true;
}

command_status run_seal(const command_request& request, std::string* err) {
  // Not const, since check_before_writing adds the signers' IDs later.
  sealing_options options = sealing_for(request);
  if (!check_seal_request(request, options, err))
    return command_status::usage_error;
  // Declared here so that the locks and buffers it holds outlive the seal and the report.
  package_session session;
  if (!open_package_session(request.key_path, request.operands,
                            options.mode == seal_mode::in_place ? package_access::seal_in_place
                                                                : package_access::seal_copy,
                            &session, err)) {
    return command_status::failure;
  }
  pack_settings packing;
  if (!request.archive.empty()) {
    packing.format = request.format;
    packing.unpacker = request.unpacker;
    // A format and unpacker that do not fit are a mistake in the command line, so this is a usage
    // error although the session is already open.
    if (!settle_unpacker(request.has(option_id::format), &packing, err))
      return command_status::usage_error;
    // The device is judged only now because that needs the session's key, and only once the
    // archive's own place has been accepted.
    if (!archive_may_be_written(request.archive, request.operands[0], &packing, err) ||
        (request.has(option_id::device) &&
         !judging_for_device(request, options, session.key, &packing, err))) {
      return command_status::failure;
    }
  }
  package_manifest described;
  seal_result result;
  if (!check_before_writing(session.listing, session.key, &options, &described, err))
    return command_status::failure;
  bool sealed = seal_package(&session, options, described, packing, &result, err);
  // Shown before the result is looked at, so that a failed seal's warnings are not lost.
  warn(result.warnings);
  if (!sealed)
    return command_status::failure;
  // Joins the IDs with commas: two signers a and b end up as "; signed by the keys a, b". An
  // unsigned seal leaves the text empty and the summary stands alone.
  std::string signed_by;
  for (const std::string& id : options.signer_ids)
    signed_by += (signed_by.empty() ? "" : ", ") + id;
  if (!signed_by.empty()) {
    signed_by = std::string(options.signer_ids.size() == 1 ? "; signed by the key "
                                                           : "; signed by the keys ") +
                signed_by;
  }
  if (request.archive.empty()) {
    printf("%s%s\n", result.summary.c_str(), signed_by.c_str());
  } else {
    // The unpacker may be dereferenced here because an archive run gets this far only after
    // settle_unpacker has succeeded.
    printf("%s%s; a %s archive for %s\n", result.summary.c_str(), signed_by.c_str(),
           format_name(packing.format), packing.unpacker->name);
  }
  return command_status::success;
}

}  // namespace

// The fields are given by position: the nullptr and the empty string only hold the places before
// the last one, verify_command.
const command_entry seal_command = {
    "seal",
    "usage: fw-seal seal --key FILE (--output OUTDIR | --archive FILE | --in-place) [OPTION]...\n"
    "                    SETUP_DIR [IMAGE]\n",
    "Encrypts every payload file of SETUP_DIR, and IMAGE, by the rules fw-unseal decrypts with:\n"
    "the control files install, release-list, sign.sf and manifest.mf at its top, symbolic links\n"
    "and special files are left alone, and a hard-linked file is sealed once. A sealed manifest\n"
    "(setup/.fw-manifest) records every entry: its type, mode, owner, link target, device\n"
    "number and file capability, every file's size and SHA-256 (a payload file's plaintext).\n",
    seal_options,
    run_seal,
    nullptr,
    "",
    &verify_command,
};
