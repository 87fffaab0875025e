# The sources of velmora's message layouts, named once: for velmora_messages
# in CMakeLists.txt here and for the fuzz targets (fuzz/), which compile the
# same files again with coverage instrumentation. A file added to the layouts
# goes here.
set(VELMORA_MESSAGES_INCLUDE_DIR ${CMAKE_CURRENT_LIST_DIR})
set(VELMORA_MESSAGES_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/devicemessages.cpp
  ${CMAKE_CURRENT_LIST_DIR}/devicemessages.h)
