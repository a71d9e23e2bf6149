// fw-seal: the build-host side of fw-unseal. Makes keys, seals packages, verifies them.
#include <errno.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "decrypt/crypto_library.h"
#include "decrypt/hex_digits.h"
#include "decrypt/holders.h"
#include "seal/key_file.h"
#include "seal/seal.h"

namespace {

constexpr int exit_ok = 0;
constexpr int exit_failed = 1;
constexpr int exit_usage = 2;

constexpr char tool_usage[] =
    "usage: fw-seal keygen [-o FILE]\n"
    "       fw-seal seal --key FILE [--image-trailer HEX16] [--force] [--quiet] SETUP_DIR [IMAGE]\n"
    "       fw-seal verify --key FILE [--image-trailer] [--quiet] SETUP_DIR [IMAGE]\n"
    "       fw-seal COMMAND --help\n";

constexpr char tool_help[] =
    "\n"
    "Seals (encrypts) firmware packages in place for fw-unseal, and verifies sealed ones.\n"
    "Exit status: 0 success, 1 some file failed, 2 usage error.\n";

constexpr char keygen_help[] =
    "usage: fw-seal keygen [-o FILE]\n"
    "\n"
    "Writes a new random key and IV in the key-file format (key=<64 hex>, iv=<32 hex>), to FILE\n"
    "with mode 0600 or to standard output. An existing FILE is never overwritten.\n";

constexpr char seal_help[] =
    "usage: fw-seal seal --key FILE [--image-trailer HEX16] [--force] [--quiet] SETUP_DIR [IMAGE]\n"
    "\n"
    "Encrypts every payload file of SETUP_DIR in place, by the rules fw-unseal decrypts with:\n"
    "the control files install, release-list, sign.sf and manifest.mf at its top, symbolic links\n"
    "and special files are left alone, and a hard-linked file is sealed once. IMAGE is sealed as\n"
    "a whole; --image-trailer appends the 8 bytes given as 16 hex digits after its ciphertext.\n"
    "Each file is written beside itself and renamed into place, so it is never half sealed.\n"
    "A package that already looks sealed is refused unless --force is given.\n"
    "  --quiet   print only errors and the summary\n";

constexpr char verify_help[] =
    "usage: fw-seal verify --key FILE [--image-trailer] [--quiet] SETUP_DIR [IMAGE]\n"
    "\n"
    "Checks, without changing anything, that every file fw-unseal would decrypt has a length\n"
    "that is a multiple of 16 and valid padding under the key. --image-trailer: IMAGE ends in\n"
    "an 8-byte trailer. One line per failing file, then a summary; exit status 1 on a failure.\n";

int usage_error(const char* message, const char* usage) {
  fprintf(stderr, "fw-seal: %s\n%s", message, usage);
  return exit_usage;
}

bool wants_help(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h")
      return true;
  }
  return false;
}

bool parse_trailer(const std::string& text, unsigned char* out) {
  return text.size() == 16 && decode_hex_bytes(text.c_str(), out, 8);
}

int keygen(const std::vector<std::string>& args) {
  if (wants_help(args))
    return printf("%s", keygen_help), exit_ok;
  std::string output;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-o" && i + 1 < args.size()) {
      output = args[++i];
    } else {
      return usage_error(("unexpected argument " + args[i]).c_str(), keygen_help);
    }
  }
  key_pair pair;
  if (RAND_bytes(pair.key, sizeof pair.key) != 1 || RAND_bytes(pair.iv, sizeof pair.iv) != 1) {
    fprintf(stderr, "fw-seal: the random generator failed\n");
    return exit_failed;
  }
  unique_fd fd;
  if (output.empty()) {
    fd.reset(dup(STDOUT_FILENO));
  } else {
    fd.reset(open(output.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  }
  if (!fd) {
    int err = errno;
    fprintf(stderr, "fw-seal: %s: %s\n", output.c_str(),
            err == EEXIST ? "exists; an existing key file is never overwritten" : strerror(err));
    return exit_failed;
  }
  if (!output.empty() && fchmod(fd.get(), 0600) != 0)
    return exit_failed;
  int written = write_key_file(fd.get(), pair);
  OPENSSL_cleanse(&pair, sizeof pair);
  if (written != 0 || (!output.empty() && fsync(fd.get()) != 0)) {
    fprintf(stderr, "fw-seal: cannot write the key file (%s)\n", strerror(errno));
    return exit_failed;
  }
  return exit_ok;
}

int package_command(const std::string& command, const std::vector<std::string>& args) {
  const char* help = command == "seal" ? seal_help : verify_help;
  if (wants_help(args))
    return printf("%s", help), exit_ok;
  std::string key_path;
  std::vector<std::string> positional;
  seal_options options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--key" && i + 1 < args.size()) {
      key_path = args[++i];
    } else if (arg == "--quiet" || arg == "-q") {
      options.quiet = true;
    } else if (arg == "--force" && command == "seal") {
      options.force = true;
    } else if (arg == "--image-trailer" && command == "seal") {
      if (i + 1 >= args.size() || !parse_trailer(args[++i], options.trailer)) {
        return usage_error("--image-trailer takes 16 hex digits", help);
      }
      options.has_trailer = true;
    } else if (arg == "--image-trailer") {
      options.has_trailer = true;
    } else if (arg == "--") {
      positional.insert(positional.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    } else if (!arg.empty() && arg[0] == '-') {
      return usage_error(("unknown option " + arg).c_str(), help);
    } else {
      positional.push_back(arg);
    }
  }
  if (key_path.empty())
    return usage_error("--key FILE is required", help);
  if (positional.empty() || positional.size() > 2) {
    return usage_error("give SETUP_DIR and at most one IMAGE", help);
  }
  if (options.has_trailer && positional.size() < 2) {
    return usage_error("--image-trailer needs an IMAGE", help);
  }
  key_pair key;
  if (read_key_file(key_path.c_str(), &key) != 0)
    return exit_failed;

  open_crypto_library();
  package_listing listing;
  int status = exit_failed;
  if (list_package(positional[0], positional.size() > 1 ? positional[1] : "", &listing) == 0) {
    status = command == "seal" ? seal_package(listing, key, options)
                               : verify_package(listing, key, options);
  }
  OPENSSL_cleanse(&key, sizeof key);
  close_crypto_library();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty())
    return usage_error("no command given", tool_usage);
  std::string command = args[0];
  args.erase(args.begin());
  if (command == "--help" || command == "-h" || command == "help") {
    printf("%s%s", tool_usage, tool_help);
    return exit_ok;
  }
  if (command == "keygen")
    return keygen(args);
  if (command == "seal" || command == "verify")
    return package_command(command, args);
  return usage_error(("unknown command " + command).c_str(), tool_usage);
}
