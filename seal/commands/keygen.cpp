#include "seal/commands/commands.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "base/holders.h"
#include "base/shown_name.h"
#include "seal/io/file_io.h"
#include "seal/io/key_pair.h"
#include "seal/keys/signing.h"

namespace {

constexpr command_option keygen_options[] = {
    {option_id::output,
     "  -o, --output FILE        write to FILE (with --signing: NAME and NAME.pub)\n"},
    {option_id::signing},
    {option_id::help},
};

// `made` gets the line that says what was made: the key's ID.
bool make_signing_key_pair(const std::string& name, std::string* made, std::string* err) {
  std::string private_pem;
  std::string public_pem;
  for (const std::string& path : {name, name + ".pub"}) {
    struct stat existing;
    if (lstat(path.c_str(), &existing) == 0)
      return failed(err, shown_name(path) + ": exists; an existing key file is never overwritten");
  }
  std::string problem;
  if (!make_signing_key(&private_pem, &public_pem, &problem))
    return failed(err, "cannot make a signing key (" + problem + ")");
  bool written = write_new_file(name, private_pem, 0600, err);
  OPENSSL_cleanse(private_pem.data(), private_pem.size());
  if (!written)
    return false;
  if (!write_new_file(name + ".pub", public_pem, 0644, err)) {
    unlink(name.c_str());  // made just now: a pair or nothing
    return false;
  }
  std::string id;
  if (signing_key_id(name + ".pub", false, "", &id, &problem))
    *made = shown_name(name + ".pub") + ": key ID " + id;
  return true;
}

// `made` gets the line that says what was made: the key's fingerprint.
bool make_key_file(const std::string& output, std::string* made, std::string* err) {
  key_pair pair;
  if (RAND_bytes(pair.key, sizeof pair.key) != 1 || RAND_bytes(pair.iv, sizeof pair.iv) != 1)
    return failed(err, "the random generator failed");
  std::string text = key_file_text(pair);
  // The key may go to standard output; its fingerprint, which packages record, goes beside it.
  std::string fingerprint = key_fingerprint(pair);
  OPENSSL_cleanse(&pair, sizeof pair);
  bool written = true;
  if (output.empty()) {
    written = (fwrite(text.data(), 1, text.size(), stdout) == text.size() && fflush(stdout) == 0) ||
              failed(err, "cannot write the key (" + errno_text(errno) + ")");
  } else {
    written = write_new_file(output, text, 0600, err);
  }
  OPENSSL_cleanse(text.data(), text.size());
  if (written)
    *made = "key fingerprint " + fingerprint;
  return written;
}

command_status run_keygen(const command_request& request, std::string* err) {
  const std::string& output = request.output;
  bool signing = request.has(option_id::signing);
  if (!request.operands.empty())
    return refused(err, "keygen takes no operands");
  if (signing && output.empty())
    return refused(err, "--signing needs -o NAME: a private key never goes to a terminal");
  std::string made;
  bool done =
      signing ? make_signing_key_pair(output, &made, err) : make_key_file(output, &made, err);
  if (!done)
    return command_status::failure;
  // What was made: a plain line on standard output beside a key file, but on standard error
  // when the key itself went to standard output, so that stream stays a key file.
  if (output.empty())
    report(made);
  else
    printf("%s\n", made.c_str());
  return command_status::success;
}

}  // namespace

const command_entry keygen_command = {
    "keygen",
    "usage: fw-seal keygen [-o FILE] | keygen --signing -o NAME\n",
    "Writes a new random key and IV in the key-file format (key=<64 hex>, iv=<32 hex>), to FILE\n"
    "with mode 0600 or to standard output. With --signing: a new ECDSA P-256 signing key pair,\n"
    "the private key to NAME (PEM, mode 0600) and the public key to NAME.pub (PEM), for\n"
    "seal --sign and a device built with UNSEAL_SIGNING_PUBLIC_KEY. A file appears whole or not\n"
    "at all, and an existing one is never overwritten. With -o, the key's fingerprint (or the\n"
    "signing key's ID) is printed on standard output; without it, on standard error.\n",
    keygen_options,
    run_keygen,
    "usage: fw-seal keygen [-o FILE]\n"
    "       fw-seal keygen --signing -o NAME\n",
};
