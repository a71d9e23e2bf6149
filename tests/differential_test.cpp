// fw-seal verify --signing-key against the signed device: one sealed, signed package is copied
// for every case, changed in one or two ways drawn from a table, and both must give the same
// verdict on the copy, naming a common entry when they refuse it.
//
//   UNSEAL_DIFFERENTIAL_COUNT  cases to run (default 30)
//   UNSEAL_DIFFERENTIAL_SEED   the seed; a failure prints it, and case K of a seed is the same
//                              whatever the count, so a run with that seed replays it (only
//                              the signature, which ECDSA draws anew, may differ in length)
#include <gtest/gtest.h>
#include <dirent.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

// Builds one plain tree, seals and signs it twice (the second time with one file changed), then
// runs a loop of cases. A case copies the first package, applies one or two rows of a table to the
// copy, runs verify and the sandboxed device on the result, and compares exit statuses and the
// names parsed from their output. Rows find their victim through small predicates handed to
// package_copy::pick, which walks the copy afresh, so a second change acts on what the first one
// left. Random choices in a case come from that copy's own generator, so the order of draws and of
// table rows is part of what a seed means.
const std::string ramdisk = "/mnt/ramdisk/";
// Given to --image-trailer when sealing. ciphertext() and the image trailer rows count the trailer
// as 8 bytes, so another length has to be changed there too.
const std::string trailer = "0011223344556677";
const char capability_name[] = "security.capability";

// A number from the environment; `fallback` when the variable is unset, false when it is no
// number.
bool environment_number(const char* name, uint64_t fallback, uint64_t* value) {
  const char* text = getenv(name);
  // An empty variable counts as unset, so NAME= on the command line gives the default and not an
  // error.
  if (text == nullptr || *text == '\0') {
    *value = fallback;
    return true;
  }
  char* end = nullptr;
  // strtoull reports overflow only through errno and doesn't clear it on success, so a value left
  // by an earlier call would look like a failure here.
  errno = 0;
  *value = strtoull(text, &end, 10);
  // "12x" stops at the x and is refused, as is "abc", where nothing is consumed. strtoull accepts
  // "-1" and wraps it to the largest value, hence the look at the first character.
  return errno == 0 && *end == '\0' && *text != '-';
}

// Three names must match exactly, while manifest.mf counts with everything below it. The slash in
// the prefix keeps a name such as "setup/manifest.mfx" out.
bool is_control(const std::string& name) {
  for (const char* control : {"setup/install", "setup/release-list", "setup/sign.sf"}) {
    if (name == control)
      return true;
  }
  return name == "setup/manifest.mf" || name.rfind("setup/manifest.mf/", 0) == 0;
}

// Only these two names at the top of the setup tree count. A .fw-manifest that a row adds in
// setup/bin is an ordinary payload file to the predicates.
bool is_own_file(const std::string& name) {
  return name == "setup/.fw-manifest" || name == "setup/.fw-signature";
}

// One entry of the package by its name below the package's root ("setup/bin/tool",
// "flash.bin"), with its status as it stands.
struct entry {
  std::string name;
  std::string path;  // on this host
  // Taken with lstat when the tree was walked, so a link is described itself and not its target.
  // It isn't refreshed: after a row has changed the entry, this still holds the old mode, owner
  // and size.
  struct stat status;
};

// The predicates from here on are plain functions, so their names can be passed as the function
// pointer that pick() and pick_two() take.
bool any_entry(const entry&) {
  return true;
}
// No match once an earlier change has turned setup into a link or a file; the row for the root
// then finds nothing.
bool the_root(const entry& e) {
  return e.name == "setup" && S_ISDIR(e.status.st_mode);
}
// The image passes as well, since its name isn't "setup". Rows that remove, rename or swap entries
// can therefore hit flash.bin.
bool below_root(const entry& e) {
  return e.name != "setup";
}
// Guards the rows that use chmod, which follows a link and would change the target's mode instead.
bool not_a_link(const entry& e) {
  return !S_ISLNK(e.status.st_mode);
}
bool a_directory(const entry& e) {
  return S_ISDIR(e.status.st_mode);
}
bool a_regular_file(const entry& e) {
  return S_ISREG(e.status.st_mode);
}
bool a_link(const entry& e) {
  return S_ISLNK(e.status.st_mode);
}
bool a_special_file(const entry& e) {
  return !S_ISREG(e.status.st_mode) && !S_ISDIR(e.status.st_mode) && !S_ISLNK(e.status.st_mode);
}
bool a_device_node(const entry& e) {
  return S_ISCHR(e.status.st_mode) || S_ISBLK(e.status.st_mode);
}
// A file fw-seal encrypts: payload files, the image, the manifest and its signature.
bool a_sealed_file(const entry& e) {
  return a_regular_file(e) && !is_control(e.name);
}
// Leaves out the manifest, the signature and the image, so a row using it changes package content
// and not fw-seal's own files.
bool a_payload_file(const entry& e) {
  return a_sealed_file(e) && !is_own_file(e.name) && e.name != "flash.bin";
}
// Regular files only: the manifest.mf directory is a control entry too, but it can't be rewritten
// as text.
bool a_control_file(const entry& e) {
  return a_regular_file(e) && is_control(e.name);
}
// The type test matters because a directory usually has a link count above 1 without being
// hard-linked.
bool a_hard_link(const entry& e) {
  return a_regular_file(e) && e.status.st_nlink > 1;
}
// With a null buffer and size 0 lgetxattr returns the attribute's length, and -1 when there is
// none, so only a capability that is present and not empty passes.
bool has_capability(const entry& e) {
  return a_regular_file(e) && lgetxattr(e.path.c_str(), capability_name, nullptr, 0) > 0;
}
// Accepts the image whatever its type is by now, while the_image_file also wants a regular file
// whose bytes can be edited.
bool the_image(const entry& e) {
  return e.name == "flash.bin";
}
bool the_image_file(const entry& e) {
  return the_image(e) && a_regular_file(e);
}
bool an_own_file(const entry& e) {
  return a_regular_file(e) && is_own_file(e.name);
}

// The copy of the package that one case changes, and the case's own random numbers.
struct package_copy {
  std::string root;   // ROOT/setup and ROOT/flash.bin, ROOT becomes /mnt/ramdisk
  std::string other;  // another release of the same tree, sealed and signed
  // Each draw moves this on, so one more or one fewer draw in a row changes the later choices of
  // the same case.
  std::mt19937_64 random;
  int names_made = 0;

  std::string path(const std::string& name) const { return root + "/" + name; }
  // Gives 0 to count - 1. A count of 0 gives 0 without a draw, because count - 1 would wrap to the
  // largest size_t.
  size_t below(size_t count) {
    return count == 0 ? 0 : std::uniform_int_distribution<size_t>(0, count - 1)(random);
  }
  bool coin() { return below(2) == 0; }
  std::string bytes(size_t count) {
    std::string out(count, '\0');
    for (char& c : out)
      c = static_cast<char>(below(256));
    return out;
  }
  // A name no entry of the case has yet.
  std::string fresh_name(const std::string& stem) { return stem + std::to_string(++names_made); }

