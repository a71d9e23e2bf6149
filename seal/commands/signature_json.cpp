/*
 * Builds a JSON array as text in one pass, in the order given; an empty list gives [].
 */
#include "seal/commands/signature_json.h"

#include "seal/io/json.h"

std::string signatures_json(const std::vector<signature_check>& checks) {
  std::string out = "[";
  for (size_t i = 0; i < checks.size(); ++i) {
    const signature_check& check = checks[i];
    // Below zero gives null, 1 gives true, and 0 or another positive value false.
    const char* verified = check.verified < 0 ? "null" : check.verified == 1 ? "true" : "false";
    out += std::string(i == 0 ? "" : ", ") +
           "{\"key_id\": " + (check.key_id.empty() ? "null" : json_string(check.key_id)) +
           ", \"verified\": " + verified + "}";
  }
  return out + "]";
}
