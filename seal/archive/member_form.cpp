/*
 * Turns a member_form into the exact header bytes of a tar or newc member, and applies the same
 * rules in reverse to bytes already in an archive. member_headers first asks whether the member
 * can be written at all, then builds its bytes: for tar, optional extended records in front of a
 * ustar block; for newc, a single hex header with its name. The reading side shares the number
 * writers, since a checksum or number field is accepted only if writing its value again gives the
 * same bytes. A change to how a number is written therefore also changes which archives are
 * accepted. Nothing is kept between calls.
 */
#include "seal/archive/member_form.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <iterator>

#include "base/shown_name.h"
#include "manifest/entry_check.h"
#include "seal/io/file_io.h"

namespace {

// Where each field of a ustar header lies, how wide it is, and for a number the digits it
// holds before its terminator (the checksum aside).
struct ustar_field {
  const char* name;
  size_t at;
  size_t width;
  // Zero marks a field that the number loops in ustar_block and tar_malformed_number_at skip; the
  // checksum is among these because put_checksum handles it separately.
  size_t digits;
};
// The entries cover the 512 bytes without a gap, which lets tar_field_at name whichever field a
// byte falls in. The order of the numeric entries matters too, as ustar_block pairs them with its
// values by position.
constexpr ustar_field ustar_fields[] = {
    {"name", 0, 100, 0},        {"mode", 100, 8, 6},         {"owner", 108, 8, 6},
    {"group", 116, 8, 6},       {"size", 124, 12, 11},       {"time", 136, 12, 11},
    {"checksum", 148, 8, 0},    {"type", 156, 1, 0},         {"link name", 157, 100, 0},
    {"magic", 257, 6, 0},       {"version", 263, 2, 0},      {"user name", 265, 32, 0},
    {"group name", 297, 32, 0}, {"device major", 329, 8, 6}, {"device minor", 337, 8, 6},
    {"prefix", 345, 155, 0},    {"padding", 500, 12, 0},
};
constexpr size_t checksum_at = 148;
constexpr size_t type_at = 156;

// In header order, the magic first, so the number at index n of read_newc_numbers has its name at
// index n + 1 here.
constexpr const char* newc_fields[] = {
    "magic",
    "inode",
    "mode",
    "owner",
    "group",
    "links",
    "time",
    "size",
    "device major",
    "device minor",
    "device major of the node",
    "device minor of the node",
    "name size",
    "check",
};

// A number as libarchive's ustar writer gives it: `digits` octal digits in front of the
// field's terminator, as many more as the value needs over the terminator, up to the field's
// width, and beyond that base-256 over the whole field (as GNU tar, BusyBox and libarchive all
// read it).
void put_number(char* field, size_t digits, size_t width, uint64_t value) {
  // With digits 6 and width 8, 0644 becomes 000644 and the terminator stays; 262144 (8 to the 6th)
  // needs seven digits and takes the first terminator byte; 16777216 (8 to the 8th) no longer fits
  // in eight and falls through to base-256.
  for (size_t d = digits; d <= width; ++d) {
    // 22 digits would mean a shift by 66 bits, which is undefined for a 64-bit value, so the width
    // is tested before the shift.
    if (d < 22 && value < (uint64_t{1} << (3 * d))) {
      for (size_t i = d; i-- > 0; value >>= 3)
        field[i] = static_cast<char>('0' + (value & 7));
      return;
    }
  }
  for (size_t i = width; i-- > 0; value >>= 8)
    field[i] = static_cast<char>(value & 0xff);
  // The top bit of the first byte tells a reader that the field is base-256; an octal digit never
  // has it set.
  field[0] = static_cast<char>(static_cast<unsigned char>(field[0]) | 0x80);
}

// A number field as the rules write `value`: its digits, then the terminator they leave.
void put_number_field(char* header, const ustar_field& field, uint64_t value) {
  // The whole field is laid down first, zeros and terminator, because put_number touches only the
  // digits it needs. Both literals are exactly as long as their fields, 8 and 12 bytes.
  memcpy(header + field.at, field.width == 8 ? "000000 \0" : "00000000000 ", field.width);
  put_number(header + field.at, field.digits, field.width, value);
}

// The checksum field as the rules write it for `header`: the sum of its bytes, the field
// itself counted as blanks.
void put_checksum(const char* header, char* field) {
  // The sum is complete before anything is written, so field may point into header itself, as it
  // does when ustar_block calls this. It is at most 512 * 255 = 130560, below 8 to the 6th
  // (262144), so six octal digits are enough.
  unsigned sum = 0;
  for (size_t i = 0; i < tar_block_bytes; ++i) {
    bool in_field = i >= checksum_at && i < checksum_at + 8;
    sum += in_field ? ' ' : static_cast<unsigned char>(header[i]);
  }
  // Unlike the other numbers, the checksum ends in a zero byte and then a blank: the blank is left
  // over from this fill.
  memcpy(field, "        ", 8);
  put_number(field, 6, 6, sum);
  field[6] = '\0';
}

// A ustar header: the digits of each number before its terminator, as libarchive's template
// holds them.
std::string ustar_block(const std::string& name, char type, unsigned permissions, uint32_t uid,
                        uint32_t gid, int64_t size, int64_t time, const std::string& link,
                        uint32_t major, uint32_t minor) {
  std::string block(tar_block_bytes, '\0');
  char* h = block.data();
  // A longer name is cut to its first 100 bytes here; tar_member_headers puts the full one in a
  // path record. A name of exactly 100 bytes fills the field with no ending zero.
  memcpy(h, name.data(), name.size() < ustar_name_bytes ? name.size() : ustar_name_bytes);
  h[type_at] = type;
  memcpy(h + 157, link.data(), link.size() < ustar_name_bytes ? link.size() : ustar_name_bytes);
  // The literal is split so that the zero byte and the version digits 00 are not read together as
  // one octal escape.
  memcpy(h + 257,
         "ustar\0"
         "00",
         8);
  // In the order of the numeric entries of ustar_fields: mode, owner, group, size, time, device
  // major, device minor. A value added or moved here needs the same change in the table.
  const uint64_t numbers[] = {
      permissions, uid,  gid, static_cast<uint64_t>(size), static_cast<uint64_t>(time),
      major,       minor};
  const uint64_t* number = numbers;
  for (const ustar_field& field : ustar_fields) {
    if (field.digits > 0)
      put_number_field(h, field, *number++);
  }
  // Has to come last, as it sums the fields written above.
  put_checksum(h, h + checksum_at);
  return block;
}

// One record of an extended header: "LENGTH key=value\n", LENGTH counting itself.
std::string pax_record(const std::string& key, const std::string& value) {
  // The 3 stands for the blank, the equals sign and the newline.
  size_t body = key.size() + value.size() + 3;
  size_t length = body + std::to_string(body).size();
  // Adding the length's own digits can make it one digit longer. A body of 98 gives 98 + 2 = 100,
  // which has three digits, so the record is 101 bytes long.
  if (std::to_string(length).size() != std::to_string(body).size())
    ++length;
  return std::to_string(length) + " " + key + "=" + value + "\n";
}

// Goes by the shape of the bytes: the lead byte gives the sequence's length (110xxxxx two,
// 1110xxxx three, 11110xxx four), and each byte after it must start with the bits 10. A sequence
// cut off by the end of the text fails. Empty text passes.
bool is_utf8(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (length == 0 || i + length > text.size())
      return false;
    for (size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) >> 6) != 2)
        return false;
    }
    i += length;
  }
  return true;
}

