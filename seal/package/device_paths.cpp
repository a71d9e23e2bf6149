/*
 * Walks a package path one component at a time, as the device's kernel would, and tells whether it
 * ends in the package, outside it or nowhere. follow_on_device settles whether the root is a
 * directory, which place_of depends on, then calls follow. There `at` is the absolute path reached
 * so far and `rest` the components still to take; a link's target goes to the front of `rest`.
 * Statuses and link targets come from the package's source, not from a device.
 */
#include "seal/package/device_paths.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <vector>

#include "base/package_layout.h"
#include "manifest/manifest_format.h"
#include "seal/package/tree_description.h"

namespace {

// The kernel gives up after this many links in one path.
constexpr int most_links = 40;

// Empty components vanish: "/a//b/" gives a and b, and "" gives nothing. The result is a deque
// because follow takes from the front and puts link targets back there.
std::deque<std::string> components_of(const std::string& path) {
  std::deque<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos)
      end = path.size();
    if (end > start)
      out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Holds only a reference to the listing, which must outlive it. root_is_directory has to be set
// before follow is called.
struct follower {
  const package_listing& listing;
  std::deque<std::string> ramdisk = components_of(ramdisk_path);
  bool root_is_directory = false;

  // Where the absolute path `at` lies: in the package under `name`, outside it, or nowhere.
  device_place place_of(const std::vector<std::string>& at, std::string* name) const {
    // The length test comes first, so that std::equal never runs past the end of `at`. The RAM
    // disk's own directory counts as outside.
    if (at.size() <= ramdisk.size() || !std::equal(ramdisk.begin(), ramdisk.end(), at.begin()))
      return device_place::outside;
    const std::string& top = at[ramdisk.size()];
    size_t below = at.size() - ramdisk.size() - 1;
    if (top == manifest_image_name) {
      *name = top;
      // The image is a plain file, so any path below it leads nowhere.
      return below == 0 && !listing.image.empty() ? device_place::package : device_place::nowhere;
    }
    // The device takes a root that is not a directory for nothing of the package's.
    if (top != manifest_root_name || !root_is_directory)
      return device_place::outside;
    *name = top;
    for (size_t i = ramdisk.size() + 1; i < at.size(); ++i)
      *name += "/" + at[i];
    return device_place::package;
  }

  // Drops the reason: an entry that is missing and one whose status cannot be read look the same
  // to follow.
  bool status_of(const std::string& name, standing_entry* entry) const {
    std::string unused;
    return status_of_entry(listing, name, entry, &unused);
  }

  // Starts in the RAM disk's directory. If setup/a is a link to "../flash.bin", `at` loses "a"
  // again, ".." removes "setup", and the walk ends at flash.bin.
  device_entry follow(const std::string& name, bool follow_last) const {
    device_entry out;
    std::vector<std::string> at(ramdisk.begin(), ramdisk.end());
    std::deque<std::string> rest = components_of(name);
    int links = 0;
    while (!rest.empty()) {
      std::string part = rest.front();
      rest.pop_front();
      if (part == ".")
        continue;
      // Links before this point are already resolved, so dropping the last component gives the
      // true parent. At the root ".." stays there.
      if (part == "..") {
        if (!at.empty())
          at.pop_back();
        continue;
      }
      at.push_back(part);
      std::string in_package;
      device_place place = place_of(at, &in_package);
      if (place == device_place::nowhere)
        return out;
      if (place == device_place::outside)
        continue;  // taken as a plain directory of the device's, as its own paths are
      standing_entry entry;
      if (!status_of(in_package, &entry))
        return out;
      // A link in the middle of the path is followed regardless; follow_last decides only about
      // the last component.
      if (S_ISLNK(entry.status.st_mode) && (!rest.empty() || follow_last)) {
        std::string target;
        std::string unused;
        // The count runs over the whole walk, so a loop of links ends at the 41st and gives
        // `nowhere`.
        if (++links > most_links || !source_target(listing.source, entry.name, &target, &unused) ||
            target.empty())
          return out;
        // A relative target starts in the directory that holds the link, so the link's own name
        // goes; an absolute one starts again from the root.
        at.pop_back();
        if (target[0] == '/')
          at.clear();
        std::deque<std::string> parts = components_of(target);
        rest.insert(rest.begin(), parts.begin(), parts.end());
        continue;
      }
      // Something that is not a directory cannot have components below it, not even ".".
      if (!rest.empty() && !S_ISDIR(entry.status.st_mode))
        return out;
    }
    // Placed afresh, because the walk may have ended on ".." or on an outside component, for which
    // the loop looked up no entry.
    std::string in_package;
    out.place = place_of(at, &in_package);
    if (out.place != device_place::package)
      return out;
    standing_entry entry;
    if (!status_of(in_package, &entry)) {
      out.place = device_place::nowhere;
      return out;
    }
    out.name = in_package;
    out.status = entry.status;
    return out;
  }
};

}  // namespace

device_entry follow_on_device(const package_listing& listing, const std::string& name,
                              bool follow_last) {
  follower f{listing};
  standing_entry root;
  // A root that is missing or is no directory leaves this false, and every path under it then
  // counts as outside.
  f.root_is_directory = f.status_of(manifest_root_name, &root) && S_ISDIR(root.status.st_mode);
  return f.follow(name, follow_last);
}
