"""Driving the project's desktop programs the way a user does, shared by
tools/demo.sh and the end-to-end tests. Nothing here touches sys.path:
callers put tools/ on PYTHONPATH (CTest's ENVIRONMENT, demo.sh's export).

  waiting     bounded waits and Failure, the error of a step that did not happen
  processes   stopping what a run started
  screen      the X display: windows, input, screenshots, the tray host
  pixels      reading a grabbed screen area
  velmora     velmora against its client stand-in, and its walk-through
  tovrel      tovrel, its demo HTTP server and curl, and its walk-through
"""
