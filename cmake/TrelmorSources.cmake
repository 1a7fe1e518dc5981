# Sources are picked up per folder, so a new class family needs no edit here.
# Sources written against a class that is not built yet wait here, out of the
# build, until it lands: the property-bag messages of the socket (CCustomData).
set(TRELMOR_PENDING_SOURCES XSocketCustomData.cpp XSocketCustomDataTest.cpp)

function(trelmor_glob_sources out)
  set(files)
  foreach(dir ${ARGN})
    file(GLOB found CONFIGURE_DEPENDS
      ${CMAKE_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/*.c)
    list(APPEND files ${found})
  endforeach()
  foreach(pending ${TRELMOR_PENDING_SOURCES})
    list(FILTER files EXCLUDE REGEX "/${pending}$")
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()
