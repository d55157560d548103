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
    "10 OutputCost.ABudgetBoundsEveryCallAndLaterCallsFinishTheWriteOn200x50"
    "10 Rows/KeptOnDisk.WhatTheShellWasToldIsWhatAFreshProcessFinds/DeliveryBehindAStalledQueueThenMadeAgain  # GetParam() = DeliveryBehindAStalledQueueThenMadeAgain"
    "8 Rows/KeptOnDisk.WhatTheShellWasToldIsWhatAFreshProcessFinds/DeliveryBehindAStoppedProcessThenKilled  # GetParam() = DeliveryBehindAStoppedProcessThenKilled"
    "8 Rows/KeptOnDisk.WhatTheShellWasToldIsWhatAFreshProcessFinds/DeliveryBehindAStoppedProcessThenMadeAgain  # GetParam() = DeliveryBehindAStoppedProcessThenMadeAgain"
    "8 Rows/KeptOnDisk.WhatTheShellWasToldIsWhatAFreshProcessFinds/DeliveryBehindAStalledQueueThenKilled  # GetParam() = DeliveryBehindAStalledQueueThenKilled"
    "8 Rows/KeptOnDisk.WhatTheShellWasToldIsWhatAFreshProcessFinds/DeliveryWhileLockHeld  # GetParam() = DeliveryWhileLockHeld"
    "7 Rows/KeptOnDisk.WhatTheShellWasToldIsWhatAFreshProcessFinds/ChatSendTakenBehindAHeldLockThenKilled  # GetParam() = ChatSendTakenBehindAHeldLockThenKilled")
  # The cost, then the whole rest: a parameterized test's name holds spaces ("…/Row  # GetParam() = Row").
  string(FIND "${cost_and_test}" " " space)
  string(SUBSTRING "${cost_and_test}" 0 ${space} cost)
  math(EXPR space "${space} + 1")
  string(SUBSTRING "${cost_and_test}" ${space} -1 test)
  set_tests_properties("${test}" PROPERTIES COST ${cost})
endforeach()
