/*
 * Finds out what an unpacker preserves, with two halves around one table, probe_members.
 * write_probe_archive writes the table as a tar or newc archive; once that is unpacked and listed,
 * probe_mismatches holds the listing against the same table and the unpacker's row of yes-or-no
 * columns, and returns a line for each contradiction, none when they agree. Both halves skip the
 * members that carried() refuses, so they must be given the same format. The member with an owner
 * name is judged by the ids in probe_passwd and probe_group, so the unpacker has to resolve names
 * through those accounts.
 */
#include "tests/tools/unpacker_probe.h"

#include <archive.h>
#include <archive_entry.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <map>

#include "base/holders.h"
#include "seal/io/file_io.h"
#include "seal/io/hex_text.h"

namespace {

// libarchive's writer and entry, each released on every path by its holder.
void free_archive_writer(struct archive* writer) {
  archive_write_free(writer);
}
void free_archive_entry(struct archive_entry* entry) {
  archive_entry_free(entry);
}
using archive_writer_holder = holder<struct archive*, nullptr, free_archive_writer>;
using archive_entry_holder = holder<struct archive_entry*, nullptr, free_archive_entry>;

enum class probe_kind { dir, file, hard_link, link, fifo, char_device, block_device };

// A link or hard link must have a target, as the code reads it unchecked for those kinds. A hard
// link's target is the full member name ("setup/file"), compared with other rows; a symbolic
// link's is the text stored in the link ("file").
struct probe_member {
  const char* name;
  probe_kind kind;
  unsigned mode;
  unsigned uid;
  unsigned gid;
  const char* owner_name = nullptr;  // tar's user and group name; none unless given
  const char* target = nullptr;      // a link's target, or the name a hard link is of
  unsigned major = 0;
  unsigned minor = 0;
  bool capability = false;  // security.capability
  bool attribute = false;   // user.origin
};

// The ids probe_passwd and probe_group give the named member's owner name.
constexpr unsigned named_uid = 4321;
// Both ids differ from the 1234 and 5678 that the table gives by number, so the listing shows
// whether an unpacker went by the name or by the number.
constexpr unsigned named_gid = 8765;
constexpr char probe_content[] = "probe\n";
constexpr char origin_value[] = "release-7";

// In the order pack writes members: the setup directory first, then by name.
const probe_member probe_members[] = {
    {"setup", probe_kind::dir, 0755, 0, 0},
    {"setup/attribute", probe_kind::file, 0644, 0, 0, nullptr, nullptr, 0, 0, false, true},
    {"setup/block", probe_kind::block_device, 0660, 0, 0, nullptr, nullptr, 7, 0},
    {"setup/capability", probe_kind::file, 0755, 0, 0, nullptr, nullptr, 0, 0, true},
    // A capability and a set-user-ID bit on a file of another owner: chown drops both.
    {"setup/capability-owned", probe_kind::file, 04755, 1234, 5678, nullptr, nullptr, 0, 0, true},
    {"setup/char", probe_kind::char_device, 0600, 0, 0, nullptr, nullptr, 1, 3},
    {"setup/fifo", probe_kind::fifo, 0644, 0, 0},
    {"setup/file", probe_kind::file, 0640, 0, 0},
    {"setup/hard", probe_kind::hard_link, 0640, 0, 0, nullptr, "setup/file"},
    {"setup/link", probe_kind::link, 0777, 0, 0, nullptr, "file"},
    {"setup/link-owned", probe_kind::link, 0777, 1234, 5678, nullptr, "file"},
    {"setup/named", probe_kind::file, 0600, 1234, 5678, "fwprobe"},
    {"setup/owned", probe_kind::file, 0600, 1234, 5678},
    {"setup/owned-setuid", probe_kind::file, 04750, 1234, 5678},
    // A directory only its other owner may enter, filled after it is made.
    {"setup/private", probe_kind::dir, 0700, 1234, 5678},
    {"setup/private/inside", probe_kind::file, 0644, 1234, 5678},
    {"setup/setgid", probe_kind::file, 02755, 0, 0},
    {"setup/setgid-dir", probe_kind::dir, 02750, 0, 0},
    {"setup/setuid", probe_kind::file, 04755, 0, 0},
    {"setup/sticky", probe_kind::dir, 01777, 0, 0},
};

// (`enum archive_format`: libarchive's function archive_format() hides the type's bare name.)
// Which members a format carries: newc has no names and no attributes.
bool carried(const probe_member& m, enum archive_format format) {
  // For newc this leaves out setup/attribute, setup/capability, setup/capability-owned and
  // setup/named; the other members go into both formats.
  return format == archive_format::tar ||
         (m.owner_name == nullptr && !m.capability && !m.attribute);
}

// security.capability as setcap writes it: version 2, effective, CAP_NET_BIND_SERVICE.
std::string probe_capability() {
  // After the version word, whose lowest bit is the effective flag, come the permitted and
  // inheritable sets of capabilities 0 to 31, then the same pair for 32 to 63. Capability 10 is
  // therefore bit 10 of the second word.
  const unsigned words[] = {0x02000001u, 1u << 10, 0, 0, 0};
  std::string value;
  for (unsigned word : words) {
    // Lowest byte first whatever the host's byte order, as the kernel stores it: 0x02000001
    // becomes 01 00 00 02 and 1u << 10 becomes 00 04 00 00. The five words make 20 bytes.
    for (int shift = 0; shift < 32; shift += 8)
      value.push_back(static_cast<char>((word >> shift) & 0xff));
  }
  return value;
}

unsigned file_type(probe_kind kind) {
  switch (kind) {
    case probe_kind::dir:
      return AE_IFDIR;
    case probe_kind::link:
      return AE_IFLNK;
    case probe_kind::fifo:
      return AE_IFIFO;
    case probe_kind::char_device:
      return AE_IFCHR;
    case probe_kind::block_device:
      return AE_IFBLK;
    case probe_kind::file:
    // A hard link is one more name of a regular file, so it shares the file's type here and the
    // word "file" in kind_word; its link data alone sets it apart.
    case probe_kind::hard_link:
      break;
  }
  return AE_IFREG;
}

// How a member goes into `format`: its inode and link count (newc), and whether it carries the
// content: tar gives it to a hard link's first name, newc to its last.
struct member_layout {
  unsigned inode;
  unsigned links;
  bool data;
};

bool is_target_of_link(const probe_member& m) {
  for (const probe_member& other : probe_members) {
    // The kind is tested first because most rows have a null target, which strcmp must not get.
    if (other.kind == probe_kind::hard_link && strcmp(other.target, m.name) == 0)
      return true;
  }
  return false;
}

// Traced for the one linked pair: setup/file, at index 7, gets inode 8, and setup/hard, at index
// 8, finds it and takes inode 8 as well, both with two links. In tar setup/file carries the
// content, in newc setup/hard does.
member_layout layout_of(size_t index, enum archive_format format) {
  const probe_member& m = probe_members[index];
  member_layout layout = {static_cast<unsigned>(index + 1), 1, false};
  if (m.kind == probe_kind::hard_link) {
    // Only earlier rows are searched, so a hard link has to stand after its target in the table;
    // before it, the link would keep an inode of its own and newc would show two unrelated files.
    for (size_t i = 0; i < index; ++i) {
      if (strcmp(probe_members[i].name, m.target) == 0)
        layout.inode = static_cast<unsigned>(i + 1);
    }
  }
  bool linked = m.kind == probe_kind::hard_link || is_target_of_link(m);
  // Two fits a target with a single hard link. A second link to the same file would need the count
  // raised, as a newc unpacker can use it to tell when it has seen all the names.
  if (linked)
    layout.links = 2;
  if (m.kind == probe_kind::file)
    layout.data = format == archive_format::tar || !linked;
  if (m.kind == probe_kind::hard_link)
    layout.data = format == archive_format::cpio;
  return layout;
}

void fill_member(const probe_member& m, enum archive_format format, const member_layout& layout,
                 struct archive_entry* entry) {
  archive_entry_set_pathname(entry, m.name);
  archive_entry_set_filetype(entry, file_type(m.kind));
  archive_entry_set_perm(entry, m.mode);
  archive_entry_set_uid(entry, m.uid);
  archive_entry_set_gid(entry, m.gid);
  // A constant time, so that the entry does not depend on when the archive is written.
  archive_entry_set_mtime(entry, 86400, 0);
  if (m.owner_name != nullptr) {
    archive_entry_copy_uname(entry, m.owner_name);
    archive_entry_copy_gname(entry, m.owner_name);
  }
  if (m.kind == probe_kind::link)
    archive_entry_copy_symlink(entry, m.target);
  if (m.kind == probe_kind::char_device || m.kind == probe_kind::block_device) {
    archive_entry_set_rdevmajor(entry, m.major);
    archive_entry_set_rdevminor(entry, m.minor);
  }
  if (m.capability) {
    std::string value = probe_capability();
    archive_entry_xattr_add_entry(entry, "security.capability", value.data(), value.size());
  }
  if (m.attribute)
    archive_entry_xattr_add_entry(entry, "user.origin", origin_value, strlen(origin_value));
  // Tar names the target of a hard link outright. Newc has no field for it: there the names belong
  // together by equal device and inode, which the next block sets.
  if (format == archive_format::tar && m.kind == probe_kind::hard_link)
    archive_entry_copy_hardlink(entry, m.target);
  if (format == archive_format::cpio) {
    archive_entry_set_dev(entry, 0);
    archive_entry_set_ino(entry, layout.inode);
    archive_entry_set_nlink(entry, layout.links);
  }
  // The header announces this size, so it must come from the same flag by which
  // write_probe_archive decides to write the content: six bytes or none.
  archive_entry_set_size(entry, layout.data ? strlen(probe_content) : 0);
}

std::string archive_problem(struct archive* writer) {
  // The text may be null when libarchive recorded no message, and a std::string cannot be built
  // from null.
  const char* text = archive_error_string(writer);
  return text != nullptr ? text : "libarchive failed";
}

// These words have to stay the ones list_entries puts in an entry's type, because check_member
// compares the two as text.
const char* kind_word(probe_kind kind) {
  switch (kind) {
    case probe_kind::dir:
      return "dir";
    case probe_kind::link:
      return "link";
    case probe_kind::fifo:
      return "fifo";
    case probe_kind::char_device:
      return "char";
    case probe_kind::block_device:
      return "block";
    case probe_kind::file:
    case probe_kind::hard_link:
      break;
  }
  return "file";
}

// The column that says whether an unpacker makes an entry of this kind at all; null for the
// kinds every unpacker makes.
bool unpacker_profile::*kind_column(probe_kind kind) {
  switch (kind) {
    case probe_kind::link:
      return &unpacker_profile::symbolic_links;
    case probe_kind::fifo:
      return &unpacker_profile::fifos;
    case probe_kind::char_device:
    case probe_kind::block_device:
      return &unpacker_profile::device_nodes;
    case probe_kind::hard_link:
      return &unpacker_profile::hard_links;
    case probe_kind::dir:
    case probe_kind::file:
      break;
  }
  return nullptr;
}

const char* column_name(bool unpacker_profile::*column) {
  // Compares pointers to members, so a column is named only if it has a row in probe_columns; any
  // other gives "?".
  for (size_t i = 0; i < probe_column_count; ++i) {
    if (probe_columns[i].value == column)
      return probe_columns[i].name;
  }
  return "?";
}

// One mismatch line: the member, what the unpacker did, and the column it contradicts.
std::string contradicts(const unpacker_profile& unpacker, const probe_member& m,
                        const std::string& what, bool unpacker_profile::*column) {
  // To be called only once a mismatch is established: what the unpacker did is not passed in but
  // taken as the opposite of its row. With fifos true and no fifo made, the line reads "the fifo
  // lost by NAME, whose row says it keeps them (fifos)".
  bool says = unpacker.*column;
  return std::string(m.name) + ": " + what + " " + (says ? "lost" : "kept") + " by " +
         unpacker.name + ", whose row says it " + (says ? "keeps" : "drops") + " them (" +
         column_name(column) + ")";
}

bool has_xattr(const listed_entry& entry, const std::string& name, const std::string& value) {
  std::string item = name + "=" + hex_text(value);
  // Commas at both ends make the search match whole items: a value that merely begins with the
  // wanted hex digits does not count, nor does a name that ends in the wanted one.
  std::string list = "," + entry.xattrs + ",";
  return list.find("," + item + ",") != std::string::npos;
}
bool has_xattr_named(const listed_entry& entry, const std::string& name) {
  std::string list = "," + entry.xattrs;
  return list.find("," + name + "=") != std::string::npos;
}

// What `unpacker` left of one member against its row; `found` null when it left nothing.
void check_member(const unpacker_profile& unpacker, const probe_member& m,
                  const listed_entry* found, std::vector<std::string>* out) {
  bool unpacker_profile::*column = kind_column(m.kind);
  // An entry of another type under the right name, such as a regular file where a fifo belongs,
  // counts as not made.
  bool made = found != nullptr && found->type == kind_word(m.kind);
  // The listing fills `linked` for the later name in its order, so a target must also sort before
  // its hard link, as setup/file does before setup/hard. A separate copy has "-" there and counts
  // as no hard link.
  if (m.kind == probe_kind::hard_link)
    made = made && found->linked == m.target;
  bool should = column == nullptr || unpacker.*column;
  if (made != should) {
    std::string what = m.kind == probe_kind::hard_link ? "the hard link of " + std::string(m.target)
                                                       : std::string("the ") + kind_word(m.kind);
    out->push_back(column == nullptr
                       ? std::string(m.name) + ": " + what + " not made by " + unpacker.name
                       : contradicts(unpacker, m, what, column));
  }
  // Without an entry of the right type there is nothing further to compare. A hard link unpacked
  // as a separate copy is still a file and goes on to the checks below.
  if (found == nullptr || found->type != kind_word(m.kind))
    return;
  char text[64];
  // No column covers these bits, so a difference is reported whatever the row says. Symbolic links
  // pass because Linux shows them as 0777, the mode the table gives them.
  if ((found->mode & 0777) != (m.mode & 0777)) {
    snprintf(text, sizeof text, "permission bits %04o, not %04o,", found->mode & 0777,
             m.mode & 0777);
    out->push_back(std::string(m.name) + ": " + text + " by " + unpacker.name +
                   ", which every row keeps");
  }
  // The three bits are compared together: losing one of several counts as losing them all. Bits on
  // a member that had none are reported whatever the row says.
  bool special_kept = (found->mode & 07000) == (m.mode & 07000);
  if ((m.mode & 07000) == 0 && !special_kept) {
    out->push_back(std::string(m.name) + ": set-user-ID, set-group-ID or sticky bits added by " +
                   unpacker.name);
  } else if ((m.mode & 07000) != 0 && special_kept != unpacker.special_bits) {
    out->push_back(contradicts(unpacker, m, "set-user-ID, set-group-ID and sticky bits",
                               &unpacker_profile::special_bits));
  }
  bool by_number = found->uid == m.uid && found->gid == m.gid;
  bool by_name = found->uid == named_uid && found->gid == named_gid;
  // Traced for setup/named, stored as 1234:5678 with the name fwprobe: a row that maps names
  // expects 4321:8765 and is done here. A row that does not map them falls through to the last
  // branch, where the numbers are judged like those of any other member.
  if (m.owner_name != nullptr && by_name != unpacker.maps_owner_names) {
    out->push_back(contradicts(unpacker, m, "owner names", &unpacker_profile::maps_owner_names));
  } else if (m.owner_name == nullptr && m.uid == 0 && m.gid == 0 && !by_number) {
    out->push_back(std::string(m.name) + ": owned by " + std::to_string(found->uid) + ":" +
                   std::to_string(found->gid) + ", not by root, after " + unpacker.name);
  } else if ((m.owner_name == nullptr || !unpacker.maps_owner_names) &&
             (m.uid != 0 || m.gid != 0)) {
    // Owners of symbolic links have a column of their own, since an unpacker may restore those of
    // files and leave links to the user it runs as. Both ids must match to count as kept.
    bool unpacker_profile::*owners = m.kind == probe_kind::link ? &unpacker_profile::link_owners
                                                                : &unpacker_profile::numeric_owner;
    if (by_number != unpacker.*owners)
      out->push_back(contradicts(unpacker, m, "numeric owners", owners));
  }
  if ((m.kind == probe_kind::char_device || m.kind == probe_kind::block_device) &&
      found->rdev != std::to_string(m.major) + ":" + std::to_string(m.minor)) {
    out->push_back(std::string(m.name) + ": device number " + found->rdev + " after " +
                   unpacker.name);
  }
  if (m.kind == probe_kind::link && found->target != hex_text(m.target))
    out->push_back(std::string(m.name) + ": link target differs after " + unpacker.name);
  // The whole value must match, so an altered capability counts as lost. Two tar members share
  // this column: an unpacker that keeps it on just one of them contradicts its row whichever way
  // the row reads.
  bool capability = has_xattr(*found, "security.capability", probe_capability());
  if (m.capability && capability != unpacker.capabilities) {
    out->push_back(contradicts(unpacker, m, "file capabilities", &unpacker_profile::capabilities));
  } else if (!m.capability && has_xattr_named(*found, "security.capability")) {
    out->push_back(std::string(m.name) + ": a capability it did not carry, after " + unpacker.name);
  }
  bool attribute = has_xattr(*found, "user.origin", origin_value);
  if (m.attribute && attribute != unpacker.other_xattrs) {
    out->push_back(
        contradicts(unpacker, m, "extended attributes", &unpacker_profile::other_xattrs));
  } else if (!m.attribute && has_xattr_named(*found, "user.origin")) {
    out->push_back(std::string(m.name) + ": an attribute it did not carry, after " + unpacker.name);
  }
}

}  // namespace

