#include "decrypt/decrypt_tree.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "decrypt/decrypt_file.h"
#include "decrypt/holders.h"
#include "decrypt/package_layout.h"

namespace {

// Files with more than one link, by identity: a file decrypted twice would be destroyed.
struct file_identity {
  dev_t device;
  ino_t inode;
};

struct walk_record {
  heap_memory storage;
  size_t count = 0;
  size_t capacity = 0;
};

bool is_control_file(const char* path) {
  for (const char* control : control_file_paths) {
    if (strcmp(path, control) == 0)
      return true;
  }
  return false;
}

enum class link_check { first_visit, seen_before, no_memory };

link_check note_linked_file(walk_record* record, const struct stat& status) {
  auto* known = static_cast<file_identity*>(record->storage.get());
  for (size_t i = 0; i < record->count; ++i) {
    if (known[i].device == status.st_dev && known[i].inode == status.st_ino) {
      return link_check::seen_before;
    }
  }
  if (record->count == record->capacity) {
    size_t capacity = record->capacity == 0 ? 16 : record->capacity * 2;
    void* grown = realloc(record->storage.get(), capacity * sizeof(file_identity));
    if (grown == nullptr)
      return link_check::no_memory;
    record->storage.release();
    record->storage.reset(grown);
    record->capacity = capacity;
    known = static_cast<file_identity*>(grown);
  }
  known[record->count++] = {status.st_dev, status.st_ino};
  return link_check::first_visit;
}

void decrypt_entry(const char* path, const struct stat& status, walk_record* record);

int walk_directory(const char* path, walk_record* record) {
  dir_stream directory;
  directory.reset(opendir(path));
  if (!directory) {
    fprintf(stderr, "Can't open %s\n", path);
    return -1;
  }
  char child[tree_path_bytes];
  struct stat status;
  while (struct dirent* entry = readdir(directory.get())) {
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
      continue;
    int length = snprintf(child, sizeof child, "%s/%s", path, name);
    if (length < 0 || length >= tree_path_bytes) {
      printf("Path too long, skipped %s in %s\n", name, path);
      continue;
    }
    if (lstat(child, &status) != 0) {
      printf("Unable to stat file: %s\n", child);
      continue;
    }
    if (is_control_file(child))
      continue;
    switch (status.st_mode & S_IFMT) {
      case S_IFLNK:
        break;
      case S_IFDIR:
        walk_directory(child, record);
        break;
      default:
        decrypt_entry(child, status, record);
        break;
    }
  }
  return 0;
}

void decrypt_entry(const char* path, const struct stat& status, walk_record* record) {
  // Opening a FIFO or a device node read-write can act on hardware; only regular files are
  // package payload.
  if (!S_ISREG(status.st_mode)) {
    printf("Not a regular file, skipped %s\n", path);
    return;
  }
  if (status.st_nlink > 1) {
    switch (note_linked_file(record, status)) {
      case link_check::first_visit:
        break;
      case link_check::seen_before:
        printf("Already decrypted through another link, skipped %s\n", path);
        return;
      case link_check::no_memory:
        printf("Out of memory for the hard-link record, skipped %s\n", path);
        return;
    }
  }
  decrypt_file_in_place(path);
}

}  // namespace

int decrypt_tree(const char* path) {
  walk_record record;
  return walk_directory(path, &record);
}
