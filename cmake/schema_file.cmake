# Writes the XML Schema of one kind of file: cmake -DPROGRAM=config-check
# -DKIND=host -DOUTPUT=host.xsd -P schema_file.cmake. A failed run leaves no
# file, so the build tries again.
execute_process(COMMAND ${PROGRAM} --schema ${KIND} OUTPUT_FILE ${OUTPUT}.tmp
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${OUTPUT}.tmp)
  message(FATAL_ERROR "${PROGRAM} --schema ${KIND} failed: ${status}")
endif()
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
