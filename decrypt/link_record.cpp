/*
 * Finds or adds a file's entry by hashing its inode and probing the following slots in turn.
 * Entries are not removed, so a free slot proves that an inode is not in the table. Growing moves
 * the entries, so a pointer returned by one call must not be used after a later one.
 */
#include "decrypt/link_record.h"

#include <stdint.h>
#include <stdlib.h>

#include <utility>

namespace {

size_t slot_of(ino_t inode, size_t capacity) {
  // Inode numbers run in sequence: a multiplicative mix spreads them over the table.
  uint64_t key = static_cast<uint64_t>(inode) * 0x9e3779b97f4a7c15ull;
  return static_cast<size_t>(key >> 32) & (capacity - 1);
}

linked_file* find_slot(linked_file* table, size_t capacity, ino_t inode) {
  size_t slot = slot_of(inode, capacity);
  while (table[slot].used && table[slot].inode != inode)
    slot = (slot + 1) & (capacity - 1);
  return &table[slot];
}

// Kept at most three quarters full, so a probe ends soon.
int grow(link_record* record) {
  size_t capacity = record->capacity == 0 ? 64 : record->capacity * 2;
  heap_memory grown(calloc(capacity, sizeof(linked_file)));
  if (!grown)
    return -1;
  auto* old_table = static_cast<linked_file*>(record->storage.get());
  auto* table = static_cast<linked_file*>(grown.get());
  for (size_t i = 0; i < record->capacity; ++i) {
    if (old_table[i].used)
      *find_slot(table, capacity, old_table[i].inode) = old_table[i];
  }
  record->storage = std::move(grown);
  record->capacity = capacity;
  return 0;
}

}  // namespace

linked_file* note_linked_file(link_record* record, ino_t inode, bool* seen) {
  // With 64 slots holding 48 entries, the next call grows the table first, as 4 * 49 = 196 is over
  // 192; an empty record grows before its first probe.
  if (4 * (record->count + 1) > 3 * record->capacity && grow(record) != 0)
    return nullptr;
  linked_file* file =
      find_slot(static_cast<linked_file*>(record->storage.get()), record->capacity, inode);
  *seen = file->used;
  if (!file->used) {
    *file = {inode, -1, -1, true};
    ++record->count;
  }
  return file;
}
