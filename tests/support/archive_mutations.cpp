/*
 * Builds a random package tree, has fw-seal seal and pack it, and makes one change to an archive
 * it is given. The random choices here come from the generator passed down by pointer, so the
 * order of the draws is part of a case: a draw added, dropped or moved changes what the later ones
 * give. generate_package goes through build_tree, seal, set_times and pack in that order. mutate
 * works on archive bytes alone: it finds the members through spans_of and changes them itself or
 * in a helper, which returns a new string and leaves its input as it was.
 */
#include "tests/support/archive_mutations.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "seal/archive/member_form.h"
#include "tests/support/archive_builder.h"
#include "tests/support/package_builder.h"
#include "tests/support/test_support.h"

namespace {

// Takes a plain remainder and not std::uniform_int_distribution, whose results the standard leaves
// to each library, while the numbers of mt19937_64 are fixed. A bound of 0 gives 0 and uses up no
// draw.
uint64_t below(std::mt19937_64* rng, uint64_t bound) {
  return bound == 0 ? 0 : (*rng)() % bound;
}

bool chance(std::mt19937_64* rng, unsigned percent) {
  return below(rng, 100) < percent;
}

// Bytes of the seed's, not the system's: a seed replays its archives byte for byte.
std::string drawn_bytes(std::mt19937_64* rng, size_t count) {
  std::string bytes(count, '\0');
  for (char& c : bytes)
    c = static_cast<char>((*rng)() & 0xff);
  return bytes;
}

// A name part: mostly short and plain, sometimes long enough for an extended header, sometimes
// with the bytes names carry that a reader may take apart (a blank, a newline, a backslash, a
// byte that is no UTF-8).
std::string name_part(std::mt19937_64* rng) {
  static const char plain[] = "abcdefghijklmnopqrstuvwxyz0123456789._-";
  static const char odd[] = " \n\\\xff\xc3\t=";
  // Long parts run from 80 to 249 bytes, within the 255 Linux allows one name, and short ones from
  // 1 to 12, so a part is never empty.
  size_t length = chance(rng, 15) ? 80 + below(rng, 170) : 1 + below(rng, 12);
  std::string part;
  for (size_t i = 0; i < length; ++i) {
    // `sizeof - 1` leaves out the closing NUL, which no file name can hold. Neither alphabet has a
    // slash, so a part stays one path component.
    part += chance(rng, 4) ? odd[below(rng, sizeof odd - 1)] : plain[below(rng, sizeof plain - 1)];
  }
  if (part == "." || part == "..")
    part += "x";
  return part;
}

// Owners of every width a ustar field writes: six octal digits, seven, eight, base-256.
uint32_t any_owner(std::mt19937_64* rng) {
  // The edges in octal: 262143 is 777777, 2097151 is 7777777 and 16777215 is 77777777, while
  // 16777216 needs a ninth digit that an eight-byte field has no room for. 4294967295 is not
  // listed: chown takes it as "leave this id alone".
  static const uint32_t owners[] = {0,       1,       1000,     65534,    262143,     262144,
                                    2097151, 2097152, 16777215, 16777216, 4294967294u};
  return chance(rng, 50) ? 0 : owners[below(rng, sizeof owners / sizeof owners[0])];
}

// A directory gets all its owner's bits on top, so 0444 becomes 0744; a file's mode is used as
// listed, special bits included.
mode_t any_mode(std::mt19937_64* rng, bool directory) {
  static const mode_t modes[] = {0644, 0600, 0755, 0700, 0444, 04755, 02755, 06750, 01777, 0640};
  mode_t mode = modes[below(rng, sizeof modes / sizeof modes[0])];
  return directory ? mode | 0700 : mode;
}

// Both calls follow a symbolic link, so build_tree does not bring its links here but gives them
// their owner with lchown.
void own(const std::string& path, std::mt19937_64* rng, mode_t mode) {
  if (chown(path.c_str(), any_owner(rng), any_owner(rng)) != 0)
    fail_with_errno("chown " + path);
  if (chmod(path.c_str(), mode) != 0)  // after the chown, which drops the special bits
    fail_with_errno("chmod " + path);
}

// The package: check and patch (check leaves /mnt/ramdisk/check.ran), an image, and entries of
// every kind at random below them.
void build_tree(std::mt19937_64* rng, const std::string& root) {
  plain_tree tree(root);
  tree.add_scripts(": >/mnt/ramdisk/check.ran\n", ": >/mnt/ramdisk/patch.ran\n");
  tree.set_image(drawn_bytes(rng, 16 + below(rng, 5000)));
  // The empty string stands for setup itself, so the first round has a parent to draw; each
  // directory made later joins the list, and entries nest.
  std::vector<std::string> directories = {""};
  std::vector<std::string> files;
  size_t entries = 4 + below(rng, 14);
  for (size_t i = 0; i < entries; ++i) {
    std::string parent = directories[below(rng, directories.size())];
    std::string relative = (parent.empty() ? "" : parent + "/") + name_part(rng);
    std::string path = tree.setup() + "/" + relative;
    // Names are drawn blindly, so one may repeat or hit the package's own scripts; such a round
    // adds nothing, and 4 to 17 rounds may leave fewer entries. The limit bounds nesting: a parent
    // of 590 bytes, a slash and a 12-byte part make 603 and are passed over.
    if (relative.size() > 600 || path_exists(path) || relative == "check" || relative == "patch")
      continue;
    switch (below(rng, 9)) {
      case 0:
      case 1:
        make_dirs(path);
        own(path, rng, any_mode(rng, true));
        directories.push_back(relative);
        break;
      case 2:
        // A hard link needs a file to share, so until one exists this round writes a file instead.
        // The link gets no owner or mode of its own, since it shares the file's inode.
        if (!files.empty()) {
          if (link((tree.setup() + "/" + files[below(rng, files.size())]).c_str(), path.c_str()) !=
              0)
            fail_with_errno("link " + path);
          break;
        }
        [[fallthrough]];
      case 3:
      case 4: {
        write_file(path, drawn_bytes(rng, below(rng, 3000)));
        own(path, rng, any_mode(rng, false));
        files.push_back(relative);
        break;
      }
      case 5: {
        // A long target has 101 to 300 bytes, past the 100 of a ustar header's link field, so that
        // header alone cannot hold it.
        std::string target =
            chance(rng, 20) ? std::string(101 + below(rng, 200), 't') : name_part(rng);
        // As BusyBox leaves every link: root's, in the group of a set-group-ID directory.
        struct stat dir;
        if (symlink(target.c_str(), path.c_str()) != 0 ||
            lstat(path.substr(0, path.rfind('/')).c_str(), &dir) != 0 ||
            lchown(path.c_str(), 0, (dir.st_mode & S_ISGID) != 0 ? dir.st_gid : 0) != 0) {
          fail_with_errno("symlink " + path);
        }
        break;
      }
      case 6:
        if (mkfifo(path.c_str(), 0600) != 0)
          fail_with_errno("mkfifo " + path);
        // The mask drops the set-id and sticky bits, so 04755 becomes 0755.
        own(path, rng, any_mode(rng, false) & 0777);
        break;
      case 7: {
        static const unsigned numbers[] = {0, 1, 3, 90, 255, 4095, 262143, 262144, 1048575};
        // The major number comes from the first six entries, up to 4095, the most that Linux's
        // twelve bits hold. The minor number may be any of the nine, up to 1048575, which is
        // twenty bits.
        unsigned major_number = numbers[below(rng, 6)];
        unsigned minor_number = numbers[below(rng, sizeof numbers / sizeof numbers[0])];
        mode_t type = chance(rng, 50) ? S_IFCHR : S_IFBLK;
        if (mknod(path.c_str(), type | 0600, makedev(major_number, minor_number)) != 0)
          fail_with_errno("mknod " + path);
        own(path, rng, any_mode(rng, false) & 0777);
        break;
      }
      default:
        // A control file at the top: left as it stands, digested.
        if (parent.empty()) {
          static const char* controls[] = {"install", "release-list", "sign.sf"};
          std::string control = tree.setup() + "/" + controls[below(rng, 3)];
          if (!path_exists(control))
            write_file(control, drawn_bytes(rng, below(rng, 200)));
        }
        break;
    }
  }
}

// Every entry below `path`, and `path`, at `time`: pack writes the times as they stand, and the
// seed's archive should not carry the clock's.
void set_times(const std::string& path, int64_t time) {
  struct stat status;
  // lstat here and AT_SYMLINK_NOFOLLOW below keep the walk on the entries themselves: a link to a
  // directory is stamped but not entered, and a dangling link is no error.
  if (lstat(path.c_str(), &status) != 0)
    fail_with_errno("lstat " + path);
  if (S_ISDIR(status.st_mode)) {
    DIR* directory = opendir(path.c_str());
    if (directory == nullptr)
      fail_with_errno("opendir " + path);
    // The names are gathered and the directory closed before going down, so a deep tree does not
    // hold a descriptor open for each level.
    std::vector<std::string> names;
    while (struct dirent* entry = readdir(directory)) {
      if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
        names.push_back(entry->d_name);
    }
    closedir(directory);
    for (const std::string& name : names)
      set_times(path + "/" + name, time);
  }
  // A directory is stamped after it has been read, since listing it can move its access time.
  struct timespec times[2] = {{time, 0}, {time, 0}};
  if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    fail_with_errno("utimensat " + path);
}

// `digits` is a least width: 420 in 7 digits is 0000644, but 4096 in 3 digits is still 10000, with
// nothing cut off.
std::string octal_text(uint64_t value, int digits) {
  char text[32];
  snprintf(text, sizeof text, "%0*llo", digits, static_cast<unsigned long long>(value));
  return text;
}

std::string hex_text8(uint32_t value) {
  char text[16];
  snprintf(text, sizeof text, "%08x", value);
  return text;
}

// Ways to write a number field that some reader takes for a number.
std::string any_number_text(std::mt19937_64* rng, size_t width, uint64_t value) {
  // Take width 8 and value 420, octal 644. Case 1 gives a newline, 000644 and a blank; case 5
  // fills all eight bytes with 00000644 and leaves no terminator; case 6 gives the decimal 420,
  // which is 272 to a reader that takes it for octal.
  switch (below(rng, 8)) {
    case 0:
      return octal_text(value + 1 + below(rng, 7), static_cast<int>(width - 1)) + " ";
    case 1:
      return "\n" + octal_text(value, static_cast<int>(width - 2)) + " ";
    case 2:
      return " " + octal_text(value, static_cast<int>(width - 2)) + " ";
    case 3:
      return octal_text(value, static_cast<int>(width - 1)) + "\n";
    case 4: {
      std::string base256(width, '\0');
      uint64_t v = value;
      // Fills from the last byte back and stops before byte 0, which carries the base-256 mark. In
      // eight bytes 420 becomes 80 00 00 00 00 00 01 a4.
      for (size_t i = width; i-- > 1; v >>= 8)
        base256[i] = static_cast<char>(v & 0xff);
      base256[0] = static_cast<char>(0x80);
      return base256;
    }
    case 5:
      return octal_text(value, static_cast<int>(width));
    case 6:
      return std::to_string(value);
    default:
      return "-" + octal_text(value, static_cast<int>(width - 2));
  }
}

// A ustar field of every kind, by its offset and width.
struct field {
  size_t at;
  size_t width;
  bool number;
};
// The fields follow each other without a gap from 0 to 512, so each byte of a header belongs to
// one. The checksum at 148 and the type at 156 are not marked as numbers, as tar_field_changed
// picks them out by offset before it looks at the flag.
constexpr field ustar_fields[] = {
    {0, 100, false},   {100, 8, true},   {108, 8, true},   {116, 8, true},    {124, 12, true},
    {136, 12, true},   {148, 8, false},  {156, 1, false},  {157, 100, false}, {257, 6, false},
    {263, 2, false},   {265, 32, false}, {297, 32, false}, {329, 8, true},    {337, 8, true},
    {345, 155, false}, {500, 12, false}};

std::string changed_text(std::mt19937_64* rng, const std::string& old, size_t width) {
  // The text stops at the first NUL, so the changes work on its visible end: "root" in a 32-byte
  // field can become "rootx" or "roo".
  std::string text = old.substr(0, strnlen(old.c_str(), width));
  switch (below(rng, 5)) {
    case 0:
      return "";
    case 1:
      return text + "x";
    case 2:
      return text.empty() ? "root" : text.substr(0, text.size() - 1);
    case 3:
      return std::string(width, 'A');
    default: {
      static const char* texts[] = {"root", "daemon",      "ustar  ", "ustar",  "00",
                                    "  ",   "setup/check", "../x",    "/etc/x", "setup/"};
      return texts[below(rng, sizeof texts / sizeof texts[0])];
    }
  }
}

std::string tar_field_changed(std::mt19937_64* rng, uint64_t number, const std::string& archive) {
  std::vector<member_span> spans = spans_of(archive_format::tar, archive);
  const member_span& span = spans[below(rng, spans.size())];
  // The two offsets differ when an extended header stands before the member's own; a quarter of
  // the draws then change that one instead.
  bool extended = span.ustar != span.headers && chance(rng, 25);
  size_t header_at = extended ? span.headers : span.ustar;
  std::string header = archive.substr(header_at, 512);
  // Kinds 2 and 3 share a field: numbers 2 and 3 take the one at 0, 12 and 13 the one at 100, and
  // 172 starts over at 0.
  const field& f = ustar_fields[number / 10 % (sizeof ustar_fields / sizeof ustar_fields[0])];
  if (f.at == 148) {
    // XOR with 1 to 7 turns an octal digit into a different octal digit, '5' with 3 into '6', so
    // the field still reads as a number but is no longer the header's sum. Calling fix_checksum
    // here would undo the change.
    header[148 + below(rng, 6)] ^= static_cast<char>(1 + below(rng, 7));
  } else if (f.at == 156) {
    static const char types[] = "0123456712xgLKSVZ5\0";
    // The written-out \0 is one of the choices, being the old mark of a regular file; `sizeof - 1`
    // drops only the literal's own terminator.
    header[156] = types[below(rng, sizeof types - 1)];
    fix_checksum(&header);
  } else {
    uint64_t value = 0;
    // Reads the leading octal digits and stops at the first other byte, so a field that opens with
    // a blank, a NUL or a base-256 mark counts as 0.
    for (size_t i = f.at; i < f.at + f.width && header[i] >= '0' && header[i] <= '7'; ++i)
      value = value * 8 + static_cast<uint64_t>(header[i] - '0');
    std::string text = f.number ? any_number_text(rng, f.width, value)
                                : changed_text(rng, header.substr(f.at, f.width), f.width);
    put_field(&header, f.at, f.width, text);
    // With a stale sum a reader could refuse the header for its checksum and never come to the
    // changed field.
    fix_checksum(&header);
  }
  return archive.substr(0, header_at) + header + archive.substr(header_at + 512);
}

std::string newc_field_changed(std::mt19937_64* rng, uint64_t number, const std::string& archive) {
  std::vector<member_span> spans = spans_of(archive_format::cpio, archive);
  const member_span& span = spans[below(rng, spans.size())];
  // The magic takes six bytes and thirteen fields of eight hex digits follow. Number 72 gives 7,
  // so the offset is 6 + 6 * 8 = 54, the file size; number 132 gives 13 and reaches the last
  // field, at 102.
  size_t at = span.headers + (number / 10 % 14 == 0 ? 0 : 6 + (number / 10 % 14 - 1) * 8);
  std::string out = archive;
  if (at == span.headers) {
    static const char* magics[] = {"070702", "070707", "070701 ", "07070"};
    std::string magic = magics[below(rng, 4)];
    // Cut or padded to six bytes so that the fields behind keep their offsets: "07070" gains one
    // blank.
    return out.replace(at, 6,
                       magic.substr(0, 6).append(6 - std::min<size_t>(6, magic.size()), ' '));
  }
  // The value has 32 bits and wraps in the cases below: one less than 0 is ffffffff, and the text
  // stays eight digits long.
  uint32_t value = static_cast<uint32_t>(strtoul(archive.substr(at, 8).c_str(), nullptr, 16));
  std::string text;
  switch (below(rng, 6)) {
    case 0:
      text = hex_text8(value + 1);
      break;
    case 1:
      text = hex_text8(value - 1);
      break;
    case 2: {
      text = hex_text8(value);
      for (char& c : text)
        c = static_cast<char>(toupper(c));
      // A value without letters has no upper case to differ by: 000081a4 becomes 000081A4, but
      // 00000021 would stay as it is and becomes X0000021.
      if (text == hex_text8(value))
        text[0] = 'X';
      break;
    }
    case 3:
      text = " " + hex_text8(value).substr(1);
      break;
    case 4:
      text = hex_text8(static_cast<uint32_t>((*rng)()));
      break;
    default:
      text = "0x" + hex_text8(value).substr(2);
      break;
  }
  return out.replace(at, 8, text);
}

// Another time for every member, as the rules write it (the names of one file keep one time):
// such an archive is pack's bytes still.
std::string time_changed(std::mt19937_64* rng, archive_format format, const std::string& archive) {
  uint32_t time = static_cast<uint32_t>(below(rng, 0xffffffffu));
  std::string out = archive;
  // The spans come from the archive as given and stay right for `out`, since each replacement is
  // as long as what it replaces.
  for (const member_span& span : spans_of(format, archive)) {
    if (format == archive_format::cpio) {
      out.replace(span.headers + 46, 8, hex_text8(time));
      continue;
    }
    // Without an extended header both offsets are the same, and the second pass writes the same
    // bytes again.
    for (size_t header_at : {span.headers, span.ustar}) {
      std::string header = out.substr(header_at, 512);
      put_field(&header, 136, 12, octal_text(time, 11) + " ");
      fix_checksum(&header);
      out.replace(header_at, 512, header);
    }
  }
  return out;
}

std::string any_record(std::mt19937_64* rng) {
  static const char* records[][2] = {{"size", "0"},
                                     {"size", "512"},
                                     {"uid", "0"},
                                     {"uid", "1000"},
                                     {"gid", "5"},
                                     {"uname", "root"},
                                     {"uname", "daemon"},
                                     {"gname", "root"},
                                     {"mtime", "1.5"},
                                     {"atime", "86400"},
                                     {"path", "setup/check"},
                                     {"path", "setup/x"},
                                     {"linkpath", "/etc"},
                                     {"SCHILY.devmajor", "90"},
                                     {"SCHILY.devminor", "6"},
                                     {"GNU.sparse.major", "1"},
                                     {"GNU.sparse.size", "4096"},
                                     {"hdrcharset", "BINARY"},
                                     {"comment", "hello"},
                                     {"SCHILY.xattr.user.x", "y"},
                                     {"LIBARCHIVE.xattr.user.y", "eg=="},
                                     {"SCHILY.xattr.security.capability", "\x01"}};
  const auto& record = records[below(rng, sizeof records / sizeof records[0])];
  std::string text = pax_record(record[0], record[1]);
  if (chance(rng, 10))
    text.back() = 'X';  // without its newline
  return text;
}

std::string record_added(std::mt19937_64* rng, const std::string& archive) {
  std::vector<member_span> spans = spans_of(archive_format::tar, archive);
  const member_span& span = spans[below(rng, spans.size())];
  std::string records;
  if (span.ustar != span.headers) {
    // The first eleven bytes are taken for octal digits unchecked, so the extended header must
    // carry its size as plain octal.
    uint64_t size = 0;
    for (size_t i = span.headers + 124; i < span.headers + 135; ++i)
      size = size * 8 + static_cast<uint64_t>(archive[i] - '0');
    records = archive.substr(span.headers + 512, size);
  }
  std::string record = any_record(rng);
  // In pax the later of two records with one key wins, so the side decides whether the new record
  // overrides the member's own or is overridden.
  records = chance(rng, 50) ? record + records : records + record;
  std::string header = extended_header('x', records);
  std::string first = archive.substr(span.headers, 512);
  if (span.ustar != span.headers) {
    // The extended header's own block as it was, but for its size.
    put_field(&first, 124, 12, octal_text(records.size(), 11) + " ");
    fix_checksum(&first);
    header = first + header.substr(512);
  }
  // Goes on from the ustar header, so an old extended header is replaced and not doubled; for a
  // member that had none the two offsets are equal and nothing is dropped.
  return archive.substr(0, span.headers) + header + archive.substr(span.ustar);
}

std::string header_inserted(std::mt19937_64* rng, const std::string& archive) {
  std::vector<member_span> spans = spans_of(archive_format::tar, archive);
  const member_span& span = spans[below(rng, spans.size())];
  static const char types[] = "VLKgSx7Z";
  char type = types[below(rng, sizeof types - 1)];
  // L, K, x and g speak for what follows them, here the member at span.headers: a long name, a
  // link target or a path record. The other types carry nothing or one block of 512 bytes.
  std::string data = type == 'L' || type == 'K'   ? "setup/check" + std::string(1, '\0')
                     : type == 'x' || type == 'g' ? pax_record("path", "setup/patch")
                                                  : std::string(below(rng, 2) * 512, 'd');
  std::string header = plain_tar_header(type == 'L' ? "././@LongLink" : "extra", data.size(), type);
  // Padding fills the last block, so the 12 bytes of "setup/check" and its NUL are followed by 500
  // more and the next header still starts on a multiple of 512.
  header += data + std::string(
                       padding_bytes(archive_format::tar, static_cast<int64_t>(data.size())), '\0');
  return archive.substr(0, span.headers) + header + archive.substr(span.headers);
}

std::string block_changed(std::mt19937_64* rng, archive_format format, const std::string& archive) {
  size_t end = 0;
  std::vector<member_span> spans = spans_of(format, archive, &end);
  // Adding a whole unit keeps the later headers on their format's alignment, so a reader meets the
  // added bytes and not a shifted header.
  size_t unit = format == archive_format::tar ? 512 : 4;
  size_t at = below(rng, 3) == 0 ? end : spans[below(rng, spans.size())].headers;
  switch (below(rng, 4)) {
    case 0:
      return archive.substr(0, at) + std::string(unit, '\0') + archive.substr(at);
    case 1:
      return archive.substr(0, at) + drawn_bytes(rng, unit) + archive.substr(at);
    case 2:
      return archive + std::string(unit * (1 + below(rng, 3)), chance(rng, 50) ? '\0' : 'j');
    default:
      // One end block, or the trailer's padding, gone.
      return archive.substr(0, archive.size() - unit);
  }
}

std::string member_changed(std::mt19937_64* rng, archive_format format,
                           const std::string& archive) {
  size_t end = 0;
  std::vector<member_span> spans = spans_of(format, archive, &end);
  size_t i = below(rng, spans.size());
  const member_span& span = spans[i];
  std::string member = archive.substr(span.headers, span.end - span.headers);
  switch (below(rng, 4)) {
    case 0:  // given twice, in its place
      return archive.substr(0, span.end) + member + archive.substr(span.end);
    case 1:  // given twice, at the end
      return archive.substr(0, end) + member + archive.substr(end);
    case 2:  // left out
      return archive.substr(0, span.headers) + archive.substr(span.end);
    default: {  // out of its order
      if (i + 1 >= spans.size())
        return archive.substr(0, span.headers) + archive.substr(span.end, end - span.end) + member +
               archive.substr(end);
      // Two neighbours change places and the length stays the same; a hard link may then come
      // before the file it names.
      const member_span& next = spans[i + 1];
      return archive.substr(0, span.headers) +
             archive.substr(next.headers, next.end - next.headers) + member +
             archive.substr(next.end);
    }
  }
}

// newc: a member that should carry no data made to carry the next members' bytes, which
// BusyBox reads as members of their own.
std::string newc_data_carried(std::mt19937_64* rng, const std::string& archive) {
  std::vector<member_span> spans = spans_of(archive_format::cpio, archive);
  const member_span& span = spans[below(rng, spans.size())];
  size_t carried = below(rng, 3) * 4 + (span.end < archive.size() ? 124 : 0);
  // Without this cap a member near the end would claim more bytes than the archive has left.
  carried = std::min(carried, archive.size() - span.data);
  std::string out = archive;
  // Only the size field is rewritten. No byte is added, so whatever already stands from span.data
  // on is counted as this member's data.
  return out.replace(span.headers + 54, 8, hex_text8(static_cast<uint32_t>(carried)));
}

}  // namespace

