# Run by cpack in the staged package tree, before the package is made: Debian's layout for the
# documentation. Pages and the changelog compressed with gzip -9n (no name, no time stamp, so
# the package is the same from one build to the next), the copyright file as it stands.
set(stage "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
find_program(gzip_command gzip REQUIRED)

function(compress_into source target)
  execute_process(COMMAND "${gzip_command}" -9n -c "${source}" OUTPUT_FILE "${target}"
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "gzip ${source}: status ${result}")
  endif()
  file(CHMOD "${target}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endfunction()

file(GLOB_RECURSE pages "${stage}/${CPACK_FW_SEAL_MAN_DIR}/*")
foreach(page IN LISTS pages)
  if(NOT page MATCHES "\\.gz$")
    compress_into("${page}" "${page}.gz")
    file(REMOVE "${page}")
  endif()
endforeach()
set(doc "${stage}/${CPACK_FW_SEAL_DOC_DIR}")
file(MAKE_DIRECTORY "${doc}")
# The project's changelog as one entry of a Debian changelog, the form Debian's tools read in a
# native package, dated by the file itself so that the package does not depend on the clock.
file(STRINGS "${CPACK_FW_SEAL_CHANGELOG}" lines)
file(TIMESTAMP "${CPACK_FW_SEAL_CHANGELOG}" date "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(entry "${CPACK_PACKAGE_NAME} (${CPACK_PACKAGE_VERSION}) unstable; urgency=medium\n\n")
foreach(line IN LISTS lines)
  string(APPEND entry "  ${line}\n")
endforeach()
string(APPEND entry "\n -- ${CPACK_DEBIAN_PACKAGE_MAINTAINER}  ${date}\n")
file(WRITE "${doc}/changelog" "${entry}")
compress_into("${doc}/changelog" "${doc}/changelog.gz")
file(REMOVE "${doc}/changelog")
file(COPY_FILE "${CPACK_FW_SEAL_COPYRIGHT}" "${doc}/copyright")
file(CHMOD "${doc}/copyright" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
