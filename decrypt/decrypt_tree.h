// Depth-first walk over a setup tree that decrypts every payload file in place.
#pragma once

inline constexpr int tree_path_bytes = 1024;

// Returns -1 when the directory cannot be opened, else 0 whatever became of its entries.
int decrypt_tree(const char* path);
