/*
 * Formats one small hand-built manifest and checks the text in two ways: read back through
 * parse_manifest_text and compared record by record, and, for format 1, compared whole with a
 * literal. Both tests start from sample(), so a change there has to be carried into the expected
 * count, the searched names and the literal.
 */
#include "seal/package/manifest_writer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace {

// 64 hex digits, the length of a SHA-256 digest as text; two different ones let a digest on the
// wrong line show.
const std::string digest_a(64, 'a');
const std::string digest_b(64, 'b');

manifest_entry payload(int64_t size, const std::string& digest) {
  manifest_entry entry;
  entry.mode = 0644;
  entry.size = size;
  entry.sha256_hex = digest;
  return entry;
}

package_manifest sample() {
  package_manifest manifest;
  manifest.image_trailer = true;
  manifest.has_image = true;
  manifest.fw_seal_version = "0.2.0";
  manifest.sealing_key = "0123456789abcdef";
  manifest.entries["flash.bin"] = payload(300000, digest_a);
  // The directory and the link keep size -1 and no digest, and neither has a line in the format 1
  // text.
  manifest.entries["setup"].kind = manifest_kind::directory;
  manifest.entries["setup/bin/tool"] = payload(0, digest_b);
  manifest.entries["setup/odd name\nwith\\escapes"] = payload(17, digest_a);
  manifest_entry link;
  link.kind = manifest_kind::link;
  link.mode = 0777;
  link.target = "tool with blanks";
  manifest.entries["setup/bin/link"] = link;
  return manifest;
}

TEST(Manifest, WhatIsWrittenIsReadBackByTheSharedParser) {
  std::string text = format_manifest(sample());
  // sha256sum's own form: a line with an escaped name starts with a backslash.
  EXPECT_NE(text.find("\\" + digest_a + "  setup/odd name\\nwith\\\\escapes\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find(digest_b + "  setup/bin/tool\n"), std::string::npos) << text;
  parsed_manifest parsed;
  void* storage = nullptr;
  manifest_problem problem;
  ASSERT_EQ(parse_manifest_text(text.data(), text.size(), &parsed, &storage, &problem), 0)
      << problem.line << ": " << problem.what << "\n"
      << text;
  EXPECT_TRUE(parsed.info.image_trailer);
  // flash.bin, setup, setup/bin/tool, the odd name and setup/bin/link.
  ASSERT_EQ(parsed.count, 5u);
  for (const auto& [name, entry] : sample().entries) {
    const manifest_record* record = find_manifest_record(parsed, name.c_str());
    ASSERT_NE(record, nullptr) << name;
    EXPECT_EQ(record->kind, entry.kind) << name;
    EXPECT_EQ(record->mode, entry.mode) << name;
    EXPECT_EQ(record->size, entry.size) << name;
  }
  const manifest_record* link = find_manifest_record(parsed, "setup/bin/link");
  // The target is built from pointer and length, so the check does not lean on a terminating zero,
  // and it is read before storage is freed.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(link->target), link->target_length),
            "tool with blanks");
  free(storage);
}

// A bridge release writes the manifest of devices that know only format 1, byte for byte.
TEST(Manifest, FormatOneIsWrittenAsBefore) {
  package_manifest manifest = sample();
  manifest.format = 1;
  // Lines follow the map's byte order, so flash.bin comes before setup. The odd name is escaped in
  // both of its lines, but only the digest line takes the leading backslash.
  EXPECT_EQ(format_manifest(manifest),
            "# fw-seal manifest 1\n"
            "# image-trailer yes\n"
            "# size 300000 flash.bin\n"
            "# size 0 setup/bin/tool\n"
            "# size 17 setup/odd name\\nwith\\\\escapes\n" +
                digest_a + "  flash.bin\n" + digest_b + "  setup/bin/tool\n" + "\\" + digest_a +
                "  setup/odd name\\nwith\\\\escapes\n");
}

}  // namespace
