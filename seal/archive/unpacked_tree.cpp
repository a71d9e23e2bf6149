/*
 * Answers what a package judgment asks of its source out of a tree already held in memory, without
 * going back to the archive. reading_of_name settles from the name alone how a file's bytes are to
 * be taken; the held_ functions later find an entry by name, follow its index into files or
 * extras, and hand back what was recorded there. A file taken one way cannot be asked for in
 * another, and a failure recorded for it comes back as its stored problem. unpacked_source ties
 * these functions and a pointer to the tree into one source.
 */
#include "seal/archive/unpacked_tree.h"

#include <sys/sysmacros.h>

#include "base/package_layout.h"
#include "manifest/package_rules.h"
#include "seal/io/file_io.h"
#include "seal/io/hex_text.h"
#include "base/shown_name.h"
#include "manifest/manifest_format.h"

namespace {

// The file of `name` as the archive gave it, read the way `reading` says; null with `err`
// when it is not one.
const unpacked_file* file_of(const unpacked_tree& tree, const std::string& name,
                             file_reading reading, std::string* err) {
  const unpacked_entry* entry = find_unpacked(tree, name);
  if (entry == nullptr || entry->file < 0) {
    failed(err, "cannot open (not a regular file of the archive)");
    return nullptr;
  }
  const unpacked_file& file = tree.files[static_cast<size_t>(entry->file)];
  // The file's data was handled in one way as it went by, so a file that was only digested has no
  // decrypted result to offer, and a request for another reading fails here.
  if (file.reading != reading) {
    failed(err, "cannot be read from the archive the way the device reads it");
    return nullptr;
  }
  return &file;
}

// The checks the streams make before they read a file, then its reading.
bool decrypted_file(const unpacked_tree& tree, const std::string& name, int64_t trailer_bytes,
                    const unpacked_file** out, std::string* err) {
  const unpacked_file* file = file_of(tree, name, file_reading::decrypted, err);
  if (file == nullptr)
    return false;
  // The size check runs first so that its own refusal is the one reported; the general message is
  // written only when the size passes. Either way the result is false and *out is left as it was.
  if (file->size > largest_file_bytes || file->trailer_bytes != trailer_bytes) {
    // Too large for the device, or read for the other trailer, which its length rules out for
    // this one.
    return check_sealed_size(file->size, trailer_bytes, err) &&
           failed(err, "cannot be read with this trailer");
  }
  *out = file;
  return file->read || failed(err, file->problem);
}

}  // namespace

// The order of the tests matters: the image and the package's own files are settled before the
// length limit, which therefore cannot make them unread.
file_reading reading_of_name(const std::string& name) {
  if (name == manifest_image_name)
    return file_reading::decrypted;
  if (is_package_own_file(name.c_str()))
    return file_reading::kept;
  // As the walk takes it: the length first, then the package's own files and the control
  // files at the top, below which nothing is walked or decrypted.
  if (sizeof ramdisk_path + name.size() > static_cast<size_t>(longest_device_path))
    return file_reading::unread;
  // sizeof counts the terminating zero of "setup", which stands in for the slash, so this is 6,
  // the index of the first character after "setup/".
  size_t root = sizeof manifest_root_name;  // "setup/"
  if (name.size() <= root || name.compare(0, root, "setup/") != 0)
    return file_reading::unread;  // not below the setup tree: the walk never meets it
  // For "setup/etc/passwd" the next slash is at 9, and 9 - 6 characters give "etc". With no
  // further slash, npos less 6 still reaches past the end and substr stops there, so "setup/init"
  // gives "init".
  std::string top = name.substr(root, name.find('/', root) - root);
  if (top == manifest_file_name || top == signature_file_name)
    return file_reading::unread;
  for (int i = 0; i < control_file_count; ++i) {
    if (top == control_file_name(i))
      return file_reading::digested;
  }
  return file_reading::decrypted;
}

const char* member_kind_name(member_kind kind) {
  // Indexed by the enumerator's value, so the order must stay that of member_kind, and a new kind
  // needs its name here or the lookup runs past the array.
  constexpr const char* names[] = {"file", "hardlink", "dir", "symlink", "char", "block", "fifo"};
  return names[static_cast<size_t>(kind)];
}

std::string parent_of(const std::string& name) {
  size_t slash = name.rfind('/');
  return slash == std::string::npos ? "" : name.substr(0, slash);
}

const unpacked_entry* find_unpacked(const unpacked_tree& tree, const std::string& name) {
  auto found = tree.by_name.find(name);
  return found == tree.by_name.end() ? nullptr : &tree.entries[found->second];
}

struct stat unpacked_status(const unpacked_tree& tree, const unpacked_entry& entry) {
  struct stat status = {};
  status.st_mode = entry.mode;
  status.st_uid = entry.uid;
  status.st_gid = entry.gid;
  status.st_rdev = makedev(entry.device_major, entry.device_minor);
  status.st_size = entry.file < 0 ? 0 : tree.files[static_cast<size_t>(entry.file)].size;
  status.st_ino = entry.inode;
  // Fixed at one, also for hard links, which this status shows only by their shared st_ino.
  status.st_nlink = 1;
  return status;
}

std::string unpacked_path(const unpacked_tree& tree, const std::string& name) {
  return tree.archive + ":" + name;
}

