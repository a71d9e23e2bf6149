// Signing with a key that never leaves a token: SoftHSM stands in for the release team's HSM.
// Each test makes a fresh token of its own (SOFTHSM2_CONF in its own directory) and generates
// the P-256 key inside it. fw-seal names the key by its pkcs11: URI and loads the token's module
// in-process through p11-kit, with no OpenSSL configuration file; --sign-command goes through
// OpenSC's pkcs11-tool. OpenSC's pkcs11-spy, a module that passes every call on to SoftHSM and
// logs it, counts the logins and serves as a second module. A device built to trust the token's
// key takes what either signed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/package_builder.h"
#include "tests/support/test_support.h"
#include "unseal_test_config.h"

namespace {

const char softhsm_module[] = "/usr/lib/softhsm/libsofthsm2.so";
const char token_pin[] = "1234";

std::string spy_module() {
  for (const char* path : {"/usr/lib/x86_64-linux-gnu/pkcs11/pkcs11-spy.so",
                           "/usr/lib/aarch64-linux-gnu/pkcs11/pkcs11-spy.so",
                           "/usr/lib/arm-linux-gnueabihf/pkcs11/pkcs11-spy.so"}) {
    if (path_exists(path))
      return path;
  }
  return "";
}

// Why this host cannot make a token; "" when it can.
std::string missing_tools() {
  if (!path_exists(softhsm_module) || spy_module().empty() ||
      run_process({"sh", "-c", "command -v softhsm2-util && command -v pkcs11-tool"}).status != 0)
    return "needs softhsm2 and opensc (pkcs11-tool, opensc-pkcs11's pkcs11-spy)";
  return "";
}

#define SKIP_WITHOUT_TOKEN_TOOLS()         \
  do {                                     \
    std::string reason_ = missing_tools(); \
    if (!reason_.empty())                  \
      GTEST_SKIP() << reason_;             \
  } while (0)

// The number of logins in a pkcs11-spy log.
size_t logins_in(const std::string& spy_log) {
  std::string log = path_exists(spy_log) ? read_file(spy_log) : "";
  size_t count = 0;
  for (size_t at = log.find(": C_Login\n"); at != std::string::npos;
       at = log.find(": C_Login\n", at + 1))
    ++count;
  return count;
}

// A token labelled "release" in `work`, with the P-256 key pair "signing" (ID 01) made inside
// it, and the PIN in work/pin.
struct test_token {
  temp_dir work;
  process_options hsm;
  std::string pin_file = work / "pin";
  std::string spy_log = work / "spy.log";