// The ustar type flag of the member, 0 for a type tar does not carry.
char type_flag(const member_form& m) {
  // Only a regular file can become a hard link ('1'); for other types the hard_link flag does not
  // change the result.
  constexpr std::pair<mode_t, char> flags[] = {{S_IFREG, '0'}, {S_IFLNK, '2'}, {S_IFCHR, '3'},
                                               {S_IFBLK, '4'}, {S_IFDIR, '5'}, {S_IFIFO, '6'}};
  for (const auto& [type, flag] : flags) {
    if ((m.mode & S_IFMT) == type)
      return type == S_IFREG && m.hard_link ? '1' : flag;
  }
  return 0;
}

bool is_device(mode_t mode) {
  return S_ISCHR(mode) || S_ISBLK(mode);
}

// What the rules cannot write of `m`, in either format: "" when they can.
std::string unwritable(const member_form& m) {
  if (m.name.empty())
    return "a member without a name";
  // decode_member clamps a time outside this range to just beyond it, so such a time is still
  // refused here.
  if (m.time < 0 || m.time > latest_member_time)
    return "a time outside 0 to " + std::to_string(latest_member_time);
  if (m.size < 0)
    return "a negative size";
  for (size_t i = 0; i < m.xattrs.size(); ++i) {
    const std::string& name = m.xattrs[i].first;
    if (name.empty() || name.find('=') != std::string::npos ||
        name.find('\0') != std::string::npos) {
      return "an attribute name no extended header can hold";
    }
    // The capability may stand only at index 0, so a second one is caught here as well.
    if (name == capability_attribute_name && i != 0)
      return "its capability after another attribute";
    const std::string& before = i > 0 ? m.xattrs[i - 1].first : name;
    // Names must rise strictly, so an equal neighbour, a duplicate, is refused too. The capability
    // is exempt as a predecessor because it leads whatever its name sorts as.
    if (i > 0 && before != capability_attribute_name && before >= name)
      return "its attributes out of the order of their names, or one given twice";
  }
  return "";
}

