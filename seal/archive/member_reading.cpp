/*
 * Reads one member's headers from an archive's descriptor, limits and checks them, and turns them
 * into a member_form. read_member_headers comes first and fills a raw_member with exactly the
 * header bytes, or marks the end of the archive; decode_member then gives libarchive those bytes
 * from memory and never touches the descriptor. Sizes that decide how much to read are checked
 * against limits before the read. A refusal returns false and leaves its kind, offset and wording
 * in a member_fault.
 */
#include "seal/archive/member_reading.h"

#include <archive.h>
#include <archive_entry.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/shown_name.h"
#include "manifest/entry_check.h"
#include "base/holders.h"
#include "seal/io/file_io.h"

namespace {

// libarchive's reader, released on every path.
void free_archive_reader(struct archive* reader) {
  archive_read_free(reader);
}
using archive_reader_holder = holder<struct archive*, nullptr, free_archive_reader>;

// No unpacker gives an owner beyond this: chown takes the next value, -1, for "unchanged".
constexpr int64_t largest_owner = 4294967294;
// Shared by the two checksum tests in read_tar_headers, on the member's first block and on the
// ustar header after its records.
constexpr char bad_checksum[] =
    "a header whose checksum is not the sum of its bytes (damaged, or not a tar header)";

// Returns false so that a caller can record the fault and leave in one statement. The member's
// name in the fault is left as it was.
bool fail(member_fault* fault, int64_t offset, const std::string& what,
          decltype(member_fault::kind) kind = member_fault::bounded) {
  fault->kind = kind;
  fault->offset = offset;
  fault->what = what;
  return false;
}
bool departs(member_fault* fault, int64_t offset, const std::string& what) {
  return fail(fault, offset, what, member_fault::departs);
}

// What a tar header of this type is, for the line that refuses it.
std::string tar_type_words(char type) {
  switch (type) {
    case 'S':
      return "a GNU sparse file";
    case 'L':
    case 'K':
      return "a GNU long name";
    case 'g':
      return "a global extended header";
    case 'V':
      return "a GNU volume header";
    // read_tar_headers has consumed one 'x' header before it looks at the type that ends up here,
    // so another is a second one.
    case 'x':
      return "a second extended header";
    default:
      // The string is built with an explicit length so that a type byte of zero is still one
      // character to show.
      return std::string("a member of type ") + shown_name(std::string(1, type));
  }
}

std::string reader_problem(struct archive* reader) {
  // libarchive may have no message set, and a null pointer must not reach std::string.
  const char* text = archive_error_string(reader);
  return text != nullptr ? text : "damaged or truncated";
}

// Expects a fresh raw: end is only ever set here, not cleared. The checks run from cheap to
// specific: length, zero block, checksum, extended size, type, number fields.
bool read_tar_headers(int fd, int64_t at, raw_member* raw, member_fault* fault) {
  std::string block;
  if (!read_archive_bytes(fd, at, tar_block_bytes, &block, fault))
    return false;
  if (block.empty())
    return fail(fault, at, "truncated: the archive ends without its end-of-archive blocks");
  if (block.size() < tar_block_bytes)
    return fail(fault, at, "truncated in a header");
  // Has to come before the checksum test, which a block of zeros fails: with the field counted as
  // blanks its sum is 256, not zero bytes. The headers stay unset in this case.
  if (block == std::string(tar_block_bytes, '\0')) {
    raw->end = true;
    return true;
  }
  if (!tar_checksum_holds(block.data()))
    return fail(fault, at, bad_checksum);
  raw->headers = block;
  if (block[156] == 'x') {
    int64_t records = 0;
    if (!read_tar_size_field(block.data() + 124, &records))
      return departs(fault, at + 124, "its extended header's size field");
    // The extended block, its padded records and the ustar block. Records of 600 bytes give 600 +
    // 424 + 1024 = 2048, of which the first 512 are already in hand.
    int64_t header_bytes = records +
                           static_cast<int64_t>(padding_bytes(archive_format::tar, records)) +
                           2 * static_cast<int64_t>(tar_block_bytes);
    // Checked before the read below, which allocates the full length up front.
    if (header_bytes > largest_member_header) {
      return fail(fault, at,
                  "headers of " + std::to_string(header_bytes) + " bytes, over " +
                      std::to_string(largest_member_header));
    }
    std::string rest;
    size_t rest_bytes = static_cast<size_t>(header_bytes) - tar_block_bytes;
    if (!read_archive_bytes(fd, at + static_cast<int64_t>(tar_block_bytes), rest_bytes, &rest,
                            fault)) {
      return false;
    }
    if (rest.size() < rest_bytes)
      return fail(fault, at, "truncated in its headers");
    raw->headers += rest;
    if (!tar_checksum_holds(raw->headers.data() + raw->headers.size() - tar_block_bytes))
      return fail(fault, at + header_bytes - static_cast<int64_t>(tar_block_bytes), bad_checksum);
  }
  // Zero without an extended header, when the only block is also the last.
  size_t ustar = raw->headers.size() - tar_block_bytes;
  char type = raw->headers[ustar + 156];
  // Zero is tested first because strchr would find it as the end of the list. The type goes before
  // the number fields so that a foreign header is refused by what it is and not by an odd field
  // inside it.
  if (type == 0 || strchr("0123456", type) == nullptr)
    return departs(fault, at + static_cast<int64_t>(ustar) + 156, tar_type_words(type));
  // Without an extended header both offsets are 0 and the same block is simply checked twice. With
  // one, the earlier block is checked first, so the fault gives the lowest offset.
  for (size_t header : {size_t{0}, ustar}) {
    int field = tar_malformed_number_at(raw->headers.data() + header);
    if (field >= 0) {
      size_t in_headers = header + static_cast<size_t>(field);
      return departs(fault, at + static_cast<int64_t>(in_headers),
                     tar_field_at(raw->headers, in_headers));
    }
  }
  return true;
}

bool read_newc_headers(int fd, int64_t at, raw_member* raw, member_fault* fault) {
  std::string header;
  if (!read_archive_bytes(fd, at, newc_header_bytes, &header, fault))
    return false;
  // newc has no end mark but its trailer member, so running out of bytes here is a fault and not a
  // normal end.
  if (header.size() < newc_header_bytes)
    return fail(fault, at, "truncated or damaged: no end-of-archive record where it should be");
  if (header.compare(0, 6, "070701") != 0)
    return departs(fault, at, "its magic, which pack writes 070701");
  uint32_t numbers[newc_number_count];
  int malformed = read_newc_numbers(header.data(), numbers);
  if (malformed >= 0)
    return departs(fault, at + malformed, newc_field_at(static_cast<size_t>(malformed)));
  uint32_t mode = numbers[1];
  uint32_t size = numbers[6];
  uint32_t name_bytes = numbers[11];  // with its ending zero
  // The count includes the ending zero, so 0 cannot be right; it is tested before 1 is taken away,
  // as the subtraction would wrap.
  if (name_bytes == 0 || name_bytes - 1 > longest_member_name) {
    return fail(fault, at,
                "a name of " + std::to_string(static_cast<int64_t>(name_bytes) - 1) +
                    " bytes, over " + std::to_string(longest_member_name));
  }
  bool symbolic = (mode & S_IFMT) == S_IFLNK;
  if (symbolic && size > longest_link_target) {
    return fail(fault, at,
                "a link target of " + std::to_string(size) + " bytes, over " +
                    std::to_string(longest_link_target));
  }
  // A link named setup with a 7-byte target: 110 + 6 = 116 needs no padding, and 7 + 1 for the
  // target makes 124. The target is read along with the header because libarchive takes it from
  // there; a regular file's data is left out.
  size_t named = newc_header_bytes + name_bytes;
  size_t header_bytes = named + padding_bytes(archive_format::cpio, static_cast<int64_t>(named));
  if (symbolic)
    header_bytes += size + padding_bytes(archive_format::cpio, size);
  std::string rest;
  if (!read_archive_bytes(fd, at + static_cast<int64_t>(newc_header_bytes),
                          header_bytes - newc_header_bytes, &rest, fault)) {
    return false;
  }
  raw->headers = header + rest;
  if (raw->headers.size() < header_bytes)
    return fail(fault, at, "truncated in its header");
  // sizeof counts the ending zero, so the comparison takes in all 11 bytes and a name that merely
  // begins like the trailer does not match. Only the name decides; the trailer's other fields are
  // not compared here.
  raw->end =
      name_bytes == sizeof newc_trailer_name &&
      raw->headers.compare(newc_header_bytes, name_bytes, newc_trailer_name, name_bytes) == 0;
  return true;
}

}  // namespace

