// fw-seal sign, and seal with --sign or --sign-command: the signature a sealed package carries,
// the sign command fw-seal starts and bounds, and a signature read from a pipe.
#include <gtest/gtest.h>
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/plain_package.h"
#include "tests/support/test_support.h"

namespace {

// verify of the sealed copy, with the public key its signature must be made by.
process_result verify_signed(const plain_package& plain, const std::string& public_key) {
  std::vector<std::string> verify = plain.verify(plain.sealed);
  verify.insert(verify.begin() + 1, {"--signing-key", public_key});
  return fw_seal(verify);
}

// A package sealed with --sign verifies under its signing key only, and not at all once its
// signature is gone.
TEST(FwSeal, ASignedManifestVerifiesOnlyUnderItsSigningKey) {
  plain_package plain;
  std::string name = plain.work / "release";
  ASSERT_EQ(fw_seal({"keygen", "--signing", "-o", name}).status, 0);
  std::string id = openssl_key_id(name + ".pub");
  std::vector<std::string> seal = plain.seal_output(plain.key);
  seal.insert(seal.begin() + 1, {"--sign", name});
  ASSERT_EQ(fw_seal(seal).status, 0);
  EXPECT_EQ(verify_signed(plain, name + ".pub").status, 0);
  ASSERT_EQ(fw_seal({"keygen", "--signing", "-o", plain.work / "other"}).status, 0);
  process_result other = verify_signed(plain, plain.work / "other.pub");
  EXPECT_EQ(other.status, 1);
  EXPECT_NE(other.err.find(".fw-signature: signed by the key " + id + ", not by " +
                           plain.work / "other.pub ("),
            std::string::npos)
      << other.err;
  unlink((plain.sealed + "/setup/.fw-signature").c_str());
  process_result unsigned_package = verify_signed(plain, name + ".pub");
  EXPECT_EQ(unsigned_package.status, 1);
  EXPECT_NE(unsigned_package.err.find(".fw-signature: not signed"), std::string::npos)
      << unsigned_package.err;
}

// A key is its point: whichever encoding of the point a key file holds (uncompressed, compressed
// or hybrid, in a private key too), its ID is the one openssl gives for the uncompressed DER;
// the signature file records that ID, and a key file of any encoding checks the signature.
TEST(FwSeal, AKeyIsKnownByItsUncompressedPointInEveryEncoding) {
  plain_package plain;
  std::string name = plain.work / "release";
  ASSERT_EQ(fw_seal({"keygen", "--signing", "-o", name}).status, 0);
  std::string id = openssl_key_id(name + ".pub");
  const std::string forms[] = {"uncompressed", "compressed", "hybrid"};
  for (const std::string& form : forms) {
    openssl_convert_point(name, form, name + "." + form);
    openssl_convert_point(name + ".pub", form, name + "." + form + ".pub");
  }
  ASSERT_NE(openssl_encoding_id(name + ".compressed.pub"), id) << "one encoding only";
  ASSERT_EQ(fw_seal(plain.seal_output(plain.key)).status, 0);
  std::vector<std::string> package = {plain.sealed + "/setup", plain.sealed + "/flash.bin"};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(forms[i]);
    const std::string& checked_with = forms[(i + 1) % 3];
    const std::vector<std::string> ways[] = {
        {"--sign", name + "." + forms[i]},
        {"--sign-command", "openssl dgst -sha256 -sign " + shell_quote(name), "--signing-key",
         name + "." + forms[i] + ".pub"},
    };
    for (const std::vector<std::string>& way : ways) {
      std::vector<std::string> sign = {"sign", "--quiet", "--key", plain.key};
      sign.insert(sign.end(), way.begin(), way.end());
      sign.insert(sign.end(), package.begin(), package.end());
      process_result signed_run = fw_seal(sign);
      ASSERT_EQ(signed_run.status, 0) << way[0] << ": " << signed_run.err;
      std::vector<std::string> inspect = {"inspect",       "--json",
                                          "--key",         plain.key,
                                          "--signing-key", name + "." + checked_with + ".pub"};
      inspect.insert(inspect.end(), package.begin(), package.end());
      process_result shown = fw_seal(inspect);
      EXPECT_NE(
          shown.out.find("\"signatures\": [{\"key_id\": \"" + id + "\", \"verified\": true}]"),
          std::string::npos)
          << way[0] << ": " << shown.out;
    }
  }
}

