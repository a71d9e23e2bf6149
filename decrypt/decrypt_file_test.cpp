/*
 * Runs the in-place decryptor on real files and compares its result, its exact messages and the
 * bytes left on disk. Most tests seal a random plaintext under the build key, which the fixture
 * puts into the slots, and call the path-only form through decrypt_capturing. Refused files must
 * come out unchanged, with no descriptor or cipher context left behind. Injected faults reach the
 * steps after decryption, and a second fixture covers the package image, whose trailer rule
 * depends on a fixed path and on whether the verifier exists.
 */
#include "decrypt/decrypt_file.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "base/package_layout.h"
#include "decrypt/key_material.h"
#include "tests/support/fault_seams.h"
#include "tests/support/test_support.h"

namespace {

// Goes through the path-only form, so the key and IV come from the slots.
captured decrypt_capturing(const std::string& path) {
  return capture_output([&] { return decrypt_file_in_place(path.c_str()); });
}

// Plaintext of `length` bytes that does not look like a ciphertext under the build key.
std::string unencrypted_text(size_t length) {
  // Random bytes can end in valid padding by chance: a last plaintext byte of 01 is enough, about
  // one try in 256. Such a text would be decrypted and not refused, so another is drawn.
  for (;;) {
    std::string text = random_bytes(length);
    bool ok = false;
    evp_decrypt(build_key(), text, &ok);
    if (!ok)
      return text;
  }
}

// The slots are filled once for the suite, while each test gets its own directory. Faults are
// cleared in TearDown so that a test that stops early cannot pass one on to the next.
class DecryptFile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { use_build_key_material(); }
  void TearDown() override { clear_faults(); }
  temp_dir dir;
};

// Matches the "number:text" form of the decryptor's messages, such as "22:Invalid argument".
std::string errno_text(int err) {
  return std::to_string(err) + ":" + strerror(err);
}

TEST_F(DecryptFile, DecryptsInPlace) {
  // Padding adds 1 to 16 bytes, which places these lengths around the chunk boundary. 5 bytes
  // become one block of 16; 1048575 become 1048576, one full chunk; 32 become 48; 1048576 become
  // 1048592, so a second round takes just 16 bytes. The last case ends with a partial chunk of
  // 1008 bytes.
  struct decrypt_case {
    const char* name;
    size_t plaintext_length;
    bool through_openssl;
  } cases[] = {
      {"one block", 5, true},
      {"ciphertext of exactly one chunk", decrypt_chunk_bytes - 1, true},
      {"plaintext of whole blocks gets a padding block", 32, false},
      {"ciphertext of one chunk and one block", decrypt_chunk_bytes, false},
      {"several chunks", 3 * decrypt_chunk_bytes + 1000, true},
  };
  for (const decrypt_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string plaintext = random_bytes(c.plaintext_length);
    std::string path = dir / "payload";
    write_file(path, c.through_openssl ? openssl_encrypt(build_key(), plaintext)
                                       : evp_encrypt(build_key(), plaintext));
    captured run = decrypt_capturing(path);
    EXPECT_EQ(run.result, 0);
    // A successful decryption is silent on both streams.
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    // Compared inside EXPECT_TRUE, as EXPECT_EQ would print megabytes of binary data on a
    // mismatch.
    EXPECT_TRUE(read_file(path) == plaintext) << "content differs";
  }
}

TEST_F(DecryptFile, LargeFileMatchesOneShotDecryption) {
  // 64 MiB of plaintext seal to 64 full chunks and one block of padding, so chaining across many
  // chunk borders is checked against a decryption in a single call.
  std::string plaintext = random_bytes(64 << 20);
  std::string ciphertext = evp_encrypt(build_key(), plaintext);
  std::string path = dir / "large";
  write_file(path, ciphertext);
  int descriptors = open_descriptor_count();
  ASSERT_EQ(decrypt_capturing(path).result, 0);
  // The descriptor must be closed on success too, not just on the failure paths.
  EXPECT_EQ(open_descriptor_count(), descriptors);
  std::string result = read_file(path);
  ASSERT_EQ(result.size(), plaintext.size());
  EXPECT_TRUE(result == evp_decrypt(build_key(), ciphertext));
}

