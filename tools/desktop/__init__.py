"""Driving the project's desktop programs the way a user does, shared by
tools/demo.sh, the end-to-end tests and the benchmarks. Nothing here touches
sys.path: callers put tools/ on PYTHONPATH (CTest's ENVIRONMENT, demo.sh's
and bench.sh's export), or run from tools/ itself. The pictures the programs
show are drawn in packaging/icons.

  waiting        bounded waits and Failure, the error of a step that did not happen
  processes      stopping what a run started
  screen         the X display: windows, input and when a click has been taken,
                 screenshots, the tray host
  pixels         reading a grabbed screen area
  velmora        velmora against its client stand-in, and its walk-through
  tovrel         tovrel, its demo HTTP server and curl, and its walk-through;
                 free and held ports, listeners, xdotool
  tovrel_screen  tovrel's entries read back from the pixels, XTEST clicks on its window
  tovrel_user    tovrel under a window manager, typed into and clicked, its status
                 texts, dialogs and counters read back against tovrel_screen_reference
"""
