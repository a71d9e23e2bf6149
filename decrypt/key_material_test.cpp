/*
 * Builds position tables from known hex texts, runs them through the key rebuild and compares the
 * resulting bytes, in hex, with the texts they came from. The cases cover the random draw, rows at
 * their limits, a position no row lists and failed allocations. Buffers pass to a holder that
 * frees them, while the random seed and injected faults are shared state that the fixture resets
 * after each test.
 */
#include "decrypt/key_material.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "tests/support/fault_seams.h"
#include "tests/support/test_support.h"

namespace {

// Position tables for a key text and an IV text, laid out as the build's generator does.
position_tables tables_for(const std::string& key_text, const std::string& iv_text) {
  position_tables tables;
  // The zero fill supplies the zero byte that ends a partly filled row.
  memset(&tables, 0, sizeof tables);
  auto fill = [](const std::string& text, unsigned char* rows, int row_bytes) {
    for (int value = 0; value < 16; ++value) {
      char digit = "0123456789abcdef"[value];
      int used = 1;
      for (size_t position = 0; position < text.size(); ++position) {
        if (text[position] != digit)
          continue;
        // Entries start at byte 1. For the text "0a0", row 0 gets 255 and 2, and row 10 gets 1; a
        // plain 0 for the first position would read as the row's end.
        rows[value * row_bytes + used++] =
            position == 0 ? 255 : static_cast<unsigned char>(position);
      }
    }
  };
  fill(key_text, &tables.key_rows[0][0], key_table_row_bytes);
  fill(iv_text, &tables.iv_rows[0][0], iv_table_row_bytes);
  return tables;
}

// The buffers are the caller's for good; a test releases them itself.
struct built_material {
  int result = -1;
  unsigned char* key = nullptr;
  unsigned char* iv = nullptr;
  built_material() = default;
  built_material(built_material&& other) noexcept
      : result(other.result), key(other.key), iv(other.iv) {
    // The source gives up its pointers, or both destructors would free the same buffers.
    other.key = other.iv = nullptr;
  }
  ~built_material() {
    free(key);
    free(iv);
  }
};

built_material build(const position_tables& tables) {
  built_material material{};
  material.result = build_key_material_from(&tables, &material.key, &material.iv);
  return material;
}

class KeyMaterial : public ::testing::Test {
 protected:
  // Runs also when an ASSERT ends a test early, so a fault or seed does not reach the next test.
  void TearDown() override {
    clear_faults();
    force_random_seed(0);
  }
};

TEST_F(KeyMaterial, BuiltInTablesDecodeToTheBuildKey) {
  built_material material;
  ASSERT_EQ(build_key_material(&material.key, &material.iv), 0);
  const key_pair& expected = build_key();
  EXPECT_EQ(hex(material.key, key_length), hex(expected.key, sizeof expected.key));
  EXPECT_EQ(hex(material.iv, iv_length), hex(expected.iv, sizeof expected.iv));
  EXPECT_EQ(material.key[key_length], 0);
  EXPECT_EQ(material.iv[iv_length], 0);
}

TEST_F(KeyMaterial, ResultDoesNotDependOnTheDraw) {
  const std::string key_text = "00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0";
  const std::string iv_text = "fedcba98765432100123456789abcdef";
  position_tables tables = tables_for(key_text, iv_text);
  // The seed only changes the order in which digits are drawn; rows are looked up by value, so
  // each run must return the same texts.
  for (unsigned seed : {1u, 2u, 3u, 977u, 123456789u}) {
    SCOPED_TRACE(seed);
    force_random_seed(seed);
    built_material material = build(tables);
    ASSERT_EQ(material.result, 0);
    EXPECT_EQ(hex(material.key, key_length), key_text);
    EXPECT_EQ(hex(material.iv, iv_length), iv_text);
  }
}

TEST_F(KeyMaterial, EdgeTables) {
  struct edge_case {
    const char* name;
    std::string key_text;
    std::string iv_text;
  } cases[] = {
      // 255 stands for text position 0, the high nibble of byte 0.
      {"position zero", "f" + std::string(63, '1'), "e" + std::string(31, '2')},
      // 63 key positions and 31 IV positions fill their rows with no terminating zero.
      {"full rows", std::string(63, '0') + "1", std::string(31, '7') + "8"},
      {"letter digits", std::string(32, 'a') + std::string(32, 'f'), std::string(31, 'c') + "d"},
  };
  for (const edge_case& c : cases) {
    SCOPED_TRACE(c.name);
    built_material material = build(tables_for(c.key_text, c.iv_text));
    ASSERT_EQ(material.result, 0);
    EXPECT_EQ(hex(material.key, key_length), c.key_text);
    EXPECT_EQ(hex(material.iv, iv_length), c.iv_text);
    EXPECT_EQ(material.key[key_length], 0);
    EXPECT_EQ(material.iv[iv_length], 0);
  }
}

TEST_F(KeyMaterial, UnfilledPositionIsTakenByItsOwnCode) {
  // Position 0 is listed nowhere, so the zero byte of the buffer is decoded as the value 0.
  std::string key_text = "0" + std::string(63, '5');
  position_tables tables = tables_for(key_text, std::string(32, '1'));
  // The only entry of row 0 becomes its end mark, so count_row finds no position there and text
  // byte 0 stays 0: 0 * 16 + 5 = 5.
  tables.key_rows[0][1] = 0;
  built_material material = build(tables);
  ASSERT_EQ(material.result, 0);
  EXPECT_EQ(material.key[0], 0x05);
  EXPECT_EQ(material.key[1], 0x55);
}

TEST_F(KeyMaterial, AllocationFailureLeavesNothingAllocated) {
  position_tables tables = tables_for(std::string(64, '1'), std::string(32, '2'));
  // Call 1 is the key buffer's calloc, call 2 the IV buffer's.
  for (int failing_call : {1, 2}) {
    SCOPED_TRACE(failing_call);
    unsigned char marker = 0;
    // Both start non-null, so the null checks below prove that the function cleared them.
    unsigned char* key = &marker;
    unsigned char* iv = &marker;
    void* before = last_calloc_result();
    inject_fault(fault_call::calloc_call, failing_call, ENOMEM);
    EXPECT_EQ(build_key_material_from(&tables, &key, &iv), -1);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(iv, nullptr);
    // Only when the second call fails is there a key buffer to release.
    if (failing_call == 2) {
      ASSERT_NE(last_calloc_result(), before);
      EXPECT_EQ(last_freed_pointer(), last_calloc_result()) << "the key buffer was not released";
    }
    clear_faults();
  }
}

}  // namespace
