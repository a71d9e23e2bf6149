/*
 * Turns one archive member into the entry the chosen unpacker would leave, and reads its data as
 * far as the device's reading of that name needs. The entry's owner, mode and attributes are
 * settled first, or taken from an earlier file for a second name, and it joins the tree before its
 * data is read. The data is then passed over, taken from the ledger, kept as text or streamed for
 * its digest, and each route that succeeds ends by moving the shared position past the padding. A
 * malformed archive stops with an error; content that does not decrypt is recorded in the file for
 * the judgment.
 */
#include "seal/archive/unpacked_member.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "base/hex_digits.h"
#include "base/package_layout.h"
#include "base/shown_name.h"
#include "manifest/entry_check.h"
#include "manifest/package_rules.h"
#include "seal/archive/member_reading.h"
#include "seal/io/file_io.h"

namespace {

// The entry each type of member becomes, and what of the unpacker's it needs (null: none).
struct member_type {
  mode_t type;
  member_kind kind;
  // A pointer to a member, so that a row can name the flag before any unpacker is known; place
  // reads it as unpacker.*made_by.
  bool unpacker_profile::*made_by;
};
constexpr member_type member_types[] = {
    {S_IFREG, member_kind::file, nullptr},
    {S_IFDIR, member_kind::directory, nullptr},
    {S_IFLNK, member_kind::link, &unpacker_profile::symbolic_links},
    {S_IFCHR, member_kind::char_device, &unpacker_profile::device_nodes},
    {S_IFBLK, member_kind::block_device, &unpacker_profile::device_nodes},
    {S_IFIFO, member_kind::fifo, &unpacker_profile::fifos},
};

// One member being unpacked: its entry, then its data from `*at`.
struct unpacking {
  const archive_reading& request;
  const unpacker_profile& unpacker;
  const member_form& form;
  const std::string& name;  // the form's
  unpacked_tree* out;
  // Stays at the start of the member's data while that is read, and moves only in padding_holds,
  // so every read is an offset from it.
  int64_t* at;

  bool refuse(const std::string& problem, std::string* err) {
    return failed(err, shown_name(unpacked_path(*out, name)) + ": " + problem);
  }

  // The entry as the unpacker leaves it, then its data.
  bool place(const member_place& where, unpacked_entry* entry, std::string* err) {
    // An unpacker that does not restore numeric owners leaves the entry to root, whatever the
    // header says.
    entry->uid = unpacker.numeric_owner ? form.uid : 0;
    entry->gid = unpacker.numeric_owner ? form.gid : 0;
    // Without special bits, 04755 in the header becomes 0755 in the tree.
    mode_t permissions = form.mode & (unpacker.special_bits ? 07777 : 0777);
    if (where.second_name)
      return hard_link(where, entry, err);
    const member_type* type = nullptr;
    for (const member_type& row : member_types) {
      if (row.type == (form.mode & S_IFMT))
        type = &row;
    }
    if (type == nullptr)
      return refuse("a member of a type that no unpacker makes (a socket?)", err);
    entry->mode = type->type | permissions;
    entry->kind = type->kind;
    // False when the unpacker cannot make this type: the entry is still checked below, but never
    // added to the tree.
    bool restored = type->made_by == nullptr || unpacker.*type->made_by;
    if (entry->kind == member_kind::link) {
      // A link's mode is not its own to choose: the tree shows 0777.
      entry->mode = S_IFLNK | 0777;
      if (form.link.empty())
        return refuse("a symbolic link without a target", err);
      if (form.link.size() > longest_link_target)
        return refuse("a link target over " + std::to_string(longest_link_target) + " bytes", err);
      extra_of(entry)->target = form.link;
      // An unpacker that chowns every entry but a symbolic link leaves the link as the
      // kernel made it: root's, in its directory's group when that is set-group-ID.
      if (!unpacker.link_owners) {
        // The directory is looked up among the entries already unpacked. When it is not there, the
        // link gets group 0 as in a directory without set-group-ID.
        const unpacked_entry* dir = find_unpacked(*out, parent_of(name));
        entry->uid = 0;
        entry->gid = group_of_made_link(dir != nullptr && (dir->mode & S_ISGID) != 0,
                                        dir == nullptr ? 0 : dir->gid);
      }
    }
    if (S_ISCHR(entry->mode) || S_ISBLK(entry->mode)) {
      entry->device_major = form.device_major;
      entry->device_minor = form.device_minor;
    }
    attributes(entry);
    // Numbered from 1 by the entry's place in the tree. A hard link takes a place but keeps its
    // first name's number, so after a file with inode 1 and a link to it the next entry gets 3:
    // gaps occur, clashes do not.
    entry->inode = static_cast<uint32_t>(out->entries.size() + 1);
    if (entry->kind == member_kind::file) {
      // The index is taken before the list grows, so it is that of the record added next.
      entry->file = static_cast<int32_t>(out->files.size());
      out->files.emplace_back();
      out->files.back().reading = reading_of_name(name);
    }
    // Added before the data is read, so a failure further on leaves the entry in the tree: a
    // caller must not use the tree after an error.
    if (restored)
      add(*entry);
    if (entry->kind != member_kind::file)
      return true;
    // A file whose content comes with a later name has its record already; hard_link fills it when
    // that name arrives.
    if (!restored || !where.content)
      return skip(form.size, err);
    return content(form.size, &out->files[static_cast<size_t>(entry->file)], err);
  }

