# Compiles the offline documentation corpus's search index and its notices into the program
# (tools/docs/docs_corpus.h). The index is made from the corpus at build time by
# tavrin_docs_index, in the compact form the program reads in place (tools/docs/knowledge_image.h).
#
# TAVRIN_DOCS_CORPUS chooses the source:
#   shared   the prepared corpus.jsonl.gz of TAVRIN_DOCS_DIR, embedded as it is, with the licence
#            section of that folder's README.md and its LICENSE-CC-BY-4.0.txt as the notices;
#   package  an API-only corpus that scripts/docs-corpus/build.js makes in the build tree from the
#            documentation comments of the npm package installed in scripts/docs-corpus/;
#   none     an empty corpus (every search finds nothing);
#   auto     (default) shared when TAVRIN_DOCS_DIR holds a corpus, else package when the package is
#            installed, else none with a warning.
# The corpus is never copied into the source tree. Sets TAVRIN_DOCS_SRCS for tavrin_lib, and
# TAVRIN_DOCS_GZ (the corpus file, empty with none) for the benchmarks.

set(TAVRIN_DOCS_CORPUS "auto" CACHE STRING "Documentation corpus: auto, shared, package or none")
set_property(CACHE TAVRIN_DOCS_CORPUS PROPERTY STRINGS auto shared package none)

# The shared data folder lies beside the repository; a worktree one level further down finds it
# one folder higher.
set(_docs_default "")
foreach(_candidate ${CMAKE_SOURCE_DIR}/../shared/data/roblox-docs
                   ${CMAKE_SOURCE_DIR}/../../shared/data/roblox-docs)
  if(NOT _docs_default AND EXISTS ${_candidate}/corpus.jsonl.gz)
    get_filename_component(_docs_default ${_candidate} ABSOLUTE)
  endif()
endforeach()
set(TAVRIN_DOCS_DIR "${_docs_default}" CACHE PATH
    "Folder of the prepared documentation corpus (corpus.jsonl.gz, README.md, LICENSE-CC-BY-4.0.txt)")
if(NOT TAVRIN_DOCS_DIR AND _docs_default)
  set(TAVRIN_DOCS_DIR "${_docs_default}" CACHE PATH "" FORCE)
endif()

set(_docs_pkg_dir ${CMAKE_SOURCE_DIR}/scripts/docs-corpus)
set(_docs_types ${_docs_pkg_dir}/node_modules/@rbxts/types)
find_program(NODE_PROGRAM node)

set(_docs_source ${TAVRIN_DOCS_CORPUS})
if(_docs_source STREQUAL "auto")
  if(TAVRIN_DOCS_DIR AND EXISTS ${TAVRIN_DOCS_DIR}/corpus.jsonl.gz)
    set(_docs_source shared)
  elseif(NODE_PROGRAM AND EXISTS ${_docs_types}/package.json)
    set(_docs_source package)
  else()
    set(_docs_source none)
  endif()
endif()

set(_docs_gen ${CMAKE_BINARY_DIR}/docs)
file(MAKE_DIRECTORY ${_docs_gen})
set(_docs_gz "")
set(_docs_notices "")

