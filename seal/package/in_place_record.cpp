/*
 * Keeps the record of a run that seals a tree in place, so that an interrupted run can be
 * finished. record_text writes the header, the run's data and one line per file; write_new_record
 * stores that and adds "ready" when it is on disk. Lines "sealed N" after it name finished files
 * by their index. parse_record reads all this back for read_record, and upgrade_record rewrites a
 * record that was read in the current version, under a new tag.
 */
#include "seal/package/in_place_record.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "base/decimal.h"
#include "base/holders.h"
#include "base/package_layout.h"
#include "base/shown_name.h"
#include "seal/io/file_io.h"
#include "seal/package/listing.h"
#include "seal/package/manifest_writer.h"
#include "seal/package/temporary_names.h"

namespace {

// Version 3 escapes blanks and tabs in names, records the key's fingerprint and names the run's
// temporaries; version 1, 0.1.0's, whose names hold no blank, is still read. So a tree that
// fw-seal 0.1.0 left half sealed can be finished.
constexpr char journal_header[] = "fw-seal journal 3";
constexpr char journal_header_1[] = "fw-seal journal 1";

// A name in the record: sha256sum's escapes, and blanks and tabs too, so names split at blanks.
std::string journal_name_text(const std::string& name) {
  // escape_name runs first and doubles the name's own backslashes, so an added \s cannot be
  // confused with a backslash and an s in the name. "a b" becomes "a\sb".
  bool escaped = false;
  std::string out;
  for (char c : escape_name(name, &escaped)) {
    out += c == ' ' ? std::string("\\s") : c == '\t' ? std::string("\\t") : std::string(1, c);
  }
  return out;
}

// Undoes journal_name_text in reverse: blanks and tabs first, then sha256sum's escapes. A version
// 1 name has only the latter.
bool parse_journal_name(const std::string& text, int version, std::string* name) {
  if (version == 1)
    return unescape_name(text, name);
  std::string plain;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == 's' || text[i + 1] == 't')) {
      plain += text[i + 1] == 's' ? ' ' : '\t';
      ++i;
    } else {
      // Any other escape is copied as a pair. Otherwise the second half of a doubled backslash
      // followed by "s" would be taken for the start of \s and turned into a blank.
      plain += text[i];
      if (text[i] == '\\' && i + 1 < text.size())
        plain += text[++i];
    }
  }
  return unescape_name(plain, name);
}

// A count in its one written form, at most `largest`.
bool parse_count(const std::string& text, uint64_t largest, uint64_t* out) {
  return parse_decimal(text.data(), text.size(), largest, false, out);
}

}  // namespace

// The order matters to parse_record, which wants the temporaries line before the files and no
// signer after them. "ready" is left to the callers, since it vouches for everything above it.
std::string record_text(const in_place_record& record) {
  std::string text = std::string(journal_header) + "\nkey " + record.key + "\ntrailer " +
                     record.trailer + "\ntemporaries " + record.tag + "\n";
  for (const std::string& id : record.signers)
    text += "signer " + id + "\n";
  for (const recorded_file& file : record.files) {
    text += "file " + std::to_string(file.size) + " " + file.sha256_hex;
    for (const std::string& name : file.names)
      text += " " + journal_name_text(name);
    text += "\n";
  }
  return text;
}

