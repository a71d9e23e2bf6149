// Files through the cipher and the digest, a chunk at a time.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "base/crypto_library.h"
#include "seal/io/key_pair.h"
#include "seal/io/progress.h"

inline constexpr size_t io_chunk_bytes = 1 << 20;

// The buffers every stream of one command reuses, so sealing many small files allocates
// nothing per file. The command owns them; one stream runs at a time.
struct stream_buffers {
  unsigned char plain[io_chunk_bytes + 2 * cipher_block_bytes];
  unsigned char next_plain[io_chunk_bytes];
  unsigned char sealed[io_chunk_bytes + 2 * cipher_block_bytes];
};

// What a stream saw of a file: its plaintext's length and SHA-256.
struct stream_totals {
  int64_t plain_bytes = 0;
  std::string sha256_hex;
};

// Each stream returns true, or false with `err` saying why. It stops between two chunks once a
// signal asks it to (and fails, "interrupted": interruption_pending() says so), and moves
// `shown` (which may be null) as the bytes pass.

// Encrypts everything `in` holds into `out` (and the trailer after it), digesting the
// plaintext on the way.
bool seal_stream(int in, int out, const key_pair& key, const unsigned char* trailer,
                 stream_buffers* buffers, progress* shown, stream_totals* totals, std::string* err);
// A stream fed one piece at a time, as an archive member's data passes by: decrypted with the
// plaintext digested, or digested as it stands. read_file_stream is made of it.
struct piece_stream {
  bool decrypt = false;
  cipher_context cipher;
  digest_context digest;
  int64_t plain_bytes = 0;
};
// Under `key`, or digest only for null.
bool start_piece_stream(const key_pair* key, piece_stream* out, std::string* err);
// `length` bytes of any size; the output lands in `buffers->plain`.
bool feed_piece_stream(piece_stream* stream, const unsigned char* bytes, size_t length,
                       stream_buffers* buffers, std::string* err);
// The padding checked (when decrypting) and the totals taken.
bool finish_piece_stream(piece_stream* stream, stream_buffers* buffers, stream_totals* totals,
                         std::string* err);
// Whether the device decrypts a sealed file of `file_bytes` bytes, the last `trailer_bytes` of
// them no ciphertext; `err` says why not. What every stream checks before it reads.
bool check_sealed_size(int64_t file_bytes, int64_t trailer_bytes, std::string* err);

// The file at `path` through a piece stream: under `key`, its last `trailer_bytes` not
// ciphertext, or for a null key the digest of a plain file.
bool read_file_stream(const std::string& path, int64_t trailer_bytes, const key_pair* key,
                      stream_buffers* buffers, progress* shown, stream_totals* totals,
                      std::string* err);
// Seals `from` into the new file `to` and gives it `from`'s metadata. `to` must not exist; on
// failure nothing is left at `to` that this call made.
bool seal_new_file(const std::string& from, const std::string& to, const key_pair& key,
                   const unsigned char* trailer, bool sync, stream_buffers* buffers,
                   progress* shown, stream_totals* totals, std::string* err);

// Whether the file open at `fd` (or for -1, the one at `path`) ends in valid padding under the
// key; `err` says why not. When it does and `padding_bytes` is given, that gets the padding's
// length (1 to 16). `tail`, when given, gets the bytes the verdict depends on: the last block and
// the one before it.
bool check_padding(int fd, const std::string& path, int64_t trailer_bytes, const key_pair& key,
                   int* padding_bytes, std::string* tail, std::string* err);

// Seals a text of this process into `out`, in memory.
bool seal_text_bytes(const std::string& text, const key_pair& key, std::string* out,
                     std::string* err);
// Seals a text of this process into the new file `to`, written out to the disk; on failure
// nothing is left at `to` that this call made.
bool seal_text(const std::string& text, const std::string& to, const key_pair& key,
               std::string* err);
// Decrypts a small sealed file (a manifest, a signature) into `out`.
bool open_text(const std::string& path, const key_pair& key, int64_t largest, std::string* out,
               std::string* err);
// The same for its bytes, read already.
bool open_sealed_text(const std::string& sealed, const key_pair& key, std::string* out,
                      std::string* err);
// The words open_text gives a sealed text over `largest` bytes, and one that is not a regular
// file.
std::string too_large_text_problem(int64_t largest);
inline constexpr char not_regular_text_problem[] = "not a regular file";
