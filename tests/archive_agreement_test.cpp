// One reading of a release archive: whatever verify takes, BusyBox's own tar and cpio unpack,
// as root into an empty RAM disk as the camera does, into exactly the package verify judged,
// and the device takes it. Crafted archives that libarchive and BusyBox read two ways (every
// one of them once passed verify while BusyBox made another tree of it) are refused at their
// member and byte; BusyBox shows what the camera would have got. Then the generator's archives,
// random packages packed by fw-seal and changed every way it knows:
//
//   UNSEAL_ARCHIVE_COUNT  cases to run (default 120; CI runs more)
//   UNSEAL_ARCHIVE_SEED   the seed; a failure prints it, and case K of a seed is the same
//                         whatever the count
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "seal/archive/member_form.h"
#include "seal/archive/unpacker_profiles.h"
#include "tests/support/archive_builder.h"
#include "tests/support/archive_cases.h"
#include "tests/support/archive_mutations.h"
#include "tests/support/package_builder.h"
#include "tests/support/test_support.h"

namespace {

// check's plaintext: one comment line over its first three blocks. Whoever edits the second
// block of its ciphertext chooses the third block of its plaintext, no key needed: a new line
// of their own, while the second block turns to noise inside the comment.
const std::string check_script =
    "#!/bin/sh\n#" + std::string(21, 'x') + std::string(16, '#') + "\n: >/mnt/ramdisk/check.ran\n";

// The package of every row: the scripts, a set-user-ID program of another owner, a device node,
// an empty control file and a payload file after it, and the image; sealed plain and signed,
// each packed as tar and as newc.
struct fixture {
  temp_dir work;
  std::string plain = work / "plain";
  std::string evil_check;  // check's ciphertext with its second block edited
};

// The ASSERT macros return from the function they stand in, which is why this one returns void.
// The chown to another owner and the mknod need root, which the fixture's SetUp checks first.
void build_plain(const std::string& root) {
  plain_tree tree(root);
  tree.add_file("check", check_script, 0755);
  tree.add_file("patch", "#!/bin/sh\n: >/mnt/ramdisk/patch.ran\n", 0755);
  tree.add_file("bin/su", random_bytes(300), 04755);
  ASSERT_EQ(chown((tree.setup() + "/bin/su").c_str(), 1000, 1000), 0);
  // Changing the owner can clear the set-user-ID bit, so the mode is set once more after the
  // chown.
  ASSERT_EQ(chmod((tree.setup() + "/bin/su").c_str(), 04755), 0);
  make_dirs(tree.setup() + "/dev");
  ASSERT_EQ(mknod((tree.setup() + "/dev/modem").c_str(), S_IFCHR | 0600, makedev(90, 6)), 0);
  // Rows below make this empty file claim the length of the whole tool member, so that a reader
  // which believes them swallows tool. That works only while tool is the member packed right
  // behind it.
  tree.add_kept_file("release-list", "");
  tree.add_file("tool", random_bytes(3000));
  tree.set_image(random_bytes(5000));
}

// The edit: the third block of check's plaintext becomes "\n:>/mnt/flash/L\n", L a letter for
// which the noise in the second block holds no newline (the key only tells which, here).
std::string edited_check(const std::string& sealed) {
  // The known plaintext of the third block: the line before it in check_script takes 11 + 21 = 32
  // bytes, so bytes 32 to 47 are the sixteen '#'. Changing the script's first lines without
  // keeping this alignment breaks the edit.
  const std::string third = std::string(16, '#');
  for (char letter = 'a'; letter <= 'z'; ++letter) {
    // Exactly one cipher block: 14 bytes up to the last slash, the letter, and the newline, 16 in
    // all.
    std::string wanted = std::string("\n:>/mnt/flash/") + letter + "\n";
    std::string edited = sealed;
    for (size_t i = 0; i < 16; ++i)
      edited[16 + i] = static_cast<char>(edited[16 + i] ^ third[i] ^ wanted[i]);
    bool ok = false;
    std::string plain = evp_decrypt(build_key(), edited, &ok);
    std::string noise = plain.substr(16, 16);
    // A newline in the noise would end the comment early and leave the rest to be run as a
    // command; a zero byte is ruled out as well. Each letter changes the ciphertext block and so
    // gives fresh noise to try.
    if (ok && plain.compare(32, 16, wanted) == 0 && noise.find('\n') == std::string::npos &&
        noise.find('\0') == std::string::npos) {
      return edited;
    }
  }
  // No letter worked; the test asserts that it did not get this.
  return "";
}

// Zero-padded to at least `digits` places, without the space or NUL that ends a tar field, which
// callers add: octal(8, 4) gives "0010". A value that needs more digits is not cut, so it would
// overrun the width of its field.
std::string octal(uint64_t value, int digits) {
  char text[32];
  snprintf(text, sizeof text, "%0*llo", digits, static_cast<unsigned long long>(value));
  return text;
}

// The span begins at the first header that belongs to the member, so extended headers ahead of the
// ustar one come along.
std::string bytes_of(const std::string& archive, const member_span& span) {
  return archive.substr(span.headers, span.end - span.headers);
}

// An archive with the member `name` replaced by `bytes`.
std::string replaced(const std::string& archive, archive_format format, const std::string& name,
                     const std::function<std::string(const std::string&, const member_span&)>& by) {
  // Offsets are worked out from the archive handed in, so a second call can take the first one's
  // result, where older offsets would no longer fit. `by` may return any length, since whatever
  // follows is appended unchanged.
  std::vector<member_span> spans = spans_of(format, archive);
  const member_span span = span_named(spans, name);
  return archive.substr(0, span.headers) + by(archive, span) + archive.substr(span.end);
}

// The member's ustar header edited by `edit`, its checksum made right, behind `before`.
std::string edited_header(const std::string& archive, const member_span& span,
                          const std::function<void(std::string*)>& edit,
                          const std::string& before = "") {
  std::string header = archive.substr(span.ustar, 512);
  edit(&header);
  // Done after the edit, because the checksum covers the edited bytes. With a stale one the
  // readers would stop at the checksum and never come to the difference the row is about.
  fix_checksum(&header);
  // `before` goes ahead of the member's own extended headers, and the data is copied together with
  // what pads it up to the end of the span.
  return before + archive.substr(span.headers, span.ustar - span.headers) + header +
         archive.substr(span.data, span.end - span.data);
}

// The member of setup/check with `evil` written over its data. The edit keeps the ciphertext's
// length, so the size in the header and the padding stay right.
std::string check_member_edited(const std::string& archive, archive_format format,
                                const std::string& evil) {
  const member_span check = span_named(spans_of(format, archive), "setup/check");
  std::string member = bytes_of(archive, check);
  member.replace(check.data - check.headers, evil.size(), evil);
  return member;
}

// newc: the member `name` made to carry `data` it should not.
std::string newc_carrying(const std::string& archive, const member_span& span,
                          const std::string& data) {
  std::string header = archive.substr(span.headers, span.data - span.headers);
  char size[9];
  snprintf(size, sizeof size, "%08zx", data.size());
  // A newc header is 6 bytes of magic and then fields of 8 hex digits. The file size is the
  // seventh field, at 6 + 6 * 8 = 54; 300 bytes of data are written as 0000012c.
  header.replace(54, 8, size);
  return header + data +
         std::string(padding_bytes(archive_format::cpio, static_cast<int64_t>(data.size())), '\0');
}

// Takes the header by value and returns it, so that calls can be nested to set several fields. The
// offsets used below are 6 for the inode, 38 for the link count and 62 for the device's major
// number.
std::string newc_field(std::string header, size_t at, uint32_t value) {
  char text[9];
  snprintf(text, sizeof text, "%08x", value);
  header.replace(at, 8, text);
  return header;
}

// One archive that two readers take differently. The test matches `member` and `says` against the
// one line verify and inspect print, so a change in the wording of a refusal has to be made here
// too.
struct crafted_row {
  const char* name;
  archive_format format;
  // The archive made of the one pack wrote, and `evil`: check's ciphertext, edited.
  std::function<std::string(const std::string& packed, const std::string& evil)> craft;
  std::string member;  // the member verify names ("" when it has no name yet)
  std::string says;    // in the line that refuses it
  bool runs_the_edit;  // BusyBox's reading of setup/check is the edited one
};

std::vector<crafted_row> crafted_rows() {
  // Constants initialised with constant expressions, which is what lets the lambdas below name
  // them without a capture.
  const archive_format tar = archive_format::tar;
  const archive_format newc = archive_format::cpio;
  // Takes the PAX records first and gives back a function that edits a member's ustar header and
  // puts those records in front of it. The records are captured by copy, since the function
  // outlives the argument.
  auto with_extended = [](const std::string& records) {
    return [records](const std::string& archive, const member_span& span,
                     const std::function<void(std::string*)>& edit) {
      return edited_header(archive, span, edit, extended_header('x', records));
    };
  };
  return {
      {"one zero block, then more members", tar,
       [](const std::string& a, const std::string& evil) {
         // `end` gets the offset behind the last member. A tar archive ends with two zero blocks,
         // and here a single one is followed by a second setup/check: a reader that stops at one
         // block never sees it, while one that reads on unpacks the edited script over the first.
         size_t end = 0;
         spans_of(tar, a, &end);
         return a.substr(0, end) + std::string(512, '\0') + check_member_edited(a, tar, evil) +
                end_of_archive(archive_format::tar);
       },
       "", "the end-of-archive blocks", true},
      {"a GNU volume header with a size", tar,
       [](const std::string& a, const std::string&) {
         // The volume header claims the whole check member as its own data. A reader that honours
         // the size skips check, and one that takes such a header to have no data unpacks it.
         return replaced(a, tar, "setup/check", [](const std::string& s, const member_span& m) {
           return plain_tar_header("volume", m.end - m.headers, 'V') + bytes_of(s, m);
         });
       },
       "", "a GNU volume header", false},
      {"a size field that starts with a newline", tar,
       [](const std::string& a, const std::string&) {
         size_t tool = 0;
         for (const member_span& m : spans_of(tar, a))
           tool = m.name == "setup/tool" ? m.end - m.headers : tool;
         return replaced(a, tar, "setup/release-list",
                         [tool](const std::string& s, const member_span& m) {
                           // The size field at offset 124 is 12 bytes: a newline, ten octal digits
                           // and a space. A reader that skips leading white space takes the tool
                           // member for release-list's content; one that stops at the newline sees
                           // an empty file and then tool.
                           return edited_header(s, m, [tool](std::string* h) {
                             put_field(h, 124, 12, "\n" + octal(tool, 10) + " ");
                           });
                         });
       },
       "", "its size field", false},
      {"a PAX size BusyBox ignores", tar,
       [with_extended](const std::string& a, const std::string&) {
         size_t tool = 0;
         for (const member_span& m : spans_of(tar, a))
           tool = m.name == "setup/tool" ? m.end - m.headers : tool;
         return replaced(
             a, tar, "setup/release-list", [&](const std::string& s, const member_span& m) {
               // The ustar size covers the tool member while the PAX record says 0. Whoever
               // ignores the record loses tool and gets its bytes, header included, in
               // release-list.
               return with_extended(pax_record("size", "0"))(
                   s, m, [tool](std::string* h) { put_field(h, 124, 12, octal(tool, 11) + " "); });
             });
       },
       "setup/release-list", "extended header", false},
      {"a PAX owner over a set-user-ID file of root's", tar,
       [with_extended](const std::string& a, const std::string&) {
         return replaced(a, tar, "setup/bin/su", [&](const std::string& s, const member_span& m) {
           return with_extended(pax_record("uid", "1000") + pax_record("gid", "1000"))(
               s, m, [](std::string* h) {
                 // Offsets 108 and 116 hold the owner and the group, set to 0 here while the PAX
                 // records say 1000. Ignoring the records makes the set-user-ID program root's.
                 // The NUL is added as a character because a string literal would end before it.
                 put_field(h, 108, 8, std::string("000000 ") + '\0');
                 put_field(h, 116, 8, std::string("000000 ") + '\0');
               });
         });
       },
       "setup/bin/su", "extended header", false},
      {"a PAX user name over the ustar one", tar,
       [with_extended](const std::string& a, const std::string&) {
         return replaced(a, tar, "setup/check", [&](const std::string& s, const member_span& m) {
           // Offset 265 is the ustar user name. A reader that goes by names but does not know the
           // PAX one gives the file to daemon instead of root.
           return with_extended(pax_record("uname", "root"))(
               s, m, [](std::string* h) { put_field(h, 265, 32, "daemon"); });
         });
       },
       "setup/check", "extended header", false},
      {"PAX device numbers over the ustar ones", tar,
       [with_extended](const std::string& a, const std::string&) {
         return replaced(
             a, tar, "setup/dev/modem", [&](const std::string& s, const member_span& m) {
               return with_extended(pax_record("SCHILY.devmajor", "90") +
                                    pax_record("SCHILY.devminor", "6"))(s, m, [](std::string* h) {
                 // Only the major number at offset 337 is cleared, so a reader that ignores the
                 // PAX records makes device 0, 6 in place of 90, 6.
                 put_field(h, 337, 8, std::string("000000 ") + '\0');
               });
             });
       },
       "setup/dev/modem", "extended header", false},
      {"a GNU long name, then a PAX path", tar,
       [](const std::string& a, const std::string&) {
         // Gives a member two names, a GNU long name first and a PAX path last. With check and
         // patch crossed, the outcome depends on which name a reader prefers: either the tree as
         // packed, or one where the two scripts have changed places.
         auto named_twice = [](const std::string& first, const std::string& last) {
           return [first, last](const std::string& s, const member_span& m) {
             // The NUL counts in the long name's size: "setup/check" makes 11 + 1 = 12 bytes,
             // padded with 500 more to a full block.
             std::string name = first + '\0';
             return plain_tar_header("././@LongLink", name.size(), 'L') + name +
                    std::string(
                        padding_bytes(archive_format::tar, static_cast<int64_t>(name.size())),
                        '\0') +
                    extended_header('x', pax_record("path", last)) + bytes_of(s, m);
           };
         };
         std::string swapped =
             replaced(a, tar, "setup/check", named_twice("setup/check", "setup/patch"));
         return replaced(swapped, tar, "setup/patch", named_twice("setup/patch", "setup/check"));
       },
       "", "a GNU long name", false},
      {"a PAX record without its newline", tar,
       [](const std::string& a, const std::string&) {
         auto renamed = [](const std::string& other) {
           return [other](const std::string& s, const member_span& m) {
             std::string record = pax_record("path", other);
             // The last byte of the record, its newline, becomes an X while the length in front
             // still fits. A reader that goes by the length alone takes the other script's name;
             // one that insists on the newline does not.
             return extended_header('x', record.substr(0, record.size() - 1) + "X") +
                    bytes_of(s, m);
           };
         };
         std::string swapped = replaced(a, tar, "setup/check", renamed("setup/patch"));
         return replaced(swapped, tar, "setup/patch", renamed("setup/check"));
       },
       "setup/check", "byte", false},
      {"an empty file with a link name", tar,
       [](const std::string& a, const std::string&) {
         return replaced(a, tar, "setup/release-list",
                         [](const std::string& s, const member_span& m) {
                           // Offset 157 is the link name. The type still says plain file, so a
                           // reader that goes by the type makes an empty file, and one that goes
                           // by the link name makes a link to setup/check.
                           return edited_header(
                               s, m, [](std::string* h) { put_field(h, 157, 100, "setup/check"); });
                         });
       },
       "setup/release-list", "byte", false},
      {"a GNU header whose access time BusyBox takes for a prefix", tar,
       [](const std::string& a, const std::string&) {
         return replaced(a, tar, "setup/check", [](const std::string& s, const member_span& m) {
           return edited_header(s, m, [](std::string* h) {
             // The eight bytes at 257 are the GNU magic and version. In that layout offset 345 is
             // the access time, but in ustar it is the name's prefix, so a reader that does not
             // tell them apart unpacks to 14524770400/setup/check.
             put_field(h, 257, 8, std::string("ustar  ") + '\0');
             put_field(h, 345, 12, "14524770400");
           });
         });
       },
       "setup/check", "its magic field", false},
      {"a type no pack writes", tar,
       [](const std::string& a, const std::string&) {
         return replaced(a, tar, "setup/patch", [](const std::string& s, const member_span& m) {
           // Byte 156 is the member's type. With the checksum put right again, the unknown letter
           // is the only thing left to object to.
           return edited_header(s, m, [](std::string* h) { (*h)[156] = 'Z'; });
         });
       },
       "", "a member of type Z", false},
      {"a directory that carries a second tree", newc,
       [](const std::string& a, const std::string& evil) {
         // A directory has no data in newc. A reader that ignores its size goes on right behind
         // the header and finds a whole member there, the edited setup/check; one that honours the
         // size skips it as data.
         return replaced(a, newc, "setup/bin", [&evil](const std::string& s, const member_span& m) {
           member_form later;
           later.name = "setup/check";
           later.mode = S_IFREG | 0755;
           later.time = latest_member_time;  // newer than the check that follows
           later.size = static_cast<int64_t>(evil.size());
           later.inode = 999;
           std::string inner;
           std::string err;
           member_headers(archive_format::cpio, later, &inner, &err);
           inner += evil + std::string(padding_bytes(archive_format::cpio, later.size), '\0');
           return newc_carrying(s, m, inner);
         });
       },
       "setup/bin", "its size field", true},
      {"a device node that carries a second tree", newc,
       [](const std::string& a, const std::string& evil) {
         return replaced(
             a, newc, "setup/dev/modem", [&evil](const std::string& s, const member_span& m) {
               member_form later;
               later.name = "setup/check";
               later.mode = S_IFREG | 0755;
               // The late time matters where an unpacker keeps the newer of two files: the check
               // as packed then does not replace the edited one.
               later.time = latest_member_time;
               later.size = static_cast<int64_t>(evil.size());
               later.inode = 999;
               std::string inner;
               std::string err;
               member_headers(archive_format::cpio, later, &inner, &err);
               inner += evil + std::string(padding_bytes(archive_format::cpio, later.size), '\0');
               return newc_carrying(s, m, inner);
             });
       },
       "setup/dev/modem", "its size field", true},
      {"names of one inode on two devices", newc,
       [](const std::string& a, const std::string&) {
         std::vector<member_span> spans = spans_of(newc, a);
         const member_span check = span_named(spans, "setup/check");
         // The inode is the first field behind the 6 bytes of magic, 8 hex digits.
         uint32_t inode =
             static_cast<uint32_t>(strtoul(a.substr(check.headers + 6, 8).c_str(), nullptr, 16));
         std::string out =
             replaced(a, newc, "setup/check", [](const std::string& s, const member_span& m) {
               return newc_field(newc_field(bytes_of(s, m), 38, 2), 62, 1);
             });
         // Both members now have two links and the same inode, but major device 1 for check and 2
         // for release-list. A reader that compares inodes alone joins them as hard links of one
         // file; one that compares the device as well keeps two files.
         return replaced(
             out, newc, "setup/release-list", [inode](const std::string& s, const member_span& m) {
               return newc_field(newc_field(newc_field(bytes_of(s, m), 6, inode), 38, 2), 62, 2);
             });
       },
       "setup/check", "its size field", false},
  };
}

class ArchiveAgreement : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test's body from running, so the tests can count on root, the
  // sandbox, BusyBox and the signed program.
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "unpacking owners and device nodes as the camera does needs root";
    SKIP_WITHOUT_SANDBOX();
    std::string reason;
    if (!busybox_available(&reason))
      GTEST_SKIP() << reason;
    if (!path_exists(fw_unseal_signed_path()))
      GTEST_SKIP() << "this build makes no fw-unseal-signed";
  }
};

