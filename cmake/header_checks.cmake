# Every header compiles on its own: one test per header of include/ and src/, and the C
# interface also as C. A header that needs another one included first fails here.
file(GLOB_RECURSE TUVO_HEADERS CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}
     ${PROJECT_SOURCE_DIR}/include/*.h ${PROJECT_SOURCE_DIR}/src/*.h)
set(TUVO_HEADER_FLAGS -fsyntax-only -Wall -Wextra -Werror -I${PROJECT_SOURCE_DIR}/include -I${PROJECT_SOURCE_DIR}/src)
foreach(header IN LISTS TUVO_HEADERS)
  add_test(NAME header:${header}
           COMMAND ${CMAKE_CXX_COMPILER} -std=c++${CMAKE_CXX_STANDARD} ${TUVO_HEADER_FLAGS}
                   -include ${PROJECT_SOURCE_DIR}/${header} -x c++ /dev/null)
  set_tests_properties(header:${header} PROPERTIES LABELS headers)
endforeach()
add_test(NAME header-as-c:include/tuvo/tuvo.h
         COMMAND ${CMAKE_C_COMPILER} -std=c11 -pedantic ${TUVO_HEADER_FLAGS}
                 -include ${PROJECT_SOURCE_DIR}/include/tuvo/tuvo.h -x c /dev/null)
set_tests_properties(header-as-c:include/tuvo/tuvo.h PROPERTIES LABELS headers)