// Each case must fail and leave the file exactly as it was.
TEST_F(DecryptFile, RefusesWhatItCannotDecrypt) {
  // 100 bytes seal to 112; the truncated case cuts that to 107, which is no multiple of 16 and so
  // fails before the padding probe. The 15 bytes of plain text fail at the same check.
  std::string sealed = evp_encrypt(build_key(), random_bytes(100));
  struct refusal_case {
    // For the decryptor's own refusals, out holds only the reason in parentheses. The empty file
    // never gets that far, since mmap refuses a length of 0 with EINVAL, so its case holds the
    // whole line.
    const char* name;
    std::string content;
    std::string out;
    bool library_speaks;  // the library's error queue says more on standard error
  } cases[] = {
      {"wrong key", ciphertext_rejected_by(build_key(), "the plaintext"), "invalid padding", true},
      {"unencrypted, whole blocks", unencrypted_text(64), "invalid padding", true},
      {"unencrypted text", "just some text\n", "length is not a positive multiple of 16", false},
      {"truncated ciphertext", sealed.substr(0, sealed.size() - 5),
       "length is not a positive multiple of 16", false},
      {"one block of invalid padding", unencrypted_text(16), "invalid padding", true},
      {"empty file", "", "Mmap file fail PATH (" + errno_text(EINVAL) + ")\n", false},
  };
  for (const refusal_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir / "refused";
    write_file(path, c.content);
    int descriptors = open_descriptor_count();
    captured run = decrypt_capturing(path);
    EXPECT_EQ(run.result, -1);
    EXPECT_EQ(open_descriptor_count(), descriptors);
    EXPECT_EQ(live_cipher_contexts(), 0);
    // Holds because the padding of the last block is probed before the first byte is overwritten.
    EXPECT_TRUE(read_file(path) == c.content) << "the file was changed";
    std::string expected = c.out;
    // A bare reason is wrapped into the full line here; then PATH, in either form, gives way to
    // the real path.
    if (expected.rfind("Mmap", 0) != 0)
      expected = "Decrypt fail PATH (" + expected + ")\n";
    if (size_t at = expected.find("PATH"); at != std::string::npos)
      expected.replace(at, 4, path);
    EXPECT_EQ(run.out, expected);
    if (c.library_speaks) {
      // This text comes from the library's error queue, which is printed to standard error after
      // the line that names the file.
      EXPECT_NE(run.err.find("bad decrypt"), std::string::npos) << run.err;
    } else {
      EXPECT_EQ(run.err, "");
    }
    // Only a failure at the padding says so: the sign of a file under another key.
    struct stat status;
    // decrypt_file_at refuses a file on another filesystem, so it is handed the device the file is
    // really on.
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    decrypted_file file = {};
    // Starts as the opposite of what is expected, so a call that never sets the field fails the
    // check below. For "invalid padding" it goes from false to true, for the other cases from true
    // to false.
    file.invalid_padding = c.out != "invalid padding";
    captured again = capture_output([&] {
      return decrypt_file_at(AT_FDCWD, path.c_str(), path.c_str(), status.st_dev,
                             {key_slot, iv_slot}, nullptr, &file);
    });
    EXPECT_EQ(again.result, -1);
    EXPECT_EQ(file.invalid_padding, c.out == "invalid padding");
  }
}

