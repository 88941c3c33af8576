# Included by CTest after the test programs' cases are listed: the longest cases of this folder
# (tens of seconds under the sanitizers) are started first, as CTest does with the end-to-end
# scripts, so that on a fresh clone, before CTest has timings of its own, none of them starts last
# and holds the end of the run on few cores. A case its program doesn't list (not built) is left
# alone. Their deadline is three times the others': on two busy cores one of them has run for
# over four minutes.
foreach(name IN ITEMS PeerParity.SuperBlockWeights PeerParity.BlockWeights PeerParity.FloatWeights)
  list(FIND qvm_model_tests_TESTS ${name} in_model)
  if(in_model GREATER -1)
    set_tests_properties(${name} PROPERTIES COST 2000 TIMEOUT 900)
  endif()
endforeach()
