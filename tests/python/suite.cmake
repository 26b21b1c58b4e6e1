# The embedded Python package's own tests, run with the system's python3 through unittest.
find_program(VELTRANE_PYTHON3 python3 REQUIRED)
add_test(NAME python_veltrane
  COMMAND ${VELTRANE_PYTHON3} -W error -m unittest discover
          -s ${CMAKE_CURRENT_LIST_DIR} -t ${CMAKE_CURRENT_LIST_DIR})
set_tests_properties(python_veltrane PROPERTIES
  ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1"
  TIMEOUT 300)
