"""Driving the project's desktop programs the way a user does, shared by
tools/demo.sh and the end-to-end tests, and the pictures they show. Nothing
here touches sys.path: callers put tools/ on PYTHONPATH (CTest's
ENVIRONMENT, demo.sh's export, the icon rule's environment), or run from
tools/ itself.

  waiting     bounded waits and Failure, the error of a step that did not happen
  processes   stopping what a run started
  screen      the X display: windows, input, screenshots, the tray host
  pixels      reading a grabbed screen area
  velmora     velmora against its client stand-in, and its walk-through
  tovrel      tovrel, its demo HTTP server and curl, and its walk-through

  shapes           the shapes and paints pictures are drawn with
  pictures         a picture as layers, rendered crisp, anti-aliased or as SVG
  imagefiles       GIF and PNG writers
  velmora_picture  velmora's drive: its tray image and its application icon
"""
