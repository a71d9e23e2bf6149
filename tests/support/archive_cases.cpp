/*
 * Runs archives through BusyBox and the device program in one sandbox, and makes the seeded
 * archives to be run. Cases go in as a text list, a shell script leaves numbered files for each,
 * and unpack_in_sandbox reads those back into results in the same order. On the generating side,
 * generated_packages must come first, since judged_case changes those packages and classes
 * verify's answer. An item depends only on the seed, its number and the packages, so it can be
 * repeated alone.
 */
#include "tests/support/archive_cases.h"

#include <stdlib.h>
#include <unistd.h>

#include <stdexcept>

#include "tests/support/archive_builder.h"
#include "tests/support/test_support.h"

namespace {

// Inside the sandbox: a jail with BusyBox alone and the host's accounts (BusyBox tar maps
// owner names through them), the RAM disk bound into it; then each case.
const char batch_script[] = R"(set -u
busybox=$1 list=$2
mkdir -p /mnt/jail/bin /mnt/jail/etc /mnt/jail/mnt/ramdisk /mnt/flash/cases
cp "$busybox" /mnt/jail/bin/busybox
chroot /mnt/jail /bin/busybox --install -s /bin
cp /etc/passwd /etc/group /mnt/jail/etc/
mount --bind /mnt/ramdisk /mnt/jail/mnt/ramdisk
n=0
while IFS= read -r archive && IFS= read -r command && IFS= read -r device; do
  out=/mnt/flash/cases/$n
  find /mnt/ramdisk -mindepth 1 -delete
  cp "$archive" /mnt/ramdisk/flash.pkg
  chroot /mnt/jail /bin/sh -c "archive=/mnt/ramdisk/flash.pkg ramdisk=/mnt/ramdisk; $command" \
    >"$out.unpack" 2>&1
  echo $? >"$out.unpack-status"
  mkdir "$out"
  cp -a /mnt/ramdisk/. "$out/"
  rm -f "$out/flash.pkg"
  if [ -n "$device" ]; then
    (cd /mnt/ramdisk && "$device" >"$out.device" 2>&1 </dev/null)
    echo $? >"$out.device-status"
    [ -e /mnt/ramdisk/check.ran ] && : >"$out.ran"
    for mark in /mnt/flash/?; do [ -e "$mark" ] && mv "$mark" "$out.marked"; done
  fi
  n=$((n + 1))
done <"$list"
)";

// The script writes no device status for a case without a device, so a missing file has to give
// -1, which no exit status can be.
int status_in(const std::string& path) {
  return path_exists(path) ? atoi(read_file(path).c_str()) : -1;
}

std::string busybox_path() {
  process_result found = run_process({"sh", "-c", "command -v busybox"});
  return found.status == 0 ? found.out.substr(0, found.out.find('\n')) : "";
}

}  // namespace

bool busybox_available(std::string* reason) {
  if (busybox_path().empty()) {
    *reason = "no busybox here (scripts/install-deps installs busybox-static)";
    return false;
  }
  return true;
}

std::vector<unpack_result> unpack_in_sandbox(const std::vector<unpack_case>& cases,
                                             const std::string& work) {
  std::string list;
  // Three lines a case, matching the script's three reads. An absent device still takes an empty
  // line, and a newline inside a value would shift every later case.
  for (const unpack_case& c : cases)
    list += c.archive + "\n" + c.unpacker->command + "\n" + c.device + "\n";
  write_file(work + "/cases.list", list);
  sandbox_options options;
  options.results = work + "/results";
  // The second "sh" becomes $0, so that the BusyBox path is $1 and the list $2. The script does
  // not set -e: a failing unpacker is noted as its case's status and the batch goes on.
  process_result run = run_in_sandbox(
      options, {"sh", "-c", batch_script, "sh", busybox_path(), work + "/cases.list"});
  if (run.status != 0)
    throw std::runtime_error("the sandboxed batch failed: " + run.out + run.err);
  std::vector<unpack_result> results;
  for (size_t n = 0; n < cases.size(); ++n) {
    std::string at = work + "/results/flash/cases/" + std::to_string(n);
    unpack_result result;
    result.unpack_status = status_in(at + ".unpack-status");
    result.unpack_output = path_exists(at + ".unpack") ? read_file(at + ".unpack") : "";
    if (path_exists(at))
      result.listing = unpacked_listing(at);
    result.device_status = status_in(at + ".device-status");
    result.device_output = path_exists(at + ".device") ? read_file(at + ".device") : "";
    result.handed_over = path_exists(at + ".ran");
    result.marked = path_exists(at + ".marked");
    results.push_back(std::move(result));
  }
  return results;
}

