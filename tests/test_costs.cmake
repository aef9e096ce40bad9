# Included by ctest after the discovered GoogleTest cases: the soak test
# sleeps through two minutes and starts first, beside everything else.
set_tests_properties("ServeEndToEnd.ServesForMinutesBesideCommandLineProcessesWithNothingLost" PROPERTIES COST 1000)
