# The test backend: a PocketBase server built from its Go module (tests/backend), which the backend
# client's tests start through tests/support/pocketbase.*. Built once per build tree; Go's own
# caches make later builds quick.
set(veltrane_testbackend_dir ${CMAKE_CURRENT_LIST_DIR})
set(veltrane_testbackend_exe ${PROJECT_BINARY_DIR}/tests/backend/testbackend)
file(GLOB veltrane_testbackend_sources CONFIGURE_DEPENDS
  ${veltrane_testbackend_dir}/*.go ${veltrane_testbackend_dir}/go.mod ${veltrane_testbackend_dir}/go.sum)
add_custom_command(
  OUTPUT ${veltrane_testbackend_exe}
  COMMAND bash ${veltrane_testbackend_dir}/build.sh ${veltrane_testbackend_exe}
  DEPENDS ${veltrane_testbackend_sources} ${veltrane_testbackend_dir}/build.sh
  COMMENT "Building the PocketBase test backend"
  VERBATIM USES_TERMINAL)
add_custom_target(veltrane_testbackend DEPENDS ${veltrane_testbackend_exe})

# Every test program of the backend client needs it, and the storage roots' test.
get_property(veltrane_test_targets DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} PROPERTY BUILDSYSTEM_TARGETS)
foreach(target IN LISTS veltrane_test_targets)
  if(target MATCHES "^test_agent_host_(pb_|roots$)")
    add_dependencies(${target} veltrane_testbackend)
  endif()
endforeach()
