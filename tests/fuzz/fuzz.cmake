# Fuzz targets for the parsers of untrusted web pages, under libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer; the top CMakeLists.txt includes this file instead of everything else
# when TAVRIN_FUZZ is on. A build of its own with clang (Debian: clang, libclang-rt-14-dev):
#
#   CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DTAVRIN_FUZZ=ON
#   ninja -C build-fuzz
#   build-fuzz/fuzz_html_text -max_total_time=300 -max_len=65536 \
#     build-fuzz/corpus-html tests/fuzz/seeds/html
#   build-fuzz/fuzz_search_results -max_total_time=300 -max_len=65536 \
#     build-fuzz/corpus-results tests/fuzz/seeds/results
#
# Only the few pure sources the targets need are compiled here (clang 14 cannot build the rest of
# the program against libstdc++ 12's std::expected).

if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "TAVRIN_FUZZ needs clang (CC=clang CXX=clang++)")
endif()

set(_fuzz_flags -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
  -fno-omit-frame-pointer -g -O1)
set(_fuzz_srcs
  ${CMAKE_SOURCE_DIR}/app/tools/html_text.cpp
  ${CMAKE_SOURCE_DIR}/app/tools/search_results.cpp
  ${CMAKE_SOURCE_DIR}/app/base/unicode_text.cpp
  ${TAVRIN_HTML_ENTITIES_SRC})

foreach(target html_text search_results)
  add_executable(fuzz_${target} ${CMAKE_CURRENT_LIST_DIR}/${target}_fuzz.cpp ${_fuzz_srcs})
  target_include_directories(fuzz_${target} PRIVATE ${CMAKE_SOURCE_DIR}/app)
  target_compile_options(fuzz_${target} PRIVATE ${_fuzz_flags} -Wall -Wextra)
  target_link_options(fuzz_${target} PRIVATE ${_fuzz_flags})
  target_link_libraries(fuzz_${target} PRIVATE PkgConfig::RE2 PkgConfig::UTF8PROC)
endforeach()