// Only adds to `out`, which must therefore be freshly made. A complete line that is unknown or out
// of place is damage. Text without one complete line returns true and leaves `out` as it was, with
// `ready` unset.
bool parse_record(const std::string& text, in_place_record* out, std::string* err) {
  size_t start = 0;
  int version = 0;
  for (int line_number = 1; start < text.size(); ++line_number) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos)
      break;  // a line cut short by the interruption
    std::string line = text.substr(start, end - start);
    start = end + 1;
    std::string damaged = "damaged at line " + std::to_string(line_number);
    uint64_t number = 0;
    if (line_number == 1) {
      version = line == journal_header ? 3 : line == journal_header_1 ? 1 : 0;
      if (version == 0)
        return failed(err, "not a record of fw-seal's");
    } else if (version == 3 && line.rfind("key ", 0) == 0) {
      out->key = line.substr(4);
    } else if (version == 3 && line.rfind("temporaries ", 0) == 0 && out->tag.empty() &&
               is_run_tag(line.substr(12))) {
      // Accepted once: with the tag set, a second such line falls through to the damage case.
      out->tag = line.substr(12);
    } else if (version == 3 && line.rfind("signer ", 0) == 0 && out->files.empty() &&
               line.size() > 7 &&
               line.find_first_not_of("0123456789abcdef", 7) == std::string::npos) {
      out->signers.push_back(line.substr(7));
    } else if (line.rfind("trailer ", 0) == 0) {
      out->trailer = line.substr(8);
    } else if (line.rfind("file ", 0) == 0 && !out->ready && (version == 1 || !out->tag.empty())) {
      // Reached only before "ready", and in version 3 only once the tag is known.
      recorded_file file;
      std::vector<std::string> fields;
      // Empty fields are kept, so a doubled or trailing blank yields an empty name, which is
      // refused below. When no blank is left, `at` moves past the end and the loop stops.
      for (size_t at = 5; at <= line.size();) {
        size_t blank = line.find(' ', at);
        fields.push_back(
            line.substr(at, blank == std::string::npos ? std::string::npos : blank - at));
        at = blank == std::string::npos ? line.size() + 1 : blank + 1;
      }
      // Needs a size, a digest of 64 lower-case digits and at least one name.
      if (fields.size() < 3 || !parse_count(fields[0], largest_file_bytes, &number) ||
          fields[1].size() != 2 * sha256_bytes ||
          fields[1].find_first_not_of("0123456789abcdef") != std::string::npos) {
        return failed(err, damaged);
      }
      file.size = static_cast<int64_t>(number);
      file.sha256_hex = fields[1];
      for (size_t n = 2; n < fields.size(); ++n) {
        std::string name;
        if (fields[n].empty() || !parse_journal_name(fields[n], version, &name))
          return failed(err, damaged);
        file.names.push_back(name);
      }
      out->files.push_back(file);
    } else if (line == "ready" && !out->ready) {
      out->ready = true;
    } else if (line.rfind("sealed ", 0) == 0 && out->ready && !out->files.empty() &&
               parse_count(line.substr(7), out->files.size() - 1, &number)) {
      // The number is an index into `files`: with 3 files, 0 to 2 are accepted. The test for an
      // empty list keeps size() - 1 from wrapping around.
      out->sealed.insert(static_cast<size_t>(number));
    } else {
      return failed(err, damaged);
    }
  }
  return true;
}

std::string record_path(const std::string& setup_dir) {
  return setup_dir + "/" + journal_name;
}

// On true the record is complete and marked ready, and sealing may begin.
bool write_new_record(const std::string& setup_dir, const in_place_record& record,
                      std::string* err) {
  std::string path = record_path(setup_dir);
  // O_EXCL makes the open fail if a record already stands there, so `fd` also tells whether this
  // run created the file.
  unique_fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  std::string text = record_text(record);
  // The contents are synced before "ready" is appended, so that an interruption cannot leave the
  // mark on a record whose file lines were lost. The directory sync then makes the file's name
  // last.
  if (fd && write_all(fd.get(), reinterpret_cast<const unsigned char*>(text.data()), text.size()) &&
      fsync(fd.get()) == 0 && append_line(fd.get(), "ready\n") && sync_directory(setup_dir)) {
    return true;
  }
  // Composed before the cleanup, which may change errno.
  failed(err, shown_name(path) + ": cannot write the record of this run (" + errno_text(errno) +
                  "); nothing was sealed");
  // Only a record this run created goes; another run's stays where it is.
  if (fd) {
    fd.reset(-1);
    unlink(path.c_str());
  }
  return false;
}

// True means only that the text parsed. Whether the record was finished is for the caller to see
// from out->ready.
bool read_record(const std::string& setup_dir, in_place_record* out, std::string* err) {
  std::string path = record_path(setup_dir);
  std::string text;
  std::string problem;
  if (!read_whole(path, &text)) {
    problem = "cannot read (" + errno_text(errno) + ")";
  } else if (parse_record(text, out, &problem)) {
    return true;
  }
  return failed(err, shown_name(path) + ": " + problem + "; rename or remove it");
}

// For a record that was ready when read, as the new text says "ready" whatever the field holds.
// record->tag changes even if the writing fails.
bool upgrade_record(const std::string& setup_dir, in_place_record* record, std::string* err) {
  record->tag = new_run_tag();
  // Here "ready" can go out with the rest, because the text gets the record's name only by the
  // rename after fsync. Until then the old record stays in force.
  std::string text = record_text(*record) + "ready\n";
  // Carries over the progress made so far. These lines must follow "ready", or parse_record would
  // refuse them.
  for (size_t index : record->sealed)
    text += "sealed " + std::to_string(index) + "\n";
  std::string path = record_path(setup_dir);
  std::string temporary = temporary_path(path, record->tag);
  unique_fd fd(open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  bool written =
      fd && write_all(fd.get(), reinterpret_cast<const unsigned char*>(text.data()), text.size()) &&
      fsync(fd.get()) == 0 && rename(temporary.c_str(), path.c_str()) == 0 &&
      sync_directory(setup_dir);
  if (written)
    return true;
  failed(err,
         shown_name(path) + ": cannot write the record of this run (" + errno_text(errno) + ")");
  // An open `fd` means this run created the temporary. If only the directory sync failed, the file
  // has already been renamed and the unlink finds nothing, which leaves the new record in place.
  if (fd)
    unlink(temporary.c_str());
  return false;
}
