#include "seal/archive/archive_reader.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "base/shown_name.h"
#include "manifest/manifest_fields.h"
#include "seal/archive/member_form.h"
#include "seal/archive/member_reading.h"
#include "seal/archive/unpacked_member.h"
#include "seal/io/file_io.h"

namespace {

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

// A file of several names in newc: its first name's member and how many it has, and how many
// have come.
struct linked_file {
  member_form first;
  uint32_t met = 1;
};

// One pass over the archive, member by member.
struct reader_run {
  const archive_reading& request;
  unpacked_tree* out;
  int64_t at = 0;                               // where the next member's headers start
  std::string last_name{};                      // of the member before, to place one that has none
  int64_t held = 0;                             // bytes of names, link targets and attributes held
  std::string ordered_name = "setup";           // the last name of pack's byte order
  std::pair<uint32_t, uint32_t> setup_owner{};  // as its member says
  std::map<uint32_t, linked_file> linked{};     // newc: by inode
  // What each regular file's first name says of it, which every later name must say too; by
  // its index in out->files.
  std::vector<member_form> first_forms{};

  bool tar() const { return request.format == archive_format::tar; }

  // The one line that refuses the archive, at a member by its name.
  bool refuse(const std::string& name, const std::string& problem, std::string* err) {
    return failed(err, shown_name(unpacked_path(*out, name)) + ": " + problem);
  }
  // ... or by its place, before its name is known: after the member before it, at its offset.
  bool refuse_at(int64_t offset, const std::string& problem, std::string* err) {
    std::string place =
        last_name.empty() ? "the first member" : "the member after " + shown_name(last_name);
    return failed(err, shown_name(request.path) + ": " + place + " (at byte " +
                           std::to_string(offset) + "): " + problem);
  }
  // A byte that is not the one pack writes there.
  bool departs_at(int64_t offset, const std::string& what, std::string* err) {
    return refuse_at(offset, "not as fw-seal pack writes it (" + what + ")" + not_packed, err);
  }

  // The line of a fault the member's bytes have.
  bool refuse_for(const member_fault& fault, std::string* err) {
    if (fault.kind == member_fault::unreadable)
      return failed(err, shown_name(request.path) + ": " + fault.what);
    if (!fault.name.empty())
      return refuse(fault.name, fault.what, err);
    return fault.kind == member_fault::departs ? departs_at(fault.offset, fault.what, err)
                                               : refuse_at(fault.offset, fault.what, err);
  }

  bool read_all(std::string* err) {
    for (;;) {
      raw_member raw;
      member_fault fault;
      if (!read_member_headers(request.fd, request.format, at, &raw, &fault))
        return refuse_for(fault, err);
      if (raw.end)
        return finish(err);
      if (++out->members > most_members) {
        return refuse_at(raw.offset,
                         "more than " + std::to_string(most_members) +
                             " members, more entries than a manifest the device reads can list",
                         err);
      }
      member_form form;
      member_place place;
      if (!decode_member(raw, request.format, &form, &fault))
        return refuse_for(fault, err);
      std::string problem = name_problem(form.name);
      if (!problem.empty())
        return refuse(form.name, problem, err);
      if (!holds_form(raw, form, &place, err) || !member(raw, form, place, err))
        return false;
    }
  }

  // The member as pack would write it in this place of the archive; its headers must be exactly
  // those. A later name of a file takes the first name's header but for the name (and, in
  // newc, the size: the last name brings the content), and the order is pack's: the setup
  // directory, the manifest, the signature, every other name in byte order, the image last.
  bool holds_form(const raw_member& raw, const member_form& form, member_place* place,
                  std::string* err) {
    const std::string& name = form.name;
    if (out->by_name.count(name) != 0)
      return refuse(name, "a second member of this name", err);
    if (!in_order(raw, form, err))
      return false;
    member_form expected = form;
    uint32_t index = static_cast<uint32_t>(out->members - 1);
    if (tar() && form.hard_link) {
      place->second_name = true;
      place->first_name = form.link;
      place->content = false;
      const unpacked_entry* first = find_unpacked(*out, form.link);
      if (first != nullptr && first->kind == member_kind::file) {
        const member_form& said = first_forms[static_cast<size_t>(first->file)];
        expected.mode = said.mode;
        expected.uid = said.uid;
        expected.gid = said.gid;
        expected.time = said.time;
      }
    } else if (!tar()) {
      expected.inode = index + 1;
      auto known = linked.find(form.inode);
      if (!S_ISREG(form.mode) || form.links <= 1) {
        expected.links = 1;
      } else if (form.inode == index + 1) {
        linked[form.inode].first = form;
        expected.size = 0;
        place->content = false;
      } else if (known != linked.end()) {
        // A later name of that file: the same header, and the content on the last.
        place->second_name = true;
        place->first_name = known->second.first.name;
        expected = known->second.first;
        expected.name = name;
        place->content = ++known->second.met == known->second.first.links;
        expected.size = place->content ? form.size : 0;
        if (place->content)
          linked.erase(known);
      }
    }
    std::string written;
    std::string problem;
    if (!member_headers(request.format, expected, &written, &problem))
      return refuse(name, problem.substr(problem.find(": ") + 2) + not_packed, err);
    if (written == raw.headers)
      return true;
    // The first byte that differs, the checksums aside: they differ wherever anything does.
    size_t same = 0;
    size_t shorter = std::min(written.size(), raw.headers.size());
    while (same < shorter &&
           (written[same] == raw.headers[same] || (tar() && in_tar_checksum(raw.headers, same))))
      ++same;
    if (same == shorter && written.size() == raw.headers.size()) {
      same = 0;
      while (written[same] == raw.headers[same])
        ++same;
    }
    std::string field = tar() ? tar_field_at(raw.headers, same) : newc_field_at(same);
    return refuse(name, not_as_packed(raw.offset + static_cast<int64_t>(same), field), err);
  }

