#include "tests/support/archive_cases.h"

#include <stdlib.h>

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
  for (const unpack_case& c : cases)
    list += c.archive + "\n" + c.unpacker->command + "\n" + c.device + "\n";
  write_file(work + "/cases.list", list);
  sandbox_options options;
  options.results = work + "/results";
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
  const char* text = getenv(name);
  if (text == nullptr || *text == '\0')
    return fallback;
  char* end = nullptr;
  uint64_t value = strtoull(text, &end, 10);
  if (*end != '\0')
    throw std::runtime_error(std::string(name) + " is not a number: " + text);
  return value;
}
