// Every system and library call the decryptor and the walk make, failed one at a time.
#include <errno.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/crypto_library.h"
#include "decrypt/decrypt_file.h"
#include "decrypt/decrypt_tree.h"
#include "decrypt/key_material.h"
#include "tests/support/fault_seams.h"
#include "tests/support/test_support.h"
#include "unseal_test_config.h"

namespace {

// Makes one call fail at a chosen occurrence while decrypt_file_in_place or decrypt_tree runs,
// then checks the result, the exact message, the bytes left in the file and that no descriptor,
// mapping or cipher context stays behind. The tests write ciphertext under the build key into a
// temporary directory, arm a fault or a cut, and run the decryption inside capture_output. Armed
// faults and their call counts are state shared by the whole process, so the order is to prepare
// files, arm, run, read the count if it is needed, and clear. The key material is set up once for
// the suite, before the first decryption.
class FaultInjection : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { use_build_key_material(); }
  // A failed ASSERT leaves the test at once, perhaps with a fault still armed; clearing here keeps
  // it from hitting the next test.
  void TearDown() override { clear_faults(); }
  temp_dir dir;
};

// What a failed decryption may leave: the ciphertext byte for byte; a prefix of plaintext followed
// by the old ciphertext; or the whole plaintext in a file still as long as its ciphertext, when
// the failure comes after the last write.
enum class file_state { untouched, partly_rewritten, plaintext_at_start };

// Occurrences tell the two passes apart: the first update belongs to the padding probe, which
// writes nothing, the second writes the first chunk and the third fails with that chunk already in
// place. A failure of the first or second update therefore leaves the file untouched.
TEST_F(FaultInjection, EveryCallOfTheDecryptor) {
  // Three chunks: 1 MiB, 1 MiB and the rest. The padding probe makes the first init, update
  // and final call; the decryption proper makes the others.
  const int32_t plaintext_length = 2 * decrypt_chunk_bytes + 500000;
  // While decrypting with padding, the cipher holds back the last block it was given, since that
  // block may be the padding. A first chunk of 1048576 bytes so yields 1048560 bytes of plaintext.
  const int32_t first_chunk_written = decrypt_chunk_bytes - cipher_block_bytes;
  std::string plaintext = random_bytes(static_cast<size_t>(plaintext_length));
  std::string ciphertext = evp_encrypt(build_key(), plaintext);
  // The plaintext has 2597152 bytes, a multiple of 16, so the padding is a whole block and the
  // ciphertext has 2597168. When the last final call fails, the first 2597152 bytes are already
  // plaintext and only the padding block is still ciphertext.
  const int32_t all_but_last = static_cast<int32_t>(ciphertext.size()) - cipher_block_bytes;

  struct fault_case {
    fault_call call;
    // Counted from 1 within the row's own run.
    int occurrence;
    // The errno of the failing call. It shows in the message of the system calls that print a
    // number; the cipher rows report a fixed reason instead.
    int error;
    std::string out;  // PATH stands for the file's path
    file_state state;
    int32_t plaintext_bytes;  // for partly_rewritten
  } cases[] = {
      {fault_call::open_call, 1, EIO, "Open file fail PATH (5:Input/output error)\n",
       file_state::untouched, 0},
      {fault_call::fstat_call, 1, EIO, "Unable to stat file: PATH\n", file_state::untouched, 0},
      {fault_call::mmap_call, 1, ENOMEM, "Mmap file fail PATH (12:Cannot allocate memory)\n",
       file_state::untouched, 0},
      {fault_call::cipher_context_new, 1, ENOMEM, "Decrypt fail PATH (no cipher context)\n",
       file_state::untouched, 0},
      {fault_call::decrypt_init, 1, EINVAL, "Decrypt fail PATH (the cipher failed)\n",
       file_state::untouched, 0},
      {fault_call::decrypt_update, 1, EINVAL, "Decrypt fail PATH (the cipher failed)\n",
       file_state::untouched, 0},
      {fault_call::decrypt_final, 1, EINVAL, "Decrypt fail PATH (invalid padding)\n",
       file_state::untouched, 0},
      {fault_call::decrypt_init, 2, EINVAL, "Decrypt fail PATH (the cipher failed)\n",
       file_state::untouched, 0},
      {fault_call::decrypt_update, 2, EINVAL, "Decrypt fail PATH (the cipher failed)\n",
       file_state::untouched, 0},
      {fault_call::decrypt_update, 3, EINVAL, "Decrypt fail PATH (the cipher failed)\n",
       file_state::partly_rewritten, first_chunk_written},
      {fault_call::decrypt_final, 2, EINVAL, "Decrypt fail PATH (the cipher failed)\n",
       file_state::partly_rewritten, all_but_last},
      {fault_call::munmap_call, 1, EINVAL, "Munmap fail (22:Invalid argument)\n",
       file_state::plaintext_at_start, 0},
      {fault_call::ftruncate_call, 1, EFBIG, "Truncate fail (27:File too large)\n",
       file_state::plaintext_at_start, 0},
  };
  for (const fault_case& c : cases) {
    SCOPED_TRACE(std::string(fault_call_name(c.call)) + " #" + std::to_string(c.occurrence));
    std::string path = dir / "payload";
    // Written anew for each row, because the row before may have left the file partly or wholly
    // decrypted.
    write_file(path, ciphertext);
    int descriptors = open_descriptor_count();
    int mappings = mapping_count();
    // Armed after the test's own file work and counting, so that the fault falls in the
    // decryption.
    inject_fault(c.call, c.occurrence, c.error);
    captured run = capture_output([&] { return decrypt_file_in_place(path.c_str()); });
    // Read before clear_faults, which starts the counts again from zero.
    bool fired = fault_call_count(c.call) >= c.occurrence;
    clear_faults();
    EXPECT_TRUE(fired) << "the call was not made";
    EXPECT_EQ(run.result, -1);
    std::string expected = c.out;
    // The munmap and ftruncate messages name no path, so their text is compared as it stands.
    if (size_t at = expected.find("PATH"); at != std::string::npos)
      expected.replace(at, 4, path);
    EXPECT_EQ(run.out, expected);
    EXPECT_EQ(open_descriptor_count(), descriptors) << "a descriptor was left open";
    EXPECT_EQ(mapping_count(), mappings) << "a mapping was left behind";
    EXPECT_EQ(live_cipher_contexts(), 0) << "a cipher context was left behind";

    std::string after = read_file(path);
    // Cutting the file to its plaintext length is the last change of its content, so no failure in
    // the table may shorten it. The comparisons below also rely on this length.
    ASSERT_EQ(after.size(), ciphertext.size()) << "the length changed";
    switch (c.state) {
      case file_state::untouched:
        EXPECT_TRUE(after == ciphertext) << "the file was changed";
        break;
      // Both sides of the boundary are checked: plaintext up to `done`, the old ciphertext from
      // there on. One block too many or too few written would fail here.
      case file_state::partly_rewritten: {
        size_t done = static_cast<size_t>(c.plaintext_bytes);
        EXPECT_TRUE(after.compare(0, done, plaintext, 0, done) == 0);
        EXPECT_TRUE(after.compare(done, std::string::npos, ciphertext, done) == 0);
        break;
      }
      // The bytes after the plaintext, left because the file was not cut, are not compared.
      case file_state::plaintext_at_start:
        EXPECT_TRUE(after.compare(0, plaintext.size(), plaintext) == 0);
        break;
    }
  }
}

