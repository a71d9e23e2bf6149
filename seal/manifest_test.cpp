/*
 * Checks that parse_manifest reads back what format_manifest writes, and that it refuses damaged
 * text with a fitting complaint. The second test runs a table of texts, each with the words its
 * complaint must contain.
 */
#include "seal/manifest.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// 64 characters, the hex length of a 32-byte digest. Two different ones show whether digests get
// mixed up between names.
const std::string digest_a(64, 'a');
const std::string digest_b(64, 'b');

TEST(Manifest, RoundTripsEveryNameItCanHold) {
  package_manifest manifest;
  manifest.image_trailer = true;
  manifest.entries["flash.bin"] = {300000, digest_a};
  // An empty file: its size 0 must survive as 0 and not be taken for the unset -1.
  manifest.entries["setup/bin/tool"] = {0, digest_b};
  // The name holds one real newline and one backslash; in the text each becomes two characters.
  manifest.entries["setup/odd name\nwith\\escapes"] = {17, digest_a};
  std::string text = format_manifest(manifest);
  // sha256sum's own form: a line with an escaped name starts with a backslash.
  EXPECT_NE(text.find("\\" + digest_a + "  setup/odd name\\nwith\\\\escapes\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find(digest_b + "  setup/bin/tool\n"), std::string::npos) << text;
  package_manifest parsed;
  // "" is success, so the parser's complaint shows in the failure message.
  ASSERT_EQ(parse_manifest(text, &parsed), "");
  EXPECT_TRUE(parsed.image_trailer);
  ASSERT_EQ(parsed.entries.size(), 3u);
  // A missing name would get a default entry from the [] operator and fail the comparisons; the
  // count above catches surplus names.
  for (const auto& [name, entry] : manifest.entries) {
    EXPECT_EQ(parsed.entries[name].size, entry.size) << name;
    EXPECT_EQ(parsed.entries[name].sha256_hex, entry.sha256_hex) << name;
  }
}

// The good lines are there so that one defect alone causes the refusal: the short digest has 62
// digits instead of 64, and the line cut short lacks just its newline.
TEST(Manifest, DamagedTextsAreRefused) {
  const std::string head = "# fw-seal manifest 1\n# image-trailer no\n";
  struct damaged_case {
    const char* name;
    std::string text;
    const char* complaint;
  } cases[] = {
      {"another format", "# fw-seal manifest 2\n# image-trailer no\n", "not a manifest"},
      {"no trailer line", "# fw-seal manifest 1\n", "no image-trailer line"},
      {"a digest without a size", head + digest_a + "  setup/x\n", "no size"},
      {"a size without a digest", head + "# size 3 setup/x\n", "without a digest"},
      {"a short digest", head + "# size 3 setup/x\n" + digest_a.substr(2) + "  setup/x\n",
       "malformed digest line"},
      {"an upper-case digest", head + "# size 3 setup/x\n" + std::string(64, 'A') + "  setup/x\n",
       "malformed digest line"},
      {"one blank", head + "# size 3 setup/x\n" + digest_a + " setup/x\n", "malformed digest"},
      {"a size that is no number", head + "# size 3x setup/x\n" + digest_a + "  setup/x\n",
       "malformed size line"},
      {"two digests for one name",
       head + "# size 3 setup/x\n" + digest_a + "  setup/x\n" + digest_b + "  setup/x\n",
       "a second digest"},
      {"a line cut short", head + "# size 3 setup/x\n" + digest_a + "  setup/x", "not ended"},
      {"an unknown escape", head + "# size 3 setup/x\n\\" + digest_a + "  setup/\\t\n",
       "malformed digest line"},
  };
  for (const damaged_case& c : cases) {
    SCOPED_TRACE(c.name);
    package_manifest parsed;
    std::string complaint = parse_manifest(c.text, &parsed);
    // Looks for a part of the message only. A text wrongly accepted gives "", which contains no
    // complaint, and so fails too.
    EXPECT_NE(complaint.find(c.complaint), std::string::npos) << complaint;
  }
}

}  // namespace