  // The capability and the other attributes, those the unpacker restores.
  void attributes(unpacked_entry* entry) {
    std::vector<std::pair<std::string, std::string>> restored;
    for (const auto& [attribute, value] : form.xattrs) {
      // The capability has a flag of its own, apart from the one for all other attributes: an
      // unpacker may restore either without the other.
      bool capability = attribute == capability_attribute_name;
      if (capability ? !unpacker.capabilities : !unpacker.other_xattrs)
        continue;
      if (capability)
        extra_of(entry)->capability = value;
      else
        restored.emplace_back(attribute, value);
    }
    if (!restored.empty())
      extra_of(entry)->xattrs = std::move(restored);
  }

  // Makes the entry's extra record on first use, so entries without a target or attributes have
  // none. The entry holds an index, which stays right as the list grows.
  unpacked_extra* extra_of(unpacked_entry* entry) {
    if (entry->extra < 0) {
      entry->extra = static_cast<int32_t>(out->extras.size());
      out->extras.emplace_back();
    }
    return &out->extras[static_cast<size_t>(entry->extra)];
  }

  // A second name of a file met before: it takes that file (in newc the last name brings the
  // content).
  bool hard_link(const member_place& where, unpacked_entry* entry, std::string* err) {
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
    // Both names share one file record, which has a single reading, and only the image may have a
    // trailer. Names read in different ways could not both be described by it.
    if (reading_of_name(name) != reading_of_name(target) ||
        (name == manifest_image_name) != (target == manifest_image_name)) {
      return refuse("a hard link to " + shown_name(target) + ", which the device reads another way",
                    err);
    }
    if (!unpacker.hard_links)
      return skip(form.size, err);
    // Copied from the first name, so owner, mode, inode, extras and file index are the first's,
    // and this member's own header values for them are not used. Its place in the tree is reset,
    // as the copied child and sibling belong to the first.
    unpacked_entry link = *first;
    link.name = name;
    link.member = entry->member;
    link.offset = entry->offset;
    link.kind = member_kind::hard_link;
    link.first_child = -1;
    link.next_sibling = -1;
    add(link);
    if (!where.content)
      return skip(form.size, err);
    // The shared record is started afresh, so nothing of an earlier name's reading remains; the
    // first name sees the new content too, by the same index.
    unpacked_file* file = &out->files[static_cast<size_t>(link.file)];
    *file = unpacked_file();
    file->reading = reading_of_name(name);
    return content(form.size, file, err);
  }

  void add(const unpacked_entry& entry) {
    out->entries.push_back(entry);
    // The name maps to an index, which is known only once the entry is in the list.
    out->by_name[out->entries.back().name] = static_cast<uint32_t>(out->entries.size() - 1);
  }

  bool truncated(int64_t got, int64_t size, std::string* err) {
    return refuse(
        "truncated: " + std::to_string(got) + " of its " + std::to_string(size) + " bytes", err);
  }