  test_token() {
    make_dirs(work / "tokens");
    write_file(work / "softhsm2.conf",
               "directories.tokendir = " + work / "tokens" + "\nobjectstore.backend = file\n");
    write_file(pin_file, std::string(token_pin) + "\n", 0600);
    // The spy passes on to SoftHSM and logs to spy.log, for the URIs that name it. The token's
    // module keeps tables of its own for the life of the process, which a sanitizer build
    // reports as leaks of fw-seal's. fw-seal's own are checked by every other test, file keys
    // signing included.
    hsm.environment = {"SOFTHSM2_CONF=" + work / "softhsm2.conf",
                       "PKCS11SPY=" + std::string(softhsm_module), "PKCS11SPY_OUTPUT=" + spy_log,
                       "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"};
    run({"softhsm2-util", "--init-token", "--free", "--label", "release", "--pin", token_pin,
         "--so-pin", "5678"});
    run({"pkcs11-tool", "--module", softhsm_module, "--login", "--pin", token_pin, "--keypairgen",
         "--key-type", "EC:prime256v1", "--id", "01", "--label", "signing"});
  }
  process_result run(const std::vector<std::string>& argv) const {
    process_result result = run_process(argv, hsm);
    EXPECT_EQ(result.status, 0) << argv[0] << ": " << result.out << result.err;
    return result;
  }
  // fw-seal with the token's environment; its result, whatever its status.
  process_result fw_seal(std::vector<std::string> args) const {
    args.insert(args.begin(), fw_seal_path());
    return run_process(args, hsm);
  }
  // A P-256 key pair made inside the token labelled `token`; `extra` adds to pkcs11-tool's
  // options.
  void make_key(const std::string& token, const std::string& key_type, const std::string& id,
                const std::string& label, const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> argv = {"pkcs11-tool",
                                     "--module",
                                     softhsm_module,
                                     "--token-label",
                                     token,
                                     "--login",
                                     "--pin",
                                     token_pin,
                                     "--keypairgen",
                                     "--key-type",
                                     key_type,
                                     "--id",
                                     id,
                                     "--label",
                                     label};
    argv.insert(argv.end(), extra.begin(), extra.end());
    run(argv);
  }
  // The URI of an object of this token through its module.
  static std::string uri(const std::string& path_attributes) {
    return "pkcs11:token=release;" + path_attributes + "?module-path=" + softhsm_module;
  }
  // The same through the spy, which logs every call.
  static std::string spied_uri(const std::string& path_attributes) {
    return "pkcs11:token=release;" + path_attributes + "?module-path=" + spy_module();
  }
};

// The URI with type=private among its path attributes: the private key's object.
std::string private_object(const std::string& uri) {
  size_t query = std::min(uri.find('?'), uri.size());
  return uri.substr(0, query) + ";type=private" + uri.substr(query);
}

plain_tree sample_tree(const std::string& root) {
  plain_tree tree(root);
  tree.add_scripts(": >/mnt/ramdisk/check.ran\n", ": >/mnt/ramdisk/patch.ran\n");
  tree.add_file("payload", random_bytes(4000));
  tree.set_image(random_bytes(20000));
  return tree;
}

TEST(HsmSigning, PackagesSignedInsideATokenAreTakenByADeviceThatTrustsIt) {
  SKIP_WITHOUT_SANDBOX();
  if (std::string(UNSEAL_TEST_EMULATOR).size() > 0)
    GTEST_SKIP() << "the device for the token's key is built for the host";
  SKIP_WITHOUT_TOKEN_TOOLS();
  test_token token;
  const temp_dir& work = token.work;
  process_result objects = token.run({"pkcs11-tool", "--module", softhsm_module, "--login", "--pin",
                                      token_pin, "--list-objects", "--type", "privkey"});
  EXPECT_NE(objects.out.find("never extractable"), std::string::npos)
      << "the private key could leave the token\n"
      << objects.out;
  // The token's public key as its own tools export it.
  token.run({"pkcs11-tool", "--module", softhsm_module, "--read-object", "--type", "pubkey", "--id",
             "01", "-o", work / "exported.der"});
  token.run({"openssl", "pkey", "-pubin", "-inform", "DER", "-in", work / "exported.der", "-out",
             work / "exported.pub"});
  ASSERT_TRUE(path_exists(work / "exported.pub"));
  // pubkey writes the same key, with no PIN, and names its ID as keygen does.
  process_result pubkey = token.fw_seal(
      {"pubkey", token.uri("object=signing;type=public"), "-o", work / "release.pub"});
  ASSERT_EQ(pubkey.status, 0) << pubkey.err;
  EXPECT_EQ(pubkey.out,
            work / "release.pub" + ": key ID " + openssl_key_id(work / "exported.pub") + "\n");
  EXPECT_EQ(read_file(work / "release.pub"), read_file(work / "exported.pub"));
  std::string trusted = work / "release.pub";
  // SoftHSM as p11-kit's configuration names it, and among all the modules it names.
  if (path_exists("/usr/share/p11-kit/modules/softhsm2.module")) {
    for (const char* module : {"?module-name=softhsm2", ""}) {
      SCOPED_TRACE(module);
      std::string written = work / "configured.pub";
      unlink(written.c_str());
      process_result configured = token.fw_seal(
          {"pubkey", std::string("pkcs11:token=release;object=signing;type=public") + module, "-o",
           written});
      EXPECT_EQ(configured.status, 0) << configured.err;
      EXPECT_EQ(read_file(written), read_file(work / "exported.pub"));
    }
  }

  // A device that trusts the token's key and nothing else.
  std::string device = work / "device";
  process_result configured = token.run(
      {"cmake", "-S", source_dir(), "-B", device, "-DUNSEAL_TESTS=OFF", "-DUNSEAL_BENCH=OFF",
       "-DUNSEAL_HOST_TOOLS=OFF", "-DUNSEAL_SIGNED_VARIANT=OFF",
       "-DUNSEAL_KEY_FILE=" + build_key_file(), "-DUNSEAL_VERIFIER_PATH=" + verifier_path(),
       "-DUNSEAL_SIGNING_PUBLIC_KEY=" + trusted});
  ASSERT_EQ(configured.status, 0);
  ASSERT_EQ(token.run({"cmake", "--build", device, "-j2", "--target", "fw-unseal"}).status, 0);

  plain_tree tree = sample_tree(work / "plain");
  std::vector<std::string> common = {"--quiet", "--key", build_key_file(), "--image-trailer",
                                     "0011223344556677"};
  struct signing_way {
    const char* name;  // of its directories too
    std::vector<std::string> options;
  };
  std::vector<signing_way> ways;
  // The token signs the digest that openssl made (SoftHSM has no ECDSA with SHA-256 of its
  // own); the PIN comes from a file the shell reads, through the environment, never the
  // command line.
  ways.push_back({"command",
                  {"--sign-command",
                   "openssl dgst -sha256 -binary | PIN=$(cat " + shell_quote(token.pin_file) +
                       ") pkcs11-tool --module " + softhsm_module +
                       " --token-label release --login --pin env:PIN --sign --mechanism ECDSA"
                       " --signature-format openssl --label signing -o /dev/stdout 2>/dev/null",
                   "--signing-key", trusted}});
  ways.push_back({"uri", {"--sign", token.uri("object=signing"), "--pin-file", token.pin_file}});
  for (const signing_way& way : ways) {
    SCOPED_TRACE(way.name);
    std::string sealed = work / (std::string("sealed-") + way.name);
    std::vector<std::string> options = common;
    options.insert(options.end(), way.options.begin(), way.options.end());
    process_result seal = token.fw_seal(tree.seal_output(options, sealed));
    ASSERT_EQ(seal.status, 0) << seal.err;

    sandbox_options run;
    run.package = sealed;
    run.results = work / (std::string("results-") + way.name);
    process_result unsealed = run_in_sandbox(run, {device + "/fw-unseal"});
    EXPECT_EQ(unsealed.status, 0) << unsealed.out << unsealed.err;
    EXPECT_TRUE(path_exists(run.results + "/ramdisk/patch.ran")) << "not handed over";
  }
  // The DER the token's signature became verifies under the key pubkey wrote, as openssl
  // checks it: the signature file's two lines, then the DER; the manifest is what is signed.
  std::string signature_text =
      evp_decrypt(build_key(), read_file(work / "sealed-uri/setup/.fw-signature"));
  std::string head = "fw-seal signature 2\nkey-id " + openssl_key_id(work / "exported.pub") + "\n";
  ASSERT_EQ(signature_text.compare(0, head.size(), head), 0) << signature_text;
  write_file(work / "signature.der", signature_text.substr(head.size()));
  write_file(work / "manifest",
             evp_decrypt(build_key(), read_file(work / "sealed-uri/setup/.fw-manifest")));
  process_result checked = run_process({"openssl", "dgst", "-sha256", "-verify", trusted,
                                        "-signature", work / "signature.der", work / "manifest"});
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;

  // sign by URI with the PIN in the URI's pin-source, then judged as the device judges it, and
  // checked with the token's public key by URI.
  std::string sealed = work / "sealed-command";
  process_result resigned =
      token.fw_seal({"sign", "--key", build_key_file(), "--sign",
                     "pkcs11:token=release;object=signing?pin-source=file://" + token.pin_file +
                         "&module-path=" + softhsm_module,
                     sealed + "/setup", sealed + "/flash.bin"});
  ASSERT_EQ(resigned.status, 0) << resigned.err;
  for (const std::vector<std::string>& judged :
       {std::vector<std::string>{"--device", device + "/fw-unseal", "--verifier", "no"},
        std::vector<std::string>{"--image-trailer", "0011223344556677", "--signing-key",
                                 token.uri("object=signing;type=public")}}) {
    std::vector<std::string> verify = {"verify", "--quiet", "--key", build_key_file()};
    verify.insert(verify.end(), judged.begin(), judged.end());
    verify.insert(verify.end(), {sealed + "/setup", sealed + "/flash.bin"});
    process_result verified = token.fw_seal(verify);
    EXPECT_EQ(verified.status, 0) << judged[0] << ": " << verified.out << verified.err;
  }
}

// Each key that cannot be used stops the command with a line of its own, before anything is
// written, and no PIN is ever shown: a wrong PIN (tried once, as the spy counts: a token locks
// after a few), a PIN in the URI, no object or two of the name, no module or a file that is no
// module, no such token, a key that is not P-256, and URIs that name nothing for sure (a NUL in
// a label, an attribute given twice, a broken escape, an attribute that does not exist).
TEST(HsmSigning, ATokenKeyThatCannotBeUsedIsOneErrorAndWritesNothing) {
  SKIP_WITHOUT_TOKEN_TOOLS();
  test_token token;
  const temp_dir& work = token.work;
  write_file(work / "wrong-pin", "9999\n", 0600);
  plain_tree tree = sample_tree(work / "plain");
  // A sealed package, unsigned, for sign to refuse to change.
  std::string package = work / "package";
  ASSERT_EQ(token.fw_seal(tree.seal_output({"--quiet", "--key", build_key_file()}, package)).status,
            0);
  std::string pin_in_uri =
      "pkcs11:token=release;object=signing;pin-value=" + std::string(token_pin);
  std::string missing_module =
      "pkcs11:token=release;object=signing?module-path=" + work / "none.so";
  write_file(work / "not-a-module.so", "not a shared object\n");
  std::string not_a_module =
      "pkcs11:token=release;object=signing?module-path=" + work / "not-a-module.so";
  token.make_key("release", "EC:prime256v1", "02", "twin");
  token.make_key("release", "EC:prime256v1", "03", "twin");
  token.make_key("release", "EC:secp384r1", "04", "p384");
  const struct {
    const char* name;
    std::string uri;
    std::string pin_file;
    std::string expected;
    bool spied = false;  // through the spy, which counts the logins: one
  } cases[] = {
      {"a wrong PIN", token.uri("object=signing"), work / "wrong-pin",
       "the token refused the PIN (CKR_PIN_INCORRECT)"},
      {"a wrong PIN, counted", token.spied_uri("object=signing"), work / "wrong-pin",
       "the token refused the PIN (CKR_PIN_INCORRECT)", true},
      {"pin-value", pin_in_uri, token.pin_file,
       "a pkcs11: URI with pin-value is refused: the PIN would show in the process list"},
      {"a missing object", token.uri("object=missing"), token.pin_file,
       "no private key of that name on the token"},
      {"a missing module", missing_module, token.pin_file,
       work / "none.so: cannot load the PKCS#11 module (2:No such file or directory)"},
      {"a file that is no module", not_a_module, token.pin_file,
       work / "not-a-module.so: cannot load the PKCS#11 module (not a PKCS#11 module"},
      {"two objects of the name", token.uri("object=twin"), token.pin_file,
       ": 2 private keys on the token match it: twin (ID 02), twin (ID 03); name one by "
       "object= or id="},
      {"no such token",
       "pkcs11:token=absent;object=signing?module-path=" + std::string(softhsm_module),
       token.pin_file, ": no token it names is present"},
      {"a P-384 key", token.uri("object=p384"), token.pin_file, " is not an ECDSA P-256 key"},
      {"a NUL in the label",
       "pkcs11:token=release%00x;object=signing?module-path=" + std::string(softhsm_module),
       token.pin_file, "a pkcs11: URI with a NUL byte (%00) in its token"},
      {"an attribute twice", token.uri("object=signing;object=twin"), token.pin_file,
       "a pkcs11: URI with its object given twice"},
      {"a broken escape", token.uri("object=sig%zzning"), token.pin_file,
       "a pkcs11: URI with a broken %-escape in its object"},
      {"an unknown attribute", token.uri("object=signing;colour=red"), token.pin_file,
       "a pkcs11: URI with an attribute it cannot have: colour"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> before = tree_snapshot(package);
    std::string output = work / "sealed";
    const struct {
      const char* command;
      std::vector<std::string> args;
    } commands[] = {
        {"seal",
         tree.seal_output({"--key", build_key_file(), "--sign", c.uri, "--pin-file", c.pin_file},
                          output)},
        {"sign",
         {"sign", "--key", build_key_file(), "--sign", c.uri, "--pin-file", c.pin_file,
          package + "/setup", package + "/flash.bin"}},
        // The private key's public half: a private key's URI, so the PIN is asked for.
        {"pubkey",
         {"pubkey", "--pin-file", c.pin_file, private_object(c.uri), "-o", output + ".pub"}},
    };
    for (const auto& command : commands) {
      SCOPED_TRACE(command.command);
      unlink(token.spy_log.c_str());
      process_result result = token.fw_seal(command.args);
      if (c.spied) {
        EXPECT_EQ(logins_in(token.spy_log), 1u);
      }
      EXPECT_EQ(result.status, 1) << result.out;
      EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
      EXPECT_NE(result.err.find(c.expected), std::string::npos) << result.err;
      EXPECT_EQ(result.err.find(token_pin), std::string::npos) << "a PIN shown: " << result.err;
      EXPECT_FALSE(path_exists(output));
      EXPECT_FALSE(path_exists(output + ".pub"));
      EXPECT_EQ(tree_snapshot(package), before);
    }
  }
}

// One run loads two modules: SoftHSM by its path, and the spy by its own, which passes on to
// a second token of the same SoftHSM. seal signs by a key on each, sign --append signs again by
// the second, and verify requires both signatures by the keys' URIs, each through its module.
TEST(HsmSigning, KeysOnTwoModulesSignInOneRun) {
  SKIP_WITHOUT_TOKEN_TOOLS();
  test_token token;
  const temp_dir& work = token.work;
  token.run({"softhsm2-util", "--init-token", "--free", "--label", "second", "--pin", token_pin,
             "--so-pin", "5678"});
  token.make_key("second", "EC:prime256v1", "01", "signing");
  // The spy reaches the second token at all, before fw-seal is asked to.
  process_result listed = token.run({"pkcs11-tool", "--module", spy_module(), "--list-slots"});
  ASSERT_NE(listed.out.find("second"), std::string::npos) << listed.out;
  std::string first = token.uri("object=signing");
  std::string second = "pkcs11:token=second;object=signing?module-path=" + spy_module();
  plain_tree tree = sample_tree(work / "plain");
  std::string sealed = work / "sealed";
  unlink(token.spy_log.c_str());
  process_result seal =
      token.fw_seal(tree.seal_output({"--quiet", "--key", build_key_file(), "--sign", first,
                                      "--sign", second, "--pin-file", token.pin_file},
                                     sealed));
  ASSERT_EQ(seal.status, 0) << seal.err;
  EXPECT_EQ(logins_in(token.spy_log), 1u) << "the second token's login, once";
  std::string signatures = evp_decrypt(build_key(), read_file(sealed + "/setup/.fw-signature"));
  EXPECT_EQ(signatures.compare(0, 20, "fw-seal signature 3\n"), 0) << signatures;
  process_result resigned =
      token.fw_seal({"sign", "--quiet", "--append", "--key", build_key_file(), "--sign", second,
                     "--pin-file", token.pin_file, sealed + "/setup", sealed + "/flash.bin"});
  EXPECT_EQ(resigned.status, 0) << resigned.err;
  // A device that trusts both keys and requires both signatures, named by their URIs in one
  // run.
  process_result verified =
      token.fw_seal({"verify", "--quiet", "--key", build_key_file(), "--signatures-required", "2",
                     "--signing-key", token.uri("object=signing;type=public"), "--signing-key",
                     "pkcs11:token=second;object=signing;type=public?module-path=" + spy_module(),
                     sealed + "/setup", sealed + "/flash.bin"});
  EXPECT_EQ(verified.status, 0) << verified.err;
}

// A key made to ask for the PIN on every use (CKA_ALWAYS_AUTHENTICATE) gets a login of its
// own for its signature, after the run's login, with the PIN the run read once; SoftHSM
// refuses the signature without it.
TEST(HsmSigning, AKeyThatAsksForThePinOnEveryUseGetsALoginOfItsOwn) {
  SKIP_WITHOUT_TOKEN_TOOLS();
  test_token token;
  const temp_dir& work = token.work;
  token.make_key("release", "EC:prime256v1", "05", "always", {"--always-auth"});
  plain_tree tree = sample_tree(work / "plain");
  std::string sealed = work / "sealed";
  unlink(token.spy_log.c_str());
  process_result seal = token.fw_seal(
      tree.seal_output({"--quiet", "--key", build_key_file(), "--sign",
                        token.spied_uri("object=always"), "--pin-file", token.pin_file},
                       sealed));
  ASSERT_EQ(seal.status, 0) << seal.err;
  std::string log = read_file(token.spy_log);
  EXPECT_EQ(logins_in(token.spy_log), 2u) << log;
  EXPECT_NE(log.find("userType = CKU_CONTEXT_SPECIFIC"), std::string::npos);
  process_result verified = token.fw_seal({"verify", "--quiet", "--key", build_key_file(),
                                           "--signing-key", token.uri("object=always;type=public"),
                                           sealed + "/setup", sealed + "/flash.bin"});
  EXPECT_EQ(verified.status, 0) << verified.err;
}

// The PIN is read once per run, wherever it comes from: a FIFO that a writer fills a single
// time, or a pipe (its read end as /dev/fd/3), named by --pin-file or by the URI's pin-source;
// seal and sign each load the key more than once and sign with that one reading. A run that
// opened the PIN again would wait for a writer that never comes back, or find the pipe empty;
// the hang guard ends a run that waits.
TEST(HsmSigning, ThePinIsReadOnceFromAFifoOrAPipe) {
  SKIP_WITHOUT_TOKEN_TOOLS();
  test_token token;
  const temp_dir& work = token.work;
  plain_tree tree = sample_tree(work / "plain");
  std::string package = work / "package";
  ASSERT_EQ(token.fw_seal(tree.seal_output({"--quiet", "--key", build_key_file()}, package)).status,
            0);
  const std::string fifo = work / "pin-fifo";
  const std::string pipe_end = "/dev/fd/3";
  const struct {
    const char* name;
    bool seal;  // else sign
    std::string pin;
    bool in_uri;  // pin-source, else --pin-file
  } cases[] = {
      {"seal, --pin-file a FIFO", true, fifo, false},
      {"sign, pin-source a FIFO", false, fifo, true},
      {"seal, pin-source a pipe", true, pipe_end, true},
      {"sign, --pin-file a pipe", false, pipe_end, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string sealed = work / "sealed";
    remove_tree(sealed);
    std::string key = c.in_uri ? "pkcs11:token=release;object=signing?pin-source=" + c.pin +
                                     "&module-path=" + softhsm_module
                               : token.uri("object=signing");
    std::vector<std::string> options = {"--quiet", "--key", build_key_file(), "--sign", key};
    if (!c.in_uri)
      options.insert(options.end(), {"--pin-file", c.pin});
    std::vector<std::string> args = {fw_seal_path()};
    if (c.seal) {
      std::vector<std::string> seal = tree.seal_output(options, sealed);
      args.insert(args.end(), seal.begin(), seal.end());
    } else {
      args.push_back("sign");
      args.insert(args.end(), options.begin(), options.end());
      args.insert(args.end(), {package + "/setup", package + "/flash.bin"});
    }
    process_options guarded = token.hsm;
    guarded.environment.push_back("PIN=" + std::string(token_pin));
    guarded.environment.push_back("FIFO=" + fifo);
    guarded.timeout_seconds = 30;
    process_result result;
    if (c.pin == fifo) {
      ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
      int writer = start_process({"sh", "-c", R"(printf '%s\n' "$PIN" >"$FIFO")"}, work / "out",
                                 work / "err", guarded);
      result = run_process(args, guarded);
      kill(writer, SIGKILL);
      wait_for_process(writer);
      unlink(fifo.c_str());
    } else {
      args.insert(args.begin(),
                  {"sh", "-c", R"(printf '%s\n' "$PIN" | { "$0" "$@" 3<&0 </dev/null; })"});
      result = run_process(args, guarded);
    }
    EXPECT_EQ(result.status, 0) << result.err;
    std::string signed_root = c.seal ? sealed : package;
    process_result verified =
        token.fw_seal({"verify", "--quiet", "--key", build_key_file(), "--signing-key",
                       token.uri("object=signing;type=public"), signed_root + "/setup",
                       signed_root + "/flash.bin"});
    EXPECT_EQ(verified.status, 0) << verified.err;
  }
}

}  // namespace
