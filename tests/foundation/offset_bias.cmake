# Runs an ungrouped remerge, whose detail rows go through a utility file,
# once plainly and once with the file's bytes starting just below 2^31 and
# 2^32 of the underlying file: the outputs must be identical.
set(query "SELECT offset, offset - mean(offset) AS d FROM '${DATA}'")
execute_process(COMMAND ${PROGRAM} --format csv ${query} OUTPUT_VARIABLE plain RESULT_VARIABLE plain_result)
if(NOT plain_result EQUAL 0)
  message(FATAL_ERROR "the plain run failed with ${plain_result}")
endif()
foreach(bias 2147483000 4294967000)
  set(ENV{SQXSUM_FILE_OFFSET_BIAS} ${bias})
  execute_process(COMMAND ${PROGRAM} --format csv ${query} OUTPUT_VARIABLE biased ERROR_VARIABLE errors
                  RESULT_VARIABLE biased_result)
  if(NOT biased_result EQUAL 0 OR NOT biased STREQUAL plain)
    message(FATAL_ERROR "with the offset bias ${bias}: exit ${biased_result}, ${errors}")
  endif()
endforeach()
string(LENGTH "${plain}" bytes)
message(STATUS "identical outputs of ${bytes} bytes")
