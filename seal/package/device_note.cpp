/*
 * Finds the version note in a device binary and turns its text into a device_note.
 * read_device_note loads the file, takes class and byte order from the ELF identification, has
 * elf_reader find the section by name, unpacks the note record and hands its text to
 * parse_device_note. That one checks the fixed words by position, leaves the optional ones to
 * parse_note_rules and decodes the public keys. Offsets come from the file itself, so holds_range
 * has to pass before `number` reads there. After a failure `out` may be partly filled.
 */
#include "seal/package/device_note.h"

#include <string.h>

#include "base/decimal.h"
#include "base/hex_digits.h"
#include "base/shown_name.h"
#include "seal/io/file_io.h"
#include "seal/io/split_text.h"

namespace {

constexpr char note_section[] = ".note.fw-unseal";
constexpr char note_name[] = "fw-unseal";
// A static device build is a few MiB.
constexpr int64_t largest_binary = 256 << 20;

// Reads the ELF header fields and tables of either class and byte order.
struct elf_reader {
  const std::string& bytes;
  bool is_64 = false;
  bool big_endian = false;

  // Subtracts instead of adding offset and length, since a sum could wrap around and pass. With
  // 100 bytes, offset 90 and length 20 the test is 20 <= 10, so false.
  bool holds_range(uint64_t offset, uint64_t length) const {
    return offset <= bytes.size() && length <= bytes.size() - offset;
  }
  // Does no range check of its own. The bytes 01 02 give 513 in little-endian order and 258 in
  // big-endian. The cast to unsigned char keeps bytes from 0x80 up from being sign-extended.
  uint64_t number(uint64_t offset, int size) const {
    uint64_t value = 0;
    for (int i = 0; i < size; ++i) {
      auto byte = static_cast<unsigned char>(bytes[offset + static_cast<uint64_t>(i)]);
      value |= static_cast<uint64_t>(byte) << (8 * (big_endian ? size - 1 - i : i));
    }
    return value;
  }
  int word() const { return is_64 ? 8 : 4; }

  // The note section's contents: offset and size. False when there is none.
  bool find_section(uint64_t* offset, uint64_t* size) const {
    if (!holds_range(0, is_64 ? 64 : 52))
      return false;
    // These are e_shoff, e_shentsize, e_shnum and e_shstrndx. Their places depend on the class
    // because addresses and offsets take 8 bytes instead of 4.
    uint64_t table = number(is_64 ? 40 : 32, word());
    uint64_t entry_size = number(is_64 ? 58 : 46, 2);
    uint64_t count = number(is_64 ? 60 : 48, 2);
    uint64_t names_index = number(is_64 ? 62 : 50, 2);
    uint64_t header = is_64 ? 64 : 40;
    // Entries larger than the known header are accepted, as the table is stepped by entry_size. A
    // count of 0 fails the index test. Both factors are 16-bit values, so the product cannot
    // overflow.
    if (entry_size < header || names_index >= count || !holds_range(table, entry_size * count))
      return false;
    // Gives a section's place and length in the file, or false if it reaches past the end. `index`
    // must be below `count`, which the table check above covers.
    auto section_at = [&](uint64_t index, uint64_t* at, uint64_t* length) {
      uint64_t base = table + index * entry_size;
      *at = number(base + (is_64 ? 24 : 16), word());
      *length = number(base + (is_64 ? 32 : 20), word());
      return holds_range(*at, *length);
    };
    uint64_t names = 0;
    uint64_t names_size = 0;
    if (!section_at(names_index, &names, &names_size))
      return false;
    for (uint64_t i = 0; i < count; ++i) {
      uint64_t name = number(table + i * entry_size, 4);
      // A name outside the name table only disqualifies its own section; the search goes on.
      if (name >= names_size)
        continue;
      const char* text = bytes.data() + names + name;
      size_t left = static_cast<size_t>(names_size - name);
      if (strnlen(text, left) == sizeof note_section - 1 && strcmp(text, note_section) == 0)
        return section_at(i, offset, size);
    }
    return false;
  }
};

// The limit of UINT32_MAX makes the narrowing cast lossless. `out` is untouched on failure.
bool parse_count(const std::string& text, uint32_t* out) {
  uint64_t value = 0;
  if (!parse_decimal(text.data(), text.size(), UINT32_MAX, false, &value))
    return false;
  *out = static_cast<uint32_t>(value);
  return true;
}

// The words after the note's fixed ones: "signatures-required N" (a signed build that requires
// more than one) and "verifier yes|no", each at most once and in that order. False for any
// other word.
bool parse_note_rules(const std::vector<std::string>& words, size_t from, device_note* out) {
  // out->is_signed must be set before the call: in an unsigned note "signatures-required" is not
  // recognized and fails the last test.
  size_t at = from;
  if (out->is_signed && at + 1 < words.size() && words[at] == "signatures-required") {
    // One signature is the default and is never written out, so a written 0 or 1 is refused.
    uint32_t required = 0;
    if (!parse_count(words[at + 1], &required) || required < 2)
      return false;
    out->signatures_required = required;
    at += 2;
  }
  if (at + 1 < words.size() && words[at] == "verifier") {
    if (words[at + 1] != "yes" && words[at + 1] != "no")
      return false;
    out->verifier = words[at + 1] == "yes" ? 1 : 0;
    at += 2;
  }
  // Every word must have been used, which also catches a keyword without its value and rules in
  // the wrong order.
  return at == words.size();
}

// The note's text alone.
bool parse_device_note(const std::string& text, device_note* out, std::string* err) {
  out->text = text;
  std::vector<std::string> words = split_text(text, ' ');
  // Said only of a note that is not one: `err` is the caller's error on success too.
  auto not_a_note = [&] { return failed(err, "not a version note of fw-unseal's"); };
  // For example "fw-unseal 1.2 aes-key ab12 unsigned verifier yes": five fixed words, then the
  // rules from index 5, which set verifier to 1.
  if (words.size() < 5 || words[0] != "fw-unseal" || words[2] != "aes-key")
    return not_a_note();
  out->version = words[1];
  out->aes_fingerprint = words[3];
  if (words[4] == "unsigned") {
    out->is_signed = false;
    return parse_note_rules(words, 5, out) || not_a_note();
  }
  // A signed note has ten fixed words, with the values at 5, 7 and 9. The length is tested first
  // so that these indexes exist.
  if (words.size() < 10 || words[4] != "signing-keys" || words[6] != "security-version" ||
      words[8] != "compatible" || !parse_count(words[7], &out->security_version)) {
    return not_a_note();
  }
  out->is_signed = true;
  out->key_ids = split_text(words[5], ',');
  // "-" is the written form of an empty value.
  out->compatible = words[9] == "-" ? "" : words[9];
  if (words.size() == 10 || words[10] != "public-keys") {
    return failed(err,
                  "built by an earlier fw-unseal, whose note names its keys but does not hold "
                  "them; give --signing-key NAME.pub and the rules instead");
  }
  // Word 11 holds the keys, so the optional rules start at 12.
  if (words.size() < 12 || !parse_note_rules(words, 12, out))
    return not_a_note();
  // Two hex digits make one byte. An empty item, an odd length or a character that is no hex digit
  // refuses the whole note.
  for (const std::string& hex : split_text(words[11], ',')) {
    std::string der(hex.size() / 2, '\0');
    if (hex.empty() || hex.size() % 2 != 0 ||
        !decode_hex_bytes(hex.c_str(), reinterpret_cast<unsigned char*>(der.data()),
                          static_cast<int>(der.size()))) {
      return not_a_note();
    }
    out->public_keys.push_back(der);
  }
  // Comes last because it needs both the rule and the decoded keys: 3 required signatures with 2
  // keys could never be met.
  return out->signatures_required <= out->public_keys.size() || not_a_note();
}

}  // namespace

