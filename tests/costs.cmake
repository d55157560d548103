# The unit tests that take longest, with about the seconds each takes in the sanitizer build on two cores: ctest
# starts the costliest first. Read by ctest after the tests are discovered (tests/CMakeLists.txt); a name no longer
# found only loses its place in the order. Once ctest has timed a run of its own, it orders by those times instead.
foreach(cost_and_test IN ITEMS
    "15 OutputCost.HostileOutputCostsInProportionToItsLengthOn1000x1000"
    "57 DeviceAgentSocket.EveryFrameReachesTheBoxOrWaitsInTheStateFileAsTheConnectionEnds"
    "25 DeviceAgentDelivery.ABoxThatNeverSendsAReceiptIsNeverRefusedForGood"
    "42 DeviceAgentExports.EveryOperationInEveryConditionOfTheFolderHoldsOrFailsTyped"
    "30 DevTerminalSshTest.TheLastOutputBeforeTheShellExitsIsShown"
    "27 DevTerminalSshTest.AListenerThatStallsOutlivesTheKeepAlives"
    "25 OutputCost.ABudgetBoundsEveryCallAndLaterCallsFinishTheWriteOn1000x300"
    "20 TerminalPatterns.AgreeWithJavaScriptOnEveryMatchAndGroup"
    "17 JsonReader.WhatAReadingBuildsIsBoundedByItsInput"
    "17 RenderLines.BlankAndShortLinesBuildNothingPerLineOnTheWay"
    "15 OutputCost.HostileOutputCostsInProportionToItsLengthOn80x24"
    "15 SharedFolder.TwoProcessesSendingInTurnOfflineKeepEverySend"
    "13 VtPaneBudget.AReaderThreadAUiThreadAndAReconnect"
    "13 VtPaneBudget.AFeedLetsFramesInBetweenBudgetsAndReturnsWithItsAnswersSent"
    "12 Refresh.OnlyWhatTheOwnerCoSignedDecidesWhichImageIsNewer"
    "10 OutputCost.ABudgetBoundsEveryCallAndLaterCallsFinishTheWriteOn200x50")
  string(REPLACE " " ";" cost_and_test "${cost_and_test}")
  list(GET cost_and_test 0 cost)
  list(GET cost_and_test 1 test)
  set_tests_properties("${test}" PROPERTIES COST ${cost})
endforeach()