TEST_F(DecryptFile, OpensNoLinkAndNoSpecialFile) {
  // The link points to a file that would decrypt, so following it would show up as a changed
  // target.
  std::string target = dir / "target";
  std::string sealed = evp_encrypt(build_key(), "secret payload");
  write_file(target, sealed);
  ASSERT_EQ(symlink(target.c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
  int sock = bound_socket(dir / "socket");

  // Each kind stops at a different step. O_NOFOLLOW makes open fail with ELOOP on the link, and a
  // socket cannot be opened at all. The fifo does open read-write, but its size is 0 and mmap
  // refuses that.
  struct special_case {
    const char* name;
    std::string expected;
  } cases[] = {
      {"link", "Open file fail PATH (" + errno_text(ELOOP) + ")\n"},
      {"fifo", "Mmap file fail PATH (" + errno_text(EINVAL) + ")\n"},
      {"socket", "Open file fail PATH (" + errno_text(ENXIO) + ")\n"},
  };
  for (const special_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir / c.name;
    std::string expected = c.expected;
    expected.replace(expected.find("PATH"), 4, path);
    captured run = decrypt_capturing(path);
    EXPECT_EQ(run.result, -1);
    EXPECT_EQ(run.out, expected);
  }
  close(sock);
  EXPECT_TRUE(read_file(target) == sealed);
  char buffer[256];
  // readlink adds no closing null, so the string is built from the returned length, with a failure
  // counted as empty.
  ssize_t length = readlink((dir / "link").c_str(), buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(length > 0 ? length : 0)), target);
}

TEST_F(DecryptFile, RefusesFilesOfTwoGibibytes) {
  std::string path = dir / "huge";
  write_file(path, "");
  // Growing an empty file by truncate makes one large hole, so the test needs no 2 GiB of storage.
  ASSERT_EQ(truncate(path.c_str(), largest_file_bytes + 1), 0);
  captured run = decrypt_capturing(path);
  EXPECT_EQ(run.result, -1);
  // The size is checked before mmap, so this line is the same on 32-bit and 64-bit targets.
  EXPECT_EQ(run.out, "File too large " + path + " (2147483648 bytes, the limit is 2147483647)\n");
  struct stat status;
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_size, largest_file_bytes + 1);
  // The hole is still a hole: a single written page would have allocated blocks.
  EXPECT_EQ(status.st_blocks, 0) << "nothing may be written into it";
}

// Just below the limit: on a 32-bit target the mapping may not fit the address space, and
// where it does the padding probe refuses the zeros. Either way nothing is written.
TEST_F(DecryptFile, NearlyTwoGibibytesIsRefusedUntouched) {
  std::string path = dir / "nearly-huge";
  write_file(path, "");
  // 2147483647 - 15 = 2147483632, which is 16 * 134217727. It passes both the size limit and the
  // block-length check, so the file gets as far as the mapping and the probe.
  const int64_t size = largest_file_bytes - 15;  // a multiple of 16
  ASSERT_EQ(truncate(path.c_str(), size), 0);
  captured run = decrypt_capturing(path);
  EXPECT_EQ(run.result, -1);
  bool mapping_failed = run.out.rfind("Mmap file fail " + path + " (", 0) == 0;
  bool padding_refused = run.out == "Decrypt fail " + path + " (invalid padding)\n" &&
                         run.err.find("bad decrypt") != std::string::npos;
  EXPECT_TRUE(mapping_failed || padding_refused) << run.out << run.err;
  struct stat status;
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_size, size);
  // Blocks are allocated for holes only after the probe has accepted the padding, so a refusal
  // there leaves the file sparse.
  EXPECT_EQ(status.st_blocks, 0) << "nothing may be written into it";
}

// One argument is null in each call. They are tested before the open, so "x" need not exist and
// each call prints the same line.
TEST_F(DecryptFile, MapFileRejectsNullArguments) {
  int fd = -1;
  unsigned char* base = nullptr;
  struct stat status;
  testing::internal::CaptureStdout();
  EXPECT_EQ(map_file_rw(nullptr, &fd, &base, &status), -1);
  EXPECT_EQ(map_file_rw("x", nullptr, &base, &status), -1);
  EXPECT_EQ(map_file_rw("x", &fd, nullptr, &status), -1);
  EXPECT_EQ(map_file_rw("x", &fd, &base, nullptr), -1);
  std::string expected;
  for (int i = 0; i < 4; ++i)
    expected += "Invalid input parameters\n";
  EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
}

TEST_F(DecryptFile, MappedFileIsCloseOnExec) {
  std::string path = dir / "mapped";
  write_file(path, "0123456789abcdef");
  int fd = -1;
  unsigned char* base = nullptr;
  struct stat status;
  ASSERT_EQ(map_file_rw(path.c_str(), &fd, &base, &status), 0);
  // Without this flag a program started later would inherit the descriptor of a package file.
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(status.st_size, 16);
  // map_file_rw only maps: the bytes are seen as they stand on disk, undecrypted.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(base), 16), "0123456789abcdef");
  // On success the descriptor and the mapping both belong to the caller, who has to release each.
  munmap(base, 16);
  close(fd);
}