// A signed device hands over only to scripts that are regular files of the manifest, so a
// signed seal refuses what it would refuse, whatever --allow-unusual-scripts says.
TEST(FwSeal, ASignedSealRefusesScriptsASignedDeviceWouldRefuse) {
  plain_package plain;
  std::string signing = plain.work / "release";
  ASSERT_EQ(fw_seal({"keygen", "--signing", "-o", signing}).status, 0);
  ASSERT_EQ(unlink((plain.setup + "/patch").c_str()), 0);
  ASSERT_EQ(symlink("check", (plain.setup + "/patch").c_str()), 0);
  std::vector<std::string> seal = plain.seal_output(plain.key);
  seal.insert(seal.begin() + 1, {"--sign", signing, "--allow-unusual-scripts"});
  process_result refused = fw_seal(seal);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(
      refused.err.find(plain.setup + "/patch: missing or not a regular file; a signed device"),
      std::string::npos)
      << refused.err;
  EXPECT_FALSE(path_exists(plain.sealed)) << "something was written";
  seal.erase(seal.begin() + 1, seal.begin() + 3);  // unsigned, the scripts are the package's affair
  EXPECT_EQ(fw_seal(seal).status, 0);
}

// The process ID a sign command wrote to `path` as it started; 0 when fw-seal, `fw`, ended first.
int pid_written_to(const std::string& path, int fw) {
  for (;;) {
    std::string text = path_exists(path) ? read_file(path) : "";
    if (!text.empty() && text.back() == '\n')
      return atoi(text.c_str());
    siginfo_t info = {};
    if (waitid(P_PID, static_cast<id_t>(fw), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == fw)
      return 0;
    usleep(10000);
  }
}

// Waits for fw-seal: its status and peak memory. One still running after a minute is killed
// and counted as hung, so that a fault fails the test instead of stalling it.
int wait_for_fw_seal(int fw, long* peak_kib, bool* hung) {
  *hung = true;
  for (int waits = 0; waits < 6000 && *hung; ++waits) {
    siginfo_t info = {};
    if (waitid(P_PID, static_cast<id_t>(fw), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == fw) {
      *hung = false;
    } else {
      usleep(10000);
    }
  }
  if (*hung)
    kill(fw, SIGKILL);
  return wait_for_process(fw, peak_kib);
}

// A sign command that writes too much, hangs or ignores signals is ended, by seal --output and
// by sign alike: fw-seal reads at most 64 KiB of what it writes, passes SIGINT, SIGTERM and
// SIGHUP on to it, kills it a second later if it is still there, reaps it and ends by the
// signal; --sign-timeout ends it the same way. fw-seal stays small, and nothing is written.
TEST(FwSeal, ASignCommandIsBoundedAndStoppable) {
  temp_dir keys;
  std::string signing = keys / "release";
  ASSERT_EQ(fw_seal({"keygen", "--signing", "-o", signing}).status, 0);
  // Every command first writes its process ID to $PID_FILE. The trapping one writes the name
  // of the signal it is given to $GOT_FILE, ends its sleep and exits.
  const std::string pid_first = R"(echo $$ >"$PID_FILE"; )";
  const std::string trapping =
      R"(for s in INT TERM HUP; do )"
      R"(trap "kill \$! 2>/dev/null; echo $s >\"\$GOT_FILE\"; exit 1" $s; done; )" +
      pid_first + "sleep 60 & wait";
  const std::string too_much = "the sign command wrote more than 65536 bytes";
  const std::string interrupted = "the sign command was interrupted";
  struct command_case {
    const char* name;
    std::string command;
    std::vector<std::string> options;
    int signal;  // sent to fw-seal once the command runs; 0: none
    int status;
    std::string complaint;
    std::string got;  // what the command wrote to $GOT_FILE
  } cases[] = {
      {"300 MB on its standard output",
       pid_first + "head -c 300000000 /dev/zero",
       {},
       0,
       1,
       too_much + "; a DER signature takes at most 72",
       ""},
      {"a byte more than 64 KiB", pid_first + "head -c 65537 /dev/zero", {}, 0, 1, too_much, ""},
      {"64 KiB, all read",
       pid_first + "head -c 65536 /dev/zero",
       {},
       0,
       1,
       "what the signer gave is not a DER ECDSA signature",
       ""},
      {"SIGTERM", trapping, {}, SIGTERM, 128 + SIGTERM, interrupted, "TERM\n"},
      {"SIGINT", trapping, {}, SIGINT, 128 + SIGINT, interrupted, "INT\n"},
      {"SIGHUP", trapping, {}, SIGHUP, 128 + SIGHUP, interrupted, "HUP\n"},
      {"SIGTERM to a command that ignores it",
       "trap '' TERM; " + pid_first + "while :; do sleep 1; done",
       {},
       SIGTERM,
       128 + SIGTERM,
       interrupted,
       ""},
      {"longer than --sign-timeout",
       trapping,
       {"--sign-timeout", "1"},
       0,
       1,
       "the sign command took longer than 1 second",
       "TERM\n"},
  };
  for (bool sealing : {true, false}) {
    for (const command_case& c : cases) {
      SCOPED_TRACE(std::string(sealing ? "seal --output: " : "sign: ") + c.name);
      plain_package plain;
      std::vector<std::string> args = plain.seal_output(plain.key);
      if (!sealing) {
        // Signed already: a failed sign leaves the old signature.
        std::vector<std::string> signed_seal = args;
        signed_seal.insert(signed_seal.begin() + 1, {"--sign", signing});
        ASSERT_EQ(fw_seal(signed_seal).status, 0);
        args = {"sign",
                "--quiet",
                "--key",
                plain.key,
                plain.sealed + "/setup",
                plain.sealed + "/flash.bin"};
      }
      args.insert(args.begin() + 1,
                  {"--sign-command", c.command, "--signing-key", signing + ".pub"});
      args.insert(args.begin() + 1, c.options.begin(), c.options.end());
      args.insert(args.begin(), fw_seal_path());
      std::map<std::string, std::string> before = tree_snapshot(plain.work.path);
      temp_dir run;
      process_options files;
      files.environment = {"PID_FILE=" + run / "pid", "GOT_FILE=" + run / "got"};
      // A child counts the memory it had as a copy of this process before its exec: a trivial
      // one started the same way is the floor the bound stands on.
      long floor_kib = 0;
      wait_for_process(start_process({"true"}, run / "true.out", run / "true.err"), &floor_kib);
      int fw = start_process(args, run / "out", run / "err", files);
      int command = pid_written_to(run / "pid", fw);
      if (c.signal != 0 && command > 0)
        kill(fw, c.signal);
      long peak_kib = 0;
      bool hung = false;
      int status = wait_for_fw_seal(fw, &peak_kib, &hung);
      std::string err = read_file(run / "err");
      EXPECT_FALSE(hung) << "fw-seal did not end\n" << err;
      EXPECT_EQ(status, c.status) << err;
      EXPECT_NE(err.find(c.complaint), std::string::npos) << err;
      EXPECT_GT(command, 0) << "the command never started\n" << err;
      bool gone = command <= 0 || (kill(command, 0) != 0 && errno == ESRCH);
      EXPECT_TRUE(gone) << "the sign command was left running";
      if (!gone)
        kill(command, SIGKILL);
      EXPECT_EQ(path_exists(run / "got") ? read_file(run / "got") : "", c.got);
      EXPECT_LT(peak_kib, floor_kib + 64 * 1024) << "fw-seal's peak memory, in KiB";
      if (sealing) {
        EXPECT_FALSE(path_exists(plain.sealed)) << "a package took the name";
      }
      EXPECT_TRUE(tree_snapshot(plain.work.path) == before) << "something was written";
    }
  }
}

// A sign command that signs within --sign-timeout signs the sealed copy, and signs it again.
TEST(FwSeal, ASignCommandWithinItsTimeSigns) {
  temp_dir keys;
  std::string signing = keys / "release";
  ASSERT_EQ(fw_seal({"keygen", "--signing", "-o", signing}).status, 0);
  plain_package plain;
  std::string command = "openssl dgst -sha256 -sign " + shell_quote(signing);
  std::vector<std::string> seal = plain.seal_output(plain.key);
  seal.insert(seal.begin() + 1, {"--sign-command", command, "--signing-key", signing + ".pub",
                                 "--sign-timeout", "60"});
  process_result sealed = fw_seal(seal);
  ASSERT_EQ(sealed.status, 0) << sealed.err;
  EXPECT_EQ(verify_signed(plain, signing + ".pub").status, 0);
  process_result signed_again =
      fw_seal({"sign", "--quiet", "--key", plain.key, "--sign-command", command, "--signing-key",
               signing + ".pub", "--sign-timeout", "60", plain.sealed + "/setup",
               plain.sealed + "/flash.bin"});
  EXPECT_EQ(signed_again.status, 0) << signed_again.err;
  EXPECT_EQ(verify_signed(plain, signing + ".pub").status, 0);
}

// --signature reads a pipe to its end, however slowly it is written, and never more than the
// room of a signature: a writer that goes on forever is refused after 1025 bytes.
TEST(FwSeal, SignTakesASignatureFromAPipe) {
  plain_package plain;
  std::string signing = plain.work / "release";
  ASSERT_EQ(fw_seal({"keygen", "--signing", "-o", signing}).status, 0);
  ASSERT_EQ(fw_seal(plain.seal_output(plain.key)).status, 0);
  std::vector<std::string> package = {plain.sealed + "/setup", plain.sealed + "/flash.bin"};
  std::vector<std::string> payload = {"sign", "--print-payload", "--key", plain.key};
  payload.insert(payload.end(), package.begin(), package.end());
  temp_dir pipes;
  write_file(pipes / "payload", fw_seal(payload).out);
  ASSERT_EQ(run_process({"openssl", "dgst", "-sha256", "-sign", signing, "-out", pipes / "sig",
                         pipes / "payload"})
                .status,
            0);
  const struct {
    const char* name;
    std::string writer;  // sh script; $FIFO is the pipe, $SIG the signature
    int status;
    std::string complaint;
  } cases[] = {
      {"opened a second late", R"(sleep 1; exec cat "$SIG" >"$FIFO")", 0, ""},
      {"in two parts a second apart",
       R"(exec >"$FIFO"; head -c 10 "$SIG"; sleep 1; exec tail -c +11 "$SIG")", 0, ""},
      {"without end", R"(exec cat /dev/zero >"$FIFO")", 1,
       "(a DER signature of at most 1024 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string fifo = pipes / "fifo";
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::map<std::string, std::string> before = tree_snapshot(plain.sealed);
    process_options places;
    places.environment = {"FIFO=" + fifo, "SIG=" + pipes / "sig"};
    int writer = start_process({"sh", "-c", c.writer}, pipes / "out", pipes / "err", places);
    std::vector<std::string> sign = {"sign",        "--quiet", "--key",         plain.key,
                                     "--signature", fifo,      "--signing-key", signing + ".pub"};
    sign.insert(sign.end(), package.begin(), package.end());
    process_result result = fw_seal(sign);
    kill(writer, SIGKILL);
    wait_for_process(writer);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_NE(result.err.find(c.complaint), std::string::npos) << result.err;
    if (c.status == 0) {
      EXPECT_EQ(verify_signed(plain, signing + ".pub").status, 0) << "not signed";
    } else {
      EXPECT_TRUE(tree_snapshot(plain.sealed) == before) << "the package changed";
    }
  }
}

}  // namespace
