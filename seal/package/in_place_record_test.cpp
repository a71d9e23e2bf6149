/*
 * Checks that the in-place record's writer and parser agree, and that the parser refuses text it
 * cannot vouch for. One test feeds the output of record_text back through parse_record; the others
 * hand the parser literal texts of versions 1, 2 and 3, whole or damaged. Everything happens on
 * strings in memory, so the functions that read, write or upgrade a record on disk are not
 * exercised here.
 */
#include "seal/package/in_place_record.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// 64 lower-case hex digits are the form the parser takes for a digest. No content is hashed here,
// so the sizes given beside them need not fit.
const std::string digest_a(64, 'a');
const std::string digest_b(64, 'b');

}  // namespace

// Every name survives the record, however it is spelled, and so do the key, the trailer and
// the sealed marks.
TEST(InPlaceRecord, EveryNameSurvivesTheRecord) {
  in_place_record written;
  written.key = "0123456789abcdef";
  written.trailer = "0102030405060708";
  written.tag = "k3x9q0";
  // The names hold what could break a line of blank-separated fields: single and double blanks, a
  // tab, a newline and a backslash. The last one spells out \s and \t literally, so it comes back
  // altered unless the backslash itself is escaped.
  written.files = {
      {7, digest_a, {"setup/a b.txt", "setup/sub/a  b"}},
      {0, digest_b, {"setup/tab\there", "setup/back\\slash", "setup/new\nline", "setup/\\s\\t"}},
      {12, digest_a, {"flash.bin"}},
  };
  // record_text stops before "ready", so the test adds the rest. The marks come as 2, then 0, and
  // the closing "seal" has no newline, so it must be dropped and not reported as damage.
  std::string text = record_text(written) + "ready\nsealed 2\nsealed 0\nseal";  // cut short
  in_place_record read;
  std::string err;
  ASSERT_TRUE(parse_record(text, &read, &err)) << err;
  EXPECT_TRUE(read.ready);
  EXPECT_EQ(read.key, written.key);
  EXPECT_EQ(read.trailer, written.trailer);
  EXPECT_EQ(read.tag, written.tag);
  // Stops the test on a mismatch, because the loop below uses one index for both lists.
  ASSERT_EQ(read.files.size(), written.files.size());
  for (size_t i = 0; i < read.files.size(); ++i) {
    EXPECT_EQ(read.files[i].size, written.files[i].size);
    EXPECT_EQ(read.files[i].sha256_hex, written.files[i].sha256_hex);
    EXPECT_EQ(read.files[i].names, written.files[i].names);
  }
  EXPECT_EQ(read.sealed, (std::set<size_t>{0, 2}));
  // Nothing of a name can split the line it is on.
  EXPECT_EQ(text.find("a b"), std::string::npos) << text;
}

// A record of the fw-seal before, whose names hold no blank, still finishes its tree.
TEST(InPlaceRecord, AVersionOneRecordIsStillRead) {
  // The doubled backslash puts a backslash and an n into the text, not a line break, so this is
  // one file line with two names.
  std::string text = "fw-seal journal 1\ntrailer none\nfile 3 " + digest_a +
                     " setup/bin/tool setup/new\\nline\nready\nsealed 0\n";
  in_place_record read;
  std::string err;
  ASSERT_TRUE(parse_record(text, &read, &err)) << err;
  EXPECT_EQ(read.key, "");
  ASSERT_EQ(read.files.size(), 1u);
  EXPECT_EQ(read.files[0].names, (std::vector<std::string>{"setup/bin/tool", "setup/new\nline"}));
  EXPECT_EQ(read.sealed, (std::set<size_t>{0}));
  EXPECT_EQ(read.tag, "") << "its temporaries had the one legacy name";
}

// A version 3 record names the temporaries of its run, or it is no record of fw-seal's.
TEST(InPlaceRecord, AVersionThreeRecordNamesItsTemporaries) {
  const std::string head = "fw-seal journal 3\nkey 0123456789abcdef\ntrailer none\n";
  const std::string file = "file 3 " + digest_a + " setup/bin/tool\n";
  in_place_record read;
  std::string err;
  EXPECT_TRUE(parse_record(head + "temporaries 0a1b2c\n" + file + "ready\n", &read, &err)) << err;
  EXPECT_EQ(read.tag, "0a1b2c");
  for (const std::string& bad :
       {std::string(""), std::string("temporaries ABCDEF\n"), std::string("temporaries 0a1b2\n")}) {
    in_place_record damaged;
    std::string why;
    EXPECT_FALSE(parse_record(head + bad + file, &damaged, &why));
    // A match at position 0 tests the prefix only, so the message may go on after the line number.
    EXPECT_EQ(why.rfind("damaged at line 4", 0), 0u) << bad;
  }
}

TEST(InPlaceRecord, ADamagedRecordIsNamedByItsLine) {
  const std::string head =
      "fw-seal journal 3\nkey 0123456789abcdef\ntrailer none\ntemporaries 0a1b2c\n";
  const struct {
    const char* name;
    std::string text;
    std::string verdict;
  } cases[] = {
      {"another file", "not a record\n", "not a record of fw-seal's"},
      // Version 2 was never released: no tree was left half sealed by it.
      {"version 2", "fw-seal journal 2\nkey 0123456789abcdef\ntrailer none\n",
       "not a record of fw-seal's"},
      {"a size that is no number", head + "file abc " + digest_a + " setup/x\n",
       "damaged at line 5"},
      {"a negative size", head + "file -1 " + digest_a + " setup/x\n", "damaged at line 5"},
      {"a size of 2 GiB", head + "file 2147483648 " + digest_a + " setup/x\n", "damaged at line 5"},
      {"a digest in capitals", head + "file 3 " + std::string(64, 'A') + " setup/x\n",
       "damaged at line 5"},
      {"a short digest", head + "file 3 abc setup/x\n", "damaged at line 5"},
      {"no name", head + "file 3 " + digest_a + "\n", "damaged at line 5"},
      {"an empty name", head + "file 3 " + digest_a + " setup/x \n", "damaged at line 5"},
      {"an unknown escape", head + "file 3 " + digest_a + " setup/\\q\n", "damaged at line 5"},
      {"sealed before ready", head + "file 3 " + digest_a + " setup/x\nsealed 0\n",
       "damaged at line 6"},
      {"sealed without a number", head + "file 3 " + digest_a + " setup/x\nready\nsealed \n",
       "damaged at line 7"},
      {"sealed with a leading zero", head + "file 3 " + digest_a + " setup/x\nready\nsealed 00\n",
       "damaged at line 7"},
      {"sealed, a file the record does not have",
       head + "file 3 " + digest_a + " setup/x\nready\nsealed 1\n", "damaged at line 7"},
      {"sealed beyond every count",
       head + "file 3 " + digest_a + " setup/x\nready\nsealed 99999999999999999999999\n",
       "damaged at line 7"},
      {"a file after ready",
       head + "file 3 " + digest_a + " setup/x\nready\nfile 3 " + digest_a + " setup/y\n",
       "damaged at line 7"},
      {"an unknown line", head + "hello\n", "damaged at line 5"},
  };
  for (const auto& c : cases) {
    // All cases share the checks below, so a failure shows which one it was only through this
    // name.
    SCOPED_TRACE(c.name);
    // Made anew for each case, so nothing parsed from one text can reach the next.
    in_place_record read;
    std::string why;
    EXPECT_FALSE(parse_record(c.text, &read, &why));
    EXPECT_EQ(why, c.verdict);
  }
}
