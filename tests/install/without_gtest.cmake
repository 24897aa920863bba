# Configures the source tree as if GoogleTest were not installed, checks that
# the configuration names the package, builds lnlprof and runs the README's
# first command on the example.
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -P without_gtest.cmake
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR} -DCMAKE_BUILD_TYPE=Release
          -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "configuration without GoogleTest failed:\n${out}\n${err}")
endif()
if(NOT "${out}${err}" MATCHES "libgtest-dev")
  message(FATAL_ERROR "the configuration does not name libgtest-dev:\n${out}\n${err}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR} --target lnlprof -j 2
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "building lnlprof without GoogleTest failed:\n${out}\n${err}")
endif()
execute_process(
  COMMAND ${WORK_DIR}/lnlprof -n -i ${SOURCE_DIR}/examples/luxc.phy -t ${SOURCE_DIR}/examples/luxc.tree
          -f ${SOURCE_DIR}/examples/luxc.freqs -w ${SOURCE_DIR}/examples/luxc.weights -c 2 -a 2.236
  RESULT_VARIABLE status OUTPUT_VARIABLE out)
file(READ ${SOURCE_DIR}/examples/luxc.expected expected)
if(NOT status EQUAL 0 OR NOT out STREQUAL expected)
  message(FATAL_ERROR "lnlprof built without GoogleTest printed:\n${out}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