// The newc header of `m`, its name and the padding after it, and a symbolic link's target with
// its padding: the trailer's too.
std::string newc_bytes(const member_form& m) {
  bool symbolic = S_ISLNK(m.mode);
  // Only regular files and symbolic links have data in newc; the rest get size 0 whatever m.size
  // says.
  uint32_t size = S_ISREG(m.mode) ? static_cast<uint32_t>(m.size)
                  : symbolic      ? static_cast<uint32_t>(m.link.size())
                                  : 0;
  bool device = is_device(m.mode);
  // 6 bytes of magic and 13 numbers of 8 hex digits make 110, plus one for the zero snprintf adds,
  // which is not copied to the output.
  char header[newc_header_bytes + 1];
  snprintf(header, sizeof header, "070701%08x%08x%08x%08x%08x%08x%08x%08x%08x%08x%08x%08x%08x",
           m.inode, static_cast<unsigned>(m.mode), m.uid, m.gid, m.links,
           static_cast<unsigned>(m.time), size, 0u, 0u, device ? m.device_major : 0u,
           device ? m.device_minor : 0u, static_cast<unsigned>(m.name.size() + 1), 0u);
  std::string out = std::string(header, newc_header_bytes) + m.name + '\0';
  // Padding counts from the start of the header, not of the name: TRAILER!!! with its zero ends at
  // 110 + 11 = 121 and gets 3 zeros, to 124.
  out.append(padding_bytes(archive_format::cpio, static_cast<int64_t>(out.size())), '\0');
  if (symbolic)
    out +=
        m.link +
        std::string(padding_bytes(archive_format::cpio, static_cast<int64_t>(m.link.size())), '\0');
  return out;
}

