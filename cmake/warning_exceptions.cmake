# GCC 12 misreads two standard-library templates as inlined into our code (false positives
# of its flow analysis, in headers that are not ours to change). Each warning is off only
# for the files where it appears, so -Werror builds keep every other warning.
function(tuvo_quiet_gcc_warning dir file option)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND EXISTS ${PROJECT_SOURCE_DIR}/${dir})
    set_source_files_properties(${PROJECT_SOURCE_DIR}/${file} DIRECTORY ${PROJECT_SOURCE_DIR}/${dir}
                                PROPERTIES COMPILE_OPTIONS ${option})
  endif()
endfunction()

# An overlapping copy inside std::string's operator+(const char*, std::string&&).
tuvo_quiet_gcc_warning(src/frontend src/frontend/option_docs.cpp -Wno-restrict)
tuvo_quiet_gcc_warning(tests tests/options_test.cpp -Wno-restrict)
# A delete of a non-heap pointer inside std::vector's growth from empty.
tuvo_quiet_gcc_warning(tests/fuzz_replay fuzz/sound_in_fuzz.cpp -Wno-free-nonheap-object)
