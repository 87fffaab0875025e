# Read by cpack before it packs: the packages' archive members take the time
# of SOURCE_DATE_EPOCH when it is in cpack's environment, else the clock's.
# A time the caller set is kept, as Debian's tools keep it.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ENV{SOURCE_DATE_EPOCH} ${CPACK_ZARNEX_SOURCE_DATE_EPOCH})
endif()