bool tar_member_headers(const member_form& m, std::string* out, std::string* err) {
  char type = type_flag(m);
  std::string problem = type == 0 ? "a member of a type tar does not carry" : unwritable(m);
  if (!problem.empty())
    return failed(err, shown_name(m.name) + ": " + problem);
  // The slash is added before the length is measured, so a directory name of 100 bytes already
  // needs a path record.
  std::string name = S_ISDIR(m.mode) ? m.name + "/" : m.name;
  bool symbolic = S_ISLNK(m.mode);
  std::string link = symbolic || m.hard_link ? m.link : "";
  std::string records;
  bool long_name = name.size() > ustar_name_bytes;
  bool long_link = link.size() > ustar_name_bytes;
  // Path records are read as UTF-8 unless told otherwise, so this record goes ahead of the names
  // it applies to. A short name needs none, as it stays in the ustar field.
  if ((long_name && !is_utf8(name)) || (long_link && !is_utf8(link)))
    records += pax_record("hdrcharset", "BINARY");
  if (long_name)
    records += pax_record("path", name);
  if (long_link)
    records += pax_record("linkpath", link);
  for (const auto& [attribute, value] : m.xattrs)
    records += pax_record("SCHILY.xattr." + attribute, value);
  out->clear();
  if (!records.empty()) {
    *out += ustar_block("PaxHeader", 'x', 0644, 0, 0, static_cast<int64_t>(records.size()), m.time,
                        "", 0, 0);
    *out +=
        records +
        std::string(padding_bytes(archive_format::tar, static_cast<int64_t>(records.size())), '\0');
  }
  // A hard link has type '1', so its size field is 0 even when m.size is not: no data follows it.
  bool data = type == '0';
  *out +=
      ustar_block(name, type, m.mode & 07777, m.uid, m.gid, data ? m.size : 0, m.time, link,
                  is_device(m.mode) ? m.device_major : 0, is_device(m.mode) ? m.device_minor : 0);
  return true;
}

}  // namespace

// The sort is stable and leaves duplicates side by side, where unwritable finds and refuses them.
void order_xattrs(std::vector<std::pair<std::string, std::string>>* xattrs) {
  std::stable_sort(xattrs->begin(), xattrs->end(), [](const auto& a, const auto& b) {
    bool a_first = a.first == capability_attribute_name;
    bool b_first = b.first == capability_attribute_name;
    return a_first != b_first ? a_first : a.first < b.first;
  });
}

bool member_headers(archive_format format, const member_form& m, std::string* out,
                    std::string* err) {
  if (format == archive_format::tar)
    return tar_member_headers(m, out, err);
  std::string problem = unwritable(m);
  if (problem.empty() && !m.xattrs.empty())
    problem = "attributes, which newc cannot carry";
  // hard_link is tested by itself because type_flag gives '1', not 0, for a hard link; newc tells
  // of shared files by inode and link count instead.
  if (problem.empty() && (m.hard_link || type_flag(m) == 0))
    problem = "a member of a type newc does not carry";
  if (!problem.empty())
    return failed(err, shown_name(m.name) + ": " + problem);
  *out = newc_bytes(m);
  return true;
}

size_t padding_bytes(archive_format format, int64_t size) {
  uint64_t unit = format == archive_format::tar ? tar_block_bytes : 4;
  // The outer remainder turns a full unit into nothing: in tar, 600 bytes get 424 zeros and 1024
  // get none.
  return static_cast<size_t>((unit - static_cast<uint64_t>(size) % unit) % unit);
}

std::string end_of_archive(archive_format format) {
  if (format == archive_format::tar)
    return std::string(2 * tar_block_bytes, '\0');
  // The trailer keeps member_form's defaults, mode 0 and one link among them, and goes straight to
  // newc_bytes without the checks of member_headers.
  member_form trailer;
  trailer.name = newc_trailer_name;
  return newc_bytes(trailer);
}