if(_docs_source STREQUAL "shared")
  if(NOT EXISTS ${TAVRIN_DOCS_DIR}/corpus.jsonl.gz OR NOT EXISTS ${TAVRIN_DOCS_DIR}/README.md
     OR NOT EXISTS ${TAVRIN_DOCS_DIR}/LICENSE-CC-BY-4.0.txt)
    message(FATAL_ERROR "TAVRIN_DOCS_CORPUS=shared: ${TAVRIN_DOCS_DIR} lacks corpus.jsonl.gz, "
                        "README.md or LICENSE-CC-BY-4.0.txt")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${TAVRIN_DOCS_DIR}/README.md ${TAVRIN_DOCS_DIR}/LICENSE-CC-BY-4.0.txt)
  file(READ ${TAVRIN_DOCS_DIR}/README.md _readme)
  # The README's licence section (attribution line and MIT notice) up to the next heading.
  string(FIND "${_readme}" "## Licence and attribution" _from)
  if(_from LESS 0)
    message(FATAL_ERROR "${TAVRIN_DOCS_DIR}/README.md has no licence section")
  endif()
  string(SUBSTRING "${_readme}" ${_from} -1 _licence)
  string(SUBSTRING "${_licence}" 3 -1 _rest)
  string(FIND "${_rest}" "\n## " _to)
  if(_to GREATER 0)
    math(EXPR _to "${_to} + 4")
    string(SUBSTRING "${_licence}" 0 ${_to} _licence)
  endif()
  file(READ ${TAVRIN_DOCS_DIR}/LICENSE-CC-BY-4.0.txt _cc)
  file(WRITE ${_docs_gen}/notices.txt.new
       "Offline Roblox documentation corpus\n\n${_licence}\n${_cc}")
  file(COPY_FILE ${_docs_gen}/notices.txt.new ${_docs_gen}/notices.txt ONLY_IF_DIFFERENT)
  set(_docs_gz ${TAVRIN_DOCS_DIR}/corpus.jsonl.gz)
  set(_docs_notices ${_docs_gen}/notices.txt)
  # The attribution line is the README's quoted line.
  string(REGEX MATCH "\n> ([^\n]*)" _line "${_licence}")
  message(STATUS "Documentation corpus: shared, ${_docs_gz}: ${CMAKE_MATCH_1}")
