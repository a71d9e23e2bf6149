/*
 * Turns the judgement of a sealed package into messages, a summary and an exit status.
 * verify_package derives the judging options, has judge_package fill one package_verdict, reports
 * its notes and failures, and prints the same verdict as text or as JSON. The list of failures
 * alone decides the outcome: the JSON's verified member and the exit status both follow from
 * whether it is empty.
 */
#include "seal/verify.h"

#include <stdio.h>

#include <string>

#include "seal/file_io.h"
#include "seal/json.h"
#include "seal/judgment.h"
#include "seal/progress.h"

namespace {

void print_text(const package_verdict& verdict, const seal_options& options) {
  // Quiet drops only the package lines; the closing count is printed regardless.
  if (verdict.manifest_read && verdict.format == 2 && !options.quiet) {
    std::string compatible;
    for (const std::string& model : verdict.compatible)
      compatible += (compatible.empty() ? "" : ", ") + model;
    printf("package: security version %u, compatible %s, release %s\n", verdict.security_version,
           compatible.empty() ? "(none)" : compatible.c_str(),
           verdict.release.empty() ? "(none)" : verdict.release.c_str());
    if (verdict.has_image && options.verifier < 0)
      printf("package: for %s\n", device_kind_text(verdict.image_trailer));
  }
  printf("verified %s, %lld bytes, %s\n", count_of(verdict.files, "file", "files").c_str(),
         static_cast<long long>(verdict.bytes),
         count_of(verdict.failures.size(), "failure", "failures").c_str());
}

// Members that come from the manifest are left out, not set to null, when it could not be read, so
// a consumer has to test for them. An empty release or signing key ID becomes null.
void print_json(const package_verdict& verdict) {
  std::string out =
      "{\"schema\": " + std::to_string(json_schema) +
      ", \"command\": \"verify\", \"verified\": " + (verdict.failures.empty() ? "true" : "false") +
      ", \"failures\": " + std::to_string(verdict.failures.size()) +
      ", \"signature\": " + json_string(verdict.signature) + ", \"signing_key_id\": " +
      (verdict.signing_key_id.empty() ? "null" : json_string(verdict.signing_key_id));
  if (verdict.manifest_read) {
    out += ", \"format\": " + std::to_string(verdict.format) +
           ", \"security_version\": " + std::to_string(verdict.security_version) +
           ", \"compatible\": " + json_strings(verdict.compatible) +
           ", \"release\": " + (verdict.release.empty() ? "null" : json_string(verdict.release)) +
           ", \"image\": " + (verdict.has_image ? "true" : "false") +
           ", \"image_trailer\": " + (verdict.image_trailer ? "true" : "false");
  }
  out += ", \"entries\": [";
  for (size_t i = 0; i < verdict.entries.size(); ++i) {
    const entry_verdict& entry = verdict.entries[i];
    out += std::string(i == 0 ? "" : ", ") + "{" +
           (entry.name.empty() ? "\"name\": null" : json_text_members("name", entry.name)) + ", " +
           json_text_members("path", entry.path) +
           ", \"ok\": " + (entry.problem.empty() ? "true" : "false") +
           (entry.problem.empty() ? "" : ", \"problem\": " + json_string(entry.problem)) + "}";
  }
  printf("%s]}\n", out.c_str());
}

}  // namespace

int verify_package(const package_listing& listing, const key_pair& key, const seal_options& options,
                   stream_buffers* buffers) {
  judging_options judging;
  std::string problem;
  // With JSON asked for, a failure before any judging still yields a JSON error besides the
  // reported message.
  if (!judging_options_for(options, key, &judging, &problem)) {
    report(problem);
    if (options.json)
      print_json_error("verify", problem);
    return 1;
  }
  progress shown =
      progress_for(listing.files.size(), listing.total_bytes, options.quiet, "verifying");
  package_verdict verdict;
  judge_package(listing, key, judging, nullptr, nullptr, buffers, &shown, &verdict);
  // Notes are reported like failures but leave the exit status alone.
  for (const std::string& note : verdict.notes)
    report(note);
  for (const std::string& failure : verdict.failures)
    report(failure);
  if (options.json) {
    print_json(verdict);
  } else {
    print_text(verdict, options);
  }
  return verdict.failures.empty() ? 0 : 1;
}