  // Every entry of the setup tree and the image, sorted by name so that a seed replays.
  std::vector<entry> entries() const {
    // Walked anew on each call and not cached, so a pick sees entries that an earlier change
    // added, moved or removed.
    std::vector<entry> out;
    collect("setup", &out);
    collect("flash.bin", &out);
    // readdir gives no fixed order; without the sort the same draw could choose another entry on
    // another run.
    std::sort(out.begin(), out.end(),
              [](const entry& a, const entry& b) { return a.name < b.name; });
    return out;
  }
  // Adds the entry and, for a directory, what is below it. A name that doesn't exist adds nothing,
  // which is how a removed image drops out of the list.
  void collect(const std::string& name, std::vector<entry>* out) const {
    entry e{name, path(name), {}};
    if (lstat(e.path.c_str(), &e.status) != 0)
      return;
    out->push_back(e);
    // Since lstat was used, a link to a directory ends here. Once setup has been replaced by a
    // link, the walk yields that link alone and none of the tree behind it.
    if (!S_ISDIR(e.status.st_mode))
      return;
    DIR* directory = opendir(e.path.c_str());
    // ASSERT_NE returns from this call only; the walk goes on in the callers and the test is
    // marked failed.
    ASSERT_NE(directory, nullptr) << e.path;
    std::vector<std::string> children;
    while (struct dirent* child = readdir(directory)) {
      if (strcmp(child->d_name, ".") != 0 && strcmp(child->d_name, "..") != 0)
        children.push_back(child->d_name);
    }
    // The names are gathered and the directory closed before descending, so a deep tree holds no
    // more than one directory open at a time.
    closedir(directory);
    for (const std::string& child : children)
      collect(name + "/" + child, out);
  }
  // A random entry that `wanted` accepts, or none.
  bool pick(bool (*wanted)(const entry&), entry* chosen) {
    std::vector<entry> matching;
    for (const entry& e : entries()) {
      if (wanted(e))
        matching.push_back(e);
    }
    // No match means no draw, and *chosen is left as it was.
    if (matching.empty())
      return false;
    *chosen = matching[below(matching.size())];
    return true;
  }

  // Two entries that `wanted` accepts, neither of them the other or inside it, or none.
  bool pick_two(bool (*wanted)(const entry&), entry* a, entry* b) {
    // Draws both anew on each attempt. The limit ends the loop where no valid pair exists, for
    // instance with a single matching entry, which would be drawn twice for ever.
    for (int attempt = 0; attempt < 20; ++attempt) {
      if (!pick(wanted, a) || !pick(wanted, b))
        return false;
      // "setup/lib" and "setup/lib/deep" are turned down because moving the first would invalidate
      // the path of the second. The added slash still lets "setup/a" pair with "setup/ab".
      if (a->name != b->name && a->name.rfind(b->name + "/", 0) != 0 &&
          b->name.rfind(a->name + "/", 0) != 0)
        return true;
    }
    // *a and *b hold the last rejected pair at this point, so a caller must not use them after
    // false.
    return false;
  }

  // A sealed file's ciphertext apart from the image's trailer, and that trailer.
  std::string ciphertext(const std::string& name, std::string* kept_trailer) const {
    std::string content = read_file(path(name));
    // Only the image has a trailer. If it has been cut to 5 bytes, all 5 count as the trailer and
    // the ciphertext is empty, so the subtraction below can't wrap.
    size_t keep = name == "flash.bin" ? std::min<size_t>(content.size(), 8) : 0;
    *kept_trailer = content.substr(content.size() - keep);
    return content.substr(0, content.size() - keep);
  }
  // Writes `content` over the file, keeping its mode, owner and capability.
  void rewrite(const std::string& name, const std::string& content) {
    std::string file = path(name);
    struct stat status;
    ASSERT_EQ(lstat(file.c_str(), &status), 0) << file;
    char cap[64];
    // Read before the file is written, as writing to a file or changing its owner makes Linux drop
    // the capability. The result is -1 when there is none, and nothing is put back then.
    ssize_t cap_size = lgetxattr(file.c_str(), capability_name, cap, sizeof cap);
    write_file(file, content, status.st_mode & 07777);
    // The owner goes first: chown clears set-user-ID and set-group-ID on a regular file, so chmod
    // has to follow it, and the capability comes last for the same reason.
    ASSERT_EQ(lchown(file.c_str(), status.st_uid, status.st_gid), 0);
    ASSERT_EQ(chmod(file.c_str(), status.st_mode & 07777), 0);
    if (cap_size > 0) {
      ASSERT_EQ(lsetxattr(file.c_str(), capability_name, cap, static_cast<size_t>(cap_size), 0), 0);
    }
  }
  // A path from the directory of `name` to `target`, both below the root.
  static std::string relative_to(const std::string& name, const std::string& target) {
    // One "../" for each slash in the name: from "setup/bin/tool" the target "moved-1" becomes
    // "../../moved-1", and from "flash.bin" it stays "moved-1".
    std::string up;
    for (char c : name) {
      if (c == '/')
        up += "../";
    }
    return up + target;
  }
};

// One row: a change made to the copy. It returns what it changed ("setup/bin/tool"), or why
// it found nothing to change.
struct change {
  // Shown in the failure trace in front of what apply() returns; an empty return prints the name
  // alone.
  const char* name;
  std::string (*apply)(package_copy&);
};

// Not an error: a row that returns this leaves the copy as it is, and the case still runs with
// whatever else was applied.
const std::string nothing = "(nothing of that kind left)";

