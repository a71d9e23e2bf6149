#include "decrypt/link_record.h"

#include <gtest/gtest.h>

namespace {

// Every file is found again under any later name, across every growth of the table, and
// inode numbers that collide in the low bits do not mix.
TEST(LinkRecord, EveryFileIsFoundAgainAndNoneIsMixedUp) {
  link_record record;
  const ino_t count = 20000;
  for (ino_t i = 0; i < count; ++i) {
    bool seen = true;
    linked_file* file = note_linked_file(&record, 1000 + i * 4096, &seen);
    ASSERT_NE(file, nullptr);
    EXPECT_FALSE(seen) << i;
    file->result = static_cast<signed char>(i % 2 == 0 ? 0 : -1);
    file->manifest_entry = static_cast<int32_t>(i);
  }
  EXPECT_EQ(record.count, static_cast<size_t>(count));
  EXPECT_LE(record.capacity, 4 * static_cast<size_t>(count)) << "memory out of proportion";
  for (ino_t i = count; i-- > 0;) {
    bool seen = false;
    linked_file* file = note_linked_file(&record, 1000 + i * 4096, &seen);
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(seen) << i;
    EXPECT_EQ(file->manifest_entry, static_cast<int32_t>(i));
    EXPECT_EQ(file->result, i % 2 == 0 ? 0 : -1);
  }
  EXPECT_EQ(record.count, static_cast<size_t>(count));
}

}  // namespace
