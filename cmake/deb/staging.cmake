# Run by cpack once the components are installed into its staging tree,
# before the packages are made of them: what Debian wants of every package
# and `cmake --install` has no use for. Each package gets its copyright
# file and a changelog, and its manual pages are compressed (gzip -9n: no
# name or time stamp, so a rebuild gives the same bytes).
foreach(component programs development)
  string(TOUPPER ${component} upper)
  set(CPACK_VAROKA_PACKAGE ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  set(root ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/${component}${CPACK_PACKAGING_INSTALL_PREFIX})
  if(NOT IS_DIRECTORY ${root})
    message(FATAL_ERROR "no staging tree for ${component} at ${root}")
  endif()
  set(doc ${root}/share/doc/${CPACK_VAROKA_PACKAGE})
  file(MAKE_DIRECTORY ${doc})
  file(COPY_FILE ${CPACK_VAROKA_DEB_DIR}/copyright ${doc}/copyright)
  configure_file(${CPACK_VAROKA_DEB_DIR}/changelog.in ${doc}/changelog @ONLY)
  file(GLOB_RECURSE pages ${root}/share/man/*.[1-9])
  foreach(file ${doc}/changelog ${pages})
    execute_process(COMMAND gzip -9nf ${file} RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "gzip ${file} failed")
    endif()
  endforeach()
  # Directories 0755 and files 0644 (programs 0755) whatever the umask was.
  foreach(path ${doc} ${doc}/copyright ${doc}/changelog.gz)
    if(IS_DIRECTORY ${path})
      file(CHMOD ${path} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
           GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    else()
      file(CHMOD ${path} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endif()
  endforeach()
endforeach()