// Seals the tree unsigned and signed, packs each as tar and as cpio, and crafts every row of that
// format from the packed bytes. Refusals are checked on the way; the unpacking waits until all
// cases are gathered and then runs in one call. `cases` and `labels` have to grow together, as
// they are read by the same index afterwards.
TEST_F(ArchiveAgreement, WhatLibarchiveAndBusyBoxReadTwoWaysIsRefusedAtItsByte) {
  temp_dir work;
  build_plain(work / "plain");
  std::vector<unpack_case> cases;
  std::vector<std::string> labels;
  // Index 0 is the unsigned tree and 1 the signed one.
  std::map<std::string, std::string> packed_tree[2];
  for (int is_signed = 0; is_signed < 2; ++is_signed) {
    std::string sealed = work / (is_signed ? "signed" : "unsigned");
    std::vector<std::string> seal = {"seal",           "--quiet",         "--key",
                                     build_key_file(), "--image-trailer", generated_trailer};
    if (is_signed)
      seal.insert(seal.end(), {"--sign", test_signing_key_file()});
    seal.insert(seal.end(), {"--output", sealed, work / "plain/setup", work / "plain/flash.bin"});
    process_result sealed_run = fw_seal(seal);
    ASSERT_EQ(sealed_run.status, 0) << sealed_run.err;
    packed_tree[is_signed] = unpacked_listing(sealed);
    std::string evil = edited_check(read_file(sealed + "/setup/check"));
    ASSERT_FALSE(evil.empty()) << "no edit of check's second block keeps its comment";
    std::string device = is_signed ? fw_unseal_signed_path() : fw_unseal_path();
    for (archive_format format : {archive_format::tar, archive_format::cpio}) {
      const char* kind = format == archive_format::tar ? "tar" : "cpio";
      std::string archive = work / (std::string(is_signed ? "signed." : "unsigned.") + kind);
      std::vector<std::string> pack = {"pack",     "--quiet", "--key", build_key_file(),
                                       "--format", kind,      "-o",    archive};
      if (is_signed)
        pack.insert(pack.end(), {"--signing-key", test_signing_key_file() + ".pub"});
      pack.push_back(sealed);
      process_result packed = fw_seal(pack);
      ASSERT_EQ(packed.status, 0) << packed.err;
      const unpacker_profile* unpacker =
          find_unpacker(format == archive_format::tar ? "busybox-tar" : "busybox-cpio");
      // The archive as packed goes in as a case as well. It shows that BusyBox and the device take
      // the original, so a difference found in a row comes from its edit.
      cases.push_back({archive, unpacker, device});
      labels.push_back(std::string("as packed, ") + kind + (is_signed ? ", signed" : ""));
      std::string bytes = read_file(archive);
      for (const crafted_row& row : crafted_rows()) {
        if (row.format != format)
          continue;
        std::string label = std::string(row.name) + (is_signed ? ", signed" : "");
        SCOPED_TRACE(label);
        // Each row adds one case, so the count gives a file name that is not used again across
        // formats and sealings.
        std::string crafted = work / ("row" + std::to_string(cases.size()));
        write_file(crafted, row.craft(bytes, evil));
        for (const char* command : {"verify", "inspect"}) {
          process_result refused = verify_archive(command, crafted, is_signed);
          EXPECT_EQ(refused.status, 1) << command << ": " << refused.out << refused.err;
          // One newline means one line: the refusal comes alone, with no second message behind it.
          EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
          // A member that was refused before its name was known is placed by the one before it,
          // hence the other wording. The search from position 0 below demands that the line starts
          // with this text.
          std::string lead = "fw-seal: " + crafted +
                             (row.member.empty() ? ": the member after " : ":" + row.member + ": ");
          EXPECT_EQ(refused.err.rfind(lead, 0), 0u) << refused.err;
          EXPECT_NE(refused.err.find("byte "), std::string::npos) << refused.err;
          EXPECT_NE(refused.err.find(row.says), std::string::npos) << refused.err;
        }
        cases.push_back({crafted, unpacker, device});
        // The loop over the results looks for this suffix, and for "as packed" at the start, to
        // choose what to expect. Changing either text here means changing it there.
        labels.push_back(label + (row.runs_the_edit ? " (runs the edit)" : ""));
      }
    }
  }

  std::vector<unpack_result> results = unpack_in_sandbox(cases, work.path);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(labels[i]);
    const unpack_result& got = results[i];
    bool is_signed = cases[i].device == fw_unseal_signed_path();
    const std::map<std::string, std::string>& packed = packed_tree[is_signed ? 1 : 0];
    if (labels[i].rfind("as packed", 0) == 0) {
      // pack's own archive: BusyBox unpacks the sealed tree, and the device takes it.
      EXPECT_EQ(got.unpack_status, 0) << got.unpack_output;
      EXPECT_EQ(got.listing, packed);
      EXPECT_EQ(got.device_status, 0) << got.device_output;
      EXPECT_TRUE(got.handed_over) << got.device_output;
      continue;
    }
    // BusyBox made another tree of it than the one libarchive read...
    EXPECT_NE(got.listing, packed) << got.unpack_output;
    // Every crafted case must differ from the packed tree, but only the signed device has to
    // refuse it. The unsigned one is held to a result just in the rows marked as running the edit.
    if (is_signed) {
      // ... which the signed device refuses ...
      EXPECT_EQ(got.device_status, 255) << got.device_output;
      EXPECT_FALSE(got.handed_over) << got.device_output;
    } else if (labels[i].find("(runs the edit)") != std::string::npos) {
      // ... and the plain one runs, attacker's line and all.
      EXPECT_TRUE(got.marked) << got.device_output;
    }
    // By the shell's convention a status of 128 or more means death by a signal, 139 for a
    // segmentation fault (128 + 11). So the device may refuse with 255 or finish with a status of
    // its own, but not crash.
    EXPECT_TRUE(got.device_status == 255 || (got.device_status >= 0 && got.device_status < 128))
        << got.device_output;
  }
}