  // `length` bytes at `offset`, fewer where the archive ends.
  bool read_at(int64_t offset, size_t length, std::string* bytes, std::string* err) {
    member_fault fault;
    // The error names the archive, not the member, as it is the archive that could not be read.
    return read_archive_bytes(request.fd, offset, length, bytes, &fault) ||
           failed(err, shown_name(request.path) + ": " + fault.what);
  }

  // The padding after `size` bytes of data: zeros, every one of them.
  bool padding_holds(int64_t size, std::string* err) {
    // The position moves only once all the padding is read and found zero. With 1000 bytes of data
    // and 24 of padding, it moves by 1024.
    size_t padding = padding_bytes(request.format, size);
    std::string bytes;
    if (!read_at(*at + size, padding, &bytes, err))
      return false;
    if (bytes.size() < padding)
      return refuse("truncated: the archive ends within its data", err);
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (bytes[i] != '\0')
        return refuse(
            not_as_packed(*at + size + static_cast<int64_t>(i), "the padding after its data"), err);
    }
    *at += size + static_cast<int64_t>(padding);
    return true;
  }

  // The member's data passed over, as the device's reading of it needs none.
  bool skip(int64_t size, std::string* err) {
    // The data is not read here, so its length is checked against the archive's size. With 1000
    // bytes in the archive, the data at 900 and a size of 300, the error says 100 of its 300
    // bytes.
    if (*at + size > request.size)
      return truncated(std::max<int64_t>(0, request.size - *at), size, err);
    return padding_holds(size, err);
  }

  // The member's data, read as the device reads a file of its name.
  bool content(int64_t size, unpacked_file* file, std::string* err) {
    file->size = size;
    bool is_image = name == manifest_image_name;
    // The ledger stands in only for files the device decrypts; the manifest and signature are read
    // back from the archive even when there is one.
    bool by_ledger = request.written != nullptr && file->reading == file_reading::decrypted;
    // With neither key nor ledger, only the manifest and the signature are read.
    bool skipped = file->reading == file_reading::unread ||
                   (request.key == nullptr && request.written == nullptr &&
                    file->reading != file_reading::kept);
    if (file->reading == file_reading::kept) {
      int64_t largest =
          name == manifest_entry_name ? largest_sealed_manifest : largest_sealed_signature;
      // Checked before any byte is read, as kept_content holds the whole member in memory. One
      // over the limit is marked and passed over.
      file->too_large = file->size > largest;
      skipped = file->too_large;
    }
    if (file->reading == file_reading::decrypted && !skipped) {
      // An image of 16n + 8 bytes ends in a trailer: the judgment finds the other length unfit.
      file->trailer_bytes = is_image && file->size % 16 == image_trailer_length ? 8 : 0;
      // An unfit size is no error here: the problem stays with the file, its data is passed over
      // and the unpacking goes on.
      skipped = !check_sealed_size(file->size, file->trailer_bytes, &file->problem);
    }
    if (skipped)
      return skip(file->size, err);
    if (by_ledger)
      return content_by_ledger(file, err);
    if (file->reading == file_reading::kept)
      return kept_content(file, err);
    return stream_content(file, err);
  }

  // A file this run has just sealed into the archive: its content is the one the ledger gives,
  // and only its last bytes are read, for its trailer.
  bool content_by_ledger(unpacked_file* file, std::string* err) {
    auto found = request.written->find(name);
    if (found == request.written->end()) {
      // Recorded and not returned as an error, so read is not set here and the position still
      // moves on to the next member.
      file->problem = "not written by this run";
    } else if (!found->second.problem.empty()) {
      file->problem = found->second.problem;
    } else {
      file->read = true;
      file->plain_bytes = found->second.plain_bytes;
      decode_hex_bytes(found->second.sha256_hex.c_str(), file->sha256, sizeof file->sha256);
    }
    std::string end;
    int64_t kept = sizeof file->end;
    // A file shorter than the kept end has none to read.
    if (file->size >= kept) {
      if (!read_at(*at + file->size - kept, static_cast<size_t>(kept), &end, err))
        return false;
      if (static_cast<int64_t>(end.size()) == kept)
        keep_end(reinterpret_cast<const unsigned char*>(end.data()), end.size(), file->size - kept,
                 file);
    }
    return skip(file->size, err);
  }

