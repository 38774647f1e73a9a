# cmake -DBUILD_DIR=... -DWORK_DIR=... -DSOURCE_DIR=... -P RunInstalledConsumer.cmake
#
# Installs the library's development files into a fresh prefix, builds the
# consumer against that prefix alone and runs it; then checks that a newer
# major version than the one installed is refused by the version file.
foreach(variable BUILD_DIR WORK_DIR SOURCE_DIR)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "${variable} is not set")
  endif()
endforeach()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output
      ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGN}\n${output}")
  endif()
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} --component development)

# Nothing but the prefix tells the consumer where the library is.
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/consumer -G Ninja
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
# Port 9 on loopback refuses: every operation gives a transport failure text.
run(${WORK_DIR}/consumer/consumer http://127.0.0.1:9)

execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/too-new -G Ninja
    -DCMAKE_PREFIX_PATH=${prefix} -DMORVIX_WANTED_VERSION=99
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(result EQUAL 0 OR NOT output MATCHES "not compatible|version")
  message(FATAL_ERROR "find_package(Morvix 99) was not refused:\n${output}")
endif()
message(STATUS "installed package found, built and run from ${prefix}")