namespace {

// The cast is unchecked: it holds only for a source made by unpacked_source, whose held points to
// an unpacked_tree.
const unpacked_tree& tree_of(const package_source& source) {
  return *static_cast<const unpacked_tree*>(source.held);
}

std::string held_path(const package_source& source, const std::string& name) {
  return unpacked_path(tree_of(source), name);
}

bool held_status(const package_source& source, const std::string& name, struct stat* out,
                 std::string* err) {
  const unpacked_entry* entry = find_unpacked(tree_of(source), name);
  if (entry == nullptr)
    return failed(err, "cannot read its status (no member of the archive)");
  *out = unpacked_status(tree_of(source), *entry);
  return true;
}

// Walks the sibling chain from first_child until -1, so the children come in the name order the
// chain was linked in. An entry without children gives an empty list and true; an unknown name
// fails before *out is cleared.
bool held_children(const package_source& source, const std::string& name,
                   std::vector<source_child>* out, std::string* err) {
  const unpacked_tree& tree = tree_of(source);
  const unpacked_entry* dir = find_unpacked(tree, name);
  if (dir == nullptr)
    return failed(err, shown_name(unpacked_path(tree, name)) + ": no member of the archive");
  out->clear();
  for (int32_t at = dir->first_child; at >= 0;) {
    const unpacked_entry& child = tree.entries[static_cast<size_t>(at)];
    at = child.next_sibling;
    out->push_back(
        {child.name.substr(child.name.rfind('/') + 1), unpacked_status(tree, child), ""});
  }
  return true;
}

// Null covers both an unknown name and an entry without extras, so held_target and held_attributes
// answer either with empty values and never fail.
const unpacked_extra* extra_of(const unpacked_tree& tree, const std::string& name) {
  const unpacked_entry* entry = find_unpacked(tree, name);
  return entry == nullptr || entry->extra < 0 ? nullptr
                                              : &tree.extras[static_cast<size_t>(entry->extra)];
}

bool held_target(const package_source& source, const std::string& name, std::string* out,
                 std::string*) {
  const unpacked_extra* extra = extra_of(tree_of(source), name);
  *out = extra == nullptr ? "" : extra->target;
  return true;
}

bool held_attributes(const package_source& source, const std::string& name, std::string* capability,
                     std::vector<std::pair<std::string, std::string>>* others, std::string*) {
  const unpacked_extra* extra = extra_of(tree_of(source), name);
  *capability = extra == nullptr ? "" : extra->capability;
  if (others != nullptr) {
    others->clear();
    if (extra != nullptr)
      *others = extra->xattrs;
  }
  return true;
}

bool held_text(const package_source& source, const std::string& name, const key_pair& key,
               int64_t largest, std::string* out, std::string* err) {
  const unpacked_tree& tree = tree_of(source);
  const unpacked_entry* entry = find_unpacked(tree, name);
  if (entry == nullptr || !S_ISREG(entry->mode))
    return failed(err, not_regular_text_problem);
  const unpacked_file* file = file_of(tree, name, file_reading::kept, err);
  if (file == nullptr)
    return false;
  // Checked before the text is opened, because the sealed bytes of a file over the device's limit
  // are not kept. The caller's own limit is compared with the sealed size, not with that of the
  // opened text.
  if (file->too_large || file->size > largest)
    return failed(err, too_large_text_problem(largest));
  return open_sealed_text(file->text, key, out, err);
}

// The key decrypts nothing here: its presence only selects the decrypted result over the digested
// one. The buffers and the progress go unused, since the totals were worked out while the archive
// streamed by.
bool held_content(const package_source& source, const std::string& name, const key_pair* key,
                  int64_t trailer_bytes, stream_buffers*, progress*, stream_totals* out,
                  std::string* err) {
  const unpacked_tree& tree = tree_of(source);
  const unpacked_file* file = nullptr;
  if (key != nullptr) {
    if (!decrypted_file(tree, name, trailer_bytes, &file, err))
      return false;
  } else {
    // Digested as it stood when the archive streamed by.
    const unpacked_entry* entry = find_unpacked(tree, name);
    file = entry == nullptr || entry->file < 0 ? nullptr
                                               : &tree.files[static_cast<size_t>(entry->file)];
    if (file == nullptr || file->reading != file_reading::digested)
      return failed(err, "cannot read (not read from the archive)");
    if (!file->read)
      return failed(err, file->problem);
  }
  out->plain_bytes = file->plain_bytes;
  out->sha256_hex = hex_text(file->sha256, sizeof file->sha256);
  return true;
}

// Makes no separate pass over the padding: the answer is whether the file was decrypted whole with
// this trailer, and any failure is the one recorded then.
bool held_padding(const package_source& source, const std::string& name, const key_pair&,
                  int64_t trailer_bytes, std::string* err) {
  const unpacked_file* file = nullptr;
  return decrypted_file(tree_of(source), name, trailer_bytes, &file, err);
}

bool held_end(const package_source& source, const std::string& name, std::string* out) {
  std::string unused;
  const unpacked_file* file = file_of(tree_of(source), name, file_reading::decrypted, &unused);
  if (file == nullptr || !file->has_end)
    return false;
  // The length is given because these are raw bytes, and a zero among them would otherwise end the
  // string early.
  out->assign(reinterpret_cast<const char*>(file->end), sizeof file->end);
  return true;
}

// Filled by position, so the order must match the members of source_calls. Its static lifetime
// keeps the pointer that each source takes to it valid.
constexpr source_calls held_calls = {held_path,    held_status,     held_children,
                                     held_target,  held_attributes, held_text,
                                     held_content, held_padding,    held_end};

}  // namespace

package_source unpacked_source(const unpacked_tree& tree) {
  package_source source;
  source.calls = &held_calls;
  source.setup_dir = unpacked_path(tree, manifest_root_name);
  // An archive without the image leaves this path empty, whereas setup_dir is set without looking
  // whether the tree has that entry.
  source.image = find_unpacked(tree, manifest_image_name) != nullptr
                     ? unpacked_path(tree, manifest_image_name)
                     : "";
  source.held = &tree;
  return source;
}
