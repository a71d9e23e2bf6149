#include "seal/archive/archive_reader.h"

#include <archive.h>
#include <archive_entry.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <utility>

#include "base/hex_digits.h"
#include "base/holders.h"
#include "seal/archive/archive_holders.h"
#include "base/package_layout.h"
#include "base/shown_name.h"
#include "manifest/manifest_fields.h"
#include "seal/io/file_io.h"

namespace {

// libarchive reads the file a block at a time, into a buffer of its own that the cipher reads
// in place: one that stays in the cache. Measured on a 512 MiB image, blocks of 64 KiB read as
// fast as verify reads a file, blocks of 128 KiB and more a third slower.
constexpr size_t read_block_bytes = 64 << 10;
// No unpacker gives an owner beyond this: chown takes the next value, -1, for "unchanged".
constexpr int64_t largest_owner = 4294967294;
constexpr size_t tar_block = 512;
constexpr ssize_t newc_header_bytes = 110;

// The 8 hex digits at `at` of a newc header.
int64_t newc_field(const char* header, size_t at) {
  char digits[9] = {};
  memcpy(digits, header + at, 8);
  return static_cast<int64_t>(strtoull(digits, nullptr, 16));
}

std::string reader_problem(struct archive* reader) {
  const char* text = archive_error_string(reader);
  return text != nullptr ? text : "damaged or truncated";
}

// Why `name` is not one the device's tree can hold, or "".
std::string name_problem(const std::string& name) {
  if (is_package_name(name.c_str()))
    return "";
  if (name.empty())
    return "a member without a name";
  if (name[0] == '/')
    return "an absolute name";
  if (name == "." || name.rfind("./", 0) == 0)
    return "a name that starts with ./ (members are named setup, setup/... and flash.bin)";
  for (size_t at = 0; at != std::string::npos;) {
    size_t slash = name.find('/', at);
    if (name.compare(at, slash == std::string::npos ? std::string::npos : slash - at, "..") == 0)
      return "a name with a .. part";
    at = slash == std::string::npos ? slash : slash + 1;
  }
  return "a name outside setup and flash.bin";
}

std::string parent_of(const std::string& name) {
  size_t slash = name.rfind('/');
  return slash == std::string::npos ? "" : name.substr(0, slash);
}

// One pass over the archive, member by member.
struct reader_run {
  const archive_reading& request;
  unpacked_tree* out;
  struct archive* reader;
  std::string last_name;  // of the member before, to place one that has none
  // newc: the files of several links, by device and inode, with how many names are to come.
  std::map<std::pair<int64_t, int64_t>, int64_t> waiting;
  int64_t next_newc = 0;  // newc: where the next member's header starts

  // The one line that refuses the archive, at a member by its name.
  bool refuse(const std::string& name, const std::string& problem, std::string* err) {
    return failed(err, shown_name(unpacked_path(*out, name)) + ": " + problem);
  }
  // ... or by its place, before its name is known: after the member before it, and at its
  // offset when libarchive can still tell it.
  bool refuse_at(int64_t offset, const std::string& problem, std::string* err) {
    std::string place =
        last_name.empty() ? "the first member" : "the member after " + shown_name(last_name);
    if (offset >= 0)
      place += " (at byte " + std::to_string(offset) + ")";
    return failed(err, shown_name(request.path) + ": " + place + ": " + problem);
  }

  // The member's data passed over, as the device's reading of it needs none.
  bool skip_data(const std::string& name, std::string* err) {
    return archive_read_data_skip(reader) == ARCHIVE_OK ||
           refuse(name, "its data cannot be read (" + reader_problem(reader) + ")", err);
  }

