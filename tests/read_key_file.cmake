# Reads a key file the way the build does and prints "KEY IV" in lower-case hex, or fails
# with the build's message: the tests put fw-seal's reader beside this one.
#   cmake -DKEY_FILE=<file> -P read_key_file.cmake
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/../cmake/KeyFile.cmake")
unseal_read_key_file("${KEY_FILE}" key iv error)
if(error)
  message(FATAL_ERROR "${error}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "${key} ${iv}")
