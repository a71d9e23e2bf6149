// Helpers for tests: temporary directories, files, processes, test ciphertexts, the sandbox.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "seal/io/key_pair.h"

// A helper that cannot go on throws, naming the call that failed and errno's text.
[[noreturn]] void fail_with_errno(const std::string& what);

// Sealed by another user than root, a test package's symbolic links are that user's, which the
// camera's BusyBox unpackers leave owned by root: pack refuses them. The tests that pack what
// they sealed skip without root, saying this.
constexpr char packing_needs_root[] =
    "packing what a test sealed needs root: sealed by another user, its symbolic links are that "
    "user's, which BusyBox does not restore";

// A fresh directory under /tmp, removed with everything in it at the end of the scope.
struct temp_dir {
  explicit temp_dir(const char* parent = "/tmp");
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  std::string path;
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

void remove_tree(const std::string& path);
void make_dirs(const std::string& path);
void write_file(const std::string& path, const std::string& content, mode_t mode = 0644);
std::string read_file(const std::string& path);
bool path_exists(const std::string& path);
std::string random_bytes(size_t count);
// Every entry below `root` by relative path: its type, mode and content (regular files) or
// target (links), so two trees can be compared.
std::map<std::string, std::string> tree_snapshot(const std::string& root);
// The value of security.capability, as setcap writes it (version 2, effective): the one
// capability `bit` (0 to 63) permitted, CAP_NET_BIND_SERVICE for 10.
std::string file_capability(int bit);
std::string shell_quote(const std::string& text);
// A Unix socket bound at `path`; the caller closes the descriptor it returns.
int bound_socket(const std::string& path);

struct process_result {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

struct process_options {
  std::vector<std::string> environment;  // NAME=VALUE pairs added to the current environment
  std::vector<std::string> unset;        // names removed from it
  std::string stdin_path = "/dev/null";
  // run_process: a hang guard, not a measure. A process still running after this many seconds
  // is killed (status 128 + SIGKILL); 0 for none.
  int timeout_seconds = 0;
};

process_result run_process(const std::vector<std::string>& argv,
                           const process_options& options = {});

// Starts `argv` and returns its process ID without waiting, so that a test can signal it.
// Standard output and error go to the files `out` and `err`, not to pipes: a process it leaves
// behind holds nothing open that the test waits on.
int start_process(const std::vector<std::string>& argv, const std::string& out,
                  const std::string& err, const process_options& options = {});
// Waits for a process start_process started: its status as run_process gives it. `peak_kib`,
// when given, gets its peak resident set in KiB (the larger of its own and that of the children
// it waited for).
int wait_for_process(int pid, long* peak_kib = nullptr);

// What a call in this process returned and wrote to standard output and standard error.
struct captured {
  int result;
  std::string out;
  std::string err;
};
captured capture_output(const std::function<int()>& call);

// Starts the crypto library and builds the key material of this build, once per process.
void use_build_key_material();

// Open descriptors of this process, from /proc/self/fd.
int open_descriptor_count();
// Mappings of this process, from /proc/self/maps.
int mapping_count();

// A key file's key and IV, read for a test: a line "key=<64 hex>" and a line "iv=<32 hex>".
key_pair read_test_key(const std::string& path);
// The key this build was configured with, and its key file.
const key_pair& build_key();
std::string build_key_file();
std::string hex(const unsigned char* bytes, size_t count);

// AES-256-CBC with PKCS#7 padding through the library, and through the openssl command.
std::string evp_encrypt(const key_pair& key, const std::string& plaintext);
std::string evp_decrypt(const key_pair& key, const std::string& ciphertext, bool* ok = nullptr);
// SHA-256 in lowercase hex, as sha256sum prints it.
std::string sha256_hex(const std::string& bytes);
// A ciphertext under another key that `key` rejects: without authentication, one such file in
// 256 would still end in valid padding, so those are drawn again.
std::string ciphertext_rejected_by(const key_pair& key, const std::string& plaintext);
void openssl_encrypt_file(const key_pair& key, const std::string& in, const std::string& out);
std::string openssl_encrypt(const key_pair& key, const std::string& plaintext);
// A signing key's ID as openssl computes it: the first 16 hex digits of the SHA-256 of the DER
// form of the PEM public key at `public_key_file`, its point uncompressed.
std::string openssl_key_id(const std::string& public_key_file);
// The same digits of the DER in the encoding the file holds (of a compressed point, say): what
// signature files recorded before a key was known by its uncompressed point alone.
std::string openssl_encoding_id(const std::string& public_key_file);
// The key at `key_file` (PEM, public or private) with its point in `form` ("compressed",
// "uncompressed" or "hybrid"), written to `out`.
void openssl_convert_point(const std::string& key_file, const std::string& form,
                           const std::string& out);

// A device binary's version note, as an ELF file of its own at `path` that holds nothing else:
// the note section with the text `text`, as the device build lays it out.
void write_device_note(const std::string& path, const std::string& text);

// Paths of this build.
std::string source_dir();
std::string binary_dir();
std::string fw_unseal_path();
// fw-unseal as the end-to-end tests start it: behind UNSEAL_TEST_WRAPPER (valgrind, say)
// when that is set. `binary` replaces fw-unseal itself.
std::vector<std::string> fw_unseal_command(const std::string& binary = "");
std::string fw_seal_path();
// A binary of this build as a command: behind the build's emulator in a cross build.
std::vector<std::string> target_command(const std::string& binary);
// fw-seal with the fault seams linked in, planned through its environment (UNSEAL_TEST_FAULT,
// UNSEAL_TEST_SIGNAL, UNSEAL_TEST_PAUSE).
std::string fw_seal_faults_path();
// fw-seal run with `args`.
process_result fw_seal(const std::vector<std::string>& args, const process_options& options = {});
// fw-seal with the fault seams, `args` and a plan ("UNSEAL_TEST_SIGNAL=..."): as a command, and
// run.
std::vector<std::string> fw_seal_faults_command(const std::vector<std::string>& args);
process_result fw_seal_faulted(const std::vector<std::string>& args, const std::string& plan);
// A run planned to pause at GATE (UNSEAL_TEST_PAUSE=CALL:AT:GATE): whether it came there within
// a minute, and letting it go on.
bool wait_for_gate(const std::string& gate);
void open_gate(const std::string& gate);
// fw-unseal with the fault seams linked in, planned through its environment.
std::string fw_unseal_faults_path();
// The build's signed fw-unseal, and the private key of the signing key pair it trusts; both
// only where the build makes the signed variant.
std::string fw_unseal_signed_path();
std::string test_signing_key_file();
std::string sandbox_path();
std::string verifier_path();

// Whether a private mount namespace can be made here; `reason` says why not.
bool sandbox_available(std::string* reason);
// True inside the sandboxed device.
bool in_sandbox();

struct sandbox_options {
  std::string package;  // copied into /mnt/ramdisk
  std::string results;  // /mnt/ramdisk, /mnt/flash and the call log copied here afterwards
  std::string flash;    // copied into /mnt/flash, persistent storage beside the RAM disk
  std::vector<std::string> flags;
  process_options process;
};
process_result run_in_sandbox(const sandbox_options& options,
                              const std::vector<std::string>& command);

#define SKIP_WITHOUT_SANDBOX()        \
  do {                                \
    std::string reason_;              \
    if (!sandbox_available(&reason_)) \
      GTEST_SKIP() << reason_;        \
  } while (0)

#define SKIP_OUTSIDE_SANDBOX()                                     \
  do {                                                             \
    if (!in_sandbox())                                             \
      GTEST_SKIP() << "needs the sandboxed device (run by ctest)"; \
  } while (0)
