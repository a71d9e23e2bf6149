// The listing the host and the emulated board compare unpacked trees by: a file's content is
// in its line, so two trees that differ in a file's bytes alone list differently, and every
// line parses back into the fields it was written from.
#include "tests/tools/entry_listing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

std::map<std::string, listed_entry> listed(const std::string& root) {
  std::vector<listed_entry> entries;
  std::string err;
  EXPECT_TRUE(list_entries(root, &entries, &err)) << err;
  std::map<std::string, listed_entry> by_name;
  for (const listed_entry& entry : entries)
    by_name[entry.name] = entry;
  return by_name;
}

TEST(ArchiveEntryListing, AFileIsListedWithItsContentAndEveryLineParsesBack) {
  temp_dir work;
  // Over one read of the digest's buffer, so that a digest of its first part alone shows.
  std::string large = random_bytes(200 * 1024);
  std::string changed = large;
  changed.back() = static_cast<char>(changed.back() ^ 1);
  write_file(work / "empty", "");
  write_file(work / "large", large);
  ASSERT_EQ(link((work / "large").c_str(), (work / "second-name").c_str()), 0);
  write_file(work / "changed", changed);
  ASSERT_EQ(symlink("large", (work / "link").c_str()), 0);
  ASSERT_EQ(mkfifo((work / "fifo").c_str(), 0644), 0);  // listed, never opened
  make_dirs(work / "dir");

  std::map<std::string, listed_entry> entries = listed(work.path);
  ASSERT_EQ(entries.size(), 7u);
  EXPECT_EQ(entries["empty"].content, sha256_hex(""));
  EXPECT_EQ(entries["large"].content, sha256_hex(large));
  EXPECT_EQ(entries["second-name"].content, sha256_hex(large));
  EXPECT_EQ(entries["second-name"].linked, "large");
  EXPECT_EQ(entries["changed"].content, sha256_hex(changed));
  for (const char* other : {"link", "fifo", "dir"})
    EXPECT_EQ(entries[other].content, "-") << other;

  // The same file but for one byte: its line is the other's but for the content.
  listed_entry renamed = entries["changed"];
  renamed.name = "large";
  EXPECT_NE(entry_line(renamed), entry_line(entries["large"]));
  renamed.content = entries["large"].content;
  EXPECT_EQ(entry_line(renamed), entry_line(entries["large"]));

  for (const auto& [name, entry] : entries) {
    SCOPED_TRACE(name);
    std::string line = entry_line(entry);
    listed_entry parsed;
    ASSERT_TRUE(parse_entry_line(line, &parsed)) << line;
    EXPECT_EQ(entry_line(parsed), line);
    EXPECT_EQ(parsed.content, entry.content);
    // A line of one field less (as the listing was before it carried the content) is no line.
    EXPECT_FALSE(parse_entry_line(line.substr(0, line.rfind(' ')), &parsed)) << line;
  }
}

}  // namespace