  // libarchive reads a newc member's whole name, and a link's whole target, before it says
  // what they are, however large the header claims them: the claims are bounded first.
  bool newc_fits(std::string* err) {
    char header[newc_header_bytes + 1] = {};
    if (pread(request.fd, header, newc_header_bytes, next_newc) != newc_header_bytes ||
        memcmp(header, "07070", 5) != 0) {
      return true;  // libarchive names what is wrong
    }
    int64_t mode = newc_field(header, 14);
    int64_t size = newc_field(header, 54);
    int64_t name_bytes = newc_field(header, 94);  // with its ending zero
    if (name_bytes - 1 > static_cast<int64_t>(longest_member_name)) {
      return refuse_at(next_newc,
                       "a name of " + std::to_string(name_bytes - 1) + " bytes, over " +
                           std::to_string(longest_member_name),
                       err);
    }
    if ((mode & S_IFMT) == S_IFLNK && size > static_cast<int64_t>(longest_member_name)) {
      return refuse_at(next_newc,
                       "a link target of " + std::to_string(size) + " bytes, over " +
                           std::to_string(longest_member_name),
                       err);
    }
    auto aligned = [](int64_t bytes) { return (bytes + 3) / 4 * 4; };
    next_newc += aligned(newc_header_bytes + name_bytes) + aligned(size);
    return true;
  }

  bool read_all(std::string* err) {
    bool newc = request.format == archive_format::cpio;
    for (;;) {
      int64_t expected = next_newc;
      if (newc && !newc_fits(err))
        return false;
      struct archive_entry* header = nullptr;
      int result = archive_read_next_header(reader, &header);
      int64_t offset = archive_read_header_position(reader);
      if (result == ARCHIVE_EOF)
        return finish(newc ? expected : offset, err);
      if (result < ARCHIVE_WARN)
        return refuse_at(offset, reader_problem(reader), err);
      // libarchive looks for a header past bytes it cannot read; no unpacker does.
      if (newc && offset != expected) {
        return refuse_at(expected, "damaged: no member header where the member before ends", err);
      }
      if (++out->members > most_members) {
        return refuse_at(offset,
                         "more than " + std::to_string(most_members) +
                             " members, more entries than a manifest the device reads can list",
                         err);
      }
      int64_t header_bytes = archive_filter_bytes(reader, 0) - offset;
      if (header_bytes > largest_member_header) {
        return refuse_at(offset,
                         "headers of " + std::to_string(header_bytes) + " bytes, over " +
                             std::to_string(largest_member_header),
                         err);
      }
      if (request.format == archive_format::cpio && !count_links(header, offset, err))
        return false;
      if (!member(header, offset, err))
        return false;
    }
  }

  // The same count as libarchive's list of a newc archive's names to come.
  bool count_links(struct archive_entry* header, int64_t offset, std::string* err) {
    int64_t links = archive_entry_nlink(header);
    if (links <= 1)
      return true;
    std::pair<int64_t, int64_t> file{archive_entry_dev(header), archive_entry_ino64(header)};
    if (archive_entry_hardlink(header) == nullptr) {
      waiting[file] = links - 1;
    } else if (auto known = waiting.find(file); known != waiting.end() && --known->second <= 0) {
      waiting.erase(known);
    }
    if (waiting.size() <= most_waiting_links)
      return true;
    return refuse_at(offset,
                     "more than " + std::to_string(most_waiting_links) +
                         " members whose other names are yet to come",
                     err);
  }

  // The member's name as the tree will hold it: a directory's without its one trailing slash.
  bool name_of(struct archive_entry* header, int64_t offset, std::string* name, std::string* err) {
    const char* raw = archive_entry_pathname(header);
    if (raw == nullptr)
      return refuse_at(offset, "a name that cannot be read", err);
    *name = raw;
    if (name->size() > longest_member_name) {
      return refuse_at(offset,
                       "a name of " + std::to_string(name->size()) + " bytes, over " +
                           std::to_string(longest_member_name),
                       err);
    }
    if (archive_entry_filetype(header) == AE_IFDIR && name->size() > 1 && name->back() == '/')
      name->pop_back();
    std::string problem = name_problem(*name);
    if (!problem.empty())
      return refuse(*name, problem, err);
    if (out->by_name.count(*name) != 0)
      return refuse(*name, "a second member of this name", err);
    return parent_problem(*name, err);
  }

  // A member below one that is not a directory would not be unpacked where it says.
  bool parent_problem(const std::string& name, std::string* err) {
    std::string parent = parent_of(name);
    const unpacked_entry* found = parent.empty() ? nullptr : find_unpacked(*out, parent);
    if (found == nullptr || S_ISDIR(found->mode))
      return true;
    if (S_ISLNK(found->mode))
      return refuse(name, "below the symbolic link member " + shown_name(parent), err);
    return refuse(name, "below " + shown_name(parent) + ", which is not a directory member", err);
  }