// The random number is only the fallback for an unset variable, so a printed seed can be put back
// in to repeat a run.
uint64_t seed_of_this_run() {
  return environment_count("UNSEAL_ARCHIVE_SEED", std::random_device()());
}

// Judges all generated archives first, then unpacks those that verify took in a single sandbox run
// and holds each result against the package it was made from.
TEST_F(ArchiveAgreement, WhatVerifyTakesBusyBoxUnpacksIntoThePackageVerifyJudged) {
  uint64_t seed = seed_of_this_run();
  uint64_t count = environment_count("UNSEAL_ARCHIVE_COUNT", 120);
  SCOPED_TRACE("UNSEAL_ARCHIVE_SEED=" + std::to_string(seed));
  temp_dir work;
  std::vector<generated_package> packages = generated_packages(seed, work.path);
  std::vector<generated_case> taken;
  std::vector<unpack_case> unpacks;
  size_t refused = 0;
  // Runs one item more per package than the count asks for: a count of 120 with, say, 6 packages
  // makes 126 items.
  for (uint64_t item = 0; item < count + packages.size(); ++item) {
    generated_case judged = judged_case(packages, seed, item, work.path);
    SCOPED_TRACE(judged.name);
    // Checked whatever the verdict, so a fault in an archive that is never unpacked fails the test
    // too.
    EXPECT_EQ(judged.fault, "") << judged.verified.out << judged.verified.err;
    if (judged.verdict == verify_verdict::taken) {
      const generated_package& package = packages[judged.package];
      // Added in step with `taken`, so that result i below belongs to taken[i]. The package is
      // looked up before `judged` is moved from.
      unpacks.push_back({judged.archive, unpacker_of(package),
                         package.is_signed ? fw_unseal_signed_path() : fw_unseal_path()});
      taken.push_back(std::move(judged));
    } else if (judged.verdict == verify_verdict::refused) {
      ++refused;
    }
  }

  std::vector<unpack_result> results = unpack_in_sandbox(unpacks, work.path);
  for (size_t i = 0; i < taken.size(); ++i) {
    SCOPED_TRACE(taken[i].name);
    const unpack_result& got = results[i];
    const generated_package& package = packages[taken[i].package];
    EXPECT_EQ(got.unpack_status, 0) << got.unpack_output;
    // The expected tree is the package's own, not one derived from the changed archive: a change
    // that verify lets pass must make no difference to what is unpacked.
    EXPECT_EQ(got.listing, package.listing) << got.unpack_output;
    EXPECT_EQ(got.device_status, 0) << got.device_output;
    EXPECT_TRUE(got.handed_over) << got.device_output;
  }
  // Printed on success as well, to show how many archives the comparison really covered. Items
  // that were neither taken nor refused appear only as the gap between the total and the two
  // counts.
  printf("%zu of %zu archives taken, %zu refused (seed %llu)\n", taken.size(),
         static_cast<size_t>(count + packages.size()), refused,
         static_cast<unsigned long long>(seed));
}

}  // namespace
