# Tests labelled "timing" (vistrel_timing_sensitive in Vistrel.cmake): each one's pass
# depends on how quickly a loaded machine answers, and the reason says why it cannot
# be made exact. Everything else passes at the first try or fails the test command.

# Seen failing once and passing alone while eight parallel builds kept the machine at a
# load of 30 to 60 on 8 cores; each waits for real processes, sockets or worker threads
# within fixed limits. Their causes are still to be found; a race found there is mended
# and the entry goes.
vistrel_timing_sensitive(guardian_test_WdgMain
  GuardianTest.StartsTheProgramWithItsLinkIdAndEndsItThroughTheLink
  GuardianTest.SilenceOverTheLimitCondemnsTheProgramAndTheNextPassRestartsIt
  GuardianTest.FatalErrorGivesTheProgramTimeToEndThenEndsIt
  GuardianTest.NormalEndReportedByTheProgramEndsTheGuardianAlone
  GuardianTest.WorkingSetAboveTheLimitCondemnsTheProgram
  REASON "a real child program is started, watched and ended within the guardian's waits, shortened for the test")
vistrel_timing_sensitive(guardian_test_VtsGuard
  VtsGuardTest.ShowsTheLogRestartsASilentProgramAndEndsBothFromTheTrayMenu
  VtsGuardTest.TheWindowAtTwiceTheScale
  REASON "the real windowed guardian under Xvfb watches a real stub program with shortened waits")
vistrel_timing_sensitive(capture_test_CommProtocolCamera
  CommProtocolCameraTest.HelloRequestsAndThePictureTakenAtTheNextPoll
  REASON "the scripted camera server's answer must arrive between two polls that the test makes")
vistrel_timing_sensitive(capture_test_IpCamera
  IpCamera.SinglePictureBodyHasACap
  REASON "a loopback peer streams an oversized body while the camera's read limit runs")
vistrel_timing_sensitive(capture_test_VcamLog
  VcamLog.TextLogLinesAreUtf8OneLineEachAndAppended
  REASON "several threads append lines while the day's log file is read back")
vistrel_timing_sensitive(server_test_RwcServer
  RwcServerTest.HostilePeersAnnouncingHugeFramesAreClosedAtTheHeader
  REASON "32 loopback peers send 40 MiB each while the service closes them, within the test's wait")
vistrel_timing_sensitive(desktop_test_Vistrel
  VistrelTest.ShowsTheLivePatternRecordsItAnswersASecondStartAndEndsCleanly
  VistrelTest.TheWindowAndTheTrayMenuAtTwiceTheScale
  REASON "the real main program under Xvfb records the test pattern and ends within bounded waits for a real display and disk")
# Failed once under ThreadSanitizer on two cores with three other tests beside it: the
# newest picture stayed within its limit, but at one 50 ms sample about three pictures
# (not two) waited unread at 25 frames a second.
vistrel_timing_sensitive(console_test_VtsConFramePath
  Rates/VtsConFramePathTest.TheNewestRecordedPictureIsNeverOlderThanOneIntervalAndAFifth/10
  Rates/VtsConFramePathTest.TheNewestRecordedPictureIsNeverOlderThanOneIntervalAndAFifth/25
  REASON "a real console server polls a loopback camera at 10 and 25 frames a second and the test measures how far its reading lags")