  bool in_order(const raw_member& raw, const member_form& form, std::string* err) {
    size_t index = out->members - 1;
    const std::string& name = form.name;
    bool own = is_package_own_file(name.c_str());
    const char* wanted = nullptr;
    if (index == 0) {
      if (name != manifest_root_name || !S_ISDIR(form.mode))
        wanted = "the setup directory comes first";
    } else if (index == 1) {
      if (name != manifest_entry_name)
        wanted = "the manifest setup/.fw-manifest comes second";
    } else if (last_name == manifest_image_name) {
      wanted = "flash.bin comes last";
    } else if (name == signature_entry_name) {
      if (index != 2)
        wanted = "the signature comes right after the manifest";
    } else if (name != manifest_image_name) {
      if (name <= ordered_name)
        wanted = "the names in byte order";
      else
        ordered_name = name;
    }
    if (index == 0)
      setup_owner = {form.uid, form.gid};
    bool owned_as_pack_writes = (form.uid == 0 && form.gid == 0) ||
                                (form.uid == setup_owner.first && form.gid == setup_owner.second);
    if (wanted == nullptr && own &&
        (!S_ISREG(form.mode) || (form.mode & 07777) != 0644 || !owned_as_pack_writes)) {
      wanted =
          "the manifest and the signature are regular files of mode 0644, owned by root or "
          "as setup is";
    }
    if (wanted == nullptr)
      return true;
    int64_t field = tar() ? static_cast<int64_t>(raw.headers.size() - tar_block_bytes) : 0;
    return refuse(name,
                  not_as_packed(raw.offset + field, std::string("out of pack's order: ") + wanted),
                  err);
  }

  // A member below one that is not a directory would not be unpacked where it says, and one
  // whose directory is no member would get a directory of the unpacker's making.
  bool parent_holds(const std::string& name, std::string* err) {
    std::string parent = parent_of(name);
    if (parent.empty())
      return true;
    const unpacked_entry* found = find_unpacked(*out, parent);
    if (found == nullptr) {
      return refuse(name, "its directory " + shown_name(parent) + " is not a member of the archive",
                    err);
    }
    if (S_ISDIR(found->mode))
      return true;
    if (S_ISLNK(found->mode))
      return refuse(name, "below the symbolic link member " + shown_name(parent), err);
    return refuse(name, "below " + shown_name(parent) + ", which is not a directory member", err);
  }

  // The member into the tree, as the unpacker leaves it, and its data read, within the bounds.
  bool member(const raw_member& raw, const member_form& form, const member_place& place,
              std::string* err) {
    const std::string& name = form.name;
    if (!parent_holds(name, err))
      return false;
    held += static_cast<int64_t>(name.size() + form.link.size());
    for (const auto& [attribute, value] : form.xattrs)
      held += static_cast<int64_t>(attribute.size() + value.size());
    if (held > most_held_bytes) {
      return refuse(name,
                    "names, link targets and attributes of more than " +
                        std::to_string(most_held_bytes) +
                        " bytes in all, more than a manifest the device reads can list",
                    err);
    }
    last_name = name;
    at = raw.offset + static_cast<int64_t>(raw.headers.size());
    if (S_ISREG(form.mode) && !place.second_name)
      first_forms.push_back(form);
    return unpack_member(request, form, place, raw.offset, out, &at, err);
  }

  // The end of the archive, exactly where pack puts it and nothing after it; every file of
  // several names given all of them; each directory's members in name order.
  bool finish(std::string* err) {
    if (out->members == 0)
      return departs_at(at, "an archive without members", err);
    std::string end = end_of_archive(request.format);
    std::string found;
    member_fault fault;
    if (!read_archive_bytes(request.fd, at, end.size(), &found, &fault))
      return refuse_for(fault, err);
    if (found.size() < end.size()) {
      return refuse_at(at,
                       tar() ? "truncated: the archive ends within its end-of-archive blocks"
                             : "truncated in its end-of-archive record",
                       err);
    }
    if (found != end) {
      size_t differs = 0;
      while (found[differs] == end[differs])
        ++differs;
      return departs_at(at + static_cast<int64_t>(differs),
                        tar() ? "the end-of-archive blocks: two blocks of zeros"
                              : "the end-of-archive record " + newc_field_at(differs),
                        err);
    }
    if (request.size != at + static_cast<int64_t>(end.size())) {
      return departs_at(at + static_cast<int64_t>(end.size()), "bytes after the end of the archive",
                        err);
    }
    if (!linked.empty()) {
      const member_form& first = linked.begin()->second.first;
      return refuse(first.name,
                    "a file of " + std::to_string(first.links) + " names, of which the archive " +
                        "holds " + std::to_string(linked.begin()->second.met),
                    err);
    }
    // Each directory's members in name order: by_name's own, taken from the last.
    for (auto name = out->by_name.rbegin(); name != out->by_name.rend(); ++name) {
      std::string parent = parent_of(std::string(name->first));
      if (parent.empty())
        continue;
      unpacked_entry& dir = out->entries[out->by_name.find(parent)->second];
      out->entries[name->second].next_sibling = dir.first_child;
      dir.first_child = static_cast<int32_t>(name->second);
    }
    return true;
  }
};

}  // namespace

// libarchive names a function archive_format too.
bool archive_format_of(int fd, const std::string& path, enum archive_format* out,
                       std::string* err) {
  unsigned char start[tar_block_bytes];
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
  reader_run run{request, out};
  return run.read_all(err);
}
