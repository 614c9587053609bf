# Run by cpack once the packages are made: the library package gets the
# field `Multi-Arch: same` (its files are the same for every architecture
# but the ones under the multiarch directory), which cpack's Debian
# generator cannot write. The package is unpacked with dpkg-deb, the field
# added after Architecture, and the package built again (owners root).
foreach(deb ${CPACK_PACKAGE_FILES})
  get_filename_component(name ${deb} NAME)
  if(NOT name MATCHES "^${CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME}_")
    continue()
  endif()
  set(tree ${CPACK_TOPLEVEL_DIRECTORY}/multiarch-tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb --raw-extract ${deb} ${tree} COMMAND_ERROR_IS_FATAL ANY)
  file(READ ${tree}/DEBIAN/control control)
  string(REGEX REPLACE "(^|\n)(Architecture: [^\n]*\n)" "\\1\\2Multi-Arch: same\n" control
         "${control}")
  if(NOT control MATCHES "\nMulti-Arch: same\n")
    message(FATAL_ERROR "${deb} has no Architecture field")
  endif()
  file(WRITE ${tree}/DEBIAN/control "${control}")
  execute_process(COMMAND dpkg-deb --root-owner-group -Zxz --build ${tree} ${deb}
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${tree})
endforeach()
