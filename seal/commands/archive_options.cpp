/*
 * Two checks made before an archive is written, each returning true to go on or failing with a
 * reason in `err`.
 */
#include "seal/commands/archive_options.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "base/decimal.h"
#include "base/shown_name.h"
#include "seal/io/file_io.h"

bool archive_may_go_to(const std::string& output, const std::string& source, std::string* err) {
  struct stat existing;
  // lstat does not follow a link, so even a dangling symlink counts as existing.
  if (lstat(output.c_str(), &existing) == 0)
    return failed(err, output + ": exists; fw-seal writes no archive over another file");
  char* package = realpath(source.c_str(), nullptr);
  char* beside = realpath(directory_of(output).c_str(), nullptr);
  // The slash added to both keeps the match to whole names: /w/pkg-old/ does not begin with
  // /w/pkg/.
  bool inside = package != nullptr && beside != nullptr &&
                (std::string(beside) + "/").rfind(std::string(package) + "/", 0) == 0;
  free(package);
  free(beside);
  return !inside || failed(err, output + ": inside the package it would be made of");
}

bool read_source_date(pack_settings* settings, std::string* err) {
  const char* epoch = getenv("SOURCE_DATE_EPOCH");
  if (epoch == nullptr)
    return true;
  uint64_t seconds = 0;
  // INT64_MAX as the limit keeps the cast to int64_t below from changing the value.
  if (!parse_decimal(epoch, strlen(epoch), INT64_MAX, true, &seconds))
    return failed(err, "SOURCE_DATE_EPOCH " + shown_name(epoch) + " is not a count of seconds");
  settings->has_time_limit = true;
  settings->time_limit = static_cast<int64_t>(seconds);
  return true;
}
