// Move-only owners of one resource each. A holder starts empty or with what an acquisition
// returned (an empty value stays empty), releases what it holds when it goes out of scope, and
// hands its resource out only through release().
#pragma once

#include <dirent.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

template <typename T, T Empty, void (*Free)(T)>
class holder {
 public:
  holder() = default;
  // Takes what an acquisition gave, the empty value too: `unique_fd fd(open(...));`.
  explicit holder(T value) : value_(value) {}
  holder(const holder&) = delete;
  holder& operator=(const holder&) = delete;
  holder(holder&& other) noexcept : value_(other.release()) {}
  holder& operator=(holder&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~holder() { reset(Empty); }

  T get() const { return value_; }
  explicit operator bool() const { return !(value_ == Empty); }
  T release() {
    T value = value_;
    value_ = Empty;
    return value;
  }
  void reset(T value) {
    if (!(value_ == Empty))
      Free(value_);
    value_ = value;
  }

 private:
  T value_ = Empty;
};

struct mapped_region {
  unsigned char* base;
  size_t length;
  bool operator==(const mapped_region&) const = default;
};

inline void close_descriptor(int fd) {
  close(fd);
}
inline void unmap_region(mapped_region region) {
  munmap(region.base, region.length);
}
inline void close_directory(DIR* dir) {
  closedir(dir);
}
inline void free_memory(void* memory) {
  free(memory);
}

using unique_fd = holder<int, -1, close_descriptor>;
using file_mapping = holder<mapped_region, mapped_region{nullptr, 0}, unmap_region>;
using dir_stream = holder<DIR*, nullptr, close_directory>;
using heap_memory = holder<void*, nullptr, free_memory>;
