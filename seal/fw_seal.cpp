// fw-seal: the build-host side of fw-unseal. Makes keys, seals packages, verifies them.
#include "seal/fw_seal.h"

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "base/crypto_library.h"
#include "base/hex_digits.h"
#include "base/holders.h"
#include "seal/key_file.h"
#include "seal/inspect.h"
#include "seal/file_io.h"
#include "seal/json.h"
#include "seal/keygen.h"
#include "seal/progress.h"
#include "seal/seal.h"
#include "seal/shown_name.h"
#include "seal/sign_package.h"
#include "seal/verify.h"
#include "seal/signing.h"
#include "seal/tree_manifest.h"
#include "manifest/manifest_format.h"

#ifndef FW_SEAL_VERSION
#define FW_SEAL_VERSION "unknown"
#endif

namespace {

constexpr int exit_ok = 0;
constexpr int exit_failed = 1;
constexpr int exit_usage = 2;

// One usage line per command, for a usage error; the whole help on --help.
constexpr char tool_usage[] =
    "usage: fw-seal COMMAND [OPTION]... (COMMAND: keygen, seal, verify, sign, inspect)\n";
constexpr char keygen_usage[] = "usage: fw-seal keygen [-o FILE] | keygen --signing -o NAME\n";
constexpr char seal_usage[] =
    "usage: fw-seal seal --key FILE (--output OUTDIR | --in-place) [OPTION]... SETUP_DIR "
    "[IMAGE]\n";
constexpr char verify_usage[] = "usage: fw-seal verify --key FILE [OPTION]... SETUP_DIR [IMAGE]\n";
constexpr char sign_usage[] =
    "usage: fw-seal sign --key FILE (--sign NAME | --sign-command CMD | --signature FILE |\n"
    "                    --print-payload) [OPTION]... SETUP_DIR [IMAGE]\n";
constexpr char inspect_usage[] =
    "usage: fw-seal inspect --key FILE [--signing-key NAME.pub] [--json] SETUP_DIR [IMAGE]\n";

constexpr char tool_help[] =
    "usage: fw-seal keygen [-o FILE] | keygen --signing -o NAME\n"
    "       fw-seal seal --key FILE (--output OUTDIR | --in-place) [OPTION]... SETUP_DIR [IMAGE]\n"
    "       fw-seal verify --key FILE [OPTION]... SETUP_DIR [IMAGE]\n"
    "       fw-seal inspect --key FILE [--signing-key NAME.pub] [--json] SETUP_DIR [IMAGE]\n"
    "       fw-seal sign --key FILE (--sign NAME | --sign-command CMD --signing-key NAME.pub |\n"
    "                    --signature FILE --signing-key NAME.pub | --print-payload)\n"
    "                    SETUP_DIR [IMAGE]\n"
    "       fw-seal COMMAND --help | fw-seal --version\n"
    "\n"
    "Seals (encrypts) firmware packages for fw-unseal, and verifies sealed ones.\n"
    "Exit status: 0 success, 1 refused or failed, 2 usage error; a seal or sign stopped by a\n"
    "signal ends by that signal.\n";

constexpr char keygen_help[] =
    "usage: fw-seal keygen [-o FILE]\n"
    "       fw-seal keygen --signing -o NAME\n"
    "\n"
    "Writes a new random key and IV in the key-file format (key=<64 hex>, iv=<32 hex>), to FILE\n"
    "with mode 0600 or to standard output. With --signing: a new ECDSA P-256 signing key pair,\n"
    "the private key to NAME (PEM, mode 0600) and the public key to NAME.pub (PEM), for\n"
    "seal --sign and a device built with UNSEAL_SIGNING_PUBLIC_KEY. A file appears whole or not\n"
    "at all, and an existing one is never overwritten.\n"
    "  -o, --output FILE        write to FILE (with --signing: NAME and NAME.pub)\n"
    "      --signing            make a signing key pair\n"
    "  -h, --help               show this help\n";

constexpr char seal_help[] =
    "usage: fw-seal seal --key FILE (--output OUTDIR | --in-place) [OPTION]... SETUP_DIR [IMAGE]\n"
    "\n"
    "Encrypts every payload file of SETUP_DIR, and IMAGE, by the rules fw-unseal decrypts with:\n"
    "the control files install, release-list, sign.sf and manifest.mf at its top, symbolic links\n"
    "and special files are left alone, and a hard-linked file is sealed once. A sealed manifest\n"
    "(setup/.fw-manifest) records every entry: its type, mode, owner, link target, device\n"
    "number and file capability, every file's size and SHA-256 (a payload file's plaintext).\n"
    "  -k, --key FILE           the key file (fw-seal keygen)\n"
    "  -o, --output OUTDIR      write the sealed package to the new directory OUTDIR\n"
    "                           (OUTDIR/setup and OUTDIR/flash.bin), outside SETUP_DIR; the\n"
    "                           plain tree is not touched, and OUTDIR appears only once it is\n"
    "                           complete\n"
    "      --in-place           seal SETUP_DIR and IMAGE where they are; after an interruption\n"
    "                           the same command finishes the job\n"
    "  -t, --image-trailer HEX  append these 8 bytes (16 hex digits) after the image's ciphertext\n"
    "      --sign NAME          sign the manifest with the private key NAME (fw-seal keygen\n"
    "                           --signing); a device built with its public key takes nothing else\n"
    "      --sign-command CMD   sign through /bin/sh -c CMD (bytes to sign on its standard input,\n"
    "                           the DER signature on its standard output), with --signing-key;\n"
    "                           SIGINT, SIGTERM and SIGHUP are passed on to it\n"
    "      --signing-key NAME.pub  the public key of --sign-command\n"
    "      --sign-timeout SECONDS  end --sign-command when it takes longer (SIGTERM, SIGKILL a\n"
    "                           second later), and fail\n"
    "      --owner UID:GID      record every entry as owned by UID:GID\n"
    "      --all-xattrs         record every extended attribute, not only the file capability\n"
    "      --manifest-format 1  the manifest of devices that know only format 1 (content only)\n"
    "      --security-version N  the package's security version (0 to 4294967295)\n"
    "      --compatible STRING  a model the package serves (up to 16 times)\n"
    "      --release STRING     the package's display version\n"
    "      --allow-unusual-scripts  seal even when setup/check or setup/patch is not a script\n"
    "  -q, --quiet              print only errors and the summary\n"
    "  -h, --help               show this help\n";

constexpr char verify_help[] =
    "usage: fw-seal verify --key FILE [OPTION]... SETUP_DIR [IMAGE]\n"
    "\n"
    "Decrypts every file fw-unseal would decrypt, in memory, and compares every entry with the\n"
    "package's manifest as a signed device does: content, type, mode, owner and the rest; names\n"
    "every entry that differs, is missing or is extra. The image's trailer is taken from the\n"
    "manifest. A package without a manifest is checked by its padding only.\n"
    "  -k, --key FILE           the key file the package was sealed with\n"
    "  -t, --image-trailer HEX  the image must end in these 8 bytes\n"
    "      --signing-key NAME.pub  the manifest must be signed with its private key, and the\n"
    "                           package must be one a signed device takes\n"
    "      --owner UID:GID      judge every entry as owned by UID:GID, as seal --owner recorded\n"
    "      --security-floor N   judge as a device whose floor is N\n"
    "      --expect-compatible STRING  judge as a device of that model\n"
    "      --verifier yes|no    judge as a device that has the package verifier (its image\n"
    "                           carries no trailer) or lacks it (the image carries one);\n"
    "                           without, verify says which kind the package is for\n"
    "      --device FILE        judge as that device build of fw-unseal does: the signing keys,\n"
    "                           floor and model of its version note (FILE must have been built\n"
    "                           with --key)\n"
    "      --json               one JSON document on standard output: the verdict per entry\n"
    "  -q, --quiet              print only errors and the summary\n"
    "  -h, --help               show this help\n"
    "Nothing is written.\n";

constexpr char sign_help[] =
    "usage: fw-seal sign --key FILE (--sign NAME | --sign-command CMD --signing-key NAME.pub |\n"
    "                    --signature FILE --signing-key NAME.pub) [--quiet] SETUP_DIR [IMAGE]\n"
    "       fw-seal sign --print-payload --key FILE SETUP_DIR [IMAGE]\n"
    "\n"
    "Signs, or signs again, a sealed package in place. It first checks every entry against the\n"
    "manifest as verify does, so a tree changed since it was sealed is never signed; then only\n"
    "the sealed signature is replaced, atomically. Content, metadata and the manifest stay as\n"
    "they are: to change what the manifest says, seal again.\n"
    "  -k, --key FILE           the key file the package was sealed with\n"
    "      --sign NAME          sign with the private key NAME (PEM)\n"
    "      --sign-command CMD   sign through /bin/sh -c CMD: it gets the bytes to sign on its\n"
    "                           standard input and writes the DER ECDSA P-256 signature of their\n"
    "                           SHA-256 on its standard output (openssl dgst -sha256 -sign ...);\n"
    "                           SIGINT, SIGTERM and SIGHUP are passed on to it\n"
    "      --sign-timeout SECONDS  end --sign-command when it takes longer (SIGTERM, SIGKILL a\n"
    "                           second later), and fail\n"
    "      --signature FILE     attach a DER signature made elsewhere, of the bytes that\n"
    "                           --print-payload wrote\n"
    "      --signing-key NAME.pub  the public key of --sign-command or --signature: its ID goes\n"
    "                           into the signature file, and the signature must verify under it\n"
    "      --print-payload      write the exact bytes to be signed on standard output\n"
    "      --owner UID:GID      judge every entry as owned by UID:GID, as seal --owner recorded\n"
    "      --security-floor N   sign only what a device whose floor is N takes\n"
    "      --expect-compatible STRING  sign only what a device of that model takes\n"
    "      --verifier yes|no    sign only what a device with (or without) the package verifier\n"
    "                           takes\n"
    "      --device FILE        sign only what that device build takes (the signer's key among\n"
    "                           the keys it trusts)\n"
    "  -q, --quiet              print only errors and the summary\n"
    "  -h, --help               show this help\n";

constexpr char inspect_help[] =
    "usage: fw-seal inspect --key FILE [--signing-key NAME.pub] [--json] SETUP_DIR [IMAGE]\n"
    "\n"
    "Shows what a sealed package says about itself: its manifest format, the fw-seal version and\n"
    "the key (by fingerprint) that sealed it, whether it is signed and by which key ID, its\n"
    "security version, compatible strings and release, the image's trailer flag, and every\n"
    "entry with its type, size, mode, owner and SHA-256. Nothing is written.\n"
    "  -k, --key FILE           the key file the package was sealed with\n"
    "      --signing-key NAME.pub  also say whether the signature verifies under it (status 1\n"
    "                           when it does not)\n"
    "      --json               one JSON document on standard output\n"
    "  -h, --help               show this help\n";

// The usage line and the pointer to the help of the command, or of fw-seal for "".
int usage_error(const std::string& message, const std::string& command) {
  const char* line = command == "keygen"    ? keygen_usage
                     : command == "seal"    ? seal_usage
                     : command == "verify"  ? verify_usage
                     : command == "sign"    ? sign_usage
                     : command == "inspect" ? inspect_usage
                                            : tool_usage;
  std::string help = command.empty() ? "fw-seal --help" : "fw-seal " + command + " --help";
  fprintf(stderr, "fw-seal: %s\n%sTry '%s'\n", message.c_str(), line, help.c_str());
  return exit_usage;
}

// 1 to 64 characters of A-Za-z0-9._,+-, as the manifest takes them.
bool is_label(const char* text) {
  size_t length = strlen(text);
  for (size_t i = 0; i < length; ++i) {
    if (!is_label_character(static_cast<unsigned char>(text[i])))
      return false;
  }
  return length > 0 && length <= 64;
}

bool parse_security_version(const char* text, uint32_t* out) {
  size_t length = strlen(text);
  if (length == 0 || length > 10 || strspn(text, "0123456789") != length ||
      (text[0] == '0' && length > 1)) {
    return false;
  }
  unsigned long long value = strtoull(text, nullptr, 10);
  if (value > 4294967295ull)
    return false;
  *out = static_cast<uint32_t>(value);
  return true;
}

// A number of seconds, 1 or more; at most 9 digits, so that it counts in milliseconds anywhere.
bool parse_seconds(const char* text, int* out) {
  size_t length = strlen(text);
  if (length == 0 || length > 9 || strspn(text, "0123456789") != length)
    return false;
  *out = static_cast<int>(strtol(text, nullptr, 10));
  return *out >= 1;
}

constexpr char bad_sign_timeout[] = "--sign-timeout takes a number of seconds, 1 or more";
constexpr char lone_sign_timeout[] = "--sign-timeout goes with --sign-command";

bool parse_verifier(const char* text, int* out) {
  if (strcmp(text, "yes") != 0 && strcmp(text, "no") != 0)
    return false;
  *out = text[0] == 'y' ? 1 : 0;
  return true;
}

constexpr char bad_verifier[] = "--verifier takes yes or no";
constexpr char device_and_rules[] =
    "--device takes the signing keys, the floor and the model from the device binary; give it "
    "without --signing-key, --security-floor and --expect-compatible";

bool parse_trailer(const char* text, unsigned char* out) {
  return strlen(text) == 16 && decode_hex_bytes(text, out, 8);
}

// Each command's long options; every one of them is in its help.
enum long_option_value {
  signing_option = 256,
  in_place_option,
  allow_scripts_option,
  sign_option,
  signing_key_option,
  owner_option,
  all_xattrs_option,
  manifest_format_option,
  security_version_option,
  compatible_option,
  release_option,
  security_floor_option,
  expect_compatible_option,
  sign_command_option,
  sign_timeout_option,
  signature_option,
  payload_option,
  json_option,
  verifier_option,
  device_option,
};

constexpr option keygen_options[] = {
    {"output", required_argument, nullptr, 'o'},
    {"signing", no_argument, nullptr, signing_option},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

constexpr option seal_options_table[] = {
    {"key", required_argument, nullptr, 'k'},
    {"output", required_argument, nullptr, 'o'},
    {"in-place", no_argument, nullptr, in_place_option},
    {"image-trailer", required_argument, nullptr, 't'},
    {"sign", required_argument, nullptr, sign_option},
    {"sign-command", required_argument, nullptr, sign_command_option},
    {"sign-timeout", required_argument, nullptr, sign_timeout_option},
    {"signing-key", required_argument, nullptr, signing_key_option},
    {"owner", required_argument, nullptr, owner_option},
    {"all-xattrs", no_argument, nullptr, all_xattrs_option},
    {"manifest-format", required_argument, nullptr, manifest_format_option},
    {"security-version", required_argument, nullptr, security_version_option},
    {"compatible", required_argument, nullptr, compatible_option},
    {"release", required_argument, nullptr, release_option},
    {"allow-unusual-scripts", no_argument, nullptr, allow_scripts_option},
    {"quiet", no_argument, nullptr, 'q'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

constexpr option verify_options[] = {
    {"key", required_argument, nullptr, 'k'},
    {"image-trailer", required_argument, nullptr, 't'},
    {"signing-key", required_argument, nullptr, signing_key_option},
    {"owner", required_argument, nullptr, owner_option},
    {"security-floor", required_argument, nullptr, security_floor_option},
    {"expect-compatible", required_argument, nullptr, expect_compatible_option},
    {"verifier", required_argument, nullptr, verifier_option},
    {"device", required_argument, nullptr, device_option},
    {"json", no_argument, nullptr, json_option},
    {"quiet", no_argument, nullptr, 'q'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

constexpr option sign_options[] = {
    {"key", required_argument, nullptr, 'k'},
    {"sign", required_argument, nullptr, sign_option},
    {"sign-command", required_argument, nullptr, sign_command_option},
    {"sign-timeout", required_argument, nullptr, sign_timeout_option},
    {"signature", required_argument, nullptr, signature_option},
    {"signing-key", required_argument, nullptr, signing_key_option},
    {"owner", required_argument, nullptr, owner_option},
    {"security-floor", required_argument, nullptr, security_floor_option},
    {"expect-compatible", required_argument, nullptr, expect_compatible_option},
    {"verifier", required_argument, nullptr, verifier_option},
    {"device", required_argument, nullptr, device_option},
    {"print-payload", no_argument, nullptr, payload_option},
    {"quiet", no_argument, nullptr, 'q'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

constexpr option inspect_options[] = {
    {"key", required_argument, nullptr, 'k'},
    {"signing-key", required_argument, nullptr, signing_key_option},
    {"json", no_argument, nullptr, json_option},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

bool takes_option(const option* table, const std::string& name) {
  for (; table->name != nullptr; ++table) {
    if (name == std::string("--") + table->name)
      return true;
  }
  return false;
}

// What getopt_long found wrong, in fw-seal's own words; an option of the sibling command
// (seal or verify) is named as such.
std::string option_problem(char** argv, const char* command) {
  std::string option = argv[optind - 1];
  if (optopt != 0 && option.rfind("--", 0) != 0)
    option = std::string("-") + static_cast<char>(optopt);
  if (optopt != 0 && strchr("kot", optopt) != nullptr)
    return "option needs a value: " + shown_name(option);
  std::string bare = option.substr(0, option.find('='));
  if (strcmp(command, "verify") == 0 && takes_option(seal_options_table, bare))
    return bare + " is for seal, not verify (verify writes nothing)";
  if (strcmp(command, "seal") == 0 && takes_option(verify_options, bare))
    return bare + " is for verify, not seal";
  return "unknown option " + shown_name(option);
}

int keygen(int argc, char** argv) {
  const option* long_options = keygen_options;
  std::string output;
  bool signing = false;
  optind = 1;
  opterr = 0;
  for (int c; (c = getopt_long(argc, argv, "o:h", long_options, nullptr)) != -1;) {
    switch (c) {
      case 'o':
        output = optarg;
        break;
      case signing_option:
        signing = true;
        break;
      case 'h':
        return printf("%s", keygen_help), exit_ok;
      default:
        return usage_error(option_problem(argv, "keygen"), "keygen");
    }
  }
  if (optind != argc)
    return usage_error("keygen takes no operands", "keygen");
  if (signing && output.empty())
    return usage_error("--signing needs -o NAME: a private key never goes to a terminal", "keygen");
  if (signing)
    return make_signing_key_pair(output) == 0 ? exit_ok : exit_failed;
  return make_key_file(output) == 0 ? exit_ok : exit_failed;
}

enum class package_operation { seal, verify, sign, print_payload, inspect };

// What every command on a package does around its own work: the key, the library, the
// listing; the key is wiped whatever happens.
int run_on_package(package_operation operation, const std::string& key_path,
                   const std::vector<std::string>& operands, const seal_options& options) {
  // A command that speaks JSON gives one document on every path, its failure too.
  const char* json_command = !options.json                            ? nullptr
                             : operation == package_operation::verify ? "verify"
                                                                      : "inspect";
  key_pair key;
  if (read_key_file(key_path.c_str(), &key) != 0) {
    if (json_command != nullptr)
      print_json_error(json_command, first_reported());
    return exit_failed;
  }
  open_crypto_library();
  // The streams' buffers, this command's own: one stream runs at a time.
  std::unique_ptr<stream_buffers> buffers = std::make_unique<stream_buffers>();
  package_listing listing;
  int status = exit_failed;
  package_locks locks;
  bool changes = operation == package_operation::sign ||
                 (operation == package_operation::seal && options.output.empty());
  bool locked =
      (operation != package_operation::seal && operation != package_operation::sign) ||
      lock_package(resolve_operand(operands[0]),
                   operands.size() > 1 ? resolve_operand(operands[1]) : "", changes, &locks) == 0;
  bool listed = locked && list_package(operands[0], operands.size() > 1 ? operands[1] : "",
                                       operation == package_operation::seal ? listing_mode::seal
                                                                            : listing_mode::judge,
                                       &listing) == 0;
  if (!listed && json_command != nullptr)
    print_json_error(json_command, first_reported());
  if (listed) {
    switch (operation) {
      case package_operation::seal:
        status = seal_package(listing, key, options, buffers.get());
        break;
      case package_operation::verify:
        status = verify_package(listing, key, options, buffers.get());
        break;
      case package_operation::sign:
      case package_operation::print_payload:
        status = sign_package(listing, key, options, operation == package_operation::print_payload,
                              buffers.get());
        break;
      case package_operation::inspect:
        status = inspect_package(listing, key, options);
        break;
    }
  }
  OPENSSL_cleanse(&key, sizeof key);
  close_crypto_library();
  return status;
}

int package_command(bool seal, int argc, char** argv) {
  const char* command = seal ? "seal" : "verify";
  const option* long_options = seal ? seal_options_table : verify_options;
  std::string key_path;
  seal_options options;
  bool in_place = false;
  optind = 1;
  opterr = 0;
  for (int c; (c = getopt_long(argc, argv, "k:o:t:qh", long_options, nullptr)) != -1;) {
    switch (c) {
      case 'k':
        key_path = optarg;
        break;
      case 'o':
        options.output = optarg;
        while (options.output.size() > 1 && options.output.back() == '/')
          options.output.pop_back();
        break;
      case in_place_option:
        in_place = true;
        break;
      case 't':
        if (!parse_trailer(optarg, options.trailer))
          return usage_error("--image-trailer takes 16 hex digits (8 bytes)", command);
        options.has_trailer = true;
        break;
      case allow_scripts_option:
        options.allow_unusual_scripts = true;
        break;
      case sign_option:
        options.signing.private_key = optarg;
        break;
      case sign_command_option:
        options.signing.command = optarg;
        break;
      case sign_timeout_option:
        if (!parse_seconds(optarg, &options.signing.command_timeout))
          return usage_error(bad_sign_timeout, command);
        break;
      case signing_key_option:
        if (seal) {
          options.signing.public_key = optarg;
        } else {
          options.signing_public_key = optarg;
        }
        break;
      case owner_option:
        if (!parse_owner(optarg, &options.owner))
          return usage_error("--owner takes UID:GID, two numbers", command);
        break;
      case all_xattrs_option:
        options.all_xattrs = true;
        break;
      case security_version_option:
      case security_floor_option:
        if (!parse_security_version(optarg, &options.security_version))
          return usage_error("a security version is an integer from 0 to 4294967295", command);
        break;
      case compatible_option:
      case expect_compatible_option:
        if (!is_label(optarg))
          return usage_error("a compatible string is 1 to 64 characters of A-Za-z0-9._,+-",
                             command);
        if (!seal && !options.compatible.empty())
          return usage_error("--expect-compatible names one model, the device's", command);
        if (options.compatible.size() == manifest_compatible_limit)
          return usage_error("at most 16 compatible strings", command);
        options.compatible.push_back(optarg);
        break;
      case json_option:
        options.json = true;
        break;
      case verifier_option:
        if (!parse_verifier(optarg, &options.verifier))
          return usage_error(bad_verifier, command);
        break;
      case device_option:
        options.device = optarg;
        break;
      case release_option:
        if (!is_label(optarg))
          return usage_error("a release is 1 to 64 characters of A-Za-z0-9._,+-", command);
        options.release = optarg;
        break;
      case manifest_format_option:
        if (strcmp(optarg, "1") != 0 && strcmp(optarg, "2") != 0)
          return usage_error("--manifest-format takes 1 or 2", command);
        options.manifest_format = optarg[0] - '0';
        break;
      case 'q':
        options.quiet = true;
        break;
      case 'h':
        return printf("%s", seal ? seal_help : verify_help), exit_ok;
      default:
        return usage_error(option_problem(argv, command), command);
    }
  }
  std::vector<std::string> operands(argv + optind, argv + argc);
  if (key_path.empty())
    return usage_error("--key FILE is required", command);
  if (operands.empty() || operands.size() > 2)
    return usage_error("give SETUP_DIR and at most one IMAGE", command);
  if (options.has_trailer && operands.size() < 2)
    return usage_error("--image-trailer needs an IMAGE", command);
  if (options.manifest_format == 1 &&
      (options.all_xattrs || options.owner.set || options.security_version != 0 ||
       !options.compatible.empty() || !options.release.empty())) {
    return usage_error(
        "manifest format 1 records no metadata: no --all-xattrs, --owner, --security-version, "
        "--compatible or --release",
        command);
  }
  if (!options.device.empty() && (!options.signing_public_key.empty() ||
                                  options.security_version != 0 || !options.compatible.empty()))
    return usage_error(device_and_rules, command);
  if (seal && !options.signing.private_key.empty() && !options.signing.command.empty())
    return usage_error("give --sign NAME or --sign-command CMD, not both", command);
  if (seal && options.signing.command.empty() != options.signing.public_key.empty())
    return usage_error("--sign-command and --signing-key NAME.pub go together", command);
  if (options.signing.command_timeout != 0 && options.signing.command.empty())
    return usage_error(lone_sign_timeout, command);
  if (seal && in_place == !options.output.empty()) {
    return usage_error("give either --output OUTDIR (a sealed copy, the usual way) or --in-place",
                       command);
  }
  return run_on_package(seal ? package_operation::seal : package_operation::verify, key_path,
                        operands, options);
}

int inspect(int argc, char** argv) {
  const option* long_options = inspect_options;
  std::string key_path;
  seal_options options;
  options.quiet = true;
  optind = 1;
  opterr = 0;
  for (int c; (c = getopt_long(argc, argv, "k:h", long_options, nullptr)) != -1;) {
    switch (c) {
      case 'k':
        key_path = optarg;
        break;
      case signing_key_option:
        options.signing_public_key = optarg;
        break;
      case json_option:
        options.json = true;
        break;
      case 'h':
        return printf("%s", inspect_help), exit_ok;
      default:
        return usage_error(option_problem(argv, "inspect"), "inspect");
    }
  }
  std::vector<std::string> operands(argv + optind, argv + argc);
  if (key_path.empty())
    return usage_error("--key FILE is required", "inspect");
  if (operands.empty() || operands.size() > 2)
    return usage_error("give SETUP_DIR and at most one IMAGE", "inspect");
  return run_on_package(package_operation::inspect, key_path, operands, options);
}

int sign(int argc, char** argv) {
  const option* long_options = sign_options;
  std::string key_path;
  seal_options options;
  bool print_payload = false;
  optind = 1;
  opterr = 0;
  for (int c; (c = getopt_long(argc, argv, "k:qh", long_options, nullptr)) != -1;) {
    switch (c) {
      case 'k':
        key_path = optarg;
        break;
      case sign_option:
        options.signing.private_key = optarg;
        break;
      case sign_command_option:
        options.signing.command = optarg;
        break;
      case sign_timeout_option:
        if (!parse_seconds(optarg, &options.signing.command_timeout))
          return usage_error(bad_sign_timeout, "sign");
        break;
      case signature_option:
        options.signing.signature_file = optarg;
        break;
      case signing_key_option:
        options.signing.public_key = optarg;
        break;
      case payload_option:
        print_payload = true;
        break;
      case owner_option:
        if (!parse_owner(optarg, &options.owner))
          return usage_error("--owner takes UID:GID, two numbers", "sign");
        break;
      case security_floor_option:
        if (!parse_security_version(optarg, &options.security_version))
          return usage_error("a security version is an integer from 0 to 4294967295", "sign");
        break;
      case expect_compatible_option:
        if (!is_label(optarg))
          return usage_error("a compatible string is 1 to 64 characters of A-Za-z0-9._,+-", "sign");
        if (!options.compatible.empty())
          return usage_error("--expect-compatible names one model, the device's", "sign");
        options.compatible.push_back(optarg);
        break;
      case verifier_option:
        if (!parse_verifier(optarg, &options.verifier))
          return usage_error(bad_verifier, "sign");
        break;
      case device_option:
        options.device = optarg;
        break;
      case 'q':
        options.quiet = true;
        break;
      case 'h':
        return printf("%s", sign_help), exit_ok;
      default:
        return usage_error(option_problem(argv, "sign"), "sign");
    }
  }
  std::vector<std::string> operands(argv + optind, argv + argc);
  const signer& who = options.signing;
  int signers = !who.private_key.empty() + !who.command.empty() + !who.signature_file.empty();
  if (key_path.empty())
    return usage_error("--key FILE is required", "sign");
  if (operands.empty() || operands.size() > 2)
    return usage_error("give SETUP_DIR and at most one IMAGE", "sign");
  if (print_payload ? signers != 0 || !who.public_key.empty() : signers != 1)
    return usage_error(print_payload ? "--print-payload signs nothing: no signer with it"
                                     : "give one of --sign, --sign-command and --signature",
                       "sign");
  if (!print_payload && who.private_key.empty() == who.public_key.empty())
    return usage_error(who.private_key.empty()
                           ? "--sign-command and --signature need --signing-key NAME.pub"
                           : "--sign NAME takes no --signing-key: the key ID comes from NAME",
                       "sign");
  if (who.command_timeout != 0 && who.command.empty())
    return usage_error(lone_sign_timeout, "sign");
  if (!options.device.empty() && (options.security_version != 0 || !options.compatible.empty()))
    return usage_error(device_and_rules, "sign");
  return run_on_package(print_payload ? package_operation::print_payload : package_operation::sign,
                        key_path, operands, options);
}

int run_command(int argc, char** argv) {
  if (argc < 2)
    return usage_error("no command given", "");
  std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    printf("%s", tool_help);
    return exit_ok;
  }
  if (command == "--version" || command == "-V") {
    printf("fw-seal %s\n", FW_SEAL_VERSION);
    return exit_ok;
  }
  if (command == "keygen")
    return keygen(argc - 1, argv + 1);
  if (command == "seal" || command == "verify")
    return package_command(command == "seal", argc - 1, argv + 1);
  if (command == "sign")
    return sign(argc - 1, argv + 1);
  if (command == "inspect")
    return inspect(argc - 1, argv + 1);
  return usage_error("unknown command " + shown_name(command), "");
}

}  // namespace

const option* fw_seal_options(const char* command) {
  std::string name = command;
  return name == "keygen"    ? keygen_options
         : name == "seal"    ? seal_options_table
         : name == "verify"  ? verify_options
         : name == "sign"    ? sign_options
         : name == "inspect" ? inspect_options
                             : nullptr;
}

const char* fw_seal_help(const char* command) {
  std::string name = command;
  return name == "keygen"    ? keygen_help
         : name == "seal"    ? seal_help
         : name == "verify"  ? verify_help
         : name == "sign"    ? sign_help
         : name == "inspect" ? inspect_help
                             : tool_help;
}

int fw_seal_main(int argc, char** argv) {
  int status = run_command(argc, argv);
  // Everything the command held is released by now; a run a signal stopped ends by it.
  if (status != exit_ok)
    end_by_caught_signal();
  return status;
}