elseif(_docs_source STREQUAL "package")
  if(NOT NODE_PROGRAM OR NOT EXISTS ${_docs_types}/package.json)
    message(FATAL_ERROR "TAVRIN_DOCS_CORPUS=package needs node and ${_docs_types} "
                        "(run scripts/setup)")
  endif()
  file(READ ${_docs_types}/package.json _pkg)
  string(JSON _pkg_version GET "${_pkg}" version)
  file(GLOB_RECURSE _docs_inputs CONFIGURE_DEPENDS ${_docs_types}/*.d.ts)
  set(_docs_gz ${_docs_gen}/corpus.jsonl.gz)
  set(_docs_notices ${_docs_gen}/notices.txt)
  add_custom_command(
    OUTPUT ${_docs_gz} ${_docs_notices}
    COMMAND ${NODE_PROGRAM} ${_docs_pkg_dir}/build.js --types ${_docs_types} --out ${_docs_gen}
    DEPENDS ${_docs_pkg_dir}/build.js ${_docs_types}/package.json ${_docs_inputs}
    COMMENT "Making the API-only documentation corpus from @rbxts/types ${_pkg_version}"
    VERBATIM)
  message(STATUS "Documentation corpus: package, API reference from @rbxts/types ${_pkg_version} "
                 "(MIT); descriptions from the Roblox creator documentation, © Roblox "
                 "Corporation, CC BY 4.0")
elseif(_docs_source STREQUAL "none")
  if(TAVRIN_DOCS_CORPUS STREQUAL "none")
    message(STATUS "Documentation corpus: none (TAVRIN_DOCS_CORPUS=none)")
  else()
    message(WARNING "No documentation corpus: neither the shared corpus (TAVRIN_DOCS_DIR: "
                    "\"${TAVRIN_DOCS_DIR}\") nor ${_docs_types} is there; the build carries an "
                    "empty corpus and roblox_docs finds nothing (run scripts/setup, or set "
                    "TAVRIN_DOCS_DIR)")
  endif()
else()
  message(FATAL_ERROR "TAVRIN_DOCS_CORPUS must be auto, shared, package or none")
endif()

set(_cpp "// Generated by cmake/docs_corpus.cmake.\n#include \"tools/docs/docs_corpus.h\"\n\n")
set(TAVRIN_DOCS_SRCS ${_docs_gen}/docs_corpus.cpp)
set(TAVRIN_DOCS_GZ "${_docs_gz}")
if(_docs_gz)
  # The index step runs before the program's library exists, so it compiles the few sources it
  # needs: the image builder, the word splitter, the gzip reader and what they use of base/.
  set(_docs_step_srcs tools/docs/docs_index_main.cpp tools/docs/knowledge_build.cpp
      tools/docs/tokens.cpp tools/docs/gzip_lines.cpp base/json.cpp base/json_fields.cpp
      base/json_write.cpp base/text.cpp base/unicode_text.cpp base/log.cpp base/env_switches.cpp
      base/thread_start.cpp)
  list(TRANSFORM _docs_step_srcs PREPEND ${CMAKE_SOURCE_DIR}/app/)
  add_executable(tavrin_docs_index ${_docs_step_srcs})
  target_include_directories(tavrin_docs_index PRIVATE ${CMAKE_SOURCE_DIR}/app)
  target_compile_options(tavrin_docs_index PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
  target_link_libraries(tavrin_docs_index PRIVATE fmt::fmt nlohmann_json::nlohmann_json
    PkgConfig::UTF8PROC PkgConfig::SIMDJSON ZLIB::ZLIB Threads::Threads)
  set(_docs_idx ${_docs_gen}/docs.idx)
  add_custom_command(
    OUTPUT ${_docs_idx}
    COMMAND tavrin_docs_index ${_docs_gz} ${_docs_idx}
    DEPENDS tavrin_docs_index ${_docs_gz}
    COMMENT "Indexing the documentation corpus"
    VERBATIM)
  enable_language(ASM)
  set(_asm "/* Generated by cmake/docs_corpus.cmake. */\n"
           "\t.section .rodata.tavrin_docs,\"a\",@progbits\n"
           "\t.balign 16\n\t.globl tavrin_docs_index\n\t.globl tavrin_docs_index_end\n"
           "tavrin_docs_index:\n\t.incbin \"${_docs_idx}\"\ntavrin_docs_index_end:\n"
           "\t.globl tavrin_docs_notices\n\t.globl tavrin_docs_notices_end\n"
           "tavrin_docs_notices:\n\t.incbin \"${_docs_notices}\"\ntavrin_docs_notices_end:\n"
           "\t.byte 0\n\t.section .note.GNU-stack,\"\",@progbits\n")
  string(APPEND _cpp
    "extern \"C\" {\nextern const char tavrin_docs_index[];\nextern const char tavrin_docs_index_end[];\n"
    "extern const char tavrin_docs_notices[];\nextern const char tavrin_docs_notices_end[];\n}\n\n"
    "namespace tavrin {\n\nconst DocsCorpus& docsCorpus() {\n"
    "  static const DocsCorpus corpus = {\n"
    "      {tavrin_docs_index, static_cast<size_t>(tavrin_docs_index_end - tavrin_docs_index)},\n"
    "      {tavrin_docs_notices, static_cast<size_t>(tavrin_docs_notices_end - tavrin_docs_notices)},\n"
    "      \"${_docs_source}\"};\n  return corpus;\n}\n\n}  // namespace tavrin\n")
  file(WRITE ${_docs_gen}/docs_corpus.S.new "${_asm}")
  file(COPY_FILE ${_docs_gen}/docs_corpus.S.new ${_docs_gen}/docs_corpus.S ONLY_IF_DIFFERENT)
  set_source_files_properties(${_docs_gen}/docs_corpus.S PROPERTIES
                              OBJECT_DEPENDS "${_docs_idx};${_docs_notices}")
  # Listed as a source too, so that the library's build runs the index step first.
  set_source_files_properties(${_docs_idx} PROPERTIES HEADER_FILE_ONLY ON GENERATED ON)
  list(APPEND TAVRIN_DOCS_SRCS ${_docs_gen}/docs_corpus.S ${_docs_idx})
else()
  string(APPEND _cpp
    "namespace tavrin {\n\nconst DocsCorpus& docsCorpus() {\n"
    "  static const DocsCorpus corpus = {{}, {}, \"none\"};\n  return corpus;\n}\n\n"
    "}  // namespace tavrin\n")
endif()
file(WRITE ${_docs_gen}/docs_corpus.cpp.new "${_cpp}")
file(COPY_FILE ${_docs_gen}/docs_corpus.cpp.new ${_docs_gen}/docs_corpus.cpp ONLY_IF_DIFFERENT)
set(TAVRIN_DOCS_SOURCE ${_docs_source})