uint64_t environment_count(const char* name, uint64_t fallback) {
  // Unset and empty both mean the fallback, while trailing characters, as in "12x", throw instead
  // of being dropped.
  const char* text = getenv(name);
  if (text == nullptr || *text == '\0')
    return fallback;
  char* end = nullptr;
  uint64_t value = strtoull(text, &end, 10);
  if (*end != '\0')
    throw std::runtime_error(std::string(name) + " is not a number: " + text);
  return value;
}

process_result verify_archive(const std::string& command, const std::string& archive,
                              bool is_signed) {
  std::vector<std::string> args = {command, "--key", build_key_file()};
  if (is_signed)
    args.insert(args.end(), {"--signing-key", test_signing_key_file() + ".pub"});
  if (command == "verify")
    args.insert(args.end(), {"--image-trailer", generated_trailer});
  args.push_back(archive);
  process_options guarded;
  // Bounds the run, so that a changed archive on which the command hangs cannot stall a whole
  // batch.
  guarded.timeout_seconds = 120;
  return fw_seal(args, guarded);
}

std::vector<generated_package> generated_packages(uint64_t seed, const std::string& work) {
  std::vector<generated_package> packages;
  for (int i = 0; i < 8; ++i) {
    // Numbered from the top, so that no case of the seed draws a package's numbers.
    std::mt19937_64 rng = case_generator(seed, UINT64_MAX - static_cast<uint64_t>(i));
    std::string dir = work + "/package" + std::to_string(i);
    make_dirs(dir);
    // The format alternates and signing changes every two: 0 is plain tar, 1 plain cpio, 2 signed
    // tar, 3 signed cpio, and 4 to 7 repeat them.
    packages.push_back(generate_package(
        &rng, dir, i % 2 == 0 ? archive_format::tar : archive_format::cpio, i % 4 >= 2));
  }
  return packages;
}

generated_case judged_case(const std::vector<generated_package>& packages, uint64_t seed,
                           uint64_t item, const std::string& work) {
  bool original = item < packages.size();
  // This wraps round for an original item, where it is not used. With 8 packages, item 21 is case
  // 13: package 13 % 8 = 5, and mutate is passed 13 / 8 = 1, so eight cases in a row share that
  // number, one for each package.
  uint64_t number = item - packages.size();
  generated_case out;
  out.package = original ? item : number % packages.size();
  const generated_package& package = packages[out.package];
  mutation changed{"as packed", read_file(package.archive)};
  if (!original) {
    std::mt19937_64 rng = case_generator(seed, number);
    changed = mutate(&rng, number / packages.size(), package.format, changed.bytes);
  }
  out.name = (original ? "package " + std::to_string(out.package)
                       : "case " + std::to_string(number) + " (package " +
                             std::to_string(out.package) + ")") +
             ": " + changed.kind;
  out.archive = work + "/case" + std::to_string(item);
  write_file(out.archive, changed.bytes);
  out.verified = verify_archive("verify", out.archive, package.is_signed);
  const process_result& verified = out.verified;
  // Status 0 is taken and 1 is a refusal, the default verdict. Status 2 passes only with the exact
  // message for an unreadable archive; any other outcome is a fault, with the verdict left at
  // refused.
  if (verified.status == 0) {
    out.verdict = verify_verdict::taken;
  } else if (verified.status == 2 &&
             verified.err.rfind("fw-seal: " + out.archive + ": not an archive this reads", 0) ==
                 0) {
    // A first block changed past recognition is no archive at all, which is a usage error.
    out.verdict = verify_verdict::no_archive;
  } else if (verified.status != 1) {
    out.fault = "verify ended with status " + std::to_string(verified.status);
  } else if (verified.err.empty()) {
    out.fault = "verify refused it without a word";
  } else {
    // Refused in lines that each name the archive.
    for (size_t at = 0; at < verified.err.size() && out.fault.empty();) {
      // 9 is the length of "fw-seal: ". The check is made at the start of each line, and the loop
      // ends at the first fault.
      if (verified.err.compare(at, 9 + out.archive.size(), "fw-seal: " + out.archive) != 0)
        out.fault = "a line of verify's that does not name the archive";
      size_t line_end = verified.err.find('\n', at);
      at = line_end == std::string::npos ? verified.err.size() : line_end + 1;
    }
  }
  // Every member's time is the archive's own to give: such a change is pack's bytes still.
  if ((original || changed.kind == "every member's time changed") &&
      out.verdict != verify_verdict::taken && out.fault.empty())
    out.fault = "verify refused pack's own bytes";
  // Only archives that verify took go on to be unpacked, so the rest are deleted to keep `work`
  // small over a long run.
  if (out.verdict != verify_verdict::taken)
    unlink(out.archive.c_str());
  return out;
}

const unpacker_profile* unpacker_of(const generated_package& package) {
  // unpack_in_sandbox reads the command through this pointer, so both names must match profiles
  // that find_unpacker knows.
  return find_unpacker(package.format == archive_format::tar ? "busybox-tar" : "busybox-cpio");
}
