/*
 * Writes a package manifest as text and reads it back, strictly enough that damaged or
 * inconsistent text is rejected. The text is a header line, an image-trailer line, size lines that
 * start with "#", and digest lines. Names are escaped so that each entry stays on one line, and
 * the parser joins sizes and digests by the unescaped name.
 */
#include "seal/manifest.h"

#include <string.h>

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

// Returns false on a lone backslash at the end or an unknown escape; `name` then holds what was
// decoded so far.
bool unescape_name(const std::string& text, std::string* name) {
  name->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      *name += text[i];
      continue;
    }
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

// Uppercase digits are refused, so a digest has one spelling only.
bool is_hex_digest(const std::string& text) {
  if (text.size() != 2 * sha256_bytes)
    return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return false;
  }
  return true;
}

}  // namespace

std::string format_manifest(const package_manifest& manifest) {
  std::string text = std::string(manifest_header) + "\n";
  text += std::string("# image-trailer ") + (manifest.image_trailer ? "yes" : "no") + "\n";
  bool escaped = false;
  for (const auto& [name, entry] : manifest.entries)
    text += "# size " + std::to_string(entry.size) + " " + escape_name(name, &escaped) + "\n";
  for (const auto& [name, entry] : manifest.entries) {
    std::string shown = escape_name(name, &escaped);
    // A leading backslash marks a digest line whose name is escaped: a name of a, newline, b gives
    // \<digest>  a\nb. Size lines carry no mark, as their names are always escaped.
    text += (escaped ? "\\" : "") + entry.sha256_hex + "  " + shown + "\n";
  }
  return text;
}

// Returns an empty string on success, else the reason; `out` may then be partly filled.
std::string parse_manifest(const std::string& text, package_manifest* out) {
  *out = package_manifest{};
  std::map<std::string, int64_t> sizes;
  bool trailer_seen = false;
  size_t start = 0;
  for (int line_number = 1; start < text.size(); ++line_number) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos)
      return "line " + std::to_string(line_number) + " is not ended";
    std::string line = text.substr(start, end - start);
    start = end + 1;
    std::string where = "line " + std::to_string(line_number) + ": ";
    std::string name;
    if (line_number == 1) {
      if (line != manifest_header)
        return where + "not a manifest of this format";
    } else if (line == "# image-trailer yes" || line == "# image-trailer no") {
      out->image_trailer = line == "# image-trailer yes";
      trailer_seen = true;
    } else if (line.rfind("# size ", 0) == 0) {
      size_t blank = line.find(' ', 7);
      std::string digits = line.substr(7, blank == std::string::npos ? 0 : blank - 7);
      // Without a blank, `digits` is empty and the test stops here, before `blank + 1` could wrap.
      // Twelve digits at most keep std::stoll in range.
      if (digits.empty() || digits.size() > 12 ||
          digits.find_first_not_of("0123456789") != std::string::npos ||
          !unescape_name(line.substr(blank + 1), &name) ||
          !sizes.emplace(name, std::stoll(digits)).second) {
        return where + "malformed size line";
      }
    } else {
      bool escaped = !line.empty() && line[0] == '\\';
      std::string rest = escaped ? line.substr(1) : line;
      // 64 hex digits, two spaces and at least one character of name.
      if (rest.size() < 2 * sha256_bytes + 3 || rest.compare(2 * sha256_bytes, 2, "  ") != 0 ||
          !is_hex_digest(rest.substr(0, 2 * sha256_bytes))) {
        return where + "malformed digest line";
      }
      std::string shown = rest.substr(2 * sha256_bytes + 2);
      if (!escaped) {
        name = shown;
      } else if (!unescape_name(shown, &name)) {
        return where + "malformed digest line";
      }
      manifest_entry& entry = out->entries[name];
      // A digest already set means that the name was seen before.
      if (!entry.sha256_hex.empty())
        return where + "a second digest for one name";
      entry.sha256_hex = rest.substr(0, 2 * sha256_bytes);
    }
  }
  if (!trailer_seen)
    return "no image-trailer line";
  for (auto& [name, entry] : out->entries) {
    auto size = sizes.find(name);
    if (size == sizes.end())
      return "no size for a digest line";
    entry.size = size->second;
    // Matched sizes are removed, so whatever remains has no digest line.
    sizes.erase(size);
  }
  if (!sizes.empty())
    return "a size line without a digest line";
  return "";
}
