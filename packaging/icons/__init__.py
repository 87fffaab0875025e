"""The project's pictures, drawn with the standard library alone so that
they can be remade on a bare machine: velmora's tray image
(packaging/make-tray-image.py) and the application icons of both programs
(packaging/make-icons.py). The two scripts import this package from their
own folder; a test that checks a picture puts packaging/ on PYTHONPATH.
Nothing here drives a program or a display.

  shapes           the shapes and paints pictures are drawn with
  pictures         a picture as layers, rendered crisp, anti-aliased or as SVG
  imagefiles       GIF and PNG writers
  velmora_picture  velmora's drive: its tray image and its application icon
"""