std::string tar_field_at(const std::string& headers, size_t at) {
  bool extended = headers.size() > tar_block_bytes && headers[type_at] == 'x';
  // Where the last block, the member's own ustar header, begins. With headers of 1536 bytes that
  // is 1024: byte 100 is in the extended header's mode field, byte 700 in its records, byte 1124
  // in the member's own mode field.
  size_t last = headers.size() >= tar_block_bytes ? headers.size() - tar_block_bytes : 0;
  std::string whose = "its ";
  if (extended && at < tar_block_bytes) {
    whose = "its extended header's ";
  } else if (extended && at < last) {
    return "its extended header's records";
  } else if (at >= last) {
    at -= last;
  }
  for (const ustar_field& field : ustar_fields) {
    if (at >= field.at && at < field.at + field.width)
      return whose + field.name + " field";
  }
  return whose + "header";
}

std::string newc_field_at(size_t at) {
  if (at < 6)
    return "its magic";
  // Byte 54 gives 1 + 48 / 8 = 7, the size.
  if (at < newc_header_bytes)
    return std::string("its ") + newc_fields[1 + (at - 6) / 8] + " field";
  return "its name, its link target or the padding after them";
}

// The caller provides all 110 header bytes and has checked the magic, which is skipped here. On
// failure the result is the offset of the first wrong character, and the numbers from that field
// on are not set.
int read_newc_numbers(const char* header, uint32_t (&out)[newc_number_count]) {
  for (size_t field = 0; field < newc_number_count; ++field) {
    size_t at = 6 + 8 * field;
    uint32_t value = 0;
    for (size_t i = at; i < at + 8; ++i) {
      char c = header[i];
      // Capital A to F are refused, since newc_bytes writes lowercase only.
      int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (digit < 0)
        return static_cast<int>(at);
      value = value << 4 | static_cast<uint32_t>(digit);
    }
    out[field] = value;
  }
  return -1;
}

bool read_tar_size_field(const char* field, int64_t* out) {
  int64_t value = 0;
  // Eleven octal digits reach 8589934591 at most, so the value cannot overflow. A larger size,
  // written over the blank or in base-256, is refused.
  for (int i = 0; i < 11; ++i) {
    if (field[i] < '0' || field[i] > '7')
      return false;
    value = value * 8 + (field[i] - '0');
  }
  if (field[11] != ' ')
    return false;
  *out = value;
  return true;
}

bool tar_checksum_holds(const char* header) {
  char expected[8];
  // Compares the whole field and not just its value, so a correct sum with other padding or
  // terminators fails.
  put_checksum(header, expected);
  return memcmp(expected, header + checksum_at, 8) == 0;
}

// Reads each number loosely, writes it back by the rules and compares. A mode of seven digits and
// a zero, 0000644, reads as 0644 but is written back as 000644, a blank and a zero, so it is
// reported. So is base-256 used for a value that octal could hold.
int tar_malformed_number_at(const char* header) {
  for (const ustar_field& number : ustar_fields) {
    if (number.digits == 0)
      continue;
    const unsigned char* field = reinterpret_cast<const unsigned char*>(header) + number.at;
    uint64_t value = 0;
    if (field[0] & 0x80) {
      value = field[0] & 0x7f;
      for (size_t i = 1; i < number.width; ++i)
        value = value << 8 | field[i];
    } else {
      for (size_t i = 0; i < number.width && field[i] >= '0' && field[i] <= '7'; ++i)
        value = value * 8 + (field[i] - '0');
    }
    // A full block, because put_number_field places the field by its offset in a header; only that
    // field is filled and compared.
    char written[tar_block_bytes];
    put_number_field(written, number, value);
    if (memcmp(written + number.at, field, number.width) != 0)
      return static_cast<int>(number.at);
  }
  return -1;
}

bool in_tar_checksum(const std::string& headers, size_t at) {
  size_t in_block = at % tar_block_bytes;
  // Only the first and last blocks are headers; the same offset in a block between them belongs to
  // the records.
  bool block_start = at - in_block == 0 || at - in_block == headers.size() - tar_block_bytes;
  return block_start && in_block >= checksum_at && in_block < checksum_at + 8;
}