  bool member(struct archive_entry* header, int64_t offset, std::string* err) {
    std::string name;
    if (!name_of(header, offset, &name, err))
      return false;
    last_name = name;
    if (archive_entry_sparse_count(header) > 0)
      return refuse(name, "a sparse member, which not every unpacker restores", err);
    int64_t uid = archive_entry_uid(header);
    int64_t gid = archive_entry_gid(header);
    if (uid < 0 || uid > largest_owner || gid < 0 || gid > largest_owner) {
      return refuse(
          name,
          "owner " + std::to_string(uid) + ":" + std::to_string(gid) + ", which no unpacker gives",
          err);
    }
    unpacked_entry entry;
    entry.name = name;
    entry.member = static_cast<uint32_t>(out->members - 1);
    entry.offset = offset;
    const unpacker_profile& unpacker = *request.unpacker;
    entry.uid = unpacker.numeric_owner ? static_cast<uint32_t>(uid) : 0;
    entry.gid = unpacker.numeric_owner ? static_cast<uint32_t>(gid) : 0;
    mode_t permissions = archive_entry_perm(header) & (unpacker.special_bits ? 07777 : 0777);
    if (archive_entry_hardlink(header) != nullptr)
      return hard_link(header, permissions, &entry, err);
    bool restored = true;
    switch (archive_entry_filetype(header)) {
      case AE_IFREG:
        entry.mode = S_IFREG | permissions;
        break;
      case AE_IFDIR:
        entry.mode = S_IFDIR | permissions;
        entry.kind = member_kind::directory;
        break;
      case AE_IFLNK:
        // A link's mode is not its own to choose: the tree shows 0777.
        entry.mode = S_IFLNK | 0777;
        entry.kind = member_kind::link;
        restored = unpacker.symbolic_links;
        break;
      case AE_IFCHR:
      case AE_IFBLK:
        entry.mode = (archive_entry_filetype(header) == AE_IFCHR ? S_IFCHR : S_IFBLK) | permissions;
        entry.kind = S_ISCHR(entry.mode) ? member_kind::char_device : member_kind::block_device;
        entry.device_major = static_cast<uint32_t>(archive_entry_rdevmajor(header));
        entry.device_minor = static_cast<uint32_t>(archive_entry_rdevminor(header));
        restored = unpacker.device_nodes;
        break;
      case AE_IFIFO:
        entry.mode = S_IFIFO | permissions;
        entry.kind = member_kind::fifo;
        restored = unpacker.fifos;
        break;
      default:
        return refuse(name, "a member of a type that no unpacker makes (a socket?)", err);
    }
    if (entry.kind == member_kind::link && !link_target(header, name, &entry, err))
      return false;
    // An unpacker that chowns every entry but a symbolic link leaves the link its own: root's.
    if (entry.kind == member_kind::link && !unpacker.link_owners) {
      entry.uid = 0;
      entry.gid = 0;
    }
    if (!owner_names_problem(header, name, uid, gid, err))
      return false;
    attributes(header, &entry);
    entry.inode = static_cast<uint32_t>(out->entries.size() + 1);
    if (entry.kind == member_kind::file) {
      entry.file = static_cast<int32_t>(out->files.size());
      out->files.emplace_back();
      out->files.back().reading = reading_of_name(name);
    }
    if (!restored)
      return skip_data(name, err);
    add(entry);
    if (entry.kind != member_kind::file)
      return skip_data(name, err);
    return content(header, name, &out->files[static_cast<size_t>(entry.file)], err);
  }

