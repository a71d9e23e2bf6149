// The walk's record of files with more than one name: a file decrypted twice would be
// destroyed, so each is decrypted under its first name only.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "base/holders.h"

// 16 bytes: a package of tiny linked files must not take the camera's memory.
struct linked_file {
  ino_t inode;
  int32_t manifest_entry;  // what a signed build's manifest says of it, -1 for nothing
  signed char result;      // of its decryption under the first name; -1 until then
  bool used;
};

// An open-addressed table by inode, for the files of one filesystem: a name costs O(1) on
// average, and the memory grows with the linked files alone.
struct link_record {
  heap_memory storage;  // linked_file[capacity], a power of two
  size_t count = 0;
  size_t capacity = 0;
};

// The file's entry, met before (`seen`) or new; null when the record cannot grow.
linked_file* note_linked_file(link_record* record, ino_t inode, bool* seen);
