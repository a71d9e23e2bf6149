/*
 * Answers questions about a package archive's entries from what was stored when it was read;
 * nothing here opens the archive again. reading_of_name decides from a name alone how a file's
 * content is treated. The other functions look an entry up by name or are handed it, and those
 * that need content refuse a file whose stored reading is not the kind they ask for. The pointers
 * they give lead into the tree, which must outlive them and stay unchanged.
 */
#include "seal/package/unpacked_tree.h"

#include <sys/sysmacros.h>

#include "base/package_layout.h"
#include "manifest/package_rules.h"
#include "seal/io/file_io.h"
#include "seal/io/hex_text.h"

namespace {

// The file of `name` as the archive gave it, read the way `reading` says; null with `err`
// when it is not one.
const unpacked_file* file_of(const unpacked_tree& tree, const std::string& name,
                             file_reading reading, std::string* err) {
  // A negative `file` marks an entry without content of its own. It must be tested before the cast
  // below, which would turn -1 into a huge index.
  const unpacked_entry* entry = find_unpacked(tree, name);
  if (entry == nullptr || entry->file < 0) {
    *err = "cannot open (not a regular file of the archive)";
    return nullptr;
  }
  const unpacked_file& file = tree.files[static_cast<size_t>(entry->file)];
  // One reading cannot stand in for another: a digest of the bytes as they stand says nothing of
  // what they decrypt to.
  if (file.reading != reading) {
    *err = "cannot be read from the archive the way the device reads it";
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
  // The size and the trailer are judged before the outcome of the reading, so a file over the
  // limit is refused for its size even if its reading failed for another reason.
  if (file->size > largest_file_bytes)
    return failed(err, "too large: the device takes less than 2 GiB");
  // The stored totals hold for one trailer length only. With another, different bytes would count
  // as ciphertext, so they must not be handed out.
  if (file->trailer_bytes != trailer_bytes) {
    // The archive was read for the other trailer, which its length rules out for this one.
    std::string unfit = sealed_length_problem(file->size - trailer_bytes);
    return failed(err, unfit.empty() ? "cannot be read with this trailer" : unfit);
  }
  *out = file;
  // `out` is set even when the reading failed, so callers may use it only after true.
  return file->read || failed(err, file->problem);
}

}  // namespace

file_reading reading_of_name(const std::string& name) {
  if (name == manifest_image_name)
    return file_reading::decrypted;
  // These whole names are tested before the path rules, so neither the length limit nor the tests
  // of the top name can change their reading.
  if (name == manifest_entry_name || name == signature_entry_name)
    return file_reading::kept;
  // As the walk takes it: the length first, then the package's own files and the control
  // files at the top, below which nothing is walked or decrypted.
  if (sizeof ramdisk_path + name.size() > static_cast<size_t>(longest_device_path))
    return file_reading::unread;
  // sizeof counts the terminating null, so the 5 letters of "setup" give 6, the length of
  // "setup/". A name of just those 6 characters has nothing below the root.
  size_t root = sizeof manifest_root_name;  // "setup/"
  if (name.size() <= root || name.compare(0, root, "setup/") != 0)
    return file_reading::unread;  // not below the setup tree: the walk never meets it
  // The first component below the root: "setup/a/b" has its next slash at 7, so substr(6, 1) gives
  // "a". In "setup/run" there is none, and the huge count from npos is cut to the end of the name,
  // "run".
  std::string top = name.substr(root, name.find('/', root) - root);
  if (top == manifest_file_name || top == signature_file_name)
    return file_reading::unread;
  // Only the top component is compared, so a file at any depth below a control directory is
  // digested like a control file itself.
  for (int i = 0; i < control_file_count; ++i) {
    if (top == control_file_name(i))
      return file_reading::digested;
  }
  return file_reading::decrypted;
}

const char* member_kind_name(member_kind kind) {
  switch (kind) {
    case member_kind::file:
      return "file";
    case member_kind::hard_link:
      return "hardlink";
    case member_kind::directory:
      return "dir";
    case member_kind::link:
      return "symlink";
    case member_kind::char_device:
      return "char";
    case member_kind::block_device:
      return "block";
    case member_kind::fifo:
      return "fifo";
  }
  // Reached only by a value outside the cases above. Without a default label, a compiler can warn
  // when a new kind has no name here.
  return "";
}

const unpacked_entry* find_unpacked(const unpacked_tree& tree, const std::string& name) {
  auto found = tree.by_name.find(name);
  return found == tree.by_name.end() ? nullptr : &tree.entries[found->second];
}

struct stat unpacked_status(const unpacked_tree& tree, const unpacked_entry& entry) {
  // Fields not set below, such as the times and st_dev, stay zero and say nothing about the entry.
  struct stat status = {};
  status.st_mode = entry.mode;
  status.st_uid = entry.uid;
  status.st_gid = entry.gid;
  status.st_rdev = makedev(entry.device_major, entry.device_minor);
  status.st_size = entry.file < 0 ? 0 : tree.files[static_cast<size_t>(entry.file)].size;
  status.st_ino = entry.inode;
  // Fixed at 1 whatever the archive holds, so the count cannot show that a file has other names.
  status.st_nlink = 1;
  return status;
}

std::string unpacked_path(const unpacked_tree& tree, const std::string& name) {
  return tree.archive + ":" + name;
}

std::vector<observed_xattr> unpacked_xattrs(const unpacked_tree& tree,
                                            const unpacked_entry& entry) {
  std::vector<observed_xattr> found;
  if (entry.extra < 0)
    return found;
  // Bound by reference on purpose: the results keep pointers to the name and value, and a copy
  // made for the loop would be gone before the caller reads them.
  for (const auto& [name, value] : tree.extras[static_cast<size_t>(entry.extra)].xattrs) {
    found.push_back(
        {name.c_str(), reinterpret_cast<const unsigned char*>(value.data()), value.size()});
  }
  return found;
}

bool open_unpacked_text(const unpacked_tree& tree, const std::string& name, const key_pair& key,
                        int64_t largest, std::string* out, std::string* err) {
  const unpacked_entry* entry = find_unpacked(tree, name);
  // Tested before file_of, so a missing name, a link or a directory gets the message for text
  // files and not the one about the archive.
  if (entry == nullptr || !S_ISREG(entry->mode))
    return failed(err, not_regular_text_problem);
  const unpacked_file* file = file_of(tree, name, file_reading::kept, err);
  if (file == nullptr)
    return false;
  // `size` is held against this caller's limit, while `too_large` was settled when the archive was
  // read. Either one rules out using `text`.
  if (file->too_large || file->size > largest)
    return failed(err, too_large_text_problem(largest));
  return open_sealed_text(file->text, key, out, err);
}

bool unpacked_content(const unpacked_tree& tree, const std::string& name, int64_t trailer_bytes,
                      stream_totals* out, std::string* err) {
  const unpacked_file* file = nullptr;
  if (!decrypted_file(tree, name, trailer_bytes, &file, err))
    return false;
  // Only these two fields are written; anything else in `out` keeps the caller's value.
  out->plain_bytes = file->plain_bytes;
  out->sha256_hex = hex_text(file->sha256, sizeof file->sha256);
  return true;
}

bool unpacked_padding(const unpacked_tree& tree, const std::string& name, int64_t trailer_bytes,
                      std::string* err) {
  const unpacked_file* file = nullptr;
  // The same tests as for unpacked_content, without handing out totals: true means that the stored
  // reading succeeded with this trailer length.
  return decrypted_file(tree, name, trailer_bytes, &file, err);
}

bool unpacked_end(const unpacked_tree& tree, const std::string& name, std::string* out) {
  // The reason is dropped: the caller learns only that there is no end to look at.
  std::string unused;
  const unpacked_file* file = file_of(tree, name, file_reading::decrypted, &unused);
  if (file == nullptr || !file->has_end)
    return false;
  // The bytes may include zeros, so the length is given explicitly.
  out->assign(reinterpret_cast<const char*>(file->end), sizeof file->end);
  return true;
}
