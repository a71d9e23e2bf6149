/*
 * Describes the entries below a directory as text records and turns each record into a line and
 * back. list_entries starts list_below, which calls itself for every subdirectory; the calls share
 * one walk, holding the output vector and the hard-linked inodes met so far. Sorting the names of
 * each directory makes equal trees list in the same order, with the same first name for a hard
 * link. The first failure ends the walk, leaving the entries found before it in the vector. Names
 * are escaped and other raw bytes written in hex, so no field holds a blank and parse_entry_line
 * can split on blanks.
 */
#include "tests/tools/entry_listing.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>

#include <algorithm>
#include <map>
#include <utility>

#include "base/file_digest.h"
#include "base/holders.h"

namespace {

std::string hex_of(const char* bytes, size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < length; ++i) {
    // Without the cast a byte from 0x80 up could be negative where char is signed, and index
    // before the digits.
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    text += digits[c >> 4];
    text += digits[c & 15];
  }
  return text;
}

std::string escaped(const std::string& name) {
  std::string text;
  for (unsigned char c : name) {
    // Escaping the backslash too keeps names apart: a lone blank becomes \040, while a name of
    // those four characters becomes \134040.
    if (c > ' ' && c < 0x7f && c != '\\') {
      text += static_cast<char>(c);
    } else {
      char octal[5];
      snprintf(octal, sizeof octal, "\\%03o", c);
      text += octal;
    }
  }
  return text;
}

const char* type_of(mode_t mode) {
  if (S_ISDIR(mode))
    return "dir";
  if (S_ISREG(mode))
    return "file";
  if (S_ISLNK(mode))
    return "link";
  if (S_ISFIFO(mode))
    return "fifo";
  if (S_ISCHR(mode))
    return "char";
  if (S_ISBLK(mode))
    return "block";
  return "socket";
}

// Returns false so that a caller reports and leaves in one statement; errno comes by value, before
// building the message can change it.
bool failed(std::string* err, const std::string& path, int error) {
  *err = path + ": " + strerror(error);
  return false;
}

// NAME=HEXVALUE,... by name, or "-".
bool xattrs_of(const std::string& path, std::string* out, std::string* err) {
  ssize_t size = llistxattr(path.c_str(), nullptr, 0);
  if (size < 0 && errno == ENOTSUP) {
    *out = "-";  // a filesystem without attributes holds none
    return true;
  }
  if (size < 0)
    return failed(err, path, errno);
  std::string names(static_cast<size_t>(size), '\0');
  // The first call only measured the list. One that has grown since fails here with ERANGE; one
  // that has shrunk is bounded by the new size.
  size = llistxattr(path.c_str(), names.data(), names.size());
  if (size < 0)
    return failed(err, path, errno);
  std::vector<std::string> listed;
  // The names lie end to end, each closed by a NUL: in "a\0bc\0" the loop stops at 0 and 2 and
  // ends at 5.
  for (size_t at = 0; at < static_cast<size_t>(size); at += strlen(names.c_str() + at) + 1) {
    const char* name = names.c_str() + at;
    ssize_t length = lgetxattr(path.c_str(), name, nullptr, 0);
    if (length < 0)
      return failed(err, path, errno);
    std::string value(static_cast<size_t>(length), '\0');
    length = lgetxattr(path.c_str(), name, value.data(), value.size());
    if (length < 0)
      return failed(err, path, errno);
    listed.push_back(escaped(name) + "=" + hex_of(value.data(), static_cast<size_t>(length)));
  }
  std::sort(listed.begin(), listed.end());
  std::string text;
  for (const std::string& item : listed)
    text += (text.empty() ? "" : ",") + item;
  *out = text.empty() ? "-" : text;
  return true;
}

struct walk {
  std::string root;
  std::vector<listed_entry>* out;
  // Keyed by device as well as inode, since inode numbers are unique only within one filesystem.
  // The names are unescaped.
  std::map<std::pair<dev_t, ino_t>, std::string> first_names;  // of files with hard links
};

