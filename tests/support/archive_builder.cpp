/*
 * Turns a directory tree into tar or cpio bytes and takes such bytes apart again. The tree is
 * walked and sorted into archive_member records, and each is then written as headers, data and
 * padding. In the other direction spans_of steps through an archive from offset 0 and records
 * where each member lies, so that a test can change bytes in place. Edits to a ustar header end
 * with fix_checksum, which sums whatever the block holds at that moment. No state is kept between
 * calls.
 */
#include "tests/support/archive_builder.h"

#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "tests/support/test_support.h"
#include "tests/tools/entry_listing.h"

namespace {

constexpr char capability_name[] = "security.capability";

// Appends paths relative to `root` but not `relative` itself, which the caller adds. readdir
// promises no order, so the caller sorts too.
void collect(const std::string& root, const std::string& relative, std::vector<std::string>* out) {
  std::string path = root + "/" + relative;
  DIR* directory = opendir(path.c_str());
  if (directory == nullptr)
    fail_with_errno("opendir " + path);
  while (struct dirent* entry = readdir(directory)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..")
      continue;
    std::string child = relative + "/" + name;
    out->push_back(child);
    struct stat status;
    // lstat does not follow links, so a symlink to a directory is listed but not entered; a link
    // to a parent cannot make the walk loop.
    if (lstat((root + "/" + child).c_str(), &status) != 0)
      fail_with_errno("lstat " + child);
    if (S_ISDIR(status.st_mode))
      collect(root, child, out);
  }
  closedir(directory);
}

std::string attribute(const std::string& path, const char* name) {
  // The first call, without a buffer, only asks for the length. A missing attribute and an
  // unreadable one both give "", so attributes_of probes for the capability before it asks for the
  // value.
  ssize_t length = lgetxattr(path.c_str(), name, nullptr, 0);
  if (length < 0)
    return "";
  std::string value(static_cast<size_t>(length), '\0');
  length = lgetxattr(path.c_str(), name, value.data(), value.size());
  value.resize(length < 0 ? 0 : static_cast<size_t>(length));
  return value;
}

std::vector<std::pair<std::string, std::string>> attributes_of(const std::string& path, bool all) {
  std::vector<std::pair<std::string, std::string>> found;
  if (lgetxattr(path.c_str(), capability_name, nullptr, 0) >= 0)
    found.emplace_back(capability_name, attribute(path, capability_name));
  if (!all)
    return found;
  std::string names(65536, '\0');
  ssize_t size = llistxattr(path.c_str(), names.data(), names.size());
  std::vector<std::pair<std::string, std::string>> others;
  // Each name ends in a NUL, so a step is its length plus one: for "user.a" and "user.bc" `at`
  // goes 0, 7, 15 and stops. A failed llistxattr returns -1 and the loop does not run.
  for (ssize_t at = 0; at < size; at += static_cast<ssize_t>(strlen(names.c_str() + at)) + 1) {
    std::string name = names.c_str() + at;
    if (name != capability_name)
      others.emplace_back(name, attribute(path, name.c_str()));
  }
  std::sort(others.begin(), others.end());
  found.insert(found.end(), others.begin(), others.end());
  return found;
}

// The bytes of a number field as written by hand: octal digits, as many as the field holds.
uint64_t octal_field(const std::string& bytes, size_t at, size_t width) {
  uint64_t value = 0;
  for (size_t i = at; i < at + width && bytes[i] >= '0' && bytes[i] <= '7'; ++i)
    value = value * 8 + static_cast<uint64_t>(bytes[i] - '0');
  return value;
}

uint32_t hex_field(const std::string& bytes, size_t at) {
  // The fields stand side by side without separators, so eight characters are cut out first;
  // strtoul would otherwise read on into the next field.
  return static_cast<uint32_t>(strtoul(bytes.substr(at, 8).c_str(), nullptr, 16));
}

}  // namespace

