// libFuzzer target for the in-place decryption, run inside the sandboxed device.
//
// Input: byte 0 holds flags, byte 1 a parameter, the rest the body.
//   bit 0: the file is the package image /mnt/ramdisk/flash.bin, else a tree member
//   bit 1: the package verifier is present
//   bit 2: decrypt under a key with one bit changed (byte 1 says which)
//   bit 3: encrypt the body under the key first, so that the input is a real ciphertext
//   bit 4: then flip one bit of it (byte 1 says where)
//   bit 5: append an 8-byte trailer
//   bit 6: go through the device's entry points (decrypt_image_at, decrypt_file_at) instead of
//          decrypt_file_in_place
//   bit 7: write the file's leading zero pages as holes
// Property: either the result is 0 and the file is exactly the one-shot decryption of what
// the cipher was given (trailer rule applied), or the result is -1, the file is byte for byte
// what it was, and a one-shot decryption fails too.
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/crypto_library.h"
#include "base/package_layout.h"
#include "decrypt/decrypt_file.h"
#include "decrypt/key_material.h"
#include "tests/support/test_cipher.h"
#include "unseal_config.h"

namespace {

unsigned char real_key[key_length];
unsigned char real_iv[iv_length];
const char tree_member_path[] = UNSEAL_RAMDISK "/fuzz-member";

void require(bool condition, const char* what) {
  if (!condition) {
    fprintf(stderr, "property violated: %s\n", what);
    abort();
  }
}

void write_whole(const char* path, const std::string& content) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  require(fd >= 0, "cannot create the fuzz file");
  require(write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()),
          "cannot write the fuzz file");
  close(fd);
}

// The same content with its leading whole pages of zeros left as holes.
void write_sparse(const char* path, const std::string& content) {
  size_t zeros = 0;
  while (zeros < content.size() && content[zeros] == 0)
    ++zeros;
  size_t hole = zeros / 4096 * 4096;
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  require(fd >= 0, "cannot create the fuzz file");
  require(ftruncate(fd, static_cast<off_t>(content.size())) == 0, "cannot size the fuzz file");
  size_t rest = content.size() - hole;
  require(pwrite(fd, content.data() + hole, rest, static_cast<off_t>(hole)) ==
              static_cast<ssize_t>(rest),
          "cannot write the fuzz file");
  close(fd);
}

std::string read_whole(const char* path) {
  std::string content;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  require(fd >= 0, "cannot open the fuzz file");
  char buffer[65536];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
    content.append(buffer, static_cast<size_t>(n));
  close(fd);
  return content;
}

bool cipher(bool encrypt, const unsigned char* key, const std::string& in, std::string* out) {
  return aes_256_cbc_whole(encrypt, key, real_iv, in, out);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  open_crypto_library();
  if (build_key_material(&key_slot, &iv_slot) != 0)
    abort();
  memcpy(real_key, key_slot, key_length);
  memcpy(real_iv, iv_slot, iv_length);
  struct stat status;
  if (stat(ramdisk_path, &status) != 0 || strncmp(UNSEAL_VERIFIER_PATH, "/mnt/", 5) != 0) {
    fprintf(stderr, "run this target inside the sandboxed device (sandbox/fw-sandbox)\n");
    abort();
  }
  std::string verifier_dir = UNSEAL_VERIFIER_PATH;
  verifier_dir.resize(verifier_dir.rfind('/'));
  std::string command = "mkdir -p '" + verifier_dir + "'";
  if (system(command.c_str()) != 0)
    abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2)
    return 0;
  const unsigned flags = data[0];
  const unsigned parameter = data[1];
  const bool image = flags & 1;
  const bool verifier = flags & 2;
  std::string content(reinterpret_cast<const char*>(data + 2), size - 2);

  if (flags & 8) {
    std::string sealed;
    require(cipher(true, real_key, content, &sealed), "encryption failed");
    content = sealed;
    if ((flags & 16) && !content.empty())
      content[parameter % content.size()] ^= 0x01;
  }
  if (flags & 32)
    content += "TRAILER!";

  unsigned char* key = key_slot;
  memcpy(key, real_key, key_length);
  if (flags & 4)
    key[parameter % key_length] ^= static_cast<unsigned char>(1u << (parameter % 8));

  if (verifier) {
    write_whole(UNSEAL_VERIFIER_PATH, "#!/bin/sh\n");
  } else {
    unlink(UNSEAL_VERIFIER_PATH);
  }
  const char* path = image ? package_image_path : tree_member_path;
  if (flags & 128) {
    write_sparse(path, content);
  } else {
    write_whole(path, content);
  }
  int result = -1;
  if (flags & 64) {
    struct stat ramdisk;
    require(stat(ramdisk_path, &ramdisk) == 0, "no RAM disk");
    decrypted_file written;
    key_material keys = {key_slot, iv_slot};
    result = image ? decrypt_image_at(path, ramdisk.st_dev, keys, nullptr, &written)
                   : decrypt_file_at(AT_FDCWD, path, path, ramdisk.st_dev, keys, nullptr, &written);
    require(result != 0 || written.size == static_cast<int64_t>(read_whole(path).size()),
            "the record of what was written is wrong");
  } else {
    result = decrypt_file_in_place(path);
  }
  std::string after = read_whole(path);
  unlink(path);

  size_t cipher_length = content.size();
  bool trailer = image && !verifier;
  std::string expected;
  bool decryptable =
      (!trailer || cipher_length >= 8) &&
      cipher(false, key, content.substr(0, trailer ? cipher_length - 8 : cipher_length), &expected);
  if (result == 0) {
    require(decryptable, "success on a file that does not decrypt");
    require(after == expected, "the file is not the one-shot decryption");
  } else {
    require(result == -1, "a result other than 0 and -1");
    require(after == content, "a refused file was changed");
    require(!decryptable, "a decryptable file was refused");
  }
  memcpy(key, real_key, key_length);
  return 0;
}
