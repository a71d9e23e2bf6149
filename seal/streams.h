// Files through the cipher and the digest, a chunk at a time.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "base/crypto_library.h"
#include "seal/key_file.h"
#include "seal/progress.h"

inline constexpr size_t io_chunk_bytes = 1 << 20;

// The buffers every stream of one command reuses, so sealing many small files allocates
// nothing per file. The command owns them; one stream runs at a time.
struct stream_buffers {
  unsigned char plain[io_chunk_bytes + 2 * cipher_block_bytes];
  unsigned char next_plain[io_chunk_bytes];
  unsigned char sealed[io_chunk_bytes + 2 * cipher_block_bytes];
};

struct stream_result {
  std::string problem;       // "" when all went well
  bool interrupted = false;  // stopped between two chunks by a signal; `problem` says so
  int64_t plain_bytes = 0;
  std::string sha256_hex;
};

// Each stream stops between two chunks once a signal asks it to, and moves `shown` (which may
// be null) as the bytes pass.

// Encrypts everything `in` holds into `out` (and the trailer after it), digesting the
// plaintext on the way.
stream_result seal_stream(int in, int out, const key_pair& key, const unsigned char* trailer,
                          stream_buffers* buffers, progress* shown);
// Decrypts the first `length` bytes of `in` in memory and digests the plaintext.
stream_result open_stream(int in, int64_t length, const key_pair& key, stream_buffers* buffers,
                          progress* shown);
// The same for a file whose last `trailer_bytes` are not ciphertext.
stream_result open_file_stream(const std::string& path, int64_t trailer_bytes, const key_pair& key,
                               stream_buffers* buffers, progress* shown);
// The digest of a plain file.
stream_result digest_file(const std::string& path, stream_buffers* buffers, progress* shown);
// Seals `from` into the new file `to` and gives it `from`'s metadata. `to` must not exist; on
// failure nothing is left at `to` that this call made.
stream_result seal_new_file(const std::string& from, const std::string& to, const key_pair& key,
                            const unsigned char* trailer, bool sync, stream_buffers* buffers,
                            progress* shown);

// Whether a file ends in valid padding under the key: "" when it does, else why not. When it
// does and `padding_bytes` is given, that gets the padding's length (1 to 16). `tail`, when
// given, gets the bytes the verdict depends on: the last block and the one before it.
std::string padding_problem(const std::string& path, int64_t trailer_bytes, const key_pair& key,
                            int* padding_bytes = nullptr, std::string* tail = nullptr);

// Seals a text of this process into the new file `to`, written out to the disk; on failure
// nothing is left at `to` that this call made.
std::string seal_text(const std::string& text, const std::string& to, const key_pair& key);
// Decrypts a small sealed file (a manifest, a signature) into `out`: "" or why not.
std::string open_text(const std::string& path, const key_pair& key, int64_t largest,
                      std::string* out);
