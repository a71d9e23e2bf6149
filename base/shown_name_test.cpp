/*
 * Checks both name styles against tables of raw and expected text, then the two limits of
 * show_name's static storage: its pair of alternating buffers and the cut of an over-long name.
 */
#include "base/shown_name.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ShownName, ControlBytesAreEscapedAndTheRestIsKept) {
  const struct {
    std::string name;
    std::string shown;
  } cases[] = {
      {"/mnt/ramdisk/setup/bin/tool", "/mnt/ramdisk/setup/bin/tool"},
      {"caf\xc3\xa9 and blanks", "caf\xc3\xa9 and blanks"},  // UTF-8 and blanks stay
      {"a\\b", "a\\\\b"},
      {"line\nPackage ok", "line\\nPackage ok"},
      {"tab\there\rback", "tab\\there\\rback"},
      {"\x1b[2Khidden", "\\033[2Khidden"},
      {"\x01\x7f\x1f", "\\001\\177\\037"},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(show_name(c.name.c_str()), c.shown) << c.shown;
}

// fw-seal's style escapes what `ls -b` does: blanks, the C escapes, every byte from 0x7f up.
TEST(ShownName, FwSealShowsANameAsLsDoes) {
  // The explicit length 8 keeps the bytes after the zero byte in that row; shown_name walks the
  // whole string.
  const struct {
    std::string name;
    std::string shown;
  } cases[] = {
      {"setup/bin/tool", "setup/bin/tool"},
      {"two words", "two\\ words"},
      {"a\\b", "a\\\\b"},
      {"\a\b\t\n\v\f\r", "\\a\\b\\t\\n\\v\\f\\r"},
      {"\x1b[2K\x01", "\\033[2K\\001"},
      {"caf\xc3\xa9\x7f\xff", "caf\\303\\251\\177\\377"},
      {std::string("nul\0byte", 8), "nul\\000byte"},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shown_name(c.name), c.shown) << c.shown;
}

TEST(ShownName, TwoNamesOfOneMessageStayApart) {
  const char* first = show_name("one\n");
  // Both results are read only after this call, so a buffer shared by the two would fail the first
  // check.
  const char* second = show_name("two\n");
  EXPECT_STREQ(first, "one\\n");
  EXPECT_STREQ(second, "two\\n");
}

TEST(ShownName, ALongNameIsCutWithinTheBuffer) {
  // Each byte becomes four characters, 12000 in all. show_name stops after 1280 escapes (5120
  // characters) and adds the dots: 5123, one below shown_name_bytes, which is 5124.
  std::string name(3000, '\x01');
  std::string shown = show_name(name.c_str());
  EXPECT_LT(shown.size(), shown_name_bytes);
  EXPECT_EQ(shown.substr(shown.size() - 3), "...");
  EXPECT_EQ(shown.substr(0, 8), "\\001\\001");
}

}  // namespace
