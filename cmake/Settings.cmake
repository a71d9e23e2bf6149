# Build-time device settings. Each is checked here, so a bad value stops configuration with one
# message that names the variable and the value.
include("${CMAKE_CURRENT_LIST_DIR}/KeyFile.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/SigningKey.cmake")

set(UNSEAL_KEY_FILE "" CACHE FILEPATH "Key file (key=<64 hex>, iv=<32 hex>); empty: a development key is generated")
set(UNSEAL_SIGNING_PUBLIC_KEY "" CACHE FILEPATH
    "ECDSA P-256 public key (PEM) that packages must be signed with; empty: packages are not checked")
set(UNSEAL_VERIFIER_PATH "/usr/bin/pkg-verify" CACHE STRING "Absolute path of the device's package-verifier program")
set(UNSEAL_EVENT_DAEMON "onvif-eventd" CACHE STRING "Process name of the ONVIF event daemon")
set(UNSEAL_STOPPED_SERVICES "device-main;device-aux;websocket-server;device-media;onvif-storage;onvif-server"
    CACHE STRING "Six init-script names under /etc/init.d, stopped in this order")
set(UNSEAL_WEB_UPGRADE_PROGRAMS "web-upgrade.cgi;pkg-update"
    CACHE STRING "Two process names: the web upgrade CGI program, the package update program")

# These names are pasted into shell command lines: nothing but [A-Za-z0-9._-] gets through.
function(unseal_check_names variable expected_count)
  set(names ${${variable}})
  list(LENGTH names count)
  if(NOT count EQUAL expected_count)
    message(FATAL_ERROR "${variable}: expected ${expected_count} name(s), got ${count}: '${${variable}}'")
  endif()
  foreach(name IN LISTS names)
    if(NOT name MATCHES "^[A-Za-z0-9._-]+$")
      message(FATAL_ERROR "${variable}: '${name}' is not a name of [A-Za-z0-9._-]")
    endif()
  endforeach()
endfunction()

unseal_check_names(UNSEAL_EVENT_DAEMON 1)
unseal_check_names(UNSEAL_STOPPED_SERVICES 6)
unseal_check_names(UNSEAL_WEB_UPGRADE_PROGRAMS 2)
if(NOT UNSEAL_VERIFIER_PATH MATCHES "^/[^\"\\\n]*$")
  message(FATAL_ERROR "UNSEAL_VERIFIER_PATH: '${UNSEAL_VERIFIER_PATH}' is not an absolute path")
endif()

if(UNSEAL_KEY_FILE STREQUAL "")
  set(UNSEAL_EFFECTIVE_KEY_FILE "${CMAKE_BINARY_DIR}/dev-key/development.key")
  if(NOT EXISTS "${UNSEAL_EFFECTIVE_KEY_FILE}")
    unseal_write_random_key_file("${UNSEAL_EFFECTIVE_KEY_FILE}")
  endif()
else()
  get_filename_component(UNSEAL_EFFECTIVE_KEY_FILE "${UNSEAL_KEY_FILE}" ABSOLUTE)
endif()
# The generator marks what it writes, so a development key is seen however it was passed (a
# preset, a copied file, an empty setting).
if(EXISTS "${UNSEAL_EFFECTIVE_KEY_FILE}" AND NOT IS_DIRECTORY "${UNSEAL_EFFECTIVE_KEY_FILE}")
  file(STRINGS "${UNSEAL_EFFECTIVE_KEY_FILE}" _mark REGEX "^${UNSEAL_DEVELOPMENT_KEY_MARK}")
  if(_mark)
    message(WARNING
      "UNSEAL_KEY_FILE ${UNSEAL_EFFECTIVE_KEY_FILE} is a DEVELOPMENT key.\n"
      "Packages sealed with it are for testing only, and a device built with it opens them.\n"
      "Set -DUNSEAL_KEY_FILE=<the release key file> for a device build.")
  endif()
  unset(_mark)
endif()
if(NOT UNSEAL_SIGNING_PUBLIC_KEY STREQUAL "")
  get_filename_component(UNSEAL_SIGNING_PUBLIC_KEY_PATH "${UNSEAL_SIGNING_PUBLIC_KEY}" ABSOLUTE)
  unseal_check_signing_key(UNSEAL_SIGNING_PUBLIC_KEY "${UNSEAL_SIGNING_PUBLIC_KEY_PATH}" _error)
  if(_error)
    message(FATAL_ERROR "${_error}")
  endif()
else()
  set(UNSEAL_SIGNING_PUBLIC_KEY_PATH "")
endif()
unseal_read_key_file("${UNSEAL_EFFECTIVE_KEY_FILE}" _key _iv _error)
if(_error)
  message(FATAL_ERROR "UNSEAL_KEY_FILE: ${_error}")
endif()
unset(_key)
unset(_iv)

# The command lines, built once here from the checked names.
set(UNSEAL_SERVICE_STOP_COMMAND "killall -9 ${UNSEAL_EVENT_DAEMON} >/dev/null 2>&1 ;")
foreach(name IN LISTS UNSEAL_STOPPED_SERVICES)
  string(APPEND UNSEAL_SERVICE_STOP_COMMAND "/etc/init.d/${name} stop >/dev/null 2>&1 ;")
endforeach()
set(UNSEAL_WEB_UPGRADE_KILL_COMMAND "")
foreach(name IN LISTS UNSEAL_WEB_UPGRADE_PROGRAMS)
  string(APPEND UNSEAL_WEB_UPGRADE_KILL_COMMAND "killall -9 ${name} >/dev/null 2>&1 ;")
endforeach()

set(UNSEAL_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
configure_file("${CMAKE_CURRENT_LIST_DIR}/unseal_config.h.in" "${UNSEAL_GENERATED_DIR}/unseal_config.h" @ONLY)

set(UNSEAL_KEY_TABLES_SOURCE "${UNSEAL_GENERATED_DIR}/key_tables.cpp")
set(UNSEAL_CMAKE_DIR "${CMAKE_CURRENT_LIST_DIR}")

set(UNSEAL_SIGNING_KEY_SOURCE "${UNSEAL_GENERATED_DIR}/signing_key.cpp")
unseal_write_signing_key_source("${UNSEAL_SIGNING_PUBLIC_KEY_PATH}" "${UNSEAL_SIGNING_KEY_SOURCE}")