// A fault on one entry costs that entry only: decrypt_tree still returns 0, and -1 is kept for a
// root it cannot open.
TEST_F(FaultInjection, TheWalkGoesOnAfterEveryPerEntryFault) {
  std::string root = dir / "setup";
  std::vector<std::string> files;
  std::vector<std::string> plaintexts;
  for (const char* relative : {"a/one", "a/two", "b/three", "four"}) {
    std::string path = root + "/" + relative;
    // For "four" the part before the last slash is the root itself.
    make_dirs(path.substr(0, path.rfind('/')));
    plaintexts.push_back(random_bytes(5000));
    write_file(path, evp_encrypt(build_key(), plaintexts.back()));
    files.push_back(path);
  }
  const fault_call per_entry[] = {
      fault_call::fstatat_call,   fault_call::openat_call,        fault_call::fstat_call,
      fault_call::mmap_call,      fault_call::cipher_context_new, fault_call::decrypt_init,
      fault_call::decrypt_update, fault_call::decrypt_final,      fault_call::munmap_call,
      fault_call::ftruncate_call, fault_call::fdopendir_call,     fault_call::readdir_call,
  };
  for (fault_call call : per_entry) {
    // The second use of the call: never the root's own opendir.
    SCOPED_TRACE(fault_call_name(call));
    // The round before left most files as plaintext, so they are sealed again before the next call
    // is tried.
    for (size_t i = 0; i < files.size(); ++i) {
      write_file(files[i], evp_encrypt(build_key(), plaintexts[i]));
    }
    int descriptors = open_descriptor_count();
    inject_fault(call, 2, EIO);
    captured run = capture_output([&] { return decrypt_tree(root.c_str()); });
    clear_faults();
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(open_descriptor_count(), descriptors);
    EXPECT_EQ(live_cipher_contexts(), 0);
    int decrypted = 0;
    for (size_t i = 0; i < files.size(); ++i) {
      std::string after = read_file(files[i]);
      // Whole contents are compared, so a file that holds its plaintext but was never cut to
      // length, as after a failed munmap or ftruncate, counts as not decrypted.
      if (after == plaintexts[i])
        ++decrypted;
    }
    // One entry (a file, or a directory of two for opendir and readdir) was hit; the rest
    // were decrypted.
    EXPECT_GE(decrypted, 2) << run.out << run.err;
    // Of four files, a fault on one file or on directory b leaves three decrypted, and one on
    // directory a leaves two.
    EXPECT_LE(decrypted, 3) << "the fault did not hit anything";
  }
}