std::mt19937_64 case_generator(uint64_t seed, uint64_t number) {
  // seed_seq keeps 32 bits of each value, so both halves are passed; otherwise seeds that differ
  // only in their upper half would give the same cases. Seeding by number lets one case be
  // replayed without running those before it.
  std::seed_seq sequence{static_cast<uint32_t>(seed), static_cast<uint32_t>(seed >> 32),
                         static_cast<uint32_t>(number), static_cast<uint32_t>(number >> 32)};
  return std::mt19937_64(sequence);
}

generated_package generate_package(std::mt19937_64* rng, const std::string& work,
                                   archive_format format, bool is_signed) {
  generated_package out;
  out.format = format;
  out.is_signed = is_signed;
  build_tree(rng, work + "/plain");
  out.sealed = work + "/sealed";
  std::vector<std::string> seal = {"seal",           "--quiet",         "--key",
                                   build_key_file(), "--image-trailer", generated_trailer};
  if (is_signed)
    seal.insert(seal.end(), {"--sign", test_signing_key_file()});
  seal.insert(seal.end(),
              {"--output", out.sealed, work + "/plain/setup", work + "/plain/flash.bin"});
  process_result sealed = fw_seal(seal);
  if (sealed.status != 0)
    throw std::runtime_error("seal of a generated package failed: " + sealed.err);
  // Comes after the seal, which makes these files, and before the pack, which records their times.
  // One drawn time serves the whole sealed tree.
  set_times(out.sealed, static_cast<int64_t>(below(rng, latest_member_time)));
  const char* kind = format == archive_format::tar ? "tar" : "cpio";
  out.archive = work + "/release." + kind;
  std::vector<std::string> pack = {"pack",     "--quiet", "--key", build_key_file(),
                                   "--format", kind,      "-o",    out.archive};
  if (is_signed)
    pack.insert(pack.end(), {"--signing-key", test_signing_key_file() + ".pub"});
  pack.push_back(out.sealed);
  process_result packed = fw_seal(pack);
  if (packed.status != 0)
    throw std::runtime_error("pack of a generated package failed: " + packed.err);
  // Taken from the sealed tree and not from the archive, so the expected listing does not rest on
  // what pack wrote.
  out.listing = unpacked_listing(out.sealed);
  return out;
}

