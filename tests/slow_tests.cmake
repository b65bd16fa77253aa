# Read by CTest once the unit tests are listed: the longest tests start
# first, so that a parallel run (make test) does not end with one core
# waiting on a long test started last. A fresh build directory has no
# timings of its own yet; later runs go by the ones CTest records. The
# costs are rough seconds under the sanitizers; a name no longer there is
# ignored.
set_tests_properties(Pipeline.CountersWrapWithLongKeyint PROPERTIES COST 40)
set_tests_properties(Slices.DecodeToTheReconstruction PROPERTIES COST 12)
set_tests_properties(MeBounds.SearchesStayInsidePlanesAndRange PROPERTIES COST 12)
set_tests_properties(SliceTypes.KeyframeAndSceneCutPlacement PROPERTIES COST 6)
set_tests_properties(EncoderOpen.OutputBufferSize PROPERTIES COST 6)
set_tests_properties(Cabac.LongCarryChains PROPERTIES COST 5)
set_tests_properties(CommandLine.RefusalsAndTheirMessages PROPERTIES COST 5)
set_tests_properties(Mc.LumaMatchesStandardInterpolation PROPERTIES COST 5)
