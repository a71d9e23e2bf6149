#include "seal/archive/unpacked_member.h"

#include <sys/stat.h>

#include <utility>
#include <vector>

#include "base/shown_name.h"
#include "manifest/entry_check.h"
#include "seal/archive/member_reading.h"
#include "seal/io/file_io.h"

namespace {

// The member being placed.
struct placing {
  const unpacker_profile& unpacker;
  const member_form& form;
  unpacked_tree* out;

  bool refuse(const std::string& problem, std::string* err) {
    return failed(err, shown_name(unpacked_path(*out, form.name)) + ": " + problem);
  }

  bool place(const member_place& where, unpacked_entry* entry, bool* data, unpacked_file** file,
             std::string* err) {
    const std::string& name = form.name;
    entry->uid = unpacker.numeric_owner ? form.uid : 0;
    entry->gid = unpacker.numeric_owner ? form.gid : 0;
    mode_t permissions = form.mode & (unpacker.special_bits ? 07777 : 0777);
    if (where.second_name)
      return hard_link(where, entry, data, file, err);
    bool restored = true;
    switch (form.mode & S_IFMT) {
      case S_IFREG:
        entry->mode = S_IFREG | permissions;
        break;
      case S_IFDIR:
        entry->mode = S_IFDIR | permissions;
        entry->kind = member_kind::directory;
        break;
      case S_IFLNK:
        // A link's mode is not its own to choose: the tree shows 0777.
        entry->mode = S_IFLNK | 0777;
        entry->kind = member_kind::link;
        restored = unpacker.symbolic_links;
        if (form.link.empty())
          return refuse("a symbolic link without a target", err);
        if (form.link.size() > longest_link_target)
          return refuse("a link target over " + std::to_string(longest_link_target) + " bytes",
                        err);
        extra_of(entry)->target = form.link;
        // An unpacker that chowns every entry but a symbolic link leaves the link as the
        // kernel made it: root's, in its directory's group when that is set-group-ID.
        if (!unpacker.link_owners) {
          const unpacked_entry* dir = find_unpacked(*out, parent_of(name));
          entry->uid = 0;
          entry->gid = group_of_made_link(dir != nullptr && (dir->mode & S_ISGID) != 0,
                                          dir == nullptr ? 0 : dir->gid);
        }
        break;
      case S_IFCHR:
      case S_IFBLK:
        entry->mode = (form.mode & S_IFMT) | permissions;
        entry->kind = S_ISCHR(entry->mode) ? member_kind::char_device : member_kind::block_device;
        entry->device_major = form.device_major;
        entry->device_minor = form.device_minor;
        restored = unpacker.device_nodes;
        break;
      case S_IFIFO:
        entry->mode = S_IFIFO | permissions;
        entry->kind = member_kind::fifo;
        restored = unpacker.fifos;
        break;
      default:
        return refuse("a member of a type that no unpacker makes (a socket?)", err);
    }
    attributes(entry);
    entry->inode = static_cast<uint32_t>(out->entries.size() + 1);
    if (entry->kind == member_kind::file) {
      entry->file = static_cast<int32_t>(out->files.size());
      out->files.emplace_back();
      out->files.back().reading = reading_of_name(name);
    }
    if (restored)
      add(*entry);
    *data = entry->kind == member_kind::file;
    if (*data && restored && where.content)
      *file = &out->files[static_cast<size_t>(entry->file)];
    return true;
  }

  // The capability and the other attributes, those the unpacker restores.
  void attributes(unpacked_entry* entry) {
    std::vector<std::pair<std::string, std::string>> restored;
    for (const auto& [name, value] : form.xattrs) {
      bool capability = name == capability_attribute_name;
      if (capability ? !unpacker.capabilities : !unpacker.other_xattrs)
        continue;
      if (capability)
        extra_of(entry)->capability = value;
      else
        restored.emplace_back(name, value);
    }
    if (!restored.empty())
      extra_of(entry)->xattrs = std::move(restored);
  }

  unpacked_extra* extra_of(unpacked_entry* entry) {
    if (entry->extra < 0) {
      entry->extra = static_cast<int32_t>(out->extras.size());
      out->extras.emplace_back();
    }
    return &out->extras[static_cast<size_t>(entry->extra)];
  }

  // A second name of a file met before: it takes that file (in newc the last name brings the
  // content).
  bool hard_link(const member_place& where, unpacked_entry* entry, bool* data, unpacked_file** file,
                 std::string* err) {
    const std::string& name = entry->name;
    const std::string& target = where.first_name;
    const unpacked_entry* first = find_unpacked(*out, target);
    if (first == nullptr)
      return refuse("a hard link to " + shown_name(target) + ", which no member before it is", err);
    if (first->kind == member_kind::hard_link) {
      return refuse(not_as_packed(entry->offset,
                                  "a hard link to " + shown_name(target) +
                                      ", itself a second name: pack links every name to the first"),
                    err);
    }
    if (first->kind != member_kind::file)
      return refuse("a hard link to " + shown_name(target) + ", which is not a regular file", err);
    if (reading_of_name(name) != reading_of_name(target) ||
        (name == manifest_image_name) != (target == manifest_image_name)) {
      return refuse("a hard link to " + shown_name(target) + ", which the device reads another way",
                    err);
    }
    *data = true;
    if (!unpacker.hard_links)
      return true;
    unpacked_entry link = *first;
    link.name = name;
    link.member = entry->member;
    link.offset = entry->offset;
    link.kind = member_kind::hard_link;
    link.first_child = -1;
    link.next_sibling = -1;
    add(link);
    if (!where.content)
      return true;
    *file = &out->files[static_cast<size_t>(link.file)];
    **file = unpacked_file();
    (*file)->reading = reading_of_name(name);
    return true;
  }

  void add(const unpacked_entry& entry) {
    out->entries.push_back(entry);
    const std::string& name = out->entries.back().name;
    out->by_name[name] = static_cast<uint32_t>(out->entries.size() - 1);
  }
};

}  // namespace

bool unpack_member(const unpacker_profile& unpacker, const member_form& form,
                   const member_place& place, int64_t offset, unpacked_tree* tree, bool* data,
                   unpacked_file** file, std::string* err) {
  *data = false;
  *file = nullptr;
  unpacked_entry entry;
  entry.name = form.name;
  entry.member = static_cast<uint32_t>(tree->members - 1);
  entry.offset = offset;
  placing member{unpacker, form, tree};
  return member.place(place, &entry, data, file, err);
}
