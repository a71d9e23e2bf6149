/*
 * Feeds text to the manifest parser and checks what comes back. One test reads the fixture
 * manifest in full and looks records up by name, one reads the short format 1, and one runs a
 * table of texts that each carry one kind of damage. parse fills a parse_result: on status 0 its
 * manifest can be read, on -1 its problem gives a line and a reason. The damaged texts are put
 * together from shared pieces, so their expected line numbers hang on the length of the fixture's
 * header.
 */
#include "manifest/manifest_format.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "manifest/manifest_fixture.h"

namespace {

TEST(ManifestFormat, AWholeManifestIsReadWithEveryField) {
  parse_result result;
  parse(header + entries + digests, &result);
  // The test must stop here on a failure: the checks below read the manifest, which counts for
  // something only with status 0.
  ASSERT_EQ(result.status, 0) << result.problem.line << ": " << result.problem.what;
  const parsed_manifest& m = result.manifest;
  EXPECT_EQ(m.info.format, 2);
  EXPECT_STREQ(m.info.fw_seal_version, "0.2.0");
  EXPECT_STREQ(m.info.sealing_key, "0123456789abcdef");
  EXPECT_EQ(m.info.security_version, 3u);
  // Asserted, not just expected, because the next check reads element 1.
  ASSERT_EQ(m.info.compatible_count, 2);
  EXPECT_STREQ(m.info.compatible[1], "cam-b");
  EXPECT_STREQ(m.info.release, "1.4.2");
  EXPECT_TRUE(m.info.image_trailer);
  EXPECT_TRUE(m.info.has_image);
  ASSERT_EQ(m.count, 6u);

  // The name is looked up unescaped, with a real backslash and a real newline in it; the escapes
  // belong to the manifest's text alone.
  const manifest_record* odd = find_manifest_record(m, "setup/bin\\odd\nname");
  ASSERT_NE(odd, nullptr);
  // Four octal digits, so the set-user-ID bit in front of 0755 has to survive the parsing.
  EXPECT_EQ(odd->mode, 04755u);
  EXPECT_EQ(odd->size, 17);
  ASSERT_EQ(odd->capability_length, 4u);
  EXPECT_EQ(odd->capability[0], 1);
  // Digests stand in their own lines after the entries, so this byte shows that the digest line
  // found its way to the record of the same name.
  EXPECT_EQ(odd->sha256[0], 0xbb);
  const manifest_record* link = find_manifest_record(m, "setup/link");
  ASSERT_NE(link, nullptr);
  // The target is compared by its length, without counting on a zero byte after it.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(link->target), link->target_length), "../x");
  const manifest_record* node = find_manifest_record(m, "setup/null");
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->device_major, 1u);
  EXPECT_EQ(node->device_minor, 3u);
  const manifest_record* plain = find_manifest_record(m, "setup/release-list");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->uid, 1000u);
  EXPECT_EQ(plain->gid, 100u);
  EXPECT_EQ(find_manifest_record(m, "setup/missing"), nullptr);
}

TEST(ManifestFormat, FormatOneIsStillRead) {
  parse_result result;
  // Format 1 has a shorter header and a size line in place of an entry line, so its record comes
  // from the size and the digest alone.
  parse("# fw-seal manifest 1\n# image-trailer no\n# size 3 setup/x\n" + digest_a + "  setup/x\n",
        &result);
  ASSERT_EQ(result.status, 0) << result.problem.what;
  EXPECT_EQ(result.manifest.info.format, 1);
  EXPECT_FALSE(result.manifest.info.has_image);
  ASSERT_EQ(result.manifest.count, 1u);
  EXPECT_EQ(result.manifest.records[0].xattrs, nullptr) << "format 1 records no metadata";
}

TEST(ManifestFormat, DamagedManifestsAreRefusedWithTheirLine) {
  const std::string root = "# entry dir 0755 0 0 - - - setup\n";
  // The cases carry no image entry, so the header has to say so. The search text, 11 characters
  // long, cannot match the image-trailer line, which has a hyphen where this has a blank.
  const std::string no_image = [&] {
    std::string text = header;
    text.replace(text.find("# image yes"), 11, "# image no");
    return text;
  }();
  const std::string file = "# entry payload 0644 0 0 3 - - setup/x\n";
  const std::string x_digest = digest_a + "  setup/x\n";
  const struct {
    const char* name;
    std::string text;
    int line;
  } cases[] = {
      {"another format", "# fw-seal manifest 3\n", 1},
      {"a header line missing", "# fw-seal manifest 2\n# fw-seal-version 1\n" + root, 3},
      {"header lines out of order",
       "# fw-seal manifest 2\n# sealing-key 0123456789abcdef\n# fw-seal-version 1\n", 2},
      {"a repeated image-trailer line", no_image + "# image-trailer no\n", 11},
      {"a size with a sign",
       no_image + root + "# entry payload 0644 0 0 +5 - - setup/x\n" + x_digest, 12},
      {"a size with a leading zero",
       no_image + root + "# entry payload 0644 0 0 05 - - setup/x\n" + x_digest, 12},
      {"a uid too large",
       no_image + root + "# entry payload 0644 4294967296 0 3 - - setup/x\n" + x_digest, 12},
      {"a mode of three digits", no_image + root + "# entry dir 755 0 0 - - - setup/d\n", 12},
      {"an unknown kind", no_image + root + "# entry door 0755 0 0 - - - setup/d\n", 12},
      {"names out of order", no_image + root + file + "# entry dir 0755 0 0 - - - setup/a\n", 13},
      {"a name twice", no_image + root + file + file, 13},
      {"a name outside the package", no_image + root + "# entry dir 0755 0 0 - - - setupx\n", 12},
      {"a dot-dot name", no_image + root + "# entry dir 0755 0 0 - - - setup/../x\n", 12},
      {"an upper-case digest", no_image + root + file + std::string(64, 'A') + "  setup/x\n", 13},
      {"a digest for a directory", no_image + root + digest_a + "  setup\n", 12},
      {"an escaped name without its mark",
       no_image + root + "# entry payload 0644 0 0 3 - - setup/a\\\\b\n" + digest_a +
           "  setup/a\\\\b\n",
       13},
      {"an unknown escape", no_image + root + "# entry dir 0755 0 0 - - - setup/\\t\n", 12},
      {"an entry after the digests", no_image + root + file + x_digest + file, 14},
      {"xattrs without all-xattrs", no_image + root + "# entry dir 0755 0 0 - - 61=62 setup/d\n",
       12},
      {"a line cut short", no_image + root + file + digest_a + "  setup/x", 13},
      {"a digest missing", no_image + root + file, 0},
      {"no root entry", no_image + file + x_digest, 0},
      {"an image without its line",
       no_image + "# entry payload 0644 0 0 3 - - flash.bin\n" + root + digest_a + "  flash.bin\n",
       0},
      {"a header line without its blank", "# fw-seal manifest 2\n#$fw-seal-version 1\n", 2},
      {"a compatible string with a blank",
       "# fw-seal manifest 2\n# fw-seal-version 1\n"
       "# sealing-key 0123456789abcdef\n"
       "# security-version 0\n# compatible cam a\n",
       5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    parse_result result;
    parse(c.text, &result);
    EXPECT_EQ(result.status, -1);
    EXPECT_EQ(result.problem.line, c.line) << (result.problem.what ? result.problem.what : "");
    // A refusal has to carry a reason as well as its line, also where the line is 0.
    EXPECT_NE(result.problem.what, nullptr);
  }
}

}  // namespace