std::string not_as_packed(int64_t offset, const std::string& what) {
  return "not as fw-seal pack writes it from byte " + std::to_string(offset) + " (" + what + ")" +
         not_packed;
}

// Reaching the end of the file is not a failure: out is cut to what was read and the result is
// true, so callers compare its size with what they asked for. pread leaves the descriptor's
// position alone.
bool read_archive_bytes(int fd, int64_t offset, size_t length, std::string* out,
                        member_fault* fault) {
  out->resize(length);
  size_t done = 0;
  // One pread may return less than asked, so reading goes on until the length is reached or a read
  // gives 0.
  while (done < length) {
    ssize_t got = pread(fd, out->data() + done, length - done, offset + static_cast<int64_t>(done));
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return fail(fault, offset, "cannot be read (" + errno_text(errno) + ")",
                  member_fault::unreadable);
    if (got == 0)
      break;
    done += static_cast<size_t>(got);
  }
  out->resize(done);
  return true;
}

bool read_member_headers(int fd, enum archive_format format, int64_t at, raw_member* out,
                         member_fault* fault) {
  out->offset = at;
  return format == archive_format::tar ? read_tar_headers(fd, at, out, fault)
                                       : read_newc_headers(fd, at, out, fault);
}

// Expects a fresh form, as attributes are appended to what it holds. Names and values are copied
// into it, because the entry belongs to the reader, which is released on return.
bool decode_member(const raw_member& raw, enum archive_format format, member_form* form,
                   member_fault* fault) {
  archive_reader_holder reader(archive_read_new());
  if (!reader)
    return fail(fault, raw.offset, "libarchive cannot start a reader", member_fault::unreadable);
  // Only the archive's known format is enabled, so libarchive does not guess among others.
  bool set = format == archive_format::tar
                 ? archive_read_support_format_tar(reader.get()) == ARCHIVE_OK
                 : archive_read_support_format_cpio(reader.get()) == ARCHIVE_OK;
  if (!set ||
      archive_read_open_memory(reader.get(), raw.headers.data(), raw.headers.size()) != ARCHIVE_OK)
    return fail(fault, raw.offset, reader_problem(reader.get()), member_fault::unreadable);
  struct archive_entry* entry = nullptr;
  // A warning still yields a usable entry and passes; anything worse is refused.
  if (archive_read_next_header(reader.get(), &entry) < ARCHIVE_WARN) {
    return departs(fault, raw.offset,
                   "headers libarchive cannot read: " + reader_problem(reader.get()));
  }
  const char* name = archive_entry_pathname(entry);
  if (name == nullptr)
    return fail(fault, raw.offset, "a name that cannot be read");
  form->name = name;
  // Takes off the slash that tar_member_headers adds for directories, so that it is not doubled
  // when the headers are built again. A name that is only a slash is kept.
  if (archive_entry_filetype(entry) == AE_IFDIR && form->name.size() > 1 &&
      form->name.back() == '/') {
    form->name.pop_back();
  }
  // A tar name may come from a path record, limited until now only by the size of all the headers
  // together.
  if (form->name.size() > longest_member_name) {
    return fail(fault, raw.offset,
                "a name of " + std::to_string(form->name.size()) + " bytes, over " +
                    std::to_string(longest_member_name));
  }
  la_int64_t uid = archive_entry_uid(entry);
  la_int64_t gid = archive_entry_gid(entry);
  if (uid < 0 || uid > largest_owner || gid < 0 || gid > largest_owner) {
    fault->name = form->name;
    return fail(
        fault, raw.offset,
        "owner " + std::to_string(uid) + ":" + std::to_string(gid) + ", which no unpacker gives");
  }
  form->mode = archive_entry_mode(entry);
  form->uid = static_cast<uint32_t>(uid);
  form->gid = static_cast<uint32_t>(gid);
  // Limits the time to one step beyond either end: -5 becomes -1, which unwritable still refuses.
  form->time = std::clamp<int64_t>(archive_entry_mtime(entry), -1, latest_member_time + 1);
  form->size = archive_entry_size(entry);
  const char* hard = archive_entry_hardlink(entry);
  const char* target = archive_entry_symlink(entry);
  form->hard_link = hard != nullptr;
  if (form->hard_link && (form->mode & S_IFMT) == 0)
    form->mode |= S_IFREG;  // libarchive gives a hard link no type of its own
  form->link = hard != nullptr ? hard : target != nullptr ? target : "";
  form->device_major = static_cast<uint32_t>(archive_entry_rdevmajor(entry));
  form->device_minor = static_cast<uint32_t>(archive_entry_rdevminor(entry));
  form->inode = static_cast<uint32_t>(archive_entry_ino64(entry));
  form->links = archive_entry_nlink(entry);
  archive_entry_xattr_reset(entry);
  const char* attribute = nullptr;
  const void* value = nullptr;
  size_t size = 0;
  // Values are copied by length, so zero bytes inside them survive.
  while (archive_entry_xattr_next(entry, &attribute, &value, &size) == ARCHIVE_OK)
    form->xattrs.emplace_back(attribute, std::string(static_cast<const char*>(value), size));
  // In the order pack writes them, whatever order libarchive lists them in: the bytes compared
  // then show whether the archive holds them so.
  order_xattrs(&form->xattrs);
  return true;
}
