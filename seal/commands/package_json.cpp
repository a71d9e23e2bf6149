/*
 * Turns an unpacked release archive and a list of checked signatures into text and JSON fragments.
 * The functions share no state and only build strings; members_json joins the fields from
 * member_json_fields with the mode from octal_mode for each entry. Free text goes through
 * json_string or json_text_members, while numbers and fixed words are written straight in.
 */
#include "seal/commands/package_json.h"

#include <stdio.h>

#include <vector>

#include "base/shown_name.h"
#include "seal/io/file_io.h"
#include "seal/io/json.h"

std::string octal_mode(unsigned mode) {
  // Seven digits and the terminator fit, and snprintf cuts a longer number; 0644 gives "0644" and
  // 04755 gives "4755".
  char text[8];
  snprintf(text, sizeof text, "%04o", mode);
  return text;
}

std::string archive_summary(const unpacked_tree& tree) {
  return "archive " + shown_name(tree.archive) + ": " + tree.format + ", as " + tree.unpacker +
         " unpacks it, " + count_of(tree.members, "member", "members");
}

std::string archive_json(const unpacked_tree& tree) {
  return "{" + json_text_members("file", tree.archive) +
         ", \"format\": " + json_string(tree.format) +
         ", \"unpacker\": " + json_string(tree.unpacker) +
         ", \"members\": " + std::to_string(tree.members) + "}";
}

std::string member_json_fields(const unpacked_entry* member) {
  if (member == nullptr)
    return "\"member\": null, \"member_offset\": null, \"member_type\": null";
  return "\"member\": " + std::to_string(member->member) +
         ", \"member_offset\": " + std::to_string(member->offset) + ", \"member_type\": \"" +
         member_kind_name(member->kind) + "\"";
}

std::string members_json(const unpacked_tree& tree) {
  // In the archive's order, which the entries keep.
  std::string out = "[";
  for (size_t i = 0; i < tree.entries.size(); ++i) {
    const unpacked_entry& entry = tree.entries[i];
    struct stat status = unpacked_status(tree, entry);
    // The mask drops the file type bits, so 0100755 is shown as "0755" and not "100755".
    out += std::string(i == 0 ? "" : ", ") + "{" + json_text_members("name", entry.name) + ", " +
           member_json_fields(&entry) + ", \"mode\": \"" + octal_mode(entry.mode & 07777) +
           "\", \"uid\": " + std::to_string(entry.uid) + ", \"gid\": " + std::to_string(entry.gid) +
           ", \"size\": " + (S_ISREG(entry.mode) ? std::to_string(status.st_size) : "null");
    // A negative extra is no index into tree.extras, so it is tested before the cast to size_t;
    // such a link gets no target field.
    if (S_ISLNK(entry.mode) && entry.extra >= 0) {
      out +=
          ", " + json_text_members("target", tree.extras[static_cast<size_t>(entry.extra)].target);
    }
    out += "}";
  }
  return out + "]";
}

std::string signatures_json(const std::vector<signature_check>& checks) {
  std::string out = "[";
  for (size_t i = 0; i < checks.size(); ++i) {
    const signature_check& check = checks[i];
    // Three states: below 0 gives null, 1 gives true, and 0 or a larger number gives false.
    const char* verified = check.verified < 0 ? "null" : check.verified == 1 ? "true" : "false";
    out += std::string(i == 0 ? "" : ", ") +
           "{\"key_id\": " + (check.key_id.empty() ? "null" : json_string(check.key_id)) +
           ", \"verified\": " + verified + "}";
  }
  return out + "]";
}