  // An unpacker that gives a member the owner its user and group names have on the camera
  // makes an owner this host cannot know, but for root, which is 0 on every camera.
  bool owner_names_problem(struct archive_entry* header, const std::string& name, int64_t uid,
                           int64_t gid, std::string* err) {
    const unpacker_profile& unpacker = *request.unpacker;
    if (!unpacker.maps_owner_names)
      return true;
    for (const auto& [owner_name, number, what] :
         {std::tuple{archive_entry_uname(header), uid, "user"},
          std::tuple{archive_entry_gname(header), gid, "group"}}) {
      if (owner_name == nullptr || owner_name[0] == '\0' ||
          (strcmp(owner_name, "root") == 0 && number == 0)) {
        continue;
      }
      return refuse(name,
                    std::string("its ") + what + " by the name " + shown_name(owner_name) +
                        ", which " + unpacker.name +
                        " maps through the camera's own accounts: the owner it gets is not known "
                        "here (pack writes numbers only)",
                    err);
    }
    return true;
  }

  bool link_target(struct archive_entry* header, const std::string& name, unpacked_entry* entry,
                   std::string* err) {
    const char* target = archive_entry_symlink(header);
    if (target == nullptr || target[0] == '\0')
      return refuse(name, "a symbolic link without a target", err);
    if (strlen(target) > longest_member_name)
      return refuse(name, "a link target over " + std::to_string(longest_member_name) + " bytes",
                    err);
    extra_of(entry)->target = target;
    return true;
  }

  // The capability and the other attributes, those the unpacker restores.
  void attributes(struct archive_entry* header, unpacked_entry* entry) {
    const unpacker_profile& unpacker = *request.unpacker;
    std::map<std::string, std::string> restored;
    archive_entry_xattr_reset(header);
    const char* name = nullptr;
    const void* value = nullptr;
    size_t size = 0;
    while (archive_entry_xattr_next(header, &name, &value, &size) == ARCHIVE_OK) {
      bool capability = strcmp(name, capability_attribute_name) == 0;
      if (name[0] == '\0' || (capability ? !unpacker.capabilities : !unpacker.other_xattrs))
        continue;
      // A name given twice is set twice: the last value stays.
      restored[name].assign(static_cast<const char*>(value), size);
    }
    auto capability = restored.find(capability_attribute_name);
    if (capability != restored.end()) {
      extra_of(entry)->capability = capability->second;
      restored.erase(capability);
    }
    if (!restored.empty())
      extra_of(entry)->xattrs.assign(restored.begin(), restored.end());
  }

  unpacked_extra* extra_of(unpacked_entry* entry) {
    if (entry->extra < 0) {
      entry->extra = static_cast<int32_t>(out->extras.size());
      out->extras.emplace_back();
    }
    return &out->extras[static_cast<size_t>(entry->extra)];
  }

  // A second name of a file met before: it takes that file, whatever its own header says (a
  // newc archive's last name carries the content).
  bool hard_link(struct archive_entry* header, mode_t permissions, unpacked_entry* entry,
                 std::string* err) {
    const std::string& name = entry->name;
    std::string target = archive_entry_hardlink(header);
    const unpacked_entry* first = find_unpacked(*out, target);
    bool tar = request.format == archive_format::tar;
    int64_t size = archive_entry_size(header);
    if (first == nullptr) {
      return refuse(name, "a hard link to " + shown_name(target) + ", which no member before it is",
                    err);
    }
    if (!S_ISREG(first->mode)) {
      return refuse(name, "a hard link to " + shown_name(target) + ", which is not a regular file",
                    err);
    }
    if (reading_of_name(name) != reading_of_name(target) ||
        (name == manifest_image_name) != (target == manifest_image_name)) {
      return refuse(name,
                    "a hard link to " + shown_name(target) + ", which the device reads another way",
                    err);
    }
    if (tar && size > 0)
      return refuse(name, "a hard link that carries content of its own", err);
    if (!tar && ((first->mode & 07777) != permissions || first->uid != entry->uid ||
                 first->gid != entry->gid)) {
      return refuse(name, "a hard link to " + shown_name(target) + " with another mode or owner",
                    err);
    }
    if (!request.unpacker->hard_links)
      return skip_data(name, err);
    unpacked_entry link = *first;
    link.name = name;
    link.member = entry->member;
    link.offset = entry->offset;
    link.kind = member_kind::hard_link;
    link.first_child = -1;
    link.next_sibling = -1;
    add(link);
    unpacked_file* file = &out->files[static_cast<size_t>(link.file)];
    if (size <= 0)
      return skip_data(name, err);
    if (file->size > 0)
      return refuse(name, "a second content for the file of " + shown_name(target), err);
    *file = unpacked_file();
    file->reading = reading_of_name(name);
    return content(header, name, file, err);
  }