// A sealing key that differs from the build's and whose ciphertext the build key rejects.
key_pair other_key_for(const std::string& plaintext, std::string* sealed) {
  // Starts from the build key and changes key bytes only, so the IV stays the same.
  key_pair other = build_key();
  for (int attempt = 0;; ++attempt) {
    // The changes add up from one attempt to the next: the first alters byte 0 by 0x5a, the second
    // also byte 1 by 0x5b. More than one attempt is needed only when the build key happens to find
    // valid padding in the ciphertext.
    other.key[attempt % key_length] ^= static_cast<unsigned char>(0x5a + attempt);
    *sealed = evp_encrypt(other, plaintext);
    bool ok = false;
    evp_decrypt(build_key(), *sealed, &ok);
    if (!ok)
      return other;
  }
}

// The device's entry points decrypt under the key material they are handed, not the slots
// (which hold the build key here), and record what they wrote.
TEST_F(DecryptFile, EntryPointsDecryptUnderTheKeysTheyAreGiven) {
  std::string plaintext = random_bytes(3000);
  std::string sealed;
  key_pair other = other_key_for(plaintext, &sealed);
  // keys holds pointers into other, which must outlive the calls below.
  const key_material keys = {other.key, other.iv};
  std::string path = dir / "payload";
  for (bool image : {false, true}) {
    SCOPED_TRACE(image ? "decrypt_image_at" : "decrypt_file_at");
    // Sealed afresh in each round, since the round before left plaintext in the file.
    write_file(path, sealed, 0640);
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    decrypted_file written = {};
    captured run = capture_output([&] {
      return image ? decrypt_image_at(path.c_str(), before.st_dev, keys, nullptr, &written)
                   : decrypt_file_at(AT_FDCWD, path.c_str(), path.c_str(), before.st_dev, keys,
                                     nullptr, &written);
    });
    EXPECT_EQ(run.result, 0) << run.out << run.err;
    EXPECT_TRUE(read_file(path) == plaintext);
    // The record must describe the file as it was found, so it is compared with the status read
    // before the call.
    EXPECT_EQ(written.device, before.st_dev);
    EXPECT_EQ(written.inode, before.st_ino);
    EXPECT_EQ(written.mode, before.st_mode);
    EXPECT_EQ(written.uid, before.st_uid);
    EXPECT_EQ(written.gid, before.st_gid);
    // The plaintext length, 3000, not the 3008 bytes the file had when it was opened.
    EXPECT_EQ(written.size, static_cast<int64_t>(plaintext.size()));
    EXPECT_EQ(written.capability_length, 0);
  }
  // The path-only form keeps to the slots: the same file is refused and left as it was.
  write_file(path, sealed);
  // The slots still hold the build key, so handing other keys to the entry points must not have
  // changed them.
  captured refused = decrypt_capturing(path);
  EXPECT_EQ(refused.result, -1);
  EXPECT_EQ(refused.out, "Decrypt fail " + path + " (invalid padding)\n");
  EXPECT_TRUE(read_file(path) == sealed);
}

// A failed munmap or ftruncate leaves the whole plaintext at the start, at the old length.
TEST_F(DecryptFile, LateFailuresKeepThePlaintextAtTheStart) {
  struct late_case {
    // The decryptor unmaps first and truncates second. A failed munmap returns before ftruncate is
    // reached, so in both cases the file keeps its old length.
    fault_call call;
    const char* expected;
  } cases[] = {
      {fault_call::munmap_call, "Munmap fail (22:Invalid argument)\n"},
      {fault_call::ftruncate_call, "Truncate fail (5:Input/output error)\n"},
  };
  for (const late_case& c : cases) {
    SCOPED_TRACE(fault_call_name(c.call));
    std::string plaintext = random_bytes(3000);
    std::string ciphertext = evp_encrypt(build_key(), plaintext);
    std::string path = dir / "late";
    write_file(path, ciphertext);
    int descriptors = open_descriptor_count();
    int mappings = mapping_count();
    // The error numbers match the 22 and 5 in the expected lines.
    inject_fault(c.call, 1, c.call == fault_call::munmap_call ? EINVAL : EIO);
    captured run = decrypt_capturing(path);
    clear_faults();
    EXPECT_EQ(run.result, -1);
    EXPECT_EQ(run.out, c.expected);
    EXPECT_EQ(open_descriptor_count(), descriptors);
    EXPECT_EQ(mapping_count(), mappings);
    EXPECT_EQ(live_cipher_contexts(), 0);
    std::string after = read_file(path);
    // The file is still 3008 bytes long: 3000 of plaintext and 8 left over, which are not
    // compared.
    ASSERT_EQ(after.size(), ciphertext.size());
    EXPECT_TRUE(after.substr(0, plaintext.size()) == plaintext);
  }
}