// The last value is true for the three columns that only a tar probe can test, since carried()
// keeps their members out of newc.
const profile_column probe_columns[] = {
    {"numeric_owner", &unpacker_profile::numeric_owner, false},
    {"maps_owner_names", &unpacker_profile::maps_owner_names, true},
    {"link_owners", &unpacker_profile::link_owners, false},
    {"special_bits", &unpacker_profile::special_bits, false},
    {"symbolic_links", &unpacker_profile::symbolic_links, false},
    {"hard_links", &unpacker_profile::hard_links, false},
    {"device_nodes", &unpacker_profile::device_nodes, false},
    {"fifos", &unpacker_profile::fifos, false},
    {"capabilities", &unpacker_profile::capabilities, true},
    {"other_xattrs", &unpacker_profile::other_xattrs, true},
};
const size_t probe_column_count = sizeof probe_columns / sizeof probe_columns[0];

bool write_probe_archive(const std::string& path, enum archive_format format, std::string* err) {
  // O_EXCL makes an existing path an error instead of overwriting it.
  unique_fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd) {
    int error = errno;
    return failed(err, path + ": cannot be written (" + errno_text(error) + ")");
  }
  // Declared after fd and so released before it: on an early return libarchive can still write to
  // an open descriptor while it is freed.
  archive_writer_holder writer(archive_write_new());
  if (!writer)
    return failed(err, "libarchive cannot start a writer");
  // The option goes to the format's writer, so the format is set first. SCHILY limits libarchive
  // to one form of the attribute headers; by default it writes a second one of its own.
  bool set = format == archive_format::tar
                 ? archive_write_set_format_pax_restricted(writer.get()) == ARCHIVE_OK &&
                       archive_write_set_options(writer.get(), "xattrheader=SCHILY") == ARCHIVE_OK
                 : archive_write_set_format_cpio_newc(writer.get()) == ARCHIVE_OK;
  if (!set || archive_write_add_filter_none(writer.get()) != ARCHIVE_OK ||
      archive_write_open_fd(writer.get(), fd.get()) != ARCHIVE_OK) {
    return failed(err, path + ": " + archive_problem(writer.get()));
  }
  // Counts skipped members too, because layout_of takes an index into the whole table; newc inode
  // numbers therefore have gaps.
  for (size_t i = 0; i < sizeof probe_members / sizeof probe_members[0]; ++i) {
    const probe_member& m = probe_members[i];
    if (!carried(m, format))
      continue;
    archive_entry_holder entry(archive_entry_new());
    if (!entry)
      return failed(err, "libarchive cannot make an entry");
    member_layout layout = layout_of(i, format);
    fill_member(m, format, layout, entry.get());
    if (archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK)
      return failed(err, path + ": " + m.name + ": " + archive_problem(writer.get()));
    // Signed, so that the negative result of a failed write compares as different, just as a short
    // write does.
    ssize_t length = static_cast<ssize_t>(strlen(probe_content));
    if (layout.data &&
        archive_write_data(writer.get(), probe_content, strlen(probe_content)) != length)
      return failed(err, path + ": " + m.name + ": " + archive_problem(writer.get()));
  }
  // Closing writes the end of the archive, which can still fail; the holder would free the writer
  // without looking at the result.
  if (archive_write_close(writer.get()) != ARCHIVE_OK)
    return failed(err, path + ": " + archive_problem(writer.get()));
  // archive_write_open_fd leaves the descriptor to its caller. Releasing it first keeps unique_fd
  // from closing it twice, and the direct call lets an error that shows only at close be reported.
  if (close(fd.release()) != 0) {
    int error = errno;
    return failed(err, path + ": cannot be written (" + errno_text(error) + ")");
  }
  return true;
}

