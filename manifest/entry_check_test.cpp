/*
 * Holds found entries, and attributes listed in memory, against records parsed from a manifest
 * text. Each test lets the fixture's parse fill a parse_result, looks records up by name and sets
 * hand-built observations beside them. The records point into that parse_result, so it has to stay
 * alive for the whole test. Reasons are mostly compared as exact text, so rewording one breaks a
 * test here.
 */
#include "manifest/entry_check.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "manifest/manifest_fixture.h"

namespace {

TEST(EntryCheck, AnEntryDiffersByWhatItNames) {
  parse_result result;
  parse(header + entries + digests, &result);
  ASSERT_EQ(result.status, 0);
  // Lookup takes the unescaped name: this literal is one backslash and one newline, which the
  // manifest text writes as two-character escapes.
  const manifest_record& odd = *find_manifest_record(result.manifest, "setup/bin\\odd\nname");
  // The bytes that the record's capability field 01000002 decodes to.
  unsigned char capability[4] = {1, 0, 0, 2};
  unsigned char digest[32];
  // digest_b is 64 times the digit b, which makes 32 bytes of 0xbb.
  memset(digest, 0xbb, sizeof digest);
  observed_entry same = {};
  same.kind = manifest_kind::payload;
  same.mode = 04755;
  same.size = 17;
  same.sha256 = digest;
  same.capability = capability;
  same.capability_length = 4;
  char scratch[96];
  EXPECT_EQ(entry_mismatch(odd, same, scratch, sizeof scratch), nullptr);

  // Each case changes one field. The capability case clears only the length and leaves the pointer
  // set, and that must still count as a difference.
  struct {
    const char* name;
    void (*change)(observed_entry*);
    std::string reason;
  } cases[] = {
      {"set-user-ID removed", [](observed_entry* e) { e->mode = 0755; },
       "mode 0755, the manifest says 4755"},
      {"owner changed", [](observed_entry* e) { e->uid = 1000; },
       "owner 1000:0, the manifest says 0:0"},
      {"capability removed", [](observed_entry* e) { e->capability_length = 0; },
       "file capability differs from the manifest"},
      {"size changed", [](observed_entry* e) { e->size = 16; },
       "content differs from the manifest"},
      {"now a link", [](observed_entry* e) { e->kind = manifest_kind::link; },
       "a link entry, the manifest lists a payload entry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy each time, so that no change carries over into the next case.
    observed_entry changed = same;
    c.change(&changed);
    const char* why = entry_mismatch(odd, changed, scratch, sizeof scratch);
    ASSERT_NE(why, nullptr);
    EXPECT_EQ(std::string(why), c.reason);
  }
}

// Every record is met once: a second meeting, a name the manifest lacks and an entry that
// differs are each named, and what differs is not left to look missing as well.
TEST(EntryCheck, TheTallyMeetsEachRecordOnce) {
  parse_result result;
  parse(header + entries + digests, &result);
  ASSERT_EQ(result.status, 0);
  // Room for the fixture's six records; zero is entry_state::unmet, the state a tally starts from.
  entry_state states[8] = {};
  manifest_tally tally = {&result.manifest, states};
  observed_entry root = {};
  root.kind = manifest_kind::directory;
  root.mode = 0755;
  observed_entry fifo = {};
  fifo.kind = manifest_kind::fifo;
  fifo.mode = 0644;
  char scratch[96];
  const char* why = nullptr;
  // The header says all-xattrs no, so no attributes of the path are compared and it need not
  // exist.
  long index = tally_entry(&tally, "setup", root, "/nonexistent", scratch, sizeof scratch, &why);
  ASSERT_GE(index, 0);
  EXPECT_EQ(states[index], entry_state::met);
  EXPECT_EQ(tally_entry(&tally, "setup", root, "/nonexistent", scratch, sizeof scratch, &why), -1);
  EXPECT_STREQ(why, "met twice");
  EXPECT_EQ(tally_entry(&tally, "setup/added", root, "/nonexistent", scratch, sizeof scratch, &why),
            -1);
  EXPECT_STREQ(why, "not in the manifest");
  // The fifo's mode 0644 differs from the record's 0600 as well, but the expected reason is the
  // kind.
  EXPECT_EQ(tally_entry(&tally, "setup/null", fifo, "/nonexistent", scratch, sizeof scratch, &why),
            -1);
  EXPECT_STREQ(why, "a fifo entry, the manifest lists a char entry");
  EXPECT_EQ(states[find_tallied_entry(tally, "setup/null")], entry_state::reported);
  // A record that no call named keeps its first state.
  EXPECT_EQ(states[find_tallied_entry(tally, "setup/link")], entry_state::unmet);
  EXPECT_EQ(find_tallied_entry(tally, "setup/added"), -1);
}

// Attributes held in memory are held to the record as a file's are: each recorded one with its
// value, and no other.
TEST(EntryCheck, AttributesInMemoryMatchTheRecordExactly) {
  std::string all = header;
  all.replace(all.find("all-xattrs no"), 13, "all-xattrs yes");
  // The text below lists no flash.bin, and the parser refuses an image line that disagrees with
  // the entries.
  all.replace(all.find("image yes"), 9, "image no");
  // The root has user.a = "x" and user.b = "yz"; setup/plain has none.
  parse_result result;
  // Directories need no digest lines, so these two entries complete the manifest.
  parse(all +
            "# entry dir 0755 0 0 - - 757365722e61=78,757365722e62=797a setup\n"
            "# entry dir 0755 0 0 - - - setup/plain\n",
        &result);
  ASSERT_EQ(result.status, 0) << result.problem.what;
  const manifest_record& root = *find_manifest_record(result.manifest, "setup");
  const manifest_record& plain = *find_manifest_record(result.manifest, "setup/plain");
  const unsigned char x[] = {'x'};
  const unsigned char yz[] = {'y', 'z'};
  const unsigned char yy[] = {'y', 'y'};
  // Listed in the opposite order to the record, which must not matter.
  const observed_xattr both[] = {{"user.b", yz, 2}, {"user.a", x, 1}};
  // Only the last byte of user.b differs; the names and lengths agree.
  const observed_xattr changed[] = {{"user.a", x, 1}, {"user.b", yy, 2}};
  const observed_xattr one[] = {{"user.a", x, 1}};
  const observed_xattr more[] = {{"user.a", x, 1}, {"user.b", yz, 2}, {"user.c", x, 1}};
  EXPECT_EQ(listed_xattrs_mismatch(root, both, 2), nullptr);
  EXPECT_STREQ(listed_xattrs_mismatch(root, changed, 2),
               "extended attributes differ from the manifest");
  EXPECT_NE(listed_xattrs_mismatch(root, one, 1), nullptr);
  EXPECT_NE(listed_xattrs_mismatch(root, more, 3), nullptr);
  EXPECT_EQ(listed_xattrs_mismatch(plain, nullptr, 0), nullptr);
  EXPECT_NE(listed_xattrs_mismatch(plain, one, 1), nullptr);
}

}  // namespace