// The last digit of `number` picks the kind and the rest the field, so 170 numbers in a row reach
// each ustar field and 140 each newc field. The archive must hold at least one member, as most
// kinds index a drawn span.
mutation mutate(std::mt19937_64* rng, uint64_t number, archive_format format,
                const std::string& archive) {
  bool tar = format == archive_format::tar;
  switch (number % 10) {
    case 0: {
      std::string out = archive;
      size_t at = below(rng, out.size());
      // XOR with 1 to 255 never leaves the byte as it was.
      out[at] = static_cast<char>(out[at] ^ (1 + below(rng, 255)));
      return {"the byte at " + std::to_string(at) + " changed", out};
    }
    case 1: {
      std::vector<member_span> spans = spans_of(format, archive);
      const member_span& span = spans[below(rng, spans.size())];
      std::string out = archive;
      // The range ends before span.data, so the byte may also lie in an extended header's records
      // or in a newc member's name.
      size_t at = span.headers + below(rng, span.data - span.headers);
      out[at] = static_cast<char>(out[at] ^ (1 + below(rng, 255)));
      return {"the header byte at " + std::to_string(at) + " changed", out};
    }
    case 2:
    case 3:
      return {"a header field changed", tar ? tar_field_changed(rng, number, archive)
                                            : newc_field_changed(rng, number, archive)};
    case 4:
      return {"every member's time changed", time_changed(rng, format, archive)};
    case 5:
      return tar ? mutation{"an extended record added", record_added(rng, archive)}
                 : mutation{"a member made to carry data", newc_data_carried(rng, archive)};
    case 6:
      return tar ? mutation{"a header of another type inserted", header_inserted(rng, archive)}
                 : mutation{"a header field changed", newc_field_changed(rng, number, archive)};
    case 7:
      return {"a block added or taken away", block_changed(rng, format, archive)};
    case 8:
      return {"a member given twice, left out or moved", member_changed(rng, format, archive)};
    default: {
      // At most size - 1, so at least one byte is lost; 0 leaves an empty archive.
      size_t at = below(rng, archive.size());
      return {"cut at byte " + std::to_string(at), archive.substr(0, at)};
    }
  }
}