TEST_F(FaultInjection, RootThatCannotBeOpened) {
  int descriptors = open_descriptor_count();
  inject_fault(fault_call::open_call, 1, EMFILE);
  std::string root = dir.path;
  captured run = capture_output([&] { return decrypt_tree(root.c_str()); });
  clear_faults();
  EXPECT_EQ(run.result, -1);
  EXPECT_EQ(run.err, "Can't open " + root + "\n");
  EXPECT_EQ(open_descriptor_count(), descriptors);
}

// A file with holes: zeros, then one block that decrypts to a whole block of padding after
// them. Its plaintext needs pages the file does not have yet.
std::string write_sparse_ciphertext(const std::string& path, off_t size) {
  // A block is chained to the ciphertext block before it, which is all zeros here. Encrypting
  // nothing with a zero IV therefore gives the block that decrypts to pure padding in that place.
  key_pair zero_chain = build_key();
  memset(zero_chain.iv, 0, sizeof zero_chain.iv);
  std::string last_block = evp_encrypt(zero_chain, "");
  write_file(path, "");
  // Growing the empty file by truncate writes no data, which makes the hole; O_APPEND below then
  // puts the last block right after it.
  EXPECT_EQ(truncate(path.c_str(), size - cipher_block_bytes), 0);
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  EXPECT_EQ(write(fd, last_block.data(), last_block.size()), cipher_block_bytes);
  close(fd);
  // Holes read as zeros, so this is what read_file returns for the file.
  return std::string(static_cast<size_t>(size) - cipher_block_bytes, '\0') + last_block;
}

TEST_F(FaultInjection, HolesAreAllocatedBeforeTheFirstWrite) {
  std::string path = dir / "sparse";
  const off_t size = 8 * decrypt_chunk_bytes;
  std::string ciphertext = write_sparse_ciphertext(path, size);
  struct stat status;
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  // st_blocks counts units of 512 bytes. On a filesystem that stored the zeros, the test would
  // show nothing about holes.
  ASSERT_LT(status.st_blocks * 512, size) << "the file has no holes here";

  inject_fault(fault_call::fallocate_call, 1, ENOSPC);
  captured refused = capture_output([&] { return decrypt_file_in_place(path.c_str()); });
  clear_faults();
  EXPECT_EQ(refused.result, -1);
  EXPECT_EQ(refused.out,
            "Decrypt fail " + path + " (no space for its holes, 28:No space left on device)\n");
  EXPECT_TRUE(read_file(path) == ciphertext) << "the file was changed";
  EXPECT_EQ(live_cipher_contexts(), 0);

  // The same file again without a fault: the refusal must have left it fit to be decrypted later.
  captured decrypted = capture_output([&] { return decrypt_file_in_place(path.c_str()); });
  EXPECT_EQ(decrypted.result, 0) << decrypted.out << decrypted.err;
  EXPECT_EQ(fault_call_count(fault_call::fallocate_call), 1);
  // The zeros decrypt to bytes the test does not know beforehand, so the expected plaintext comes
  // from evp_decrypt.
  EXPECT_TRUE(read_file(path) == evp_decrypt(build_key(), ciphertext));
}