// An entry is stored before what is below it, so the result is not sorted by whole path: "a",
// "a/x", "a-b", although '-' sorts before '/'.
bool list_below(walk* w, const std::string& relative, std::string* err) {
  std::string dir = relative.empty() ? w->root : w->root + "/" + relative;
  dir_stream stream(opendir(dir.c_str()));
  if (!stream)
    return failed(err, dir, errno);
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it is
  // cleared before each call.
  errno = 0;
  while (struct dirent* entry = readdir(stream.get())) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
      names.push_back(entry->d_name);
    errno = 0;
  }
  if (errno != 0)
    return failed(err, dir, errno);
  // Closed before the recursion, so a deep tree does not hold one descriptor per level.
  stream.reset(nullptr);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string inside = relative.empty() ? name : relative + "/" + name;
    std::string path = w->root + "/" + inside;
    struct stat status;
    if (lstat(path.c_str(), &status) != 0)
      return failed(err, path, errno);
    listed_entry entry;
    entry.name = escaped(inside);
    entry.type = type_of(status.st_mode);
    entry.mode = status.st_mode & 07777;
    entry.uid = status.st_uid;
    entry.gid = status.st_gid;
    if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode))
      entry.rdev =
          std::to_string(major(status.st_rdev)) + ":" + std::to_string(minor(status.st_rdev));
    if (S_ISLNK(status.st_mode)) {
      std::string target(4096, '\0');
      ssize_t length = readlink(path.c_str(), target.data(), target.size());
      if (length < 0)
        return failed(err, path, errno);
      entry.target = hex_of(target.data(), static_cast<size_t>(length));
    }
    if (S_ISREG(status.st_mode)) {
      unsigned char digest[file_sha256_bytes];
      int64_t size = 0;
      if (sha256_of_file_at(AT_FDCWD, path.c_str(), digest, &size) != 0)
        return failed(err, path, errno);
      entry.content = hex_of(reinterpret_cast<const char*>(digest), sizeof digest);
    }
    if (S_ISREG(status.st_mode) && status.st_nlink > 1) {
      // emplace keeps the first name and hands it back for later ones: of "a" and "b" on one
      // inode, "a" keeps "-" and "b" gets "a". A file whose other names lie outside the root keeps
      // "-" too.
      auto first = w->first_names.emplace(std::make_pair(status.st_dev, status.st_ino), inside);
      if (!first.second)
        entry.linked = escaped(first.first->second);
    }
    if (!xattrs_of(path, &entry.xattrs, err))
      return false;
    w->out->push_back(entry);
    if (S_ISDIR(status.st_mode) && !list_below(w, inside, err))
      return false;
  }
  return true;
}

}  // namespace

bool list_entries(const std::string& root, std::vector<listed_entry>* out, std::string* err) {
  walk w;
  w.root = root;
  w.out = out;
  return list_below(&w, "", err);
}

std::string entry_line(const listed_entry& entry) {
  char mode[8];
  snprintf(mode, sizeof mode, "%04o", entry.mode);
  return entry.name + " " + entry.type + " " + mode + " " + std::to_string(entry.uid) + ":" +
         std::to_string(entry.gid) + " " + entry.rdev + " " + entry.target + " " + entry.linked +
         " " + entry.xattrs + " " + entry.content;
}

bool parse_entry_line(const std::string& line, listed_entry* out) {
  std::vector<std::string> fields;
  // With <=, a blank at the end of the line yields one more, empty field, so such a line fails the
  // count of nine.
  for (size_t at = 0; at <= line.size();) {
    size_t blank = line.find(' ', at);
    if (blank == std::string::npos)
      blank = line.size();
    fields.push_back(line.substr(at, blank - at));
    at = blank + 1;
  }
  unsigned mode = 0;
  unsigned uid = 0;
  unsigned gid = 0;
  char rest = 0;
  // The %c catches trailing characters: "0644x" converts two items, not one, and is refused. `out`
  // is untouched until every check has passed.
  if (fields.size() != 9 || sscanf(fields[2].c_str(), "%o%c", &mode, &rest) != 1 ||
      sscanf(fields[3].c_str(), "%u:%u%c", &uid, &gid, &rest) != 2) {
    return false;
  }
  out->name = fields[0];
  out->type = fields[1];
  out->mode = mode;
  out->uid = uid;
  out->gid = gid;
  out->rdev = fields[4];
  out->target = fields[5];
  out->linked = fields[6];
  out->xattrs = fields[7];
  out->content = fields[8];
  return true;
}