std::vector<archive_member> members_of_tree(const std::string& root, archive_format format,
                                            bool all_xattrs) {
  std::vector<std::string> names;
  collect(root, "setup", &names);
  std::sort(names.begin(), names.end());
  std::vector<std::string> ordered = {"setup"};
  for (const char* own : {"setup/.fw-manifest", "setup/.fw-signature"}) {
    if (std::find(names.begin(), names.end(), own) != names.end())
      ordered.push_back(own);
  }
  for (const std::string& name : names) {
    if (name != "setup/.fw-manifest" && name != "setup/.fw-signature")
      ordered.push_back(name);
  }
  if (path_exists(root + "/flash.bin"))
    ordered.push_back("flash.bin");

  std::vector<archive_member> members;
  // An inode number is unique only within one file system, hence the device in the key. The values
  // are indexes into `members`, in archive order.
  std::map<std::pair<dev_t, ino_t>, std::vector<size_t>> links;
  for (const std::string& name : ordered) {
    std::string path = root + "/" + name;
    struct stat status;
    if (lstat(path.c_str(), &status) != 0)
      fail_with_errno("lstat " + path);
    archive_member m;
    m.form.name = name;
    m.form.mode = status.st_mode & (S_IFMT | 07777);
    m.form.uid = status.st_uid;
    m.form.gid = status.st_gid;
    m.form.time = std::clamp<int64_t>(status.st_mtim.tv_sec, 0, latest_member_time);
    // Numbered by place from 1, so that the archive does not vary with the file system's own inode
    // numbers.
    m.form.inode = static_cast<uint32_t>(members.size() + 1);
    if (S_ISLNK(status.st_mode)) {
      std::string target(4096, '\0');
      ssize_t length = readlink(path.c_str(), target.data(), target.size());
      // readlink writes no terminating NUL; the returned length alone says where the target ends.
      m.form.link = target.substr(0, length < 0 ? 0 : static_cast<size_t>(length));
    }
    if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode)) {
      m.form.device_major = major(status.st_rdev);
      m.form.device_minor = minor(status.st_rdev);
    }
    if (format == archive_format::tar && !S_ISLNK(status.st_mode))
      m.form.xattrs = attributes_of(path, all_xattrs);
    if (S_ISREG(status.st_mode)) {
      m.data = read_file(path);
      m.form.size = static_cast<int64_t>(m.data.size());
      if (status.st_nlink > 1)
        links[{status.st_dev, status.st_ino}].push_back(members.size());
    }
    members.push_back(std::move(m));
  }
  for (const auto& [file, indexes] : links) {
    // A file whose other names lie outside the package has one index here and stays an ordinary
    // file with its data.
    if (indexes.size() < 2)
      continue;
    const archive_member& first = members[indexes[0]];
    for (size_t k = 0; k < indexes.size(); ++k) {
      archive_member& m = members[indexes[k]];
      bool last = k + 1 == indexes.size();
      if (format == archive_format::tar && k > 0) {
        m.form.hard_link = true;
        m.form.link = first.form.name;
      }
      if (format == archive_format::cpio) {
        m.form.inode = first.form.inode;
        m.form.links = static_cast<uint32_t>(indexes.size());
      }
      // One name of a linked file keeps the data. With names at indexes 3, 5 and 8, tar keeps it
      // at 3 and makes the others hard links to that name; cpio gives all three inode 4 and a link
      // count of 3, and keeps the data at 8.
      bool carries = format == archive_format::tar ? k == 0 : last;
      if (!carries) {
        m.data.clear();
        m.form.size = 0;
      }
    }
  }
  return members;
}

std::string archive_of(archive_format format, const std::vector<archive_member>& members) {
  std::string out;
  for (const archive_member& m : members) {
    std::string headers;
    std::string err;
    bool made = member_headers(format, m.form, &headers, &err);
    if (!made)
      throw std::runtime_error("archive_of: " + err);
    // The data comes from m.data but the headers from m.form, so a test that changes one member's
    // content must keep form.size in step.
    size_t data = S_ISREG(m.form.mode) && !m.form.hard_link ? m.data.size() : 0;
    out += headers + m.data.substr(0, data);
    auto size = static_cast<int64_t>(data);
    out.append(padding_bytes(format, size), '\0');
  }
  return out + end_of_archive(format);
}

std::string archive_of_tree(const std::string& root, archive_format format, bool all_xattrs) {
  return archive_of(format, members_of_tree(root, format, all_xattrs));
}

