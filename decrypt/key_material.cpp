/*
 * Rebuilds two hex texts, for the key and the IV, by writing each digit at the positions its table
 * row lists, then packs each text into bytes within the same buffer. count_row must run on a row
 * before place_row, which takes its loop bound from byte 0. The heap holders own both buffers
 * until the end, so an early return leaves the caller with null pointers.
 */
#include "decrypt/key_material.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "base/hex_digits.h"
#include "base/holders.h"

namespace {

constexpr int digit_values = 16;
constexpr unsigned char no_digit = 255;

// Counts the positions of one row, rewriting the stand-in 255 to position 0 on the way.
void count_row(unsigned char* row, int row_bytes) {
  int count = 0;
  // The end test comes before the rewrite of 255, so a stored position 0 is not mistaken for the
  // row's end.
  for (int i = 1; i < row_bytes && row[i] != 0; ++i) {
    if (row[i] == 255)
      row[i] = 0;
    ++count;
  }
  row[0] = static_cast<unsigned char>(count);
}

void place_row(const unsigned char* row, char digit, unsigned char* text) {
  for (int i = 1; i <= row[0]; ++i)
    text[row[i]] = static_cast<unsigned char>(digit);
}

// A character that is no hex digit counts by its own code, as the decode has always taken it.
int nibble(unsigned char c) {
  int value = hex_digit_value(c);
  return value < 0 ? c : value;
}

// Each step reads offsets 2k and 2k + 1 and writes k, so no pair is overwritten before it is read:
// '3' and 'f' give 3 * 16 + 15 = 63.
void decode_in_place(unsigned char* text, int bytes) {
  for (int k = 0; k < bytes; ++k) {
    text[k] = static_cast<unsigned char>(nibble(text[2 * k]) * 16 + nibble(text[2 * k + 1]));
  }
  text[bytes] = 0;
}

char digit_character(int value) {
  return static_cast<char>(value < 10 ? '0' + value : 'a' + value - 10);
}

}  // namespace

int build_key_material_from(const position_tables* tables, unsigned char** key_out,
                            unsigned char** iv_out) {
  *key_out = nullptr;
  *iv_out = nullptr;

  unsigned char key_table[digit_values][key_table_row_bytes];
  unsigned char iv_table[digit_values][iv_table_row_bytes];
  memset(key_table, 0, sizeof key_table);
  memset(iv_table, 0, sizeof iv_table);
  // count_row changes the rows, so it gets copies.
  memcpy(key_table, tables->key_rows, sizeof key_table);
  memcpy(iv_table, tables->iv_rows, sizeof iv_table);

  heap_memory key_buffer(calloc(key_material_buffer_bytes, 1));
  if (!key_buffer)
    return -1;
  heap_memory iv_buffer(calloc(key_material_buffer_bytes, 1));
  if (!iv_buffer)
    return -1;
  auto* key_text = static_cast<unsigned char*>(key_buffer.get());
  auto* iv_text = static_cast<unsigned char*>(iv_buffer.get());

  srandom(static_cast<unsigned>(time(nullptr)));

  unsigned char drawn[digit_values];
  int slot_of_value[digit_values];
  for (int v = 0; v < digit_values; ++v) {
    count_row(key_table[v], key_table_row_bytes);
    count_row(iv_table[v], iv_table_row_bytes);
    drawn[v] = no_digit;
    slot_of_value[v] = -1;
  }

  // The digits are drawn in a random order; the texts do not depend on it.
  for (int slot = 0; slot < digit_values;) {
    int value = static_cast<int>(random() % digit_values);
    char digit = digit_character(value);
    // A digit drawn before is skipped without moving slot; the filler 255 matches no digit, so the
    // loop ends with sixteen different ones.
    if (memchr(drawn, digit, digit_values) != nullptr)
      continue;
    drawn[slot] = static_cast<unsigned char>(digit);
    slot_of_value[value] = slot++;
  }

  for (int v = 0; v < digit_values; ++v) {
    // If value 10 came up in slot 3, slot_of_value[10] is 3 and drawn[3] is 'a', so row 10 gets
    // 'a' whatever the order.
    place_row(key_table[v], static_cast<char>(drawn[slot_of_value[v]]), key_text);
  }
  for (int v = 0; v < digit_values; ++v) {
    place_row(iv_table[v], static_cast<char>(drawn[slot_of_value[v]]), iv_text);
  }

  decode_in_place(key_text, key_length);
  decode_in_place(iv_text, iv_length);

  *key_out = static_cast<unsigned char*>(key_buffer.release());
  *iv_out = static_cast<unsigned char*>(iv_buffer.release());
  return 0;
}

int build_key_material(unsigned char** key_out, unsigned char** iv_out) {
  return build_key_material_from(&built_in_position_tables, key_out, iv_out);
}