std::string probe_passwd() {
  return "root:x:0:0:root:/:/bin/sh\nfwprobe:x:" + std::to_string(named_uid) + ":" +
         std::to_string(named_gid) + ":probe:/:/bin/false\n";
}

// The group bears the same name as the user because fill_member stores owner_name as both.
std::string probe_group() {
  return "root:x:0:\nfwprobe:x:" + std::to_string(named_gid) + ":\n";
}

std::vector<std::string> probe_mismatches(const unpacker_profile& unpacker,
                                          enum archive_format format,
                                          const std::vector<listed_entry>& unpacked) {
  std::vector<std::string> out;
  // Points into `unpacked`, which outlives the map. The probe's names hold nothing that the
  // listing escapes, so they can be looked up as they are.
  std::map<std::string, const listed_entry*> by_name;
  for (const listed_entry& entry : unpacked)
    by_name[entry.name] = &entry;
  for (const probe_member& m : probe_members) {
    if (!carried(m, format))
      continue;
    auto found = by_name.find(m.name);
    check_member(unpacker, m, found == by_name.end() ? nullptr : found->second, &out);
    // Matched entries leave the map, so the loop below reports just the rest: stray files, and for
    // newc also a member the format does not carry.
    if (found != by_name.end())
      by_name.erase(found);
  }
  for (const auto& [name, entry] : by_name)
    out.push_back(name + ": not in the probe, yet there after " + unpacker.name);
  return out;
}
