/*
 * Checks how signature files are parsed and how verified signatures are counted. Each test builds
 * a file's bytes in memory and most pass them through parse(), which hands back the parser's
 * result and its reason. Format 2 holds one signature that runs to the end of the file; format 3
 * holds several entries, each stating its length. The counting test parses a list first, because
 * signature_count_problem takes its key IDs from there.
 */
#include "manifest/signature_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The three IDs ascend in byte order ('0', '1', 'f'), which a list must keep, so adding them as a,
// b, c gives a valid one.
const std::string id_a = "0123456789abcdef";
const std::string id_b = "1123456789abcdef";
const std::string id_c = "f123456789abcdef";

// The bytes have no DER structure: the parser takes them by length alone, from 8 to 72.
std::string der_of(size_t length, char fill) {
  return std::string(length, fill);
}

// The length counts the DER without the newline that closes the entry, so a 70-byte DER makes an
// entry of 98 bytes.
std::string listed(const std::string& id, const std::string& der) {
  return "key-id " + id + " " + std::to_string(der.size()) + "\n" + der + "\n";
}

int parse(const std::string& file, signature_list* list, std::string* problem) {
  // Starts as an empty string so that problem can be assigned even when the parser sets no reason.
  const char* why = "";
  int parsed = parse_signature_list(reinterpret_cast<const unsigned char*>(file.data()),
                                    file.size(), list, &why);
  *problem = why;
  return parsed;
}

TEST(SignatureFile, OneSignatureKeepsTheFormEveryDeviceReads) {
  std::string der = der_of(70, '\n');  // a DER may hold newlines and the list's header bytes
  // This form has neither a length nor a closing newline, so all 70 trailing newlines belong to
  // the DER and none may be trimmed.
  std::string file = "fw-seal signature 2\nkey-id " + id_a + "\n" + der;
  signature_list list;
  std::string problem;
  ASSERT_EQ(parse(file, &list, &problem), 0) << problem;
  EXPECT_EQ(list.format, 2);
  ASSERT_EQ(list.count, 1u);
  EXPECT_EQ(list.signatures[0].key_id, id_a);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(list.signatures[0].der),
                        list.signatures[0].der_length),
            der);

  // And a device that knows only that form refuses a list, as it must.
  std::string two =
      "fw-seal signature 3\n" + listed(id_a, der_of(70, 'a')) + listed(id_b, der_of(71, 'b'));
  char id[signing_key_id_digits + 1];
  const unsigned char* found = nullptr;
  size_t found_length = 0;
  EXPECT_EQ(parse_signature_file(reinterpret_cast<const unsigned char*>(two.data()), two.size(), id,
                                 &found, &found_length),
            -1);
}

TEST(SignatureFile, AListIsReadInItsOneExactForm) {
  std::string a = der_of(70, 'a');
  std::string b = der_of(72, '\n');
  std::string c = der_of(8, ' ');
  // Lengths 72 and 8 are the two ends of the accepted range. The DER made of newlines is read
  // whole only if the parser goes by the stated length instead of searching for the next newline.
  std::string file = "fw-seal signature 3\n" + listed(id_a, a) + listed(id_b, b) + listed(id_c, c);
  signature_list list;
  std::string problem;
  ASSERT_EQ(parse(file, &list, &problem), 0) << problem;
  EXPECT_EQ(list.format, 3);
  ASSERT_EQ(list.count, 3u);
  const std::string ids[] = {id_a, id_b, id_c};
  const std::string ders[] = {a, b, c};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(list.signatures[i].key_id, ids[i]);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(list.signatures[i].der),
                          list.signatures[i].der_length),
              ders[i]);
  }
}

