#include "seal/commands/archive_options.h"

#include <stdlib.h>
#include <sys/stat.h>

#include "seal/archive/archive_writer.h"
#include "seal/io/file_io.h"

bool archive_may_go_to(const std::string& output, const std::string& source, std::string* err) {
  struct stat existing;
  if (lstat(output.c_str(), &existing) == 0)
    return failed(err, output + ": exists; fw-seal writes no archive over another file");
  char* package = realpath(source.c_str(), nullptr);
  char* beside = realpath(directory_of(output).c_str(), nullptr);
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
  settings->has_time_limit = true;
  return read_source_date_epoch(epoch, &settings->time_limit, err);
}
