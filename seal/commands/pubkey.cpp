/*
 * Copies the public half of a signing key held on a token into a new PEM file. The command line is
 * checked first, then the key is read from the token, turned into PEM in memory, and written in a
 * single call. A failure at one of these steps ends the run before the next, so the key's ID is
 * printed only once the file has been written.
 */
#include "seal/commands/commands.h"

#include <stdio.h>

#include "base/shown_name.h"
#include "seal/io/file_io.h"
#include "seal/keys/signing.h"
#include "seal/keys/token_key.h"

namespace {

constexpr command_option pubkey_options[] = {
    {option_id::output,
     "  -o, --output NAME.pub    write the public key to NAME.pub (PEM), a new file\n"},
    {option_id::pin_file,
     "      --pin-file FILE      the token's PIN, on FILE's first line, for a private key's URI\n"
     "                           or a token that shows its keys only after a login (or\n"
     "                           pin-source=FILE in the URI)\n"},
    {option_id::help},
};

// A URI of a private key's object (type=private): its public half, read through a login.
bool names_private_object(const std::string& uri) {
  // The query after "?" is cut off, and a closing ";" lets the last attribute match like one in
  // the middle: "pkcs11:object=a;type=private?pin-source=f" becomes
  // "pkcs11:object=a;type=private;". With no "?", find gives npos and substr keeps the whole URI.
  std::string path = uri.substr(0, uri.find('?')) + ";";
  return path.find(";type=private;") != std::string::npos;
}

command_status run_pubkey(const command_request& request, std::string* err) {
  const std::string& output = request.output;
  if (request.operands.size() != 1)
    return refused(err, "give one pkcs11: URI");
  const std::string& uri = request.operands[0];
  if (!is_token_key_name(uri)) {
    return refused(err, shown_name(uri) +
                            " is not a pkcs11: URI (a key pair of keygen --signing has its "
                            "NAME.pub already)");
  }
  // Checked before the token is read, so a forgotten -o costs no login.
  if (output.empty())
    return refused(err, "pubkey needs -o NAME.pub");
  trusted_key key;
  std::string pem;
  std::string problem;
  if (!read_trusted_key(uri, names_private_object(uri), request.signing.pin_file, &key, &problem)) {
    failed(err, problem + "; nothing was written");
    return command_status::failure;
  }
  // The PEM text is complete in memory before NAME.pub is created, so a key that cannot be encoded
  // leaves no file.
  if (!public_key_pem(key, &pem)) {
    failed(err, shown_name(uri) + ": the library cannot write its public key; nothing was written");
    return command_status::failure;
  }
  if (!write_new_file(output, pem, 0644, err))
    return command_status::failure;
  printf("%s: key ID %s\n", shown_name(output).c_str(), key.id.c_str());
  return command_status::success;
}

}  // namespace

const command_entry pubkey_command = {
    "pubkey",
    "usage: fw-seal pubkey [--pin-file FILE] URI -o NAME.pub\n",
    "Writes the public key of the signing key that the pkcs11: URI names to NAME.pub (PEM), for\n"
    "seal --signing-key, verify and inspect, and a device built with UNSEAL_SIGNING_PUBLIC_KEY.\n"
    "The URI names the public key's object (type=public, read with no login where the token\n"
    "allows) or the private key's (type=private, read through a login with the PIN). The module\n"
    "is the URI's module-path, else the p11-kit proxy. NAME.pub appears whole or not at all, and\n"
    "an existing file is never overwritten. The key's ID is printed on standard output.\n",
    pubkey_options,
    run_pubkey,
};
