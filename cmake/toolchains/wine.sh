#!/bin/sh
# Runs a Windows program under wine, for CTest and the suite: wine.sh PROGRAM ARGUMENTS...
# A prefix's first program starts wine's server and services, which keep the standard output and
# error they were given for as long as they run, seconds after the last program has ended. CTest
# waits for a test's output to end, so the test that happened to start them would wait too, as
# long as other tests keep them running, until its timeout. Where no server runs (wineserver -k0
# sends it no signal, only asks), they are started here first, apart from the caller's output.
wineserver -k0 2>/dev/null || wine cmd /c exit </dev/null >/dev/null 2>&1
exec wine "$@"