  // The manifest or the signature, kept whole for the judgment.
  bool kept_content(unpacked_file* file, std::string* err) {
    if (!read_at(*at, static_cast<size_t>(file->size), &file->text, err))
      return false;
    if (static_cast<int64_t>(file->text.size()) != file->size)
      return truncated(static_cast<int64_t>(file->text.size()), file->size, err);
    return padding_holds(file->size, err);
  }

  bool stream_content(unpacked_file* file, std::string* err) {
    piece_stream stream;
    // Without a key the stream only digests: that is how a file the device reads as it stands is
    // taken.
    if (!start_piece_stream(file->reading == file_reading::decrypted ? request.key : nullptr,
                            &stream, &file->problem)) {
      return refuse(file->problem, err);
    }
    // An image of 40 bytes with a trailer of 8 has a body of 32: the trailer is read, but never
    // decrypted.
    int64_t body = file->size - file->trailer_bytes;  // what goes through the stream
    int64_t done = 0;
    bool fed = true;
    unsigned char* chunk = request.buffers->sealed;
    // Goes on to the end of the file even after the stream has failed, so that truncation and
    // padding are still checked and the last bytes still kept.
    while (done < file->size) {
      if (interruption_pending())
        return failed(err, "interrupted");
      size_t want = static_cast<size_t>(std::min<int64_t>(file->size - done, io_chunk_bytes));
      ssize_t got = pread(request.fd, chunk, want, *at + done);
      if (got < 0 && errno == EINTR)
        continue;
      if (got < 0)
        return failed(err,
                      shown_name(request.path) + ": cannot be read (" + errno_text(errno) + ")");
      if (got == 0)
        return truncated(done, file->size, err);
      size_t length = static_cast<size_t>(got);
      keep_end(chunk, length, done, file);
      if (fed && done < body) {
        // A chunk may run past the body into the trailer: with a body of 32 and all 40 bytes read
        // at once, 32 are fed.
        size_t into = static_cast<size_t>(std::min<int64_t>(body - done, got));
        fed = feed_piece_stream(&stream, chunk, into, request.buffers, &file->problem);
      }
      done += got;
      if (request.shown != nullptr)
        request.shown->advance(got);
    }
    if (request.shown != nullptr)
      request.shown->finish_file(file->size);
    if (!padding_holds(file->size, err))
      return false;
    stream_totals totals;
    // After a failed feed the stream is not finished, so the first problem is the one kept.
    file->read = fed && finish_piece_stream(&stream, request.buffers, &totals, &file->problem);
    if (file->read) {
      file->plain_bytes = totals.plain_bytes;
      decode_hex_bytes(totals.sha256_hex.c_str(), file->sha256, sizeof file->sha256);
    }
    // True even when the content was unfit: the archive itself could be read, and the file carries
    // its problem.
    return true;
  }

  // The last 8 bytes of a file, kept as they pass.
  static void keep_end(const unsigned char* bytes, size_t length, int64_t done,
                       unpacked_file* file) {
    constexpr int64_t kept = sizeof file->end;
    // The end may arrive split over chunks. For 20 bytes read as 16 and 4, the first chunk gives
    // bytes 12 to 15 to end[0..3], the second 16 to 19 to end[4..7]. In a file under 8 bytes the
    // index still falls within the array, but has_end stays false.
    int64_t from = std::max<int64_t>(done, file->size - kept);
    for (int64_t i = from; i < done + static_cast<int64_t>(length); ++i)
      file->end[i - (file->size - kept)] = bytes[i - done];
    file->has_end = file->size >= kept;
  }
};

}  // namespace

// Unpacks the member described by the form into the tree. The caller has counted it in
// tree->members already, since its index is that count less one, and passes the start of its data
// in `at`. For a regular file or a second name, success leaves `at` after the padding; for other
// kinds it does not move.
bool unpack_member(const archive_reading& request, const member_form& form,
                   const member_place& place, int64_t offset, unpacked_tree* tree, int64_t* at,
                   std::string* err) {
  unpacked_entry entry;
  entry.name = form.name;
  entry.member = static_cast<uint32_t>(tree->members - 1);
  entry.offset = offset;
  unpacking member{request, *request.unpacker, form, form.name, tree, at};
  return member.place(place, &entry, err);
}
