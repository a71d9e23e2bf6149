// Where a package is read from: a tree on this host, or the tree a release archive unpacks
// into, held in memory. The listing, the judgment and inspect read every entry through these
// calls, by its name in the manifest ("setup", "setup/...", "flash.bin"), and never ask which
// source it is; each source is one table of the calls (host_source below for a tree on
// this host, seal/archive/unpacked_tree.h for an archive's).
#pragma once

#include <stdint.h>
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "seal/io/key_pair.h"
#include "seal/io/progress.h"
#include "seal/io/streams.h"

struct package_source;

// One entry of a directory, as the source lists it.
struct source_child {
  std::string name;  // its last part
  struct stat status;
  std::string problem;  // why its status cannot be read, "PATH: ..."; "" when it can
};

// The calls a source answers; each returns true, or false with `err` in the words a file on
// this host gets ("cannot read its status (2:No such file or directory)").
struct source_calls {
  // Where messages place the entry: its path on this host, or "ARCHIVE:NAME".
  std::string (*path)(const package_source& source, const std::string& name);
  // Its status, not followed through a link.
  bool (*status)(const package_source& source, const std::string& name, struct stat* out,
                 std::string* err);
  // The entries of a directory, in the order the device's walk meets them; false with `err`
  // ("PATH: cannot open the directory (...)") when it cannot be read.
  bool (*children)(const package_source& source, const std::string& name,
                   std::vector<source_child>* out, std::string* err);
  // A symbolic link's target.
  bool (*target)(const package_source& source, const std::string& name, std::string* out,
                 std::string* err);
  // Its file capability ("" for none) and, when `others` is given, its other extended
  // attributes in byte order of their names.
  bool (*attributes)(const package_source& source, const std::string& name, std::string* capability,
                     std::vector<std::pair<std::string, std::string>>* others, std::string* err);
  // A sealed text (the manifest, the signature) decrypted, as the device reads it, within
  // `largest` sealed bytes.
  bool (*text)(const package_source& source, const std::string& name, const key_pair& key,
               int64_t largest, std::string* out, std::string* err);
  // A file's content as the device reads it: decrypted under `key` with its last
  // `trailer_bytes` left out, or, for a null key, digested as it stands.
  bool (*content)(const package_source& source, const std::string& name, const key_pair* key,
                  int64_t trailer_bytes, stream_buffers* buffers, progress* shown,
                  stream_totals* out, std::string* err);
  // Whether it ends in valid padding under `key`, as the device's first check of a file says.
  bool (*padding)(const package_source& source, const std::string& name, const key_pair& key,
                  int64_t trailer_bytes, std::string* err);
  // Its last 8 bytes.
  bool (*end)(const package_source& source, const std::string& name, std::string* out);
};

struct package_source {
  const source_calls* calls = nullptr;
  // A tree on this host: its setup directory and image ("" for none).
  std::string setup_dir;
  std::string image;
  // A tree held in memory: the source's own record of it.
  const void* held = nullptr;
};

// The calls, by name.
inline std::string source_path(const package_source& source, const std::string& name) {
  return source.calls->path(source, name);
}
inline bool source_status(const package_source& source, const std::string& name, struct stat* out,
                          std::string* err) {
  return source.calls->status(source, name, out, err);
}
inline bool source_children(const package_source& source, const std::string& name,
                            std::vector<source_child>* out, std::string* err) {
  return source.calls->children(source, name, out, err);
}
inline bool source_target(const package_source& source, const std::string& name, std::string* out,
                          std::string* err) {
  return source.calls->target(source, name, out, err);
}
inline bool source_attributes(const package_source& source, const std::string& name,
                              std::string* capability,
                              std::vector<std::pair<std::string, std::string>>* others,
                              std::string* err) {
  return source.calls->attributes(source, name, capability, others, err);
}
inline bool source_text(const package_source& source, const std::string& name, const key_pair& key,
                        int64_t largest, std::string* out, std::string* err) {
  return source.calls->text(source, name, key, largest, out, err);
}
inline bool source_content(const package_source& source, const std::string& name,
                           const key_pair* key, int64_t trailer_bytes, stream_buffers* buffers,
                           progress* shown, stream_totals* out, std::string* err) {
  return source.calls->content(source, name, key, trailer_bytes, buffers, shown, out, err);
}
inline bool source_padding(const package_source& source, const std::string& name,
                           const key_pair& key, int64_t trailer_bytes, std::string* err) {
  return source.calls->padding(source, name, key, trailer_bytes, err);
}
inline bool source_end(const package_source& source, const std::string& name, std::string* out) {
  return source.calls->end(source, name, out);
}

// A package as it stands on this host, SETUP_DIR and IMAGE ("" for none): every call reads the
// filesystem.
package_source host_source(const std::string& setup_dir, const std::string& image);