TEST_F(FaultInjection, AFileCutWhileMappedEndsItsDecryptionOnly) {
  std::string path = dir / "cut";
  std::string other = dir / "other";
  write_file(path, evp_encrypt(build_key(), random_bytes(3 * decrypt_chunk_bytes)));
  std::string plaintext = random_bytes(1000);
  write_file(other, evp_encrypt(build_key(), plaintext));
  int descriptors = open_descriptor_count();
  int mappings = mapping_count();
  // Touching a mapped page that lies beyond the file's new end raises SIGBUS; the decryption has
  // to turn that into an ordinary failure and still release what it holds.
  plan_cut_after_mapping("/cut");
  captured run = capture_output([&] { return decrypt_file_in_place(path.c_str()); });
  EXPECT_EQ(run.result, -1);
  EXPECT_EQ(run.out, "Decrypt fail " + path + " (the file was cut short while it was decrypted)\n");
  EXPECT_EQ(open_descriptor_count(), descriptors);
  EXPECT_EQ(mapping_count(), mappings);
  EXPECT_EQ(live_cipher_contexts(), 0);
  // The next file is decrypted as usual, and so are bus errors after it.
  EXPECT_EQ(capture_output([&] { return decrypt_file_in_place(other.c_str()); }).result, 0);
  EXPECT_TRUE(read_file(other) == plaintext);
  // The cut took the content of the first file, so it is written again for a second bus error in
  // the same process.
  write_file(path, evp_encrypt(build_key(), random_bytes(5000)));
  plan_cut_after_mapping("/cut");
  EXPECT_EQ(capture_output([&] { return decrypt_file_in_place(path.c_str()); }).result, -1);
}

// A bus error that is no cut-short file of ours ends the process, as it would without the
// guard; before, it switched the guard off for the rest of the run and the run went on.
TEST_F(FaultInjection, ABusErrorThatIsNotOursTakesTheDefaultAction) {
  std::string path = dir / "guarded";
  write_file(path, evp_encrypt(build_key(), random_bytes(5000)));
  // qemu-user reports a target's fatal signal as its own abort.
  bool emulated = std::string(UNSEAL_TEST_EMULATOR).size() > 0;
  // Runs in a child process. The decryption comes first, so that the signal arrives after the
  // guard has been in use. Exit code 2 means the preparation failed and 0 that the signal was
  // survived; both fail the check below, which wants death by a signal.
  EXPECT_EXIT(
      {
        if (freopen("/dev/null", "w", stdout) == nullptr ||
            decrypt_file_in_place(path.c_str()) != 0)
          _exit(2);
        raise(SIGBUS);
        _exit(0);
      },
      [emulated](int status) {
        return WIFSIGNALED(status) && (emulated || WTERMSIG(status) == SIGBUS);
      },
      "");
}

// Linux drops a file's capability when the file is truncated, so the decryption has to set it
// again afterwards. If that fails, the plaintext stays in place but the result is -1.
TEST_F(FaultInjection, AFileCapabilityOutlivesTheDecryption) {
  std::string path = dir / "helper";
  std::string plaintext = random_bytes(3000);
  std::string capability = file_capability(10);  // CAP_NET_BIND_SERVICE
  for (bool fail_restore : {false, true}) {
    SCOPED_TRACE(fail_restore ? "the capability cannot be set again" : "as it should be");
    write_file(path, evp_encrypt(build_key(), plaintext), 04755);
    // Set after write_file, since rewriting the content would drop it again; setting it needs
    // privilege, hence the skip.
    if (setxattr(path.c_str(), "security.capability", capability.data(), capability.size(), 0))
      GTEST_SKIP() << "cannot set a file capability here (" << strerror(errno) << ")";
    if (fail_restore)
      inject_fault(fault_call::fsetxattr_call, 1, EIO);
    captured run = capture_output([&] { return decrypt_file_in_place(path.c_str()); });
    clear_faults();
    EXPECT_TRUE(read_file(path) == plaintext);
    char kept[64];
    ssize_t length = getxattr(path.c_str(), "security.capability", kept, sizeof kept);
    if (fail_restore) {
      EXPECT_EQ(run.result, -1);
      EXPECT_EQ(run.out, "Capability lost " + path + " (5:Input/output error)\n");
    } else {
      EXPECT_EQ(run.result, 0) << run.out << run.err;
      ASSERT_GT(length, 0) << "the capability is gone";
      EXPECT_EQ(std::string(kept, static_cast<size_t>(length)), capability);
      struct stat status;
      ASSERT_EQ(stat(path.c_str(), &status), 0);
      // The set-user-ID bit has to survive as well as the permissions.
      EXPECT_EQ(status.st_mode & 07777, 04755u);
    }
  }
}

}  // namespace