  void add(const unpacked_entry& entry) {
    out->entries.push_back(entry);
    const std::string& name = out->entries.back().name;
    out->by_name[name] = static_cast<uint32_t>(out->entries.size() - 1);
  }

  // The member's data, read as the device reads a file of its name.
  bool content(struct archive_entry* header, const std::string& name, unpacked_file* file,
               std::string* err) {
    file->size = archive_entry_size(header);
    bool is_image = name == manifest_image_name;
    if (file->size < 0)
      return refuse(name, "a member without a size", err);
    bool skip = file->reading == file_reading::unread ||
                (request.key == nullptr && file->reading != file_reading::kept);
    if (file->reading == file_reading::kept) {
      int64_t largest =
          name == manifest_entry_name ? largest_sealed_manifest : largest_sealed_signature;
      file->too_large = file->size > largest;
      skip = file->too_large;
    }
    if (file->reading == file_reading::decrypted && !skip) {
      // An image of 16n + 8 bytes ends in a trailer: the judgment finds the other length unfit.
      file->trailer_bytes = is_image && file->size % 16 == image_trailer_length ? 8 : 0;
      file->problem = file->size > largest_file_bytes
                          ? "too large: the device takes less than 2 GiB"
                          : sealed_length_problem(file->size - file->trailer_bytes);
      skip = !file->problem.empty();
    }
    if (skip)
      return skip_data(name, err);
    return stream_content(name, file, err);
  }

  bool stream_content(const std::string& name, unpacked_file* file, std::string* err) {
    piece_stream stream;
    bool streamed = file->reading != file_reading::kept;
    if (streamed &&
        !start_piece_stream(file->reading == file_reading::decrypted ? request.key : nullptr,
                            &stream, &file->problem)) {
      return refuse(name, file->problem, err);
    }
    int64_t body = file->size - file->trailer_bytes;  // what goes through the stream
    int64_t at = 0;
    bool fed = true;
    for (;;) {
      const void* block = nullptr;
      size_t length = 0;
      la_int64_t block_offset = 0;
      int result = archive_read_data_block(reader, &block, &length, &block_offset);
      if (result == ARCHIVE_EOF)
        break;
      if (result < ARCHIVE_WARN)
        return refuse(name, "its data cannot be read (" + reader_problem(reader) + ")", err);
      if (block_offset != at || at + static_cast<int64_t>(length) > file->size)
        return refuse(name, "data beyond its size", err);
      const auto* bytes = static_cast<const unsigned char*>(block);
      keep_end(bytes, length, at, file);
      if (!streamed) {
        file->text.append(reinterpret_cast<const char*>(bytes), length);
      } else if (fed && at < body) {
        size_t into = static_cast<size_t>(std::min<int64_t>(body - at, length));
        fed = feed_piece_stream(&stream, bytes, into, request.buffers, &file->problem);
      }
      at += static_cast<int64_t>(length);
      if (request.shown != nullptr)
        request.shown->advance(static_cast<int64_t>(length));
    }
    if (at != file->size)
      return refuse(
          name,
          "truncated: " + std::to_string(at) + " of its " + std::to_string(file->size) + " bytes",
          err);
    if (request.shown != nullptr)
      request.shown->finish_file(file->size);
    if (!streamed)
      return true;
    stream_totals totals;
    file->read = fed && finish_piece_stream(&stream, request.buffers, &totals, &file->problem);
    if (file->read) {
      file->plain_bytes = totals.plain_bytes;
      decode_hex_bytes(totals.sha256_hex.c_str(), file->sha256, sizeof file->sha256);
    }
    return true;
  }

  // The last 8 bytes of a file, kept as they pass.
  static void keep_end(const unsigned char* bytes, size_t length, int64_t at, unpacked_file* file) {
    constexpr int64_t kept = sizeof file->end;
    int64_t from = std::max<int64_t>(at, file->size - kept);
    for (int64_t i = from; i < at + static_cast<int64_t>(length); ++i)
      file->end[i - (file->size - kept)] = bytes[i - at];
    file->has_end = file->size >= kept;
  }

