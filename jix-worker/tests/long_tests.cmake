# Included by CTest after the test programs' cases are listed: the move case that ends a child at
# each of the move's file operations starts some hundreds of processes, and on two busy cores it
# has run for nearly four minutes. It starts first, and its deadline is three times the others'.
list(FIND jix_app_tests_TESTS MoveCrash.KilledAtEachFileOperation in_app)
if(in_app GREATER -1)
  set_tests_properties(MoveCrash.KilledAtEachFileOperation PROPERTIES COST 2000 TIMEOUT 900)
endif()
