// The AES-256 key and IV, rebuilt at run time from two position tables.
#pragma once

inline constexpr int key_length = 32;
inline constexpr int iv_length = 16;
inline constexpr int key_table_row_bytes = 64;
inline constexpr int iv_table_row_bytes = 32;
inline constexpr int key_material_buffer_bytes = 1025;

// Row v lists, from byte 1 on, the text positions at which hex digit v stands, ended by a zero
// byte or the row's end; position 0 is stored as 255. Byte 0 is reserved for the entry count.
struct position_tables {
  unsigned char key_rows[16][key_table_row_bytes];
  unsigned char iv_rows[16][iv_table_row_bytes];
};

// Generated at build time from the build's key file, into a library of its own that fw-seal
// does not link: a host tool carries no device key.
extern const position_tables built_in_position_tables;

// The key slot and IV slot of the run: null until build_key_material succeeds. The path-only
// interfaces (decrypt_file_in_place, decrypt_tree) decrypt with them.
extern unsigned char* key_slot;
extern unsigned char* iv_slot;

// The key and IV a decryption reads: key_length and iv_length bytes.
struct key_material {
  const unsigned char* key;
  const unsigned char* iv;
};

// Sets both slots to null, then to two zero-filled buffers holding the 32 key bytes and the
// 16 IV bytes, each followed by a zero byte. Returns 0, or -1 when a buffer cannot be
// allocated (both slots null, nothing left allocated). The buffers are never freed.
int build_key_material(unsigned char** key_out, unsigned char** iv_out);
int build_key_material_from(const position_tables* tables, unsigned char** key_out,
                            unsigned char** iv_out);
