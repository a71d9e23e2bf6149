/*
 * Makes new secrets in memory and puts them on disk through write_new_file, which gives a file its
 * final name only after its content and mode are in place. The symmetric key goes to a file or to
 * standard output, with its fingerprint reported after success. The signing pair is two files, the
 * private one written first and removed again if the public one fails. Buffers of key text are
 * wiped once they have been written.
 */
#include "seal/keygen.h"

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
#include "seal/file_io.h"
#include "seal/key_file.h"
#include "seal/shown_name.h"
#include "seal/signing.h"

namespace {

// Writes `text` to a file with no name until it is complete, then links it into place, never
// over an existing file: FILE appears whole or not at all.
int write_new_file(const std::string& path, const std::string& text, mode_t mode) {
  unique_fd fd;
  std::string shown = shown_name(path);
  std::string temporary;
  fd.reset(open(directory_of(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
  // A kernel that doesn't know O_TMPFILE sees a directory opened for writing and answers EISDIR; a
  // filesystem without support answers EOPNOTSUPP. Other errors, such as a missing directory, are
  // final.
  if (!fd && (errno == EOPNOTSUPP || errno == EISDIR)) {
    // No unnamed files on this filesystem: a named one beside it, removed in every case.
    std::string pattern = directory_of(path) + "/.fw-seal-key.XXXXXX";
    // mkostemp writes the chosen name over the X's, so it needs a writable, zero-terminated copy.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    fd.reset(mkostemp(name.data(), O_CLOEXEC));
    if (fd)
      temporary = name.data();
  }
  if (!fd) {
    int err = errno;
    report(shown + ": cannot create (" + errno_text(err) + ")");
    return -1;
  }
  int result = -1;
  // The mode given to open is cut by the umask, and mkostemp uses 0600, so the exact mode is set
  // here: under umask 077 a public key would otherwise get 0600 instead of 0644.
  if (fchmod(fd.get(), mode) != 0) {
    int err = errno;
    char octal[8];
    snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
    report(shown + ": cannot set mode " + octal + " (" + errno_text(err) + ")");
  } else if (write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
             fsync(fd.get()) != 0) {
    int err = errno == 0 ? ENOSPC : errno;
    report(shown + ": cannot write (" + errno_text(err) + "); nothing was left behind");
  } else {
    // An unnamed file can be linked through its /proc entry, which is a symbolic link, hence
    // AT_SYMLINK_FOLLOW. Linking, unlike renaming, fails with EEXIST when the target exists, even
    // if it appeared a moment ago.
    char self[64];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd.get());
    int linked = temporary.empty()
                     ? linkat(AT_FDCWD, self, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW)
                     : link(temporary.c_str(), path.c_str());
    int err = errno;
    if (linked == 0) {
      result = 0;
    } else if (err == EEXIST) {
      report(shown + ": exists; an existing key file is never overwritten");
    } else {
      report(shown + ": cannot create (" + errno_text(err) + ")");
    }
  }
  // After a successful link the content lives on under `path`; after a failure this removes its
  // last name.
  if (!temporary.empty())
    unlink(temporary.c_str());
  return result;
}

}  // namespace

int make_signing_key_pair(const std::string& name) {
  std::string private_pem;
  std::string public_pem;
  std::string problem;
  for (const std::string& path : {name, name + ".pub"}) {
    struct stat existing;
    // Both names are checked before anything is made. lstat also counts a dangling symbolic link
    // as existing.
    if (lstat(path.c_str(), &existing) == 0) {
      report(shown_name(path) + ": exists; an existing key file is never overwritten");
      return -1;
    }
  }
  if (!make_signing_key(&private_pem, &public_pem, &problem)) {
    report("cannot make a signing key (" + problem + ")");
    return -1;
  }
  int result = write_new_file(name, private_pem, 0600);
  OPENSSL_cleanse(private_pem.data(), private_pem.size());
  if (result != 0)
    return -1;
  if (write_new_file(name + ".pub", public_pem, 0644) != 0) {
    unlink(name.c_str());  // made just now: a pair or nothing
    return -1;
  }
  std::string id;
  // The pair is complete by now, so failing to work out its ID costs the message and not the
  // result.
  if (signing_key_id(name + ".pub", false, &id, &problem))
    report(shown_name(name + ".pub") + ": key ID " + id);
  return 0;
}

int make_key_file(const std::string& output) {
  key_pair pair;
  if (RAND_bytes(pair.key, sizeof pair.key) != 1 || RAND_bytes(pair.iv, sizeof pair.iv) != 1) {
    report("the random generator failed");
    return -1;
  }
  std::string text = key_file_text(pair);
  // The key may go to standard output; its fingerprint, which packages record, goes beside it.
  std::string fingerprint = key_fingerprint(pair);
  // The pair can go once both the text and the fingerprint have been derived from it.
  OPENSSL_cleanse(&pair, sizeof pair);
  int result = 0;
  if (output.empty()) {
    // fwrite may only fill stdio's buffer, so a full disk or closed pipe can first show at fflush.
    result =
        fwrite(text.data(), 1, text.size(), stdout) == text.size() && fflush(stdout) == 0 ? 0 : -1;
    if (result != 0)
      report("cannot write the key (" + errno_text(errno) + ")");
  } else {
    result = write_new_file(output, text, 0600);
  }
  OPENSSL_cleanse(text.data(), text.size());
  if (result == 0)
    report("key fingerprint " + fingerprint);
  return result;
}