std::vector<member_span> spans_of(archive_format format, const std::string& archive, size_t* end) {
  std::vector<member_span> spans;
  size_t at = 0;
  for (;;) {
    member_span span;
    span.headers = at;
    if (format == archive_format::tar) {
      if (at + 512 > archive.size() || archive.compare(at, 512, std::string(512, '\0')) == 0)
        break;
      std::string path;
      if (archive[at + 156] == 'x') {
        size_t records = octal_field(archive, at + 124, 11);
        std::string text = archive.substr(at + 512, records);
        // In "12 path=abc\n" the match is at 2, the value starts at 8, and the newline at 11 gives
        // a length of 11 - 2 - 6 = 3. A path found here takes the place of the ustar name.
        size_t found = text.find(" path=");
        if (found != std::string::npos)
          path = text.substr(found + 6, text.find('\n', found) - found - 6);
        at += 512 + records + padding_bytes(archive_format::tar, static_cast<int64_t>(records));
      }
      span.ustar = at;
      span.name = path.empty()
                      ? std::string(archive.c_str() + at, strnlen(archive.c_str() + at, 100))
                      : path;
      if (span.name.size() > 1 && span.name.back() == '/')
        span.name.pop_back();
      char type = archive[at + 156];
      // Only type '0' is followed by data here; a hard link or directory ends with its header
      // block.
      span.size = type == '0' ? octal_field(archive, at + 124, 11) : 0;
      span.data = at + 512;
      span.end = span.data + span.size +
                 padding_bytes(archive_format::tar, static_cast<int64_t>(span.size));
    } else {
      uint32_t name_bytes = hex_field(archive, at + 94);
      span.name = archive.substr(at + 110, name_bytes - 1);
      if (span.name == "TRAILER!!!")
        break;
      // Header and name are padded as one run: "setup/a" with its NUL makes 110 + 8 = 118 bytes,
      // and 2 more reach a multiple of four.
      size_t named = 110 + name_bytes;
      span.data = at + named + padding_bytes(archive_format::cpio, static_cast<int64_t>(named));
      span.size = hex_field(archive, at + 54);
      span.end = span.data + span.size +
                 padding_bytes(archive_format::cpio, static_cast<int64_t>(span.size));
    }
    at = span.end;
    spans.push_back(span);
  }
  if (end != nullptr)
    *end = at;
  return spans;
}

member_span span_named(const std::vector<member_span>& spans, const std::string& name) {
  // If a name occurs twice, the earlier member is returned.
  for (const member_span& span : spans) {
    if (span.name == name)
      return span;
  }
  throw std::runtime_error("no member " + name);
}

void put_field(std::string* header, size_t at, size_t width, const std::string& value) {
  // Cut or filled with NULs to exactly `width`, so that the fields after it keep their offsets.
  std::string field = value.substr(0, width);
  field.resize(width, '\0');
  header->replace(at, width, field);
}

void fix_checksum(std::string* header) {
  // The checksum is defined with its own field counted as eight spaces, so the old digits must go
  // before the sum is taken.
  header->replace(148, 8, "        ");
  unsigned sum = 0;
  for (size_t i = 0; i < 512; ++i)
    sum += static_cast<unsigned char>((*header)[i]);
  char digits[8];
  snprintf(digits, sizeof digits, "%06o", sum);
  header->replace(148, 8, std::string(digits, 6) + '\0' + ' ');
}

std::string pax_record(const std::string& key, const std::string& value) {
  // The length counts its own digits; the 3 is for the space, '=' and newline. With key "path" and
  // a 91-byte value, body is 98 and adding two digits gives 100, which needs a third, so the
  // record is 101 bytes long.
  size_t body = key.size() + value.size() + 3;
  size_t length = body + std::to_string(body).size();
  if (std::to_string(length).size() != std::to_string(body).size())
    ++length;
  return std::to_string(length) + " " + key + "=" + value + "\n";
}

std::string plain_tar_header(const std::string& name, size_t size, char type) {
  member_form form;
  form.name = name;
  form.mode = S_IFREG | 0644;
  form.size = static_cast<int64_t>(size);
  std::string header;
  std::string err;
  if (!member_headers(archive_format::tar, form, &header, &err))
    throw std::runtime_error("plain_tar_header: " + err);
  // The ustar block comes last, so any blocks ahead of it are dropped. Patching the type
  // afterwards makes the checksum stale, hence the call below.
  header = header.substr(header.size() - 512);
  header[156] = type;
  fix_checksum(&header);
  return header;
}

std::string extended_header(char type, const std::string& records) {
  std::string header = plain_tar_header("PaxHeader", records.size(), type);
  return header + records +
         std::string(padding_bytes(archive_format::tar, static_cast<int64_t>(records.size())),
                     '\0');
}

std::map<std::string, std::string> unpacked_listing(const std::string& root) {
  std::vector<listed_entry> entries;
  std::string err;
  if (!list_entries(root, &entries, &err))
    throw std::runtime_error("unpacked_listing: " + err);
  std::map<std::string, std::string> listing;
  for (const listed_entry& entry : entries)
    listing[entry.name] = entry_line(entry);
  return listing;
}
