#include "seal/commands/pubkey.h"

#include <stdio.h>

#include "base/shown_name.h"
#include "seal/io/file_io.h"
#include "seal/keys/signing.h"
#include "seal/keys/token_key.h"

namespace {

enum pubkey_option { output_option, pin_file_option, help_option, pubkey_option_count };

constexpr option_entry pubkey_options[] = {
    {"output", 'o', true,
     "  -o, --output NAME.pub    write the public key to NAME.pub (PEM), a new file\n"},
    {"pin-file", 0, true,
     "      --pin-file FILE      the token's PIN, on FILE's first line, for a private key's URI\n"
     "                           or a token that shows its keys only after a login (or\n"
     "                           pin-source=FILE in the URI)\n"},
    {"help", 'h', false, "  -h, --help               show this help\n"},
};
static_assert(sizeof pubkey_options / sizeof pubkey_options[0] == pubkey_option_count);

// A URI of a private key's object (type=private): its public half, read through a login.
bool names_private_object(const std::string& uri) {
  std::string path = uri.substr(0, uri.find('?')) + ";";
  return path.find(";type=private;") != std::string::npos;
}

command_status run_pubkey(const command_line& line, std::string* err) {
  std::string output;
  std::string pin_file;
  for (const option_value& given : line.options) {
    if (given.option == help_option) {
      printf("%s", command_help(pubkey_command).c_str());
      return command_status::success;
    }
    if (given.option == output_option)
      output = given.value;
    if (given.option == pin_file_option)
      pin_file = given.value;
  }
  if (line.operands.size() != 1)
    return usage_error(&pubkey_command, "give one pkcs11: URI");
  const std::string& uri = line.operands[0];
  if (!is_token_key_name(uri)) {
    return usage_error(&pubkey_command,
                       shown_name(uri) +
                           " is not a pkcs11: URI (a key pair of keygen --signing has its "
                           "NAME.pub already)");
  }
  if (output.empty())
    return usage_error(&pubkey_command, "pubkey needs -o NAME.pub");
  trusted_key key;
  std::string pem;
  std::string problem;
  if (!read_trusted_key(uri, names_private_object(uri), pin_file, &key, &problem)) {
    failed(err, problem + "; nothing was written");
    return command_status::failure;
  }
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
    "usage: fw-seal pubkey [--pin-file FILE] URI -o NAME.pub\n"
    "\n"
    "Writes the public key of the signing key that the pkcs11: URI names to NAME.pub (PEM), for\n"
    "seal --signing-key, verify and inspect, and a device built with UNSEAL_SIGNING_PUBLIC_KEY.\n"
    "The URI names the public key's object (type=public, read with no login where the token\n"
    "allows) or the private key's (type=private, read through a login with the PIN). The module\n"
    "is the URI's module-path, else the p11-kit proxy. NAME.pub appears whole or not at all, and\n"
    "an existing file is never overwritten. The key's ID is printed on standard output.\n",
    pubkey_options,
    pubkey_option_count,
    "",
    nullptr,
    "",
    run_pubkey,
};
