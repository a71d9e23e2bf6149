/*
 * Writes a package_manifest as text and rebuilds one from the parser's records. format_manifest
 * puts the header and package facts first, then a line for each entry, then the digest lines;
 * format 1 takes a shorter path with sizes and digests of payload files alone. Names pass through
 * escape_name wherever they are written, so that a newline in a name cannot split a line.
 */
#include "seal/package/manifest_writer.h"

#include <stdio.h>

// The backslash is escaped as well as the newline; otherwise a name holding a backslash followed
// by n would read back as a newline. `escaped` is reset on each call, so it speaks for the latest
// name alone.
std::string escape_name(const std::string& name, bool* escaped) {
  std::string out;
  *escaped = false;
  for (char c : name) {
    if (c == '\\') {
      out += "\\\\";
      *escaped = true;
    } else if (c == '\n') {
      out += "\\n";
      *escaped = true;
    } else {
      out += c;
    }
  }
  return out;
}

bool unescape_name(const std::string& text, std::string* name) {
  name->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      *name += text[i];
      continue;
    }
    // Steps onto the character after the backslash, so a pair is consumed as one and its second
    // half cannot start another escape. A backslash at the end fails, and on any failure `name`
    // holds just the part read so far.
    if (++i == text.size())
      return false;
    if (text[i] == '\\') {
      *name += '\\';
    } else if (text[i] == 'n') {
      *name += '\n';
    } else {
      return false;
    }
  }
  return true;
}

namespace {

// One column whose meaning depends on the kind: a size, a link target or a device number such as
// "8:1". The target is in hex so that spaces or newlines in it cannot break the line, and "-"
// keeps the column filled for other kinds.
std::string detail_of(const manifest_entry& entry) {
  switch (entry.kind) {
    case manifest_kind::payload:
    case manifest_kind::plain:
      return std::to_string(entry.size);
    case manifest_kind::link:
      return hex_text(entry.target);
    case manifest_kind::char_device:
    case manifest_kind::block_device:
      return std::to_string(entry.device_major) + ":" + std::to_string(entry.device_minor);
    default:
      return "-";
  }
}

bool has_digest(const manifest_entry& entry) {
  return entry.kind == manifest_kind::payload || entry.kind == manifest_kind::plain;
}

std::string digest_lines(const package_manifest& manifest) {
  std::string text;
  bool escaped = false;
  for (const auto& [name, entry] : manifest.entries) {
    if (!has_digest(entry))
      continue;
    // Must be a statement of its own: the next line reads `escaped`, and the operands of + have no
    // fixed order of evaluation. The leading backslash marks an escaped name, as sha256sum does.
    std::string shown = escape_name(name, &escaped);
    text += (escaped ? "\\" : "") + entry.sha256_hex + "  " + shown + "\n";
  }
  return text;
}

std::string format_1(const package_manifest& manifest) {
  std::string text = std::string(manifest_header_1) + "\n";
  text += std::string("# image-trailer ") + (manifest.image_trailer ? "yes" : "no") + "\n";
  bool escaped = false;
  for (const auto& [name, entry] : manifest.entries) {
    if (entry.kind == manifest_kind::payload)
      text += "# size " + std::to_string(entry.size) + " " + escape_name(name, &escaped) + "\n";
  }
  // digest_lines would also write plain files, which have no size line in this format, so it is
  // given the payload entries alone.
  package_manifest payload_only;
  for (const auto& [name, entry] : manifest.entries) {
    if (entry.kind == manifest_kind::payload)
      payload_only.entries[name] = entry;
  }
  return text + digest_lines(payload_only);
}

}  // namespace

std::string format_manifest(const package_manifest& manifest) {
  if (manifest.format == 1)
    return format_1(manifest);
  auto yes_no = [](bool value) { return value ? "yes" : "no"; };
  std::string text = std::string(manifest_header_2) + "\n";
  text += "# fw-seal-version " + manifest.fw_seal_version + "\n";
  text += "# sealing-key " + manifest.sealing_key + "\n";
  text += "# security-version " + std::to_string(manifest.security_version) + "\n";
  for (const std::string& compatible : manifest.compatible)
    text += "# compatible " + compatible + "\n";
  if (!manifest.release.empty())
    text += "# release " + manifest.release + "\n";
  text += std::string("# image-trailer ") + yes_no(manifest.image_trailer) + "\n";
  text += std::string("# image ") + yes_no(manifest.has_image) + "\n";
  text += std::string("# all-xattrs ") + yes_no(manifest.all_xattrs) + "\n";
  bool escaped = false;
  for (const auto& [name, entry] : manifest.entries) {
    char mode[8];
    // The mask drops the file type, which the kind already tells: 0100644 becomes "0644" and
    // 0104755 becomes "4755". Four digits and the NUL fit the buffer.
    snprintf(mode, sizeof mode, "%04o", entry.mode & 07777);
    // The name goes last because it may hold spaces, which escape_name leaves alone.
    text += std::string("# entry ") + kind_name(entry.kind) + " " + mode + " " +
            std::to_string(entry.uid) + " " + std::to_string(entry.gid) + " " + detail_of(entry) +
            " " + (entry.capability.empty() ? "-" : hex_text(entry.capability)) + " " +
            entry.xattrs + " " + escape_name(name, &escaped) + "\n";
  }
  return text + digest_lines(manifest);
}

// Strings are copied out, so the result does not depend on the parser's buffer. Optional texts
// that are null become empty, and format_manifest then leaves out an empty release.
package_manifest manifest_from_parsed(const parsed_manifest& parsed) {
  package_manifest out;
  const manifest_info& info = parsed.info;
  out.format = info.format;
  out.image_trailer = info.image_trailer;
  out.has_image = info.has_image;
  out.all_xattrs = info.all_xattrs;
  out.security_version = info.security_version;
  for (int i = 0; i < info.compatible_count; ++i)
    out.compatible.push_back(info.compatible[i]);
  out.release = info.release == nullptr ? "" : info.release;
  out.fw_seal_version = info.fw_seal_version == nullptr ? "" : info.fw_seal_version;
  out.sealing_key = info.sealing_key == nullptr ? "" : info.sealing_key;
  for (size_t i = 0; i < parsed.count; ++i) {
    const manifest_record& record = parsed.records[i];
    manifest_entry& entry = out.entries[record.name];
    entry.kind = record.kind;
    entry.mode = record.mode;
    entry.uid = record.uid;
    entry.gid = record.gid;
    entry.size = record.size;
    if (record.has_digest) {
      entry.sha256_hex = hex_text(record.sha256, sha256_bytes);
    }
    // Copied by length, since a target may hold any bytes; the same goes for the capability below.
    if (record.target != nullptr)
      entry.target.assign(reinterpret_cast<const char*>(record.target), record.target_length);
    entry.device_major = record.device_major;
    entry.device_minor = record.device_minor;
    if (record.capability != nullptr) {
      entry.capability.assign(reinterpret_cast<const char*>(record.capability),
                              record.capability_length);
    }
    entry.xattrs = record.xattrs == nullptr ? "-" : record.xattrs;
  }
  return out;
}