  // After the last member: the end of the archive is there, and every member lies in a
  // directory of the archive.
  bool finish(int64_t end, std::string* err) {
    // libarchive takes an end of file between two tar members, and bytes where a newc header
    // should be, for the end of the archive.
    if (request.format == archive_format::tar) {
      unsigned char marker[tar_block];
      ssize_t got = pread(request.fd, marker, sizeof marker, end);
      bool zero = got == static_cast<ssize_t>(sizeof marker);
      for (size_t i = 0; zero && i < sizeof marker; ++i)
        zero = marker[i] == 0;
      if (!zero)
        return refuse_at(end, "truncated: the archive ends without its end-of-archive blocks", err);
    } else {
      constexpr char trailer[] = "TRAILER!!!";
      char header[newc_header_bytes + sizeof trailer] = {};
      bool found =
          pread(request.fd, header, sizeof header, end) == static_cast<ssize_t>(sizeof header) &&
          memcmp(header, "07070", 5) == 0 &&
          newc_field(header, 94) == static_cast<int64_t>(sizeof trailer) &&
          memcmp(header + newc_header_bytes, trailer, sizeof trailer) == 0;
      if (!found) {
        return refuse_at(end, "truncated or damaged: no end-of-archive record where it should be",
                         err);
      }
    }
    for (const auto& [name, index] : out->by_name) {
      std::string parent = parent_of(std::string(name));
      const unpacked_entry* found = parent.empty() ? nullptr : find_unpacked(*out, parent);
      if (!parent.empty() && found == nullptr) {
        return refuse(std::string(name),
                      "its directory " + shown_name(parent) + " is not a member of the archive",
                      err);
      }
      if (!parent.empty() && !parent_problem(std::string(name), err))
        return false;
    }
    // Each directory's members in name order: by_name's own, taken from the last.
    for (auto at = out->by_name.rbegin(); at != out->by_name.rend(); ++at) {
      std::string parent = parent_of(std::string(at->first));
      if (parent.empty())
        continue;
      unpacked_entry& dir = out->entries[out->by_name.find(parent)->second];
      out->entries[at->second].next_sibling = dir.first_child;
      dir.first_child = static_cast<int32_t>(at->second);
    }
    return true;
  }
};

}  // namespace

// libarchive names a function archive_format too.
bool archive_format_of(int fd, const std::string& path, enum archive_format* out,
                       std::string* err) {
  unsigned char start[tar_block];
  ssize_t got = pread(fd, start, sizeof start, 0);
  if (got < 0)
    return failed(err, shown_name(path) + ": cannot be read (" + errno_text(errno) + ")");
  if (got >= 6 && (memcmp(start, "070701", 6) == 0 || memcmp(start, "070702", 6) == 0)) {
    *out = archive_format::cpio;
    return true;
  }
  if (got == static_cast<ssize_t>(sizeof start) && memcmp(start + 257, "ustar", 5) == 0) {
    *out = archive_format::tar;
    return true;
  }
  return failed(err, shown_name(path) +
                         ": not an archive this reads: a tar archive (ustar) or a cpio archive "
                         "(newc), uncompressed");
}

bool read_package_archive(const archive_reading& request, unpacked_tree* out, std::string* err) {
  out->archive = request.path;
  out->format = format_name(request.format);
  out->unpacker = request.unpacker->name;
  archive_reader_holder reader(archive_read_new());
  if (!reader)
    return failed(err, "libarchive cannot start a reader");
  bool set = request.format == archive_format::tar
                 ? archive_read_support_format_tar(reader.get()) == ARCHIVE_OK
                 : archive_read_support_format_cpio(reader.get()) == ARCHIVE_OK;
  if (!set || archive_read_open_fd(reader.get(), request.fd, read_block_bytes) != ARCHIVE_OK)
    return failed(err, shown_name(request.path) + ": " + reader_problem(reader.get()));
  reader_run run{request, out, reader.get(), "", {}};
  return run.read_all(err);
}
