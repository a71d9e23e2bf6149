// libFuzzer target for the manifest parser that fw-seal's verify and the device share.
//
// Input: the manifest's text.
// Property: the parser never reads or writes out of bounds and either refuses the text with a
// reason, or accepts it with its records strictly ascending and each one found by name; an
// accepted format-2 text is in its one written form, so fw-seal's writer gives it back byte
// for byte.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "manifest/manifest_format.h"
#include "seal/package/manifest_writer.h"

namespace {

void require(bool condition, const char* what) {
  if (!condition) {
    fprintf(stderr, "manifest_fuzz: property violated: %s\n", what);
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string original(reinterpret_cast<const char*>(data), size);
  std::string text = original;
  parsed_manifest parsed;
  void* storage = nullptr;
  manifest_problem problem;
  int result = parse_manifest_text(text.data(), text.size(), &parsed, &storage, &problem);
  if (result != 0) {
    require(problem.what != nullptr, "a refusal without a reason");
    free(storage);
    return 0;
  }
  for (size_t i = 0; i < parsed.count; ++i) {
    require(i == 0 || strcmp(parsed.records[i - 1].name, parsed.records[i].name) < 0,
            "records out of order");
    require(find_manifest_record(parsed, parsed.records[i].name) == &parsed.records[i],
            "a record not found by its name");
  }
  if (parsed.info.format == 2)
    require(format_manifest(manifest_from_parsed(parsed)) == original, "not its written form");
  free(storage);
  return 0;
}
