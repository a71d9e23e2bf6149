#include "seal/package/listing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "base/package_layout.h"
#include "tests/support/test_support.h"

namespace {

// Every status the listing hands out is the one of the entry named: an entry it refuses (a
// path too long for the device) has none, wherever the walk met it.
TEST(Listing, EachNameHasItsOwnStatusAndARefusedEntryNone) {
  temp_dir work;
  std::string setup = work / "setup";
  make_dirs(setup);
  // Three directories of 250 bytes and a name of 255 below them: past the device's longest
  // path, and walked before the entries after it.
  std::string deep = setup;
  std::string relative;
  for (int i = 0; i < 3; ++i) {
    std::string part = std::string(250, static_cast<char>('a' + i));
    deep += "/" + part;
    relative += (relative.empty() ? "" : "/") + part;
    make_dirs(deep);
  }
  std::string too_long = relative + "/" + std::string(255, 'z');
  ASSERT_GT(std::string(setup_root_path).size() + 1 + too_long.size(),
            static_cast<size_t>(longest_device_path));
  write_file(setup + "/" + too_long, "far");
  for (const char* name : {"check", "patch", "m", "zz"})
    write_file(setup + "/" + name, name);

  package_listing listing;
  std::string err;
  ASSERT_TRUE(list_package(setup, "", listing_mode::judge, &listing, &err)) << err;
  ASSERT_EQ(listing.problems.size(), 1u);
  struct stat status;
  EXPECT_FALSE(listed_status(listing, package_name(too_long), &status));
  for (const tree_entry& entry : listing.entries) {
    SCOPED_TRACE(entry.relative);
    struct stat on_disk;
    ASSERT_EQ(lstat((setup + "/" + entry.relative).c_str(), &on_disk), 0);
    ASSERT_TRUE(listed_status(listing, package_name(entry.relative), &status));
    EXPECT_EQ(status.st_ino, on_disk.st_ino);
  }
}

}  // namespace
