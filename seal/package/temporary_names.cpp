/*
 * Builds and recognises names of the form prefix, run tag, dot, file name. A run draws one tag,
 * temporary_path puts it into the name of each file it writes, and rename_into_place moves the
 * finished file over its target. The two name checks read that same layout back, so they must
 * change together with temporary_path.
 */
#include "seal/package/temporary_names.h"

#include <errno.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <unistd.h>

#include "seal/io/file_io.h"

namespace {

constexpr char tag_alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
// A name takes at most 255 bytes; the prefix, the tag and a dot take 16 of them.
constexpr size_t longest_name = 255;

}  // namespace

std::string new_run_tag() {
  unsigned char bytes[run_tag_length];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // Without the library's generator the tag is still unique enough with O_EXCL behind it.
    for (unsigned char& byte : bytes)
      byte = static_cast<unsigned char>(random());
  }
  std::string tag;
  for (unsigned char byte : bytes)
    tag += tag_alphabet[byte % (sizeof tag_alphabet - 1)];
  return tag;
}

bool is_run_tag(const std::string& tag) {
  return tag.size() == static_cast<size_t>(run_tag_length) &&
         tag.find_first_not_of(tag_alphabet) == std::string::npos;
}

std::string temporary_path(const std::string& path, const std::string& tag) {
  size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string prefix = std::string(temporary_prefix) + tag + ".";
  // A 250-byte name is cut to 239 bytes, since 16 + 239 = 255, so the target's full name cannot
  // always be read back from its temporary.
  if (prefix.size() + name.size() > longest_name)
    name.resize(longest_name - prefix.size());
  return directory_of(path) + "/" + prefix + name;
}

bool is_temporary_name(const std::string& name) {
  size_t prefix = sizeof temporary_prefix - 1;
  // The size test comes first so that the later offsets exist, and it demands at least one byte
  // after the dot.
  return name == legacy_temporary_name ||
         (name.size() > prefix + run_tag_length + 1 &&
          name.compare(0, prefix, temporary_prefix) == 0 &&
          is_run_tag(name.substr(prefix, run_tag_length)) && name[prefix + run_tag_length] == '.');
}

bool is_temporary_of(const std::string& name, const std::string& tag) {
  if (tag.empty())
    return name == legacy_temporary_name;
  return is_temporary_name(name) &&
         name.compare(sizeof temporary_prefix - 1, run_tag_length, tag) == 0;
}

bool rename_into_place(const std::string& temporary, const std::string& path,
                       const std::string& why, std::string* err) {
  if (rename(temporary.c_str(), path.c_str()) == 0)
    return true;
  // The message is built before unlink, which could overwrite errno.
  failed(err, why + " (" + errno_text(errno) + ")");
  unlink(temporary.c_str());
  return false;
}