// Whether `path` is a directory itself, not through a link.
bool is_directory(const std::string& path) {
  struct stat status;
  // lstat matters here. Through a link that replaced setup, stat would say yes and the own-file
  // rows would go on to edit the tree that was moved away.
  return lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::string toggle_mode(package_copy& p, bool (*wanted)(const entry&), mode_t bits) {
  entry e;
  if (!p.pick(wanted, &e))
    return nothing;
  // XOR sets a clear bit and clears a set one, so the mode differs from before: 04755 with 04000
  // becomes 0755, and 0755 with 0001 becomes 0754.
  mode_t mode = (e.status.st_mode & 07777) ^ bits;
  EXPECT_EQ(chmod(p.path(e.name).c_str(), mode), 0) << e.name;
  // The mode is at most 07777, so four digits and the terminator fit.
  char text[8];
  snprintf(text, sizeof text, "%04o", mode);
  return e.name + " to " + text;
}

std::string change_owner(package_copy& p, bool owner) {
  entry e;
  if (!p.pick(any_entry, &e))
    return nothing;
  const unsigned ids[] = {0, 1, 1000, 65534};
  unsigned id = ids[p.below(4)];
  // Redraws until the id differs from the present one, so the change is a real one. The ids in the
  // table are distinct, so at most one of them is ruled out and the loop ends.
  while (id == (owner ? e.status.st_uid : e.status.st_gid))
    id = ids[p.below(4)];
  // An id of -1 tells lchown to leave that half alone, so only the owner or only the group
  // changes. lchown acts on a link itself.
  EXPECT_EQ(lchown(p.path(e.name).c_str(), owner ? id : static_cast<uid_t>(-1),
                   owner ? static_cast<gid_t>(-1) : id),
            0);
  return e.name + " to " + std::to_string(id);
}

std::string flip_ciphertext_bit(package_copy& p, bool (*wanted)(const entry&)) {
  entry e;
  if (!p.pick(wanted, &e))
    return nothing;
  std::string kept;
  std::string sealed = p.ciphertext(e.name, &kept);
  // An empty ciphertext has no byte to flip, and sealed[at] below would be out of use.
  if (sealed.empty())
    return e.name + " (empty)";
  size_t at = p.below(sealed.size());
  // Flips one of the byte's eight bits, so the length stays the same and the byte is sure to
  // differ.
  sealed[at] = static_cast<char>(sealed[at] ^ (1 << p.below(8)));
  p.rewrite(e.name, sealed + kept);
  return e.name + " at byte " + std::to_string(at) + " of " + std::to_string(sealed.size());
}

std::string reencrypt(package_copy& p, bool (*wanted)(const entry&)) {
  entry e;
  if (!p.pick(wanted, &e))
    return nothing;
  std::string kept;
  bool ok = false;
  std::string plain = evp_decrypt(build_key(), p.ciphertext(e.name, &kept), &ok);
  std::string how;
  // The coin is drawn only when the file still decrypts to something, so an entry damaged by the
  // first change goes straight to new content.
  if (ok && !plain.empty() && p.coin()) {
    size_t at = p.below(plain.size());
    plain[at] = static_cast<char>(plain[at] ^ 1);
    how = "one plaintext byte changed";
  } else {
    // 0 to 2999 bytes, so an empty plaintext is possible too.
    plain = p.bytes(p.below(3000));
    how = "another plaintext of " + std::to_string(plain.size()) + " bytes";
  }
  // The result is encrypted under the build's key, so it decrypts as well as the file it replaces;
  // only the content is different. The image's trailer goes back on the end.
  p.rewrite(e.name, evp_encrypt(build_key(), plain) + kept);
  return e.name + ", " + how;
}

std::string added(package_copy& p, const std::string& kind) {
  // Any directory may take the new entry, setup and the control directory included. When setup
  // itself is no longer a directory there may be none, and nothing is added.
  entry dir;
  if (!p.pick(a_directory, &dir))
    return nothing;
  std::string name = dir.name + "/" + p.fresh_name("added-");
  std::string file = p.path(name);
  if (kind == "sealed") {
    write_file(file, evp_encrypt(build_key(), p.bytes(p.below(2000))));
  } else if (kind == "plain") {
    write_file(file, "plain text " + std::to_string(p.below(1000)) + "\n");
  } else if (kind == "directory") {
    EXPECT_EQ(mkdir(file.c_str(), 0755), 0);
  } else if (kind == "link") {
    // Relative targets are read from the directory of the link, so "tool" names a real file only
    // where a tool lies beside it; elsewhere the link dangles.
    const std::string targets[] = {"tool", "/etc/shadow", "../check", "missing", "."};
    EXPECT_EQ(symlink(targets[p.below(5)].c_str(), file.c_str()), 0);
  } else if (kind == "FIFO") {
    EXPECT_EQ(mkfifo(file.c_str(), 0644), 0);
  } else if (kind == "device node") {
    bool character = p.coin();
    EXPECT_EQ(mknod(file.c_str(), (character ? S_IFCHR : S_IFBLK) | 0600,
                    character ? makedev(1, 3) : makedev(7, 0)),
              0);
  } else if (kind == "socket") {
    // The entry a socket is bound to stays in the filesystem after its descriptor is closed, so no
    // process needs to hold it open.
    close(bound_socket(file));
  } else if (kind == "hard link") {
    entry existing;
    // Picked before anything is created, so a tree with no sealed file left is not changed.
    if (!p.pick(a_sealed_file, &existing))
      return nothing;
    EXPECT_EQ(link(p.path(existing.name).c_str(), file.c_str()), 0);
    return name + " of " + existing.name;
  }
  return name;
}

// A directory isn't inside itself: the slash asks for at least one more component. Callers that
// also need equality test it separately.
bool is_inside(const std::string& name, const std::string& directory) {
  return name.rfind(directory + "/", 0) == 0;
}

std::string swap_entries(package_copy& p) {
  entry a;
  entry b;
  if (!p.pick_two(below_root, &a, &b))
    return nothing;
  // The spare name lies at the top of the copy, outside setup, and is gone again after the third
  // rename. pick_two has ruled out nested pairs, so the first rename doesn't move b's path.
  std::string aside = p.path(p.fresh_name("swap-aside-"));
  EXPECT_EQ(rename(a.path.c_str(), aside.c_str()), 0);
  EXPECT_EQ(rename(b.path.c_str(), a.path.c_str()), 0);
  EXPECT_EQ(rename(aside.c_str(), b.path.c_str()), 0);
  return a.name + " and " + b.name;
}

// The file moves out of the setup tree, below the RAM disk's root, and a relative link to
// it takes its place.
std::string replace_by_link(package_copy& p, const entry& e) {
  // rename keeps the inode, so mode, owner and content are unchanged when read through the link;
  // what differs is the type found at the old name. Works for setup itself as well, giving "setup
  // -> moved-1".
  std::string moved = p.fresh_name("moved-");
  EXPECT_EQ(rename(p.path(e.name).c_str(), p.path(moved).c_str()), 0);
  std::string target = package_copy::relative_to(e.name, moved);
  EXPECT_EQ(symlink(target.c_str(), p.path(e.name).c_str()), 0);
  return e.name + " -> " + target;
}

std::string make_special(package_copy& p, const std::string& name, size_t kind) {
  std::string file = p.path(name);
  // The remainder lets a caller pass a sum above 3. The numbers must stay in step with those
  // chosen in the row that swaps one special file for another.
  switch (kind % 4) {
    case 0:
      EXPECT_EQ(mkfifo(file.c_str(), 0644), 0);
      return "a FIFO";
    case 1:
      EXPECT_EQ(mknod(file.c_str(), S_IFCHR | 0644, makedev(1, 5)), 0);
      return "a character device";
    case 2:
      EXPECT_EQ(mknod(file.c_str(), S_IFBLK | 0644, makedev(7, 1)), 0);
      return "a block device";
    default:
      close(bound_socket(file));
      return "a socket";
  }
}

// Index 0 is the manifest and index 1 the signature; the rows below depend on that order.
const std::string own_files[] = {"setup/.fw-manifest", "setup/.fw-signature"};

// A case draws its rows by index, so adding, removing or moving one changes what an old seed
// replays. Rows report with EXPECT and not ASSERT, since ASSERT can't return from a function that
// yields a string. The first row is the control: applied alone it leaves the package as sealed.
const change changes[] = {
    {"no change", [](package_copy&) { return std::string(); }},

    // Modes: permissions and the set-user-ID, set-group-ID and sticky bits, on any entry but a
    // link (which has no mode of its own here), the root and the image included.
    {"mode: a permission bit flipped",
     [](package_copy& p) {
       // below(9) gives 0 to 8, hence one bit from 0001 to 0400; the three higher bits have rows
       // of their own.
       return toggle_mode(p, not_a_link, static_cast<mode_t>(1u << p.below(9)));
     }},
    {"mode: set-user-ID toggled",
     [](package_copy& p) { return toggle_mode(p, not_a_link, 04000); }},
    {"mode: set-group-ID toggled",
     [](package_copy& p) { return toggle_mode(p, not_a_link, 02000); }},
    {"mode: sticky toggled", [](package_copy& p) { return toggle_mode(p, not_a_link, 01000); }},
    {"mode: a bit of a directory flipped",
     [](package_copy& p) {
       // below(12) reaches up to 04000, so the special bits are covered here along with the
       // permissions.
       return toggle_mode(p, a_directory, static_cast<mode_t>(1u << p.below(12)));
     }},
    {"mode: a bit of the root flipped",
     [](package_copy& p) {
       return toggle_mode(p, the_root, static_cast<mode_t>(1u << p.below(12)));
     }},

    {"owner changed", [](package_copy& p) { return change_owner(p, true); }},
    {"group changed", [](package_copy& p) { return change_owner(p, false); }},

    // Content.
    {"content: a bit flipped in a ciphertext block",
     [](package_copy& p) { return flip_ciphertext_bit(p, a_sealed_file); }},
    {"content: a different plaintext re-encrypted",
     [](package_copy& p) { return reencrypt(p, a_sealed_file); }},
    {"content: the plaintext left in place of the sealed file",
     [](package_copy& p) {
       entry e;
       if (!p.pick(a_sealed_file, &e))
         return nothing;
       std::string kept;
       bool ok = false;
       std::string plain = evp_decrypt(build_key(), p.ciphertext(e.name, &kept), &ok);
       // The first change of the case may have damaged or truncated the file, and then there is no
       // plaintext to leave.
       if (!ok)
         return e.name + " (no longer decrypts)";
       p.rewrite(e.name, plain + kept);
       return e.name;
     }},
    {"content: a control file rewritten",
     [](package_copy& p) {
       entry e;
       if (!p.pick(a_control_file, &e))
         return nothing;
       std::string text = read_file(p.path(e.name));
       std::string how;
       switch (p.below(3)) {
         case 0:
           // An emptied control file has no byte to change, so this case falls through and appends
           // a line instead.
           if (!text.empty()) {
             // Flipping this bit changes the case of a letter ('c' to 'C') and turns a newline
             // into '*', so the byte always differs.
             text[p.below(text.size())] ^= 0x20;
             how = "one byte changed";
             break;
           }
           [[fallthrough]];
         case 1:
           text += "reboot\n";
           how = "a line appended";
           break;
         default:
           text.clear();
           how = "emptied";
       }
       p.rewrite(e.name, text);
       return e.name + ", " + how;
     }},

    // Length.
    {"length: truncated",
     [](package_copy& p) {
       entry e;
       if (!p.pick(a_sealed_file, &e))
         return nothing;
       off_t size = e.status.st_size;
       // below(size) is less than the size, so a file that isn't empty does get shorter; an empty
       // one gives 0 and stays as it is. For the image the size includes the trailer, so the cut
       // may fall inside that.
       off_t length = static_cast<off_t>(p.below(static_cast<size_t>(size)));
       // 100 becomes 96, since 100 % 16 is 4. This tries lengths that still look like whole blocks
       // next to ones that don't.
       if (p.coin())
         length -= length % 16;  // on a block boundary
       EXPECT_EQ(truncate(p.path(e.name).c_str(), length), 0);
       return e.name + " to " + std::to_string(length) + " of " + std::to_string(size);
     }},
    {"length: a block appended",
     [](package_copy& p) {
       entry e;
       if (!p.pick(a_sealed_file, &e))
         return nothing;
       std::string kept;
       std::string sealed = p.ciphertext(e.name, &kept);
       // The block goes in front of the kept trailer, so the image still ends with the trailer it
       // had.
       p.rewrite(e.name, sealed + p.bytes(16) + kept);
       return e.name;
     }},

    // Entries added anywhere in the tree: at the top, deep, below the control directory.
    {"added: a file sealed under the key", [](package_copy& p) { return added(p, "sealed"); }},
    {"added: a plain file", [](package_copy& p) { return added(p, "plain"); }},
    {"added: a directory", [](package_copy& p) { return added(p, "directory"); }},
    {"added: a link", [](package_copy& p) { return added(p, "link"); }},
    {"added: a FIFO", [](package_copy& p) { return added(p, "FIFO"); }},
    {"added: a device node", [](package_copy& p) { return added(p, "device node"); }},
    {"added: a socket", [](package_copy& p) { return added(p, "socket"); }},
    {"added: a hard link of a sealed file", [](package_copy& p) { return added(p, "hard link"); }},
    {"added: an entry with one of fw-seal's own names",
     [](package_copy& p) {
       entry dir;
       if (!p.pick(a_directory, &dir))
         return nothing;
       const std::string names[] = {".fw-manifest", ".fw-signature", ".fw-seal.journal",
                                    ".fw-seal.0123456789abcdef.tool"};
       std::string name = dir.name + "/" + names[p.below(4)];
       // Without this the write below would replace the real manifest or signature when the
       // directory drawn is setup, and that is the business of other rows.
       if (path_exists(p.path(name)))
         return nothing;
       std::string source = p.path(p.coin() ? own_files[0] : own_files[1]);
       // A copy of the manifest or the signature where there is one to copy.
       std::string content = evp_encrypt(build_key(), "fw-seal's name\n");
       struct stat status;
       // Only a regular file is read. An earlier change may have put a FIFO there, and opening
       // that to read would block with no writer.
       if (lstat(source.c_str(), &status) == 0 && S_ISREG(status.st_mode))
         content = read_file(source);
       write_file(p.path(name), content);
       return name;
     }},
    {"added: a file beside the setup tree",
     [](package_copy& p) {
       // entries() doesn't list this file, as it looks only at setup and flash.bin, so a second
       // change in the same case can't pick it.
       std::string name = p.fresh_name("beside-");
       write_file(p.path(name), evp_encrypt(build_key(), "not part of the package\n"));
       return name;
     }},

    // Entries removed, renamed, swapped.
    {"removed: an entry",
     [](package_copy& p) {
       entry e;
       if (!p.pick(below_root, &e))
         return nothing;
       // A directory goes with all that is in it, so one draw may remove a single file or most of
       // the tree.
       remove_tree(p.path(e.name));
       return e.name;
     }},
    {"renamed: an entry",
     [](package_copy& p) {
       entry e;
       entry dir;
       if (!p.pick(below_root, &e) || !p.pick(a_directory, &dir))
         return nothing;
       // rename refuses to move a directory into itself. With "setup/lib" going to
       // "setup/lib/deep", the target directory becomes its own parent, "setup", and the entry is
       // renamed in place.
       if (dir.name == e.name || is_inside(dir.name, e.name))
         dir.name = e.name.substr(0, e.name.rfind('/'));
       std::string name = dir.name + "/" + p.fresh_name("renamed-");
       EXPECT_EQ(rename(p.path(e.name).c_str(), p.path(name).c_str()), 0);
       return e.name + " to " + name;
     }},
    {"swapped: two entries", swap_entries},

    // Types.
    {"retyped: a file replaced by a link to it",
     [](package_copy& p) {
       entry e;
       // The draw covers payload, control and own files as well as the image.
       return p.pick(a_regular_file, &e) ? replace_by_link(p, e) : nothing;
     }},
    {"retyped: a file replaced by a hard link of another",
     [](package_copy& p) {
       entry a;
       entry b;
       // The pair is distinct by name, not by inode. If the two drawn are bin/pair and its other
       // link, the tree ends as it began, and both tools should still agree on it.
       if (!p.pick_two(a_payload_file, &a, &b))
         return nothing;
       EXPECT_EQ(unlink(p.path(a.name).c_str()), 0);
       EXPECT_EQ(link(p.path(b.name).c_str(), p.path(a.name).c_str()), 0);
       return a.name + " by " + b.name;
     }},
    {"retyped: a directory replaced by a file",
     [](package_copy& p) {
       entry e;
       if (!p.pick(a_directory, &e))
         return nothing;
       // setup itself can be drawn; the package is then a single file of that name, and the paths
       // below it no longer exist.
       remove_tree(p.path(e.name));
       write_file(p.path(e.name), evp_encrypt(build_key(), "was a directory\n"), 0755);
       return e.name;
     }},
    {"retyped: a file replaced by a directory",
     [](package_copy& p) {
       entry e;
       if (!p.pick(a_regular_file, &e))
         return nothing;
       EXPECT_EQ(unlink(p.path(e.name).c_str()), 0);
       EXPECT_EQ(mkdir(p.path(e.name).c_str(), e.status.st_mode & 0777), 0);
       return e.name;
     }},
    {"retyped: a link replaced by a copy of what it names",
     [](package_copy& p) {
       entry e;
       if (!p.pick(a_link, &e))
         return nothing;
       struct stat target;
       // stat follows the link on purpose. A link that dangles or names a directory has no content
       // to copy, so a small sealed file takes its place.
       std::string content = stat(e.path.c_str(), &target) == 0 && S_ISREG(target.st_mode)
                                 ? read_file(e.path)
                                 : evp_encrypt(build_key(), "named nothing\n");
       EXPECT_EQ(unlink(e.path.c_str()), 0);
       write_file(e.path, content);
       return e.name;
     }},
    {"retyped: a special file replaced by another kind",
     [](package_copy& p) {
       entry e;
       if (!p.pick(a_special_file, &e))
         return nothing;
       // The numbers are the case labels of make_special().
       size_t kind = S_ISFIFO(e.status.st_mode)  ? 0
                     : S_ISCHR(e.status.st_mode) ? 1
                     : S_ISBLK(e.status.st_mode) ? 2
                                                 : 3;
       EXPECT_EQ(unlink(e.path.c_str()), 0);
       // Adding 1 to 3 modulo 4 never comes back to the same kind: a FIFO (0) gives 1 to 3, and a
       // socket (3) gives 4 to 6, which are 0 to 2.
       return e.name + " by " + make_special(p, e.name, kind + 1 + p.below(3));
     }},
    {"retyped: a hard-linked pair split",
     [](package_copy& p) {
       entry e;
       if (!p.pick(a_hard_link, &e))
         return nothing;
       // Read before the unlink, after which this name is gone. The file written next has an inode
       // of its own, so the link count of the remaining name drops.
       std::string content = read_file(p.path(e.name));
       EXPECT_EQ(unlink(p.path(e.name).c_str()), 0);
       write_file(p.path(e.name), content, e.status.st_mode & 07777);
       // Again the owner before the mode, because chown would clear set-user-ID and set-group-ID.
       EXPECT_EQ(lchown(p.path(e.name).c_str(), e.status.st_uid, e.status.st_gid), 0);
       EXPECT_EQ(chmod(p.path(e.name).c_str(), e.status.st_mode & 07777), 0);
       return e.name;
     }},
    {"retyped: a control entry replaced by another type",
     [](package_copy& p) {
       entry e;
       // No type is asked for, so the draw may be a control file, the manifest.mf directory or
       // something below it.
       if (!p.pick([](const entry& x) { return is_control(x.name); }, &e))
         return nothing;
       remove_tree(e.path);
       std::string how;
       switch (p.below(3)) {
         case 0:
           make_dirs(e.path);
           write_file(e.path + "/inside", "below a control entry\n");
           how = "a directory with a file";
           break;
         case 1:
           write_file(e.path, "now a control file\n");
           how = "a file";
           break;
         default:
           EXPECT_EQ(
               symlink(package_copy::relative_to(e.name, "setup/bin/tool").c_str(), e.path.c_str()),
               0);
           how = "a link to a payload file";
       }
       return e.name + " by " + how;
     }},
    {"retyped: the setup root replaced by a link to it",
     [](package_copy& p) {
       struct stat status;
       // Rows that take setup away put something else in its place, so this lstat is expected to
       // succeed whatever ran before. The entry is built by hand because setup may no longer be a
       // directory.
       EXPECT_EQ(lstat(p.path("setup").c_str(), &status), 0);
       return replace_by_link(p, {"setup", p.path("setup"), status});
     }},

    // Links.
    {"link retargeted",
     [](package_copy& p) {
       entry e;
       entry other;
       if (!p.pick(a_link, &e) || !p.pick(below_root, &other))
         return nothing;
       // The last choice is the link's own file name, which makes it point at itself:
       // "setup/bin/link" gets the target "link", and following it ends in ELOOP.
       std::string choices[] = {package_copy::relative_to(e.name, other.name), "/etc/shadow",
                                "missing", e.name.substr(e.name.rfind('/') + 1)};
       std::string target = choices[p.below(4)];
       EXPECT_EQ(unlink(p.path(e.name).c_str()), 0);
       EXPECT_EQ(symlink(target.c_str(), p.path(e.name).c_str()), 0);
       return e.name + " -> " + target;
     }},

    // The manifest and its signature.
    {"own file: removed",
     [](package_copy& p) {
       std::string name = own_files[p.below(2)];
       remove_tree(p.path(name));
       return name;
     }},
    {"own file: truncated",
     [](package_copy& p) {
       std::string name = own_files[p.below(2)];
       struct stat status;
       // truncate follows links and needs a regular file, and an earlier change may have retyped
       // this one.
       if (lstat(p.path(name).c_str(), &status) != 0 || !S_ISREG(status.st_mode))
         return nothing;
       off_t length = static_cast<off_t>(p.below(static_cast<size_t>(status.st_size)));
       EXPECT_EQ(truncate(p.path(name).c_str(), length), 0);
       return name + " to " + std::to_string(length);
     }},
    {"own file: a bit flipped",
     [](package_copy& p) { return flip_ciphertext_bit(p, an_own_file); }},
    {"own file: replaced by a link to it",
     [](package_copy& p) {
       std::string name = own_files[p.below(2)];
       struct stat status;
       if (lstat(p.path(name).c_str(), &status) != 0)
         return nothing;
       return replace_by_link(p, {name, p.path(name), status});
     }},
    // Where a change before it took the setup directory away, there is no own file to replace.
    {"own file: replaced by a FIFO",
     [](package_copy& p) {
       std::string name = own_files[p.below(2)];
       if (!is_directory(p.path("setup")))
         return nothing;
       remove_tree(p.path(name));
       EXPECT_EQ(mkfifo(p.path(name).c_str(), 0644), 0);
       return name;
     }},
    {"own file: replaced by a directory",
     [](package_copy& p) {
       std::string name = own_files[p.below(2)];
       if (!is_directory(p.path("setup")))
         return nothing;
       remove_tree(p.path(name));
       EXPECT_EQ(mkdir(p.path(name).c_str(), 0755), 0);
       return name;
     }},
    {"own files: the manifest and the signature swapped",
     [](package_copy& p) {
       if (!path_exists(p.path(own_files[0])) || !path_exists(p.path(own_files[1])))
         return nothing;
       // A rename onto an existing file replaces it, so the manifest has to be set aside before
       // the signature takes its name.
       std::string aside = p.path("own-aside");
       EXPECT_EQ(rename(p.path(own_files[0]).c_str(), aside.c_str()), 0);
       EXPECT_EQ(rename(p.path(own_files[1]).c_str(), p.path(own_files[0]).c_str()), 0);
       EXPECT_EQ(rename(aside.c_str(), p.path(own_files[1]).c_str()), 0);
       return std::string();
     }},
    {"own files: taken from another release",
     [](package_copy& p) {
       // 0 and 1 are indexes into own_files, and 2 takes both. Both together are a manifest with
       // its matching signature, but made for a tree whose bin/other has different content.
       size_t which = p.below(3);  // the manifest, the signature or both
       for (size_t i = 0; i < 2; ++i) {
         if (which == 2 || which == i) {
           remove_tree(p.path(own_files[i]));
           // cp -a keeps mode and owner, so the file differs from the one it replaces by its
           // content and not by such details.
           EXPECT_EQ(
               run_process({"cp", "-a", p.other + "/" + own_files[i], p.path(own_files[i])}).status,
               0);
         }
       }
       return which == 2 ? std::string("both") : own_files[which];
     }},

    // The image.
    {"image: removed",
     [](package_copy& p) {
       remove_tree(p.path("flash.bin"));
       return std::string();
     }},
    {"image: another plaintext re-encrypted",
     [](package_copy& p) { return reencrypt(p, the_image_file); }},
    {"image: its trailer changed",
     [](package_copy& p) {
       entry e;
       if (!p.pick(the_image_file, &e))
         return nothing;
       std::string content = read_file(p.path(e.name));
       // size() - 1 below would wrap for an empty file.
       if (content.empty())
         return nothing;
       // Picks one of the last 8 bytes: in a file of 100 bytes, 92 to 99. A shorter file limits
       // the draw to the bytes it has.
       size_t at = content.size() - 1 - p.below(std::min<size_t>(8, content.size()));
       content[at] = static_cast<char>(content[at] ^ 0x40);
       p.rewrite(e.name, content);
       return "byte " + std::to_string(at);
     }},
    {"image: its trailer removed",
     [](package_copy& p) {
       entry e;
       if (!p.pick(the_image_file, &e))
         return nothing;
       // An image shorter than 8 bytes is cut to nothing, as a negative length would make truncate
       // fail.
       EXPECT_EQ(truncate(p.path(e.name).c_str(), std::max<off_t>(0, e.status.st_size - 8)), 0);
       return std::string();
     }},
    {"image: replaced by a link to it",
     [](package_copy& p) {
       entry e;
       // Any type will do here. An image that is already a link is moved and linked to in turn,
       // which gives a chain of two links.
       if (!p.pick(the_image, &e))
         return nothing;
       return replace_by_link(p, e);
     }},
    {"image: replaced by a FIFO",
     [](package_copy& p) {
       remove_tree(p.path("flash.bin"));
       EXPECT_EQ(mkfifo(p.path("flash.bin").c_str(), 0644), 0);
       return std::string();
     }},

    // What the manifest records besides: capabilities, the device number; and what it does not
    // record (other attributes without --all-xattrs, times).
    {"capability removed",
     [](package_copy& p) {
       entry e;
       // Finds nothing when the filesystem took no capability while the tree was built.
       if (!p.pick(has_capability, &e))
         return nothing;
       EXPECT_EQ(lremovexattr(p.path(e.name).c_str(), capability_name), 0);
       return e.name;
     }},
    {"capability added or changed",
     [](package_copy& p) {
       entry e;
       if (!p.pick(a_sealed_file, &e))
         return nothing;
       std::string value = file_capability(p.coin() ? 10 : 13);  // NET_BIND_SERVICE or NET_RAW
       // Flags of 0 create the attribute or replace it. bin/tool starts with capability 10, so
       // drawing 10 for it may leave the file as it was.
       EXPECT_EQ(lsetxattr(p.path(e.name).c_str(), capability_name, value.data(), value.size(), 0),
                 0);
       return e.name;
     }},
    {"device number changed",
     [](package_copy& p) {
       entry e;
       if (!p.pick(a_device_node, &e))
         return nothing;
       // The major number stays and the minor goes up by one, so 1,3 becomes 1,4. A node's number
       // can't be edited, so the entry is removed and made again with its old mode and owner.
       dev_t number = makedev(major(e.status.st_rdev), minor(e.status.st_rdev) + 1);
       EXPECT_EQ(unlink(p.path(e.name).c_str()), 0);
       EXPECT_EQ(mknod(p.path(e.name).c_str(), e.status.st_mode, number), 0);
       EXPECT_EQ(lchown(p.path(e.name).c_str(), e.status.st_uid, e.status.st_gid), 0);
       return e.name;
     }},
    {"an extended attribute added",
     [](package_copy& p) {
       entry e;
       if (!p.pick(not_a_link, &e))
         return nothing;
       // Linux allows user.* attributes only on regular files and directories, while the entry
       // drawn may be a FIFO, a device node or a socket; the trusted namespace has no such limit
       // but needs privilege.
       EXPECT_EQ(lsetxattr(p.path(e.name).c_str(), "trusted.fwtest", "1", 1, 0), 0);
       return e.name;
     }},
    {"times changed",
     [](package_copy& p) {
       entry e;
       if (!p.pick(any_entry, &e))
         return nothing;
       // Sets access and modification time to one fixed moment. lutimes changes a link's own
       // times, so a link can be drawn too.
       struct timeval times[2] = {{1000000000, 0}, {1000000000, 0}};
       EXPECT_EQ(lutimes(p.path(e.name).c_str(), times), 0);
       return e.name;
     }},
};

// The plain tree every case starts from: nested directories, a hard-linked pair, set-user-ID,
// set-group-ID and sticky entries, owners other than root, a link, a FIFO, device nodes, a
// socket, control files and a control directory, a file capability where the filesystem takes
// one, and an image with a trailer.
void make_plain_tree(const std::string& root, std::mt19937_64& random) {
  // Draws from the generator passed in, so one seed gives the same file contents on each run.
  auto bytes = [&](size_t count) {
    std::string out(count, '\0');
    for (char& c : out)
      c = static_cast<char>(random());
    return out;
  };
  std::string setup = root + "/setup";
  for (const char* dir :
       {"bin", "lib/deep/er/still", "share", "dev", "var/empty", "manifest.mf/sub"}) {
    make_dirs(setup + "/" + dir);
  }
  // Each script would leave a file of its own on the RAM disk if it were run.
  write_file(setup + "/check", "#!/bin/sh\n: >/mnt/ramdisk/check.ran\n", 0755);
  write_file(setup + "/patch", "#!/bin/sh\n: >/mnt/ramdisk/patch.ran\n", 0755);
  // The sizes vary on purpose around the 16-byte block: 5003 leaves a remainder of 11, the 4096
  // bytes of still/data are exactly 256 blocks, and lib/deep/er/empty has none.
  write_file(setup + "/bin/tool", bytes(5003), 0755);
  write_file(setup + "/bin/other", bytes(1201));
  write_file(setup + "/bin/helper", bytes(3001), 04755);
  write_file(setup + "/bin/grouped", bytes(99), 02750);
  write_file(setup + "/bin/pair", bytes(777));
  // The two names lie in different directories, so a change to one of them shows up at a distant
  // path as well.
  EXPECT_EQ(link((setup + "/bin/pair").c_str(), (setup + "/lib/deep/er/pair").c_str()), 0);
  write_file(setup + "/lib/deep/er/still/data", bytes(4096));
  write_file(setup + "/lib/deep/er/empty", "");
  write_file(setup + "/share/notes", "notes\n");
  // A name that both tools print escaped.
  write_file(setup + "/bin/odd name\t\\\x01\xff", bytes(300));
  // Directory modes are set after their files have been made, so they don't depend on how
  // make_dirs creates them.
  EXPECT_EQ(chmod((setup + "/share").c_str(), 01777), 0);
  EXPECT_EQ(chmod((setup + "/var/empty").c_str(), 0700), 0);
  EXPECT_EQ(chmod((setup + "/lib/deep").c_str(), 02755), 0);
  EXPECT_EQ(symlink("tool", (setup + "/bin/link").c_str()), 0);
  EXPECT_EQ(symlink("../lib/deep/er/still/data", (setup + "/bin/data-link").c_str()), 0);
  EXPECT_EQ(mkfifo((setup + "/dev/fifo").c_str(), 0600), 0);
  EXPECT_EQ(mknod((setup + "/dev/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  EXPECT_EQ(mknod((setup + "/dev/loop").c_str(), S_IFBLK | 0660, makedev(7, 0)), 0);
  close(bound_socket(setup + "/dev/socket"));
  write_file(setup + "/install", "control file\n");
  write_file(setup + "/release-list", "1.4.2\n");
  write_file(setup + "/sign.sf", "signature of the vendor's own\n", 0600);
  write_file(setup + "/manifest.mf/list", "a control directory's file\n");
  write_file(setup + "/manifest.mf/sub/more", "deeper\n");
  EXPECT_EQ(lchown((setup + "/bin/other").c_str(), 1000, 1000), 0);
  EXPECT_EQ(lchown((setup + "/share").c_str(), 0, 100), 0);
  EXPECT_EQ(lchown((setup + "/bin/link").c_str(), 1000, 1000), 0);
  EXPECT_EQ(lchown((setup + "/manifest.mf/list").c_str(), 65534, 65534), 0);
  EXPECT_EQ(chmod((setup + "/bin/helper").c_str(), 04755), 0);  // chown cleared it
  EXPECT_EQ(chmod((setup + "/bin/grouped").c_str(), 02750), 0);
  std::string cap = file_capability(10);
  // A refusal is reported and accepted: the tree goes without a capability, and the rows that need
  // one find nothing.
  if (lsetxattr((setup + "/bin/tool").c_str(), capability_name, cap.data(), cap.size(), 0) != 0)
    printf("differential: this filesystem takes no file capability; the tree carries none\n");
  write_file(root + "/flash.bin", bytes(20011));
}

// Used for the template and for the other release with the same keys and trailer, so the two
// differ only through the plain tree given. The caller checks the status.
process_result seal(const std::string& plain, const std::string& sealed) {
  return run_process({fw_seal_path(), "seal", "--quiet", "--key", build_key_file(),
                      "--image-trailer", trailer, "--sign", test_signing_key_file(), "--output",
                      sealed, plain + "/setup", plain + "/flash.bin"});
}

// A name as both tools print it, its escapes undone: "\\", "\a" to "\r", "\ " and three octal
// digits.
std::string unescaped(const std::string& shown) {
  std::string out;
  for (size_t i = 0; i < shown.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept as it is.
    if (shown[i] != '\\' || i + 1 == shown.size()) {
      out += shown[i];
      continue;
    }
    char next = shown[++i];
    // The two strings run in parallel: the letter at index 2, 't', stands for the byte at index 2,
    // a tab. A letter added to one needs its byte at the same place in the other.
    const std::string letters = "abtnvfr";
    const std::string bytes = "\a\b\t\n\v\f\r";
    if (letters.find(next) != std::string::npos) {
      out += bytes[letters.find(next)];
    } else if (next >= '0' && next <= '3' && i + 2 < shown.size()) {
      // "\001" gives 1, and "\377" gives 3*64 + 7*8 + 7 = 255. A first digit above 3 wouldn't fit
      // a byte and isn't taken as octal.
      out += static_cast<char>((next - '0') * 64 + (shown[i + 1] - '0') * 8 + (shown[i + 2] - '0'));
      i += 2;
    } else {
      out += next;  // "\\" and "\ "
    }
  }
  return out;
}

// A last line without a newline is kept, and a newline at the end adds no empty line after it.
// Empty lines in the middle are returned as such.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos)
      end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The entries the device names in its "Package not authentic: /mnt/ramdisk/NAME (reason)"
// lines. The reason is the last parenthesis of the line; the name may hold blanks.
std::set<std::string> device_names(const std::string& out) {
  const std::string prefix = "Package not authentic: " + ramdisk;
  std::set<std::string> names;
  for (const std::string& line : lines_of(out)) {
    // The prefix is tested first, so back() is never called on an empty line.
    if (line.rfind(prefix, 0) != 0 || line.back() != ')')
      continue;
    int depth = 0;
    size_t open = line.size();
    // Walks back from the final ')' and stops at the '(' that balances it. For "a (b) (bad (c))"
    // that is the one before "bad", so parentheses in the name or in the reason don't mislead it.
    while (open-- > prefix.size()) {
      depth += line[open] == ')' ? 1 : line[open] == '(' ? -1 : 0;
      if (depth == 0)
        break;
    }
    // If no balancing '(' was found, the loop leaves open just below the prefix length and the
    // line is passed over. The blank before the parenthesis isn't part of the name.
    if (open > prefix.size() && line[open - 1] == ' ')
      names.insert(unescaped(line.substr(prefix.size(), open - 1 - prefix.size())));
  }
  return names;
}

// The entries verify names, by their name below the package's root: "fw-seal: PATH: problem"
// (blanks in PATH are escaped), "cannot resolve PATH (...)", and the other name of a hard link
// ("PATH: NAME, a hard link of it: problem").
std::set<std::string> verify_names(const std::string& err, const std::string& root) {
  const std::string prefix = "fw-seal: ";
  const std::string resolve = "cannot resolve ";
  const std::string hard_link = ", a hard link of it: ";
  std::set<std::string> names;
  for (const std::string& line : lines_of(err)) {
    if (line.rfind(prefix, 0) != 0)
      continue;
    std::string rest = line.substr(prefix.size());
    size_t end = 0;
    if (rest.rfind(resolve, 0) == 0) {
      rest = rest.substr(resolve.size());
      end = rest.find(" (");
    } else {
      // Blanks in the path are escaped, so a name holding ": " is printed with a backslash between
      // the two, and the first plain ": " is the end of the path.
      end = rest.find(": ");
      size_t other = rest.find(hard_link, end);
      // hard_link begins with a comma and a blank, so the blank at other + 1 must be the first one
      // after the path. That keeps text with several words from being read as a name. The name
      // goes in as printed, with no root removed.
      if (end != std::string::npos && other != std::string::npos &&
          rest.find(" ", end + 2) == other + 1)
        names.insert(unescaped(rest.substr(end + 2, other - end - 2)));
    }
    if (end == std::string::npos)
      continue;
    std::string path = unescaped(rest.substr(0, end));
    // Below the case's root, ROOT/setup/bin/tool becomes "setup/bin/tool", the form device_names()
    // returns; without this the two sets could not meet. A path elsewhere is kept whole.
    names.insert(path.rfind(root + "/", 0) == 0 ? path.substr(root.size() + 1) : path);
  }
  return names;
}

// The expensive part, building and sealing, is done once in front of the loop. Failed setup steps
// use ASSERT and end the test, while a wrong verdict uses EXPECT, so the remaining cases still
// run.
TEST(Differential, VerifyAndTheSignedDeviceGiveOneVerdict) {
  SKIP_WITHOUT_SANDBOX();
  if (!path_exists(fw_unseal_signed_path()))
    GTEST_SKIP() << "this build makes no fw-unseal-signed";
  uint64_t count = 0;
  uint64_t seed = 0;
  uint64_t clock_seed =
      static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  ASSERT_TRUE(environment_number("UNSEAL_DIFFERENTIAL_COUNT", 30, &count))
      << "UNSEAL_DIFFERENTIAL_COUNT is no number";
  ASSERT_TRUE(environment_number("UNSEAL_DIFFERENTIAL_SEED", clock_seed, &seed))
      << "UNSEAL_DIFFERENTIAL_SEED is no number";
  printf("differential: UNSEAL_DIFFERENTIAL_SEED=%llu, %llu cases\n",
         static_cast<unsigned long long>(seed), static_cast<unsigned long long>(count));
  RecordProperty("seed", std::to_string(seed));

  // One sealed, signed package for every case, and another release of the same tree.
  temp_dir work;
  // A generator for the tree alone: the cases have their own, so what they draw doesn't depend on
  // how many bytes the tree took.
  std::mt19937_64 tree_random(seed);
  make_plain_tree(work / "plain", tree_random);
  process_result sealed = seal(work / "plain", work / "template");
  ASSERT_EQ(sealed.status, 0) << sealed.err;
  write_file(work / "plain/setup/bin/other", "the next release\n");
  // Gives the file the owner it had in the first release, so the two releases differ by its
  // content and not by its owner.
  ASSERT_EQ(lchown((work / "plain/setup/bin/other").c_str(), 1000, 1000), 0);
  sealed = seal(work / "plain", work / "other");
  ASSERT_EQ(sealed.status, 0) << sealed.err;

  const size_t rows = sizeof changes / sizeof changes[0];
  uint64_t taken = 0;
  uint64_t refused = 0;
  for (uint64_t k = 0; k < count; ++k) {
    // seed_seq keeps 32 bits of each value, so the seed goes in as two halves. Mixing in k makes a
    // case independent of the ones before it.
    std::seed_seq case_seed{static_cast<uint32_t>(seed), static_cast<uint32_t>(seed >> 32),
                            static_cast<uint32_t>(k)};
    package_copy p{work / ("case-" + std::to_string(k)), work / "other",
                   std::mt19937_64(case_seed)};
    // cp -a carries over modes, owners, links, hard links, special files and attributes. Losing
    // one of these would change the package before any row had run.
    ASSERT_EQ(run_process({"cp", "-a", work / "template", p.root}).status, 0);
    std::string applied;
    // One or two changes. The same row may be drawn twice, and the second can undo the first, as
    // with a sticky bit toggled on one entry both times.
    size_t how_many = 1 + p.below(2);
    for (size_t i = 0; i < how_many; ++i) {
      const change& row = changes[p.below(rows)];
      std::string what = row.apply(p);
      applied +=
          std::string(i == 0 ? "" : "; ") + row.name + (what.empty() ? "" : " (" + what + ")");
    }
    // Lasts until the end of this pass of the loop, so the failures reported below carry the seed,
    // the case and what was applied.
    SCOPED_TRACE("UNSEAL_DIFFERENTIAL_SEED=" + std::to_string(seed) + " case " + std::to_string(k) +
                 ": " + applied);

    // Verify is given the package as the device finds it: where a change took the image away,
    // there is no IMAGE to give, and the manifest's entry for it is what goes missing.
    std::vector<std::string> verify_command = {fw_seal_path(),
                                               "verify",
                                               "--quiet",
                                               "--key",
                                               build_key_file(),
                                               "--signing-key",
                                               test_signing_key_file() + ".pub",
                                               p.path("setup")};
    if (path_exists(p.path("flash.bin")))
      verify_command.push_back(p.path("flash.bin"));
    process_result verified = run_process(verify_command);
    sandbox_options options;
    options.package = p.root;
    std::vector<std::string> command = fw_unseal_command(fw_unseal_signed_path());
    command.push_back("-d");
    process_result device = run_in_sandbox(options, command);

    // A status other than 0 or 1 is a failure in itself. Without this, a verify that crashed while
    // the device refused would pass for agreement.
    EXPECT_TRUE(verified.status == 0 || verified.status == 1)
        << "verify ended with " << verified.status << "\n"
        << verified.err;
    // 255 is what a process that ends with -1 shows as its status, and the only refusal accepted
    // from the device.
    EXPECT_TRUE(device.status == 0 || device.status == 255)
        << "the device ended with " << device.status << "\n"
        << device.out << device.err;
    // Only taking or refusing is compared, since the two programs use different numbers to refuse.
    EXPECT_EQ(verified.status == 0, device.status == 0)
        << "verify " << verified.status << ":\n"
        << verified.err << "device " << device.status << ":\n"
        << device.out << device.err;
    taken += verified.status == 0 && device.status == 0;
    if (verified.status != 0 && device.status != 0) {
      ++refused;
      std::set<std::string> by_verify = verify_names(verified.err, p.root);
      bool common = false;
      // One shared name is enough: the two may find problems in a different order or report a
      // different number of them, so equal sets aren't asked for.
      for (const std::string& name : device_names(device.out))
        common = common || by_verify.count(name) != 0;
      EXPECT_TRUE(common) << "no entry the device names is one verify names\nverify:\n"
                          << verified.err << "device:\n"
                          << device.out;
    }
    // Removed after each case, so a long run holds one copy at a time next to the two releases.
    remove_tree(p.root);
  }
  // What is left after both counts is the number of cases with different verdicts: 30 cases with 8
  // taken and 21 refused leave 1 apart.
  printf("differential: %llu cases, %llu taken by both, %llu refused by both, %llu apart\n",
         static_cast<unsigned long long>(count), static_cast<unsigned long long>(taken),
         static_cast<unsigned long long>(refused),
         static_cast<unsigned long long>(count - taken - refused));
}

}  // namespace
