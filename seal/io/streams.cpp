/*
 * Encrypts files and short texts with AES-256-CBC, decrypts them again, and takes the SHA-256 of a
 * file's plaintext on the way. Sealing a file is one loop from descriptor to descriptor; reading
 * one back goes through a piece stream that is started once, fed in order and finished once, and
 * that just digests when there is no key. File contents pass through the caller's stream_buffers
 * in chunks, while short texts are handled whole in memory. A target created here is unlinked
 * again when a later step fails.
 */
#include "seal/io/streams.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <pthread.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/holders.h"
#include "base/package_layout.h"
#include "base/shown_name.h"
#include "manifest/package_rules.h"
#include "seal/io/file_io.h"
#include "seal/io/hex_text.h"
#include "seal/io/metadata.h"

namespace {

bool start_digest(digest_context* digest) {
  digest->reset(EVP_MD_CTX_create());
  return *digest && EVP_DigestInit_ex(digest->get(), EVP_sha256(), nullptr) == 1;
}

std::string finish_digest(EVP_MD_CTX* digest) {
  unsigned char value[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(digest, value, &length) != 1)
    return "";
  return hex_text(value, length);
}

// The work handed to the digest thread. It only points at the caller's context and chunk, so both
// must stay alive, and the chunk unchanged, until the thread is joined.
struct digest_job {
  EVP_MD_CTX* digest;
  const unsigned char* bytes;
  size_t length;
};

void* run_digest_job(void* job) {
  auto* work = static_cast<digest_job*>(job);
  EVP_DigestUpdate(work->digest, work->bytes, work->length);
  return nullptr;
}

// A cipher context under the key, one way or the other, and a digest beside it.
bool start_cipher(cipher_context* context, digest_context* digest, const key_pair& key,
                  bool encrypt) {
  context->reset(EVP_CIPHER_CTX_new());
  bool started = *context &&
                 EVP_CipherInit_ex(context->get(), aes_256_cbc(), nullptr, key.key, key.iv,
                                   encrypt ? 1 : 0) == 1 &&
                 start_digest(digest);
  // OpenSSL keeps its errors in a queue for each thread; clearing it keeps this failure from being
  // taken for that of a later call.
  if (!started)
    ERR_clear_error();
  return started;
}

// A small text through the cipher at once; false when the cipher refuses it.
bool crypt_text(const std::string& in, const key_pair& key, bool encrypt, std::string* out) {
  cipher_context context(EVP_CIPHER_CTX_new());
  // Encryption adds 1 to 16 bytes of padding, so the output needs more room than the input. 20
  // bytes come out as 32, 16 from the update and 16 from the final call, and an empty text becomes
  // one block.
  std::string crypted(in.size() + 2 * cipher_block_bytes, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(crypted.data());
  int length = 0;
  int last = 0;
  bool done = context &&
              EVP_CipherInit_ex(context.get(), aes_256_cbc(), nullptr, key.key, key.iv,
                                encrypt ? 1 : 0) == 1 &&
              EVP_CipherUpdate(context.get(), bytes, &length,
                               reinterpret_cast<const unsigned char*>(in.data()),
                               static_cast<int>(in.size())) == 1 &&
              EVP_CipherFinal_ex(context.get(), bytes + length, &last) == 1;
  ERR_clear_error();
  // `out` is set on success alone; a refused text leaves it as it was. The resize drops the spare
  // room, and when decrypting the padding too.
  if (done) {
    crypted.resize(static_cast<size_t>(length + last));
    *out = std::move(crypted);
  }
  return done;
}

}  // namespace

// Reads `in` from its current position to the end and writes the ciphertext, then the trailer if
// there is one. On failure `out` may already hold part of the ciphertext, which seal_new_file
// deals with by removing the file.
bool seal_stream(int in, int out, const key_pair& key, const unsigned char* trailer,
                 stream_buffers* buffers, progress* shown, stream_totals* totals,
                 std::string* err) {
  *totals = {};
  cipher_context context;
  digest_context digest;
  if (!start_cipher(&context, &digest, key, true))
    return failed(err, "the cipher failed");
  int sealed = 0;
  // Two plaintext buffers: while the second core digests a whole chunk, this one encrypts and
  // writes it, then reads the next chunk into the other buffer. All three only read the chunk.
  unsigned char* chunks[2] = {buffers->plain, buffers->next_plain};
  int current = 0;
  ssize_t got = read_full(in, chunks[current], io_chunk_bytes);
  while (got > 0) {
    if (interruption_pending())
      return failed(err, "interrupted");
    totals->plain_bytes += got;
    // The running total is checked before the chunk is encrypted, so the chunk that crosses the
    // limit is never written.
    if (!sealed_file_fits(totals->plain_bytes, trailer != nullptr))
      return failed(err, too_large_file_reason);
    digest_job job{digest.get(), chunks[current], static_cast<size_t>(got)};
    pthread_t hasher;
    // A short chunk is not worth a thread. When it is short, or no thread can be created, the
    // digest runs here first and the rest of the loop is the same.
    bool parallel = got == static_cast<ssize_t>(io_chunk_bytes) &&
                    pthread_create(&hasher, nullptr, run_digest_job, &job) == 0;
    if (!parallel)
      run_digest_job(&job);
    bool encrypted = EVP_EncryptUpdate(context.get(), buffers->sealed, &sealed, chunks[current],
                                       static_cast<int>(got)) == 1;
    bool written = encrypted && write_all(out, buffers->sealed, static_cast<size_t>(sealed));
    // The read and the join that follow may change errno, and the message is built after them.
    int write_error = errno;
    // The next chunk goes into the other buffer, because the thread may still be digesting this
    // one. After a failed write nothing more is read.
    ssize_t next = written ? read_full(in, chunks[1 - current], io_chunk_bytes) : 0;
    int read_error = errno;
    // The join must come before any return, since the thread uses `job` and the digest, which are
    // locals here. It also keeps the digest in order: the next chunk is added after this one is
    // done.
    if (parallel)
      pthread_join(hasher, nullptr);
    if (!encrypted || !written) {
      return failed(
          err, !encrypted ? "the cipher failed" : "cannot write (" + errno_text(write_error) + ")");
    }
    if (shown != nullptr)
      shown->advance(got);
    got = next;
    current = 1 - current;
    // advance may have changed errno since the failed read, and the message after the loop takes
    // it from there.
    if (got < 0)
      errno = read_error;
  }
  if (got < 0)
    return failed(err, "cannot read (" + errno_text(errno) + ")");
  // The final call writes the padded last block. A plaintext of a whole number of blocks, even an
  // empty one, gets a full block of padding, so `sealed` is 16 here.
  if (EVP_EncryptFinal_ex(context.get(), buffers->sealed, &sealed) != 1)
    return failed(err, "the cipher failed");
  if (trailer != nullptr) {
    // The trailer follows the padding as it is: it is neither encrypted nor part of the digest.
    // The buffer must have room for it after the last block.
    memcpy(buffers->sealed + sealed, trailer, image_trailer_length);
    sealed += image_trailer_length;
  }
  if (!write_all(out, buffers->sealed, static_cast<size_t>(sealed)))
    return failed(err, "cannot write (" + errno_text(errno) + ")");
  totals->sha256_hex = finish_digest(digest.get());
  return true;
}

// A null key means a plain file: no cipher is started, and the pieces go straight to the digest.
bool start_piece_stream(const key_pair* key, piece_stream* out, std::string* err) {
  out->decrypt = key != nullptr;
  out->plain_bytes = 0;
  bool started = out->decrypt ? start_cipher(&out->cipher, &out->digest, *key, false)
                              : start_digest(&out->digest);
  return started || failed(err, out->decrypt ? "the cipher failed" : "the digest failed");
}

// Pieces may be cut anywhere, because the cipher context carries incomplete blocks over to the
// next call. The input must not lie in buffers->plain when decrypting, as the plaintext lands
// there; read_file_stream reads into buffers->sealed for this reason.
bool feed_piece_stream(piece_stream* stream, const unsigned char* bytes, size_t length,
                       stream_buffers* buffers, std::string* err) {
  while (length > 0) {
    size_t piece = length < io_chunk_bytes ? length : io_chunk_bytes;
    const unsigned char* plain = bytes;
    int plain_length = static_cast<int>(piece);
    if (stream->decrypt) {
      plain = buffers->plain;
      if (EVP_DecryptUpdate(stream->cipher.get(), buffers->plain, &plain_length, bytes,
                            static_cast<int>(piece)) != 1) {
        return failed(err, "the cipher failed");
      }
    }
    EVP_DigestUpdate(stream->digest.get(), plain, static_cast<size_t>(plain_length));
    // This can differ from the piece's length: OpenSSL holds back the last whole block, which may
    // be padding. A first piece of 32 bytes yields 16, and the rest comes with a later call.
    stream->plain_bytes += plain_length;
    bytes += piece;
    length -= piece;
  }
  return true;
}

bool finish_piece_stream(piece_stream* stream, stream_buffers* buffers, stream_totals* totals,
                         std::string* err) {
  if (stream->decrypt) {
    int plain = 0;
    // Here the held-back block is released and its padding checked and removed. Under a wrong key
    // about one file in 256 still ends in bytes that look like padding, so passing this does not
    // prove the key.
    if (EVP_DecryptFinal_ex(stream->cipher.get(), buffers->plain, &plain) != 1) {
      ERR_clear_error();
      return failed(err, "invalid padding under this key (wrong key, damaged or not sealed)");
    }
    EVP_DigestUpdate(stream->digest.get(), buffers->plain, static_cast<size_t>(plain));
    stream->plain_bytes += plain;
  }
  // The totals are filled in after the padding has passed, so a failed stream leaves them as the
  // caller set them.
  totals->plain_bytes = stream->plain_bytes;
  totals->sha256_hex = finish_digest(stream->digest.get());
  return true;
}

bool check_sealed_size(int64_t file_bytes, int64_t trailer_bytes, std::string* err) {
  char scratch[64];
  const char* problem = sealed_file_problem(file_bytes, trailer_bytes, scratch, sizeof scratch);
  // A null problem means the size is acceptable. The text is used before `scratch` goes out of
  // scope, since it may lie in there.
  return problem == nullptr || failed(err, problem);
}

bool read_file_stream(const std::string& path, int64_t trailer_bytes, const key_pair* key,
                      stream_buffers* buffers, progress* shown, stream_totals* totals,
                      std::string* err) {
  *totals = {};
  // O_NOFOLLOW refuses a path whose last part is a link, and O_NOCTTY keeps a terminal device from
  // becoming the controlling terminal.
  unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
  struct stat status = {};
  // The size matters for a sealed file alone, so without a key there is no fstat and `status`
  // stays zero.
  if (!fd || (key != nullptr && fstat(fd.get(), &status) != 0))
    return failed(err, "cannot open (" + errno_text(errno) + ")");
  piece_stream stream;
  if ((key != nullptr && !check_sealed_size(status.st_size, trailer_bytes, err)) ||
      !start_piece_stream(key, &stream, err)) {
    return false;
  }
  // A sealed file's ciphertext is all read or the file changed; a plain file is read to its end.
  int64_t left = key != nullptr ? status.st_size - trailer_bytes : INT64_MAX;
  while (left > 0) {
    if (interruption_pending())
      return failed(err, "interrupted");
    // The last read asks for no more than is left, which keeps the trailer out of the cipher.
    size_t want =
        left < static_cast<int64_t>(io_chunk_bytes) ? static_cast<size_t>(left) : io_chunk_bytes;
    ssize_t got = read_full(fd.get(), buffers->sealed, want);
    if (got < 0)
      return failed(err, "cannot read (" + errno_text(errno) + ")");
    if (key == nullptr && got == 0)
      break;
    // The amount was fixed by fstat, so a short read means that the file shrank in the meantime.
    if (key != nullptr && static_cast<size_t>(got) != want)
      return failed(err, "shorter than it was");
    left -= got;
    if (!feed_piece_stream(&stream, buffers->sealed, static_cast<size_t>(got), buffers, err))
      return false;
    if (shown != nullptr)
      shown->advance(got);
  }
  return finish_piece_stream(&stream, buffers, totals, err);
}

bool seal_new_file(const std::string& from, const std::string& to, const key_pair& key,
                   const unsigned char* trailer, bool sync, stream_buffers* buffers,
                   progress* shown, stream_totals* totals, std::string* err) {
  unique_fd in(open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
  struct stat status;
  if (!in || fstat(in.get(), &status) != 0)
    return failed(err, "cannot open (" + errno_text(errno) + ")");
  // O_EXCL makes the file this call's own, which is what allows the unlink below: an existing file
  // fails here and is left alone.
  unique_fd out(open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out)
    return failed(err, "cannot create " + shown_name(to) + " (" + errno_text(errno) + ")");
  bool sealed = seal_stream(in.get(), out.get(), key, trailer, buffers, shown, totals, err);
  if (sealed && sync && fsync(out.get()) != 0)
    sealed = failed(err, "cannot write (" + errno_text(errno) + ")");
  if (sealed) {
    // The descriptor is closed before the metadata goes on, so no write can follow that would
    // change the times or clear a file capability.
    close(out.release());
    sealed = copy_metadata(from, status, to, err);
  }
  if (!sealed)
    unlink(to.c_str());  // this call created it
  return sealed;
}

// Checks the end of a sealed file without decrypting the rest. A descriptor of 0 or more is used
// as given and stays open; otherwise `path` is opened for this call.
bool check_padding(int fd, const std::string& path, int64_t trailer_bytes, const key_pair& key,
                   int* padding_bytes, std::string* tail_out, std::string* err) {
  unique_fd opened(fd < 0 ? open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY) : -1);
  if (fd < 0 && !opened)
    return failed(err, "cannot open (" + errno_text(errno) + ")");
  fd = fd < 0 ? opened.get() : fd;
  struct stat status;
  if (fstat(fd, &status) != 0)
    return failed(err, "cannot read its status (" + errno_text(errno) + ")");
  int64_t length = status.st_size - trailer_bytes;
  if (!check_sealed_size(status.st_size, trailer_bytes, err))
    return false;
  unsigned char tail[2 * cipher_block_bytes];
  // In CBC the last block is decrypted with the ciphertext block before it, so two blocks are
  // read; a file of a single block has the IV in that role. With 48 bytes of ciphertext the read
  // takes 32 bytes from offset 16.
  int tail_length = length >= 2 * cipher_block_bytes ? 2 * cipher_block_bytes : cipher_block_bytes;
  // pread leaves the file offset alone, so a caller's descriptor keeps its place.
  if (pread(fd, tail, static_cast<size_t>(tail_length), length - tail_length) != tail_length)
    return failed(err, "cannot read (" + errno_text(errno) + ")");
  // The tail is handed out before it is judged, so the caller has it even when the padding turns
  // out invalid.
  if (tail_out != nullptr)
    tail_out->assign(reinterpret_cast<const char*>(tail), static_cast<size_t>(tail_length));
  cipher_context context(EVP_CIPHER_CTX_new());
  unsigned char scratch[2 * cipher_block_bytes];
  int valid = context ? check_last_block_padding(context.get(), key.key, key.iv, tail, tail_length,
                                                 scratch, padding_bytes)
                      : -1;
  ERR_clear_error();
  // 1 means valid padding, and a negative result, also used when there is no context, a failure of
  // the cipher itself. Anything else is bad padding.
  if (valid != 1) {
    return failed(err, valid < 0
                           ? "the cipher failed"
                           : "invalid padding under this key (wrong key, damaged or not sealed)");
  }
  return true;
}

bool seal_text_bytes(const std::string& text, const key_pair& key, std::string* out,
                     std::string* err) {
  return crypt_text(text, key, true, out) || failed(err, "the cipher failed");
}

bool seal_text(const std::string& text, const std::string& to, const key_pair& key,
               std::string* err) {
  std::string sealed;
  // Encrypting first means that a cipher failure leaves no file behind.
  if (!seal_text_bytes(text, key, &sealed, err))
    return false;
  unique_fd out;
  out.reset(open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!out)
    return failed(err, "cannot create " + shown_name(to) + " (" + errno_text(errno) + ")");
  // A signed device takes the package's own files only with this mode, whatever the umask.
  bool written =
      fchmod(out.get(), own_file_mode) == 0 ||
      failed(err, "cannot set the mode of " + shown_name(to) + " (" + errno_text(errno) + ")");
  // fsync belongs to the write: the text counts as written once the system has accepted it for the
  // disk, and an error that shows up there removes the file too.
  if (written && (!write_all(out.get(), reinterpret_cast<const unsigned char*>(sealed.data()),
                             sealed.size()) ||
                  fsync(out.get()) != 0)) {
    written = failed(err, "cannot write " + shown_name(to) + " (" + errno_text(errno) + ")");
  }
  if (!written)
    unlink(to.c_str());  // this call created it
  return written;
}

std::string too_large_text_problem(int64_t largest) {
  return "larger than the device reads (" + std::to_string(largest) + " bytes at most)";
}

bool open_text(const std::string& path, const key_pair& key, int64_t largest, std::string* out,
               std::string* err) {
  std::string sealed;
  if (!read_whole(path, &sealed, largest)) {
    // errno is saved before the message strings are built, which may change it. It tells a path
    // that is not a regular file (EINVAL) from a text over the limit (EFBIG).
    int error = errno;
    return failed(err, error == EINVAL  ? not_regular_text_problem
                       : error == EFBIG ? too_large_text_problem(largest)
                                        : "cannot open (" + errno_text(error) + ")");
  }
  return open_sealed_text(sealed, key, out, err);
}

bool open_sealed_text(const std::string& sealed, const key_pair& key, std::string* out,
                      std::string* err) {
  // The fingerprint tells which key was tried without showing it. Bad padding and a length that is
  // not a whole number of blocks both end up here.
  return crypt_text(sealed, key, false, out) ||
         failed(err, "does not decrypt under this key (fingerprint " + key_fingerprint(key) +
                         "): another key, damaged or not sealed");
}