bool read_device_note(const std::string& path, device_note* out, std::string* err) {
  std::string bytes;
  if (!read_whole(path, &bytes, largest_binary)) {
    return failed(err,
                  shown_name(path) + ": cannot read the device binary (" + errno_text(errno) + ")");
  }
  // The reader keeps a reference, so `bytes` must outlive it and stay unchanged.
  elf_reader elf{bytes};
  // Byte 4 is the class (1 for 32-bit, 2 for 64-bit) and byte 5 the byte order (1 little, 2 big).
  // The magic is split into two literals because the E would otherwise be read as a further hex
  // digit of \x7f.
  bool is_elf = bytes.size() > 16 &&
                bytes.compare(0, 4,
                              "\x7f"
                              "ELF") == 0 &&
                (bytes[4] == 1 || bytes[4] == 2) && (bytes[5] == 1 || bytes[5] == 2);
  uint64_t offset = 0;
  uint64_t size = 0;
  if (is_elf) {
    elf.is_64 = bytes[4] == 2;
    elf.big_endian = bytes[5] == 2;
  }
  // A note starts with three 4-byte numbers: name size, text size and type. Fewer than 12 bytes
  // cannot hold them.
  if (!is_elf || !elf.find_section(&offset, &size) || size < 12)
    return failed(err, shown_name(path) + ": not a device build of fw-unseal (no version note)");
  uint64_t name_size = elf.number(offset, 4);
  uint64_t text_size = elf.number(offset + 4, 4);
  // The name is padded to a multiple of 4. "fw-unseal" with its closing zero takes 10 bytes,
  // padded to 12, so the text starts 24 bytes into the section.
  uint64_t text_at = offset + 12 + (name_size + 3) / 4 * 4;
  // The name is compared with its closing zero. The text has to end within the section, not merely
  // within the file, and the range check before the sum keeps that sum from wrapping.
  if (name_size != sizeof note_name || !elf.holds_range(offset + 12, name_size) ||
      memcmp(bytes.data() + offset + 12, note_name, sizeof note_name) != 0 ||
      !elf.holds_range(text_at, text_size) || text_at + text_size > offset + size) {
    return failed(err, shown_name(path) + ": not a device build of fw-unseal (no version note)");
  }
  // Stops at the first zero byte, so a terminator or padding counted in text_size stays out of the
  // words.
  std::string text(bytes.data() + text_at, strnlen(bytes.data() + text_at, text_size));
  if (!parse_device_note(text, out, err))
    return failed(err, shown_name(path) + ": " + *err);
  return true;
}
