# Run by CPack on the staged files: Debian keeps manual pages and changelogs
# compressed with gzip -9, without a time stamp, so that the same sources
# give the same packages.
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(file IN LISTS staged)
  if(file MATCHES "/usr/share/man/man[1-9]/[^/]+\\.[1-9]$" OR
     file MATCHES "/usr/share/doc/[^/]+/changelog$")
    execute_process(COMMAND gzip -9n "${file}" RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "gzip -9n ${file} failed")
    endif()
  endif()
endforeach()