// The package image: its trailer rule goes by the exact path and the verifier's presence.
class SandboxedImage : public DecryptFile {
 protected:
  void SetUp() override {
    SKIP_OUTSIDE_SANDBOX();
    // Runs only with a verifier path below /mnt/ that is not on the RAM disk, because the cases
    // create and delete a file there.
    if (verifier_path().rfind("/mnt/", 0) != 0 || verifier_path().rfind("/mnt/ramdisk", 0) == 0) {
      GTEST_SKIP() << "the verifier path " << verifier_path() << " is not in the sandbox";
    }
    make_dirs(ramdisk_path);
    // The cases without a verifier need it absent from the start, whatever an earlier run left
    // behind.
    unlink(verifier_path().c_str());
  }
  void TearDown() override {
    unlink(verifier_path().c_str());
    unlink(package_image_path);
    DecryptFile::TearDown();
  }
  void place_verifier() {
    make_dirs(verifier_path().substr(0, verifier_path().rfind('/')));
    // Its content does not matter: the trailer rule only asks whether the path exists.
    write_file(verifier_path(), "#!/bin/sh\n", 0755);
  }
};

TEST_F(SandboxedImage, TrailerRule) {
  std::string plaintext = random_bytes(5000);
  std::string sealed = evp_encrypt(build_key(), plaintext);
  std::string trailer = random_bytes(image_trailer_length);
  // 5000 bytes seal to 5008, and the 8-byte trailer makes 5016. Without a verifier 8 are taken off
  // and 5008, a multiple of 16, decrypts; with one, 5016 leaves a remainder of 8 and fails. Images
  // of 8 and 5 bytes come to 0 and -3, which are not positive. The last two paths name the same
  // image but differ as strings from package_image_path, so nothing is taken off.
  struct trailer_case {
    const char* name;
    bool verifier;
    std::string content;
    std::string path;
    bool decrypts;
  } cases[] = {
      {"no verifier: trailer left out", false, sealed + trailer, package_image_path, true},
      {"verifier: every byte is ciphertext", true, sealed, package_image_path, true},
      {"verifier: a trailer fails", true, sealed + trailer, package_image_path, false},
      {"image of 8 bytes", false, trailer, package_image_path, false},
      {"image of 5 bytes", false, trailer.substr(0, 5), package_image_path, false},
      {"doubled slash: decrypted whole", false, sealed, "/mnt/ramdisk//flash.bin", true},
      {"relative path: decrypted whole", false, sealed, "flash.bin", true},
  };
  // Lets the relative path "flash.bin" lead to the image.
  ASSERT_EQ(chdir(ramdisk_path), 0);
  for (const trailer_case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.verifier)
      place_verifier();
    // Written under the fixed path in every case; only the name handed to the decryptor varies.
    write_file(package_image_path, c.content);
    captured run = decrypt_capturing(c.path);
    // Removed at once, so the next case starts without a verifier.
    unlink(verifier_path().c_str());
    EXPECT_EQ(run.result, c.decrypts ? 0 : -1);
    std::string after = read_file(package_image_path);
    if (c.decrypts) {
      EXPECT_EQ(run.out, "");
      EXPECT_TRUE(after == plaintext);
    } else {
      EXPECT_EQ(run.out, "Decrypt fail " + c.path + " (length is not a positive multiple of 16)\n");
      // The length check comes before any write, so a refused image keeps its trailer as well.
      EXPECT_TRUE(after == c.content) << "the image was changed";
    }
  }
}

}  // namespace
