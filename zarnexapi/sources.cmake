# The sources of the library's pieces, named once: for the targets in
# CMakeLists.txt here and for the fuzz targets (fuzz/), which compile the same
# files again with coverage instrumentation. A file added to a piece goes here.
set(ZARNEXAPI_INTERNAL_INCLUDE_DIR ${CMAKE_CURRENT_LIST_DIR})
set(ZARNEXAPI_FRAMING_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/framing.c
  ${CMAKE_CURRENT_LIST_DIR}/framing.h)
set(ZARNEXAPI_ENDPOINT_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/deadline.c
  ${CMAKE_CURRENT_LIST_DIR}/deadline.h
  ${CMAKE_CURRENT_LIST_DIR}/endpoint.c
  ${CMAKE_CURRENT_LIST_DIR}/endpoint.h)
