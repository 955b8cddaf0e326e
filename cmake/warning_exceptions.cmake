# GCC 12 misreads two standard-library templates as inlined into our code (false positives
# of its flow analysis, in headers that are not ours to change). Each warning is off only
# for the file where it appears, in the target that builds it, so -Werror builds keep every
# other warning.
function(tuvo_quiet_gcc_warning target file option)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND TARGET ${target})
    set_source_files_properties(${PROJECT_SOURCE_DIR}/${file} TARGET_DIRECTORY ${target}
                                PROPERTIES COMPILE_OPTIONS ${option})
  endif()
endfunction()

# An overlapping copy inside std::string's operator+(const char*, std::string&&).
tuvo_quiet_gcc_warning(tuvo_frontend src/frontend/option_docs.cpp -Wno-restrict)
tuvo_quiet_gcc_warning(options_test tests/options_test.cpp -Wno-restrict)
# A delete of a non-heap pointer inside std::vector's growth from empty.
tuvo_quiet_gcc_warning(sound_in_fuzz_replay fuzz/sound_in_fuzz.cpp -Wno-free-nonheap-object)
