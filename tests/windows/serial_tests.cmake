# Read by CTest after the suite's tests are listed. A console event goes to every process on the
# run's console, and under wine, which gives consoles of its own to programs started without one,
# to other tests' programs too, ending them at their start: the tests that send one run alone.
foreach(test IN LISTS end_to_end_tests_TESTS)
  if(test MATCHES "ConsoleEvent")
    set_tests_properties("${test}" PROPERTIES RUN_SERIAL ON)
  endif()
endforeach()
