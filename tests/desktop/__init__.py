"""Driving the project's desktop programs the way a user does, shared by
tools/demo.sh, the end-to-end tests and the benchmarks. Nothing here touches
sys.path: callers put tests/ on PYTHONPATH (CTest's ENVIRONMENT, demo.sh's
and bench.sh's export), or run from tests/ itself. The pictures the programs
show are drawn in packaging/icons.

  waiting        bounded waits and Failure, the error of a step that did not happen;
                 OutOfTime, the end of a test whose own time is up
  processes      stopping what a run started
  ports          free and held ports, a refusing one, and who listens where
                 (/proc/net/tcp, ss)
  screen         the X display: windows by title and pid, input through xdotool and
                 when a click has been taken, screenshots, the tray host
  pixels         reading a grabbed screen area
  httpserver     the demo's HTTP server on loopback, and curl through the relay
  velmora        velmora against its client stand-in, and its walk-through
  tovrel         tovrel's window, its entries typed, and its walk-through
  tovrel_screen  tovrel's entries read back from the pixels, XTEST clicks on its window
  tovrel_user    tovrel under a window manager, typed into and clicked, its status
                 texts, dialogs and counters read back against tovrel_screen_reference
"""