TEST(SignatureFile, AMalformedListIsRefusedWhole) {
  std::string good_a = listed(id_a, der_of(70, 'a'));
  std::string good_b = listed(id_b, der_of(70, 'b'));
  std::string head = "fw-seal signature 3\n";
  std::string eight;
  // Nine entries with distinct, ascending IDs, so that their number is the one thing to refuse:
  // with the 20-byte header they take 20 + 9 * 98 = 902 bytes, under the 1 KiB limit.
  for (int i = 0; i < 9; ++i)
    eight += listed(std::string(15, '0') + std::to_string(i), der_of(70, 'x'));
  // "cut short" keeps 211 of 216 bytes, losing four of the DER and the closing newline. "over 1
  // KiB" also has bytes after its last entry, yet expects the size message, so that check takes
  // precedence.
  const struct {
    const char* what;
    std::string file;
    const char* problem;
  } cases[] = {
      {"one signature", head + good_a, "a list of fewer than 2 signatures"},
      {"none", head, "a list of fewer than 2 signatures"},
      {"a key twice", head + good_a + good_a, "a list of signatures naming one key twice"},
      {"out of order", head + good_b + good_a, "a list of signatures out of key-ID order"},
      {"cut short", (head + good_a + good_b).substr(0, head.size() + 2 * good_a.size() - 5),
       "a malformed list of signatures"},
      {"no closing newline", head + good_a + good_b.substr(0, good_b.size() - 1),
       "a malformed list of signatures"},
      {"something after", head + good_a + good_b + "x", "a malformed list of signatures"},
      {"a leading zero", head + good_a + "key-id " + id_b + " 070\n" + der_of(70, 'b') + "\n",
       "a malformed list of signatures"},
      {"too short a DER", head + good_a + listed(id_b, der_of(7, 'b')),
       "a malformed list of signatures"},
      {"too long a DER", head + good_a + listed(id_b, der_of(73, 'b')),
       "a malformed list of signatures"},
      {"upper-case ID", head + good_a + listed("1123456789ABCDEF", der_of(70, 'b')),
       "a malformed list of signatures"},
      {"a length that lies", head + good_a + "key-id " + id_b + " 69\n" + der_of(70, 'b') + "\n",
       "a malformed list of signatures"},
      {"nine", head + eight, "a list of more than 8 signatures"},
      {"over 1 KiB", head + good_a + good_b + std::string(1024, '\n'),
       "a list of signatures over 1 KiB"},
      {"another format", "fw-seal signature 4\n" + good_a + good_b,
       "not a signature of this format"},
      {"format 2 without its ID", "fw-seal signature 2\n" + der_of(70, 'a'),
       "not a signature of this format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    signature_list list;
    std::string problem;
    EXPECT_EQ(parse(c.file, &list, &problem), -1);
    EXPECT_EQ(problem, c.problem);
  }
}

TEST(SignatureFile, TheCountNamesWhatVerified) {
  std::string file = "fw-seal signature 3\n" + listed(id_a, der_of(70, 'a')) +
                     listed(id_b, der_of(70, 'b')) + listed(id_c, der_of(70, 'c'));
  signature_list list;
  std::string problem;
  ASSERT_EQ(parse(file, &list, &problem), 0);
  const struct {
    bool verified[3];
    size_t required;
    const char* problem;  // null: taken
  } cases[] = {
      {{true, true, false}, 2, nullptr},
      {{true, true, true}, 3, nullptr},
      {{false, true, false}, 1, nullptr},
      {{false, false, true}, 2, "1 of the 2 signatures this device requires; verified: "},
      {{true, false, true}, 3, "2 of the 3 signatures this device requires; verified: "},
      {{false, false, false}, 2, "0 of the 2 signatures this device requires"},
  };
  for (const auto& c : cases) {
    char reason[256];
    const char* why = signature_count_problem(list, c.verified, c.required, reason, sizeof reason);
    if (c.problem == nullptr) {
      EXPECT_EQ(why, nullptr);
      continue;
    }
    // Ends the test on null, since a std::string cannot be built from it below.
    ASSERT_NE(why, nullptr);
    std::string expected = c.problem;
    // The IDs follow list order, joined by a comma; with none verified nothing is added. A new
    // failing row with the middle signature verified needs its own branch here.
    if (c.verified[0] && c.verified[2])
      expected += id_a + "," + id_c;
    else if (c.verified[2])
      expected += id_c;
    EXPECT_EQ(std::string(why), expected);
  }
}

}  // namespace
