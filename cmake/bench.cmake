# Benchmarks: bench/*_bench.cpp, each its own program, built only on request
# (`cmake --build BUILD --target benchmarks`) and only when Google Benchmark is installed, and
# GoogleTest, which the tests' fakes they run on use. They are not tests: ctest does not run them.
find_package(benchmark QUIET)
find_package(GTest QUIET)
if(NOT benchmark_FOUND OR NOT GTest_FOUND)
  return()
endif()

add_custom_target(benchmarks)
file(GLOB bench_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/bench/*_bench.cpp)
foreach(source IN LISTS bench_sources)
  get_filename_component(name ${source} NAME_WE)
  add_executable(${name} EXCLUDE_FROM_ALL ${source})
  # The helper's benchmarks drive the built program against the tests' fake workspace.
  target_link_libraries(${name} PRIVATE $<TARGET_NAME_IF_EXISTS:veltrane_test_release_key> veltrane_helper
                                        $<TARGET_NAME_IF_EXISTS:veltrane_test_support>
                                        benchmark::benchmark)
  # Benchmarks that run the test programs (the SDK fake agent) find them in the sources.
  target_compile_definitions(${name} PRIVATE VELTRANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  target_precompile_headers(${name} REUSE_FROM veltrane_pch)
  add_dependencies(benchmarks ${name})
endforeach()
