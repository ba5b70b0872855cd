# Compiles the files of ui/ and assets/ into the program.
#
# 1. When ui/node_modules exists (npm ci in ui/), the files the page loads are copied into the
#    build tree (ui-vendor/) and embedded as ui/vendor/... Without node_modules the build still
#    works; vendor files are absent.
# 2. Every file under ui/ (but node_modules/, tests/, package*.json and dot files) and assets/ is
#    listed in a generated assembler file that pulls the bytes in with .incbin, and in a generated
#    C++ table of name, MIME type and bytes (http/embedded_files.h).
# 3. When ui/node_modules holds esbuild, scripts/bundle-page.mjs bundles the page's modules and
#    style sheets at build time (ui-page/): ui/index.html is embedded as the bundled page's, which
#    loads ui/page.js and ui/css/page.css. The module files are embedded as well.
# Adding or removing a file re-runs this step (globs with CONFIGURE_DEPENDS); changing a file's
# bytes rebuilds the assembler object (OBJECT_DEPENDS).
# Sets TAVRIN_EMBED_SRCS for tavrin_lib.

enable_language(ASM)

set(_ui ${CMAKE_SOURCE_DIR}/ui)
set(_modules ${_ui}/node_modules)
set(_vendor ${CMAKE_BINARY_DIR}/ui-vendor)
set(_vendor_files "")  # names under ui/vendor/ that were copied

# What the page loads: <path under node_modules>=<path under ui/vendor>.
set(TAVRIN_VENDOR_FILES
  marked/lib/marked.umd.js=marked.umd.js
  marked/lib/marked.esm.js=marked.esm.js
  dompurify/dist/purify.min.js=purify.min.js
  dompurify/dist/purify.es.mjs=purify.es.mjs
  mp4-muxer/build/mp4-muxer.js=mp4-muxer.js
  @highlightjs/cdn-assets/highlight.min.js=highlight.min.js
  @highlightjs/cdn-assets/es/highlight.min.js=highlight.esm.min.js
  @highlightjs/cdn-assets/styles/github-dark.min.css=highlight-github-dark.min.css
  @highlightjs/cdn-assets/styles/github.min.css=highlight-github.min.css
  @fontsource/jetbrains-mono/latin-400.css=fonts/jetbrains-mono/latin-400.css
  @fontsource/jetbrains-mono/latin-700.css=fonts/jetbrains-mono/latin-700.css
  @fontsource/jetbrains-mono/files/jetbrains-mono-latin-400-normal.woff2=fonts/jetbrains-mono/files/jetbrains-mono-latin-400-normal.woff2
  @fontsource/jetbrains-mono/files/jetbrains-mono-latin-400-normal.woff=fonts/jetbrains-mono/files/jetbrains-mono-latin-400-normal.woff
  @fontsource/jetbrains-mono/files/jetbrains-mono-latin-700-normal.woff2=fonts/jetbrains-mono/files/jetbrains-mono-latin-700-normal.woff2
  @fontsource/jetbrains-mono/files/jetbrains-mono-latin-700-normal.woff=fonts/jetbrains-mono/files/jetbrains-mono-latin-700-normal.woff
  @fontsource/sora/latin-300.css=fonts/sora/latin-300.css
  @fontsource/sora/latin-400.css=fonts/sora/latin-400.css
  @fontsource/sora/latin-600.css=fonts/sora/latin-600.css
  @fontsource/sora/latin-700.css=fonts/sora/latin-700.css
  @fontsource/sora/files/sora-latin-300-normal.woff2=fonts/sora/files/sora-latin-300-normal.woff2
  @fontsource/sora/files/sora-latin-300-normal.woff=fonts/sora/files/sora-latin-300-normal.woff
  @fontsource/sora/files/sora-latin-400-normal.woff2=fonts/sora/files/sora-latin-400-normal.woff2
  @fontsource/sora/files/sora-latin-400-normal.woff=fonts/sora/files/sora-latin-400-normal.woff
  @fontsource/sora/files/sora-latin-600-normal.woff2=fonts/sora/files/sora-latin-600-normal.woff2
  @fontsource/sora/files/sora-latin-600-normal.woff=fonts/sora/files/sora-latin-600-normal.woff
  @fontsource/sora/files/sora-latin-700-normal.woff2=fonts/sora/files/sora-latin-700-normal.woff2
  @fontsource/sora/files/sora-latin-700-normal.woff=fonts/sora/files/sora-latin-700-normal.woff
)

# npm writes this file on every install: its appearing or changing re-runs the copy.
file(GLOB _npm_stamp CONFIGURE_DEPENDS ${_modules}/.package-lock.json)
if(_npm_stamp)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_npm_stamp})
  foreach(_pair ${TAVRIN_VENDOR_FILES})
    string(FIND "${_pair}" "=" _eq)
    string(SUBSTRING "${_pair}" 0 ${_eq} _from)
    math(EXPR _eq "${_eq} + 1")
    string(SUBSTRING "${_pair}" ${_eq} -1 _to)
    if(EXISTS ${_modules}/${_from})
      # configure_file copies only when the bytes differ and re-runs CMake when the source changes.
      configure_file(${_modules}/${_from} ${_vendor}/${_to} COPYONLY)
      list(APPEND _vendor_files ${_to})
    else()
      message(WARNING "ui: ${_from} is missing from node_modules; run npm ci in ui/")
    endif()
  endforeach()
endif()

# The embedded set.
set(_embed_files "")
foreach(_root ui assets)
  set(_dir ${CMAKE_SOURCE_DIR}/${_root})
  if(NOT IS_DIRECTORY ${_dir})
    continue()
  endif()
  file(GLOB _top LIST_DIRECTORIES true CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR} ${_dir}/*)
  foreach(_entry ${_top})
    get_filename_component(_base ${_entry} NAME)
    if(_base MATCHES "^\\." OR _entry STREQUAL "ui/node_modules" OR _entry STREQUAL "ui/tests"
       OR _entry STREQUAL "ui/vendor"
       OR _entry STREQUAL "ui/package.json" OR _entry STREQUAL "ui/package-lock.json")
      continue()
    endif()
    if(IS_DIRECTORY ${CMAKE_SOURCE_DIR}/${_entry})
      file(GLOB_RECURSE _sub CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/${_entry}/*)
      foreach(_f ${_sub})
        # A sub-folder's package.json only tells Node how to load its scripts.
        if(NOT _f MATCHES "/\\." AND NOT _f MATCHES "/package\\.json$")
          list(APPEND _embed_files ${_f})
        endif()
      endforeach()
    else()
      list(APPEND _embed_files ${_entry})
    endif()
  endforeach()
endforeach()
foreach(_v ${_vendor_files})
  list(APPEND _embed_files ui/vendor/${_v})
endforeach()

set(_page ${CMAKE_BINARY_DIR}/ui-page)
set(_page_outputs "")
find_program(NODE_PROGRAM node)
if(_npm_stamp AND NODE_PROGRAM AND EXISTS ${_modules}/esbuild/package.json AND "ui/index.html" IN_LIST _embed_files)
  set(_page_inputs ${_embed_files})
  list(FILTER _page_inputs INCLUDE REGEX "^ui/.*\\.(js|css|html)$")
  list(FILTER _page_inputs EXCLUDE REGEX "^ui/vendor/")
  list(TRANSFORM _page_inputs PREPEND ${CMAKE_SOURCE_DIR}/)
  set(_page_outputs ${_page}/index.html ${_page}/page.js ${_page}/page.css)
  add_custom_command(OUTPUT ${_page_outputs}
    COMMAND ${NODE_PROGRAM} ${CMAKE_SOURCE_DIR}/scripts/bundle-page.mjs ${_page}
    DEPENDS ${_page_inputs} ${CMAKE_SOURCE_DIR}/scripts/bundle-page.mjs ${_npm_stamp}
    COMMENT "Bundling the page's modules and style sheets" VERBATIM)
  list(APPEND _embed_files ui/page.js ui/css/page.css)
endif()
list(SORT _embed_files)

function(_tavrin_mime_type name out)
  get_filename_component(_ext "${name}" LAST_EXT)
  string(TOLOWER "${_ext}" _ext)
  set(_t "application/octet-stream")
  if(_ext STREQUAL ".html" OR _ext STREQUAL ".htm")
    set(_t "text/html; charset=utf-8")
  elseif(_ext STREQUAL ".css")
    set(_t "text/css; charset=utf-8")
  elseif(_ext STREQUAL ".js" OR _ext STREQUAL ".mjs")
    set(_t "text/javascript; charset=utf-8")
  elseif(_ext STREQUAL ".json" OR _ext STREQUAL ".map")
    set(_t "application/json")
  elseif(_ext STREQUAL ".txt" OR _ext STREQUAL ".md")
    set(_t "text/plain; charset=utf-8")
  elseif(_ext STREQUAL ".xml")
    set(_t "text/xml; charset=utf-8")
  elseif(_ext STREQUAL ".svg")
    set(_t "image/svg+xml")
  elseif(_ext STREQUAL ".png")
    set(_t "image/png")
  elseif(_ext STREQUAL ".jpg" OR _ext STREQUAL ".jpeg")
    set(_t "image/jpeg")
  elseif(_ext STREQUAL ".gif")
    set(_t "image/gif")
  elseif(_ext STREQUAL ".webp")
    set(_t "image/webp")
  elseif(_ext STREQUAL ".avif")
    set(_t "image/avif")
  elseif(_ext STREQUAL ".ico")
    set(_t "image/x-icon")
  elseif(_ext STREQUAL ".woff2")
    set(_t "font/woff2")
  elseif(_ext STREQUAL ".woff")
    set(_t "font/woff")
  elseif(_ext STREQUAL ".ttf")
    set(_t "font/ttf")
  elseif(_ext STREQUAL ".wasm")
    set(_t "application/wasm")
  elseif(_ext STREQUAL ".pdf")
    set(_t "application/pdf")
  elseif(_ext STREQUAL ".mp3")
    set(_t "audio/mpeg")
  elseif(_ext STREQUAL ".wav")
    set(_t "audio/wav")
  elseif(_ext STREQUAL ".mp4")
    set(_t "video/mp4")
  elseif(_ext STREQUAL ".csv")
    set(_t "text/csv; charset=utf-8")
  endif()
  set(${out} "${_t}" PARENT_SCOPE)
endfunction()

# Text for a C string literal or an assembler string.
function(_tavrin_quote text out)
  string(REPLACE "\\" "\\\\" _q "${text}")
  string(REPLACE "\"" "\\\"" _q "${_q}")
  set(${out} "${_q}" PARENT_SCOPE)
endfunction()

set(_gen ${CMAKE_BINARY_DIR}/embed)
file(MAKE_DIRECTORY ${_gen})
set(_asm "/* Generated by cmake/embed.cmake. */\n\t.section .rodata.tavrin_embed,\"a\",@progbits\n")
set(_decl "")
set(_rows "")
set(_deps "")
set(_i 0)
foreach(_f ${_embed_files})
  if(_f MATCHES "^ui/vendor/")
    string(REGEX REPLACE "^ui/vendor/" "${_vendor}/" _path "${_f}")
  elseif(_page_outputs AND _f STREQUAL "ui/index.html")
    set(_path ${_page}/index.html)
  elseif(_page_outputs AND _f STREQUAL "ui/page.js")
    set(_path ${_page}/page.js)
  elseif(_page_outputs AND _f STREQUAL "ui/css/page.css")
    set(_path ${_page}/page.css)
  else()
    set(_path ${CMAKE_SOURCE_DIR}/${_f})
  endif()
  list(APPEND _deps ${_path})
  _tavrin_quote("${_path}" _qpath)
  _tavrin_quote("${_f}" _qname)
  _tavrin_mime_type("${_f}" _mime)
  string(APPEND _asm "\t.balign 16\n\t.globl tavrin_embed_${_i}\n\t.globl tavrin_embed_${_i}_end\n"
                     "tavrin_embed_${_i}:\n\t.incbin \"${_qpath}\"\ntavrin_embed_${_i}_end:\n\t.byte 0\n")
  string(APPEND _decl "extern const char tavrin_embed_${_i}[];\nextern const char tavrin_embed_${_i}_end[];\n")
  string(APPEND _rows "    {\"${_qname}\", \"${_mime}\", tavrin_embed_${_i}, tavrin_embed_${_i}_end},\n")
  math(EXPR _i "${_i} + 1")
endforeach()
string(APPEND _asm "\t.section .note.GNU-stack,\"\",@progbits\n")

set(_cpp "// Generated by cmake/embed.cmake.\n#include \"http/embedded_files.h\"\n\n")
if(_i GREATER 0)
  string(APPEND _cpp "extern \"C\" {\n${_decl}}\n\nnamespace tavrin {\nnamespace {\n"
                     "const EmbeddedFile kFiles[] = {\n${_rows}};\n}  // namespace\n\n"
                     "std::span<const EmbeddedFile> embeddedFiles() { return kFiles; }\n\n}  // namespace tavrin\n")
else()
  string(APPEND _cpp "namespace tavrin {\nstd::span<const EmbeddedFile> embeddedFiles() { return {}; }\n}  // namespace tavrin\n")
endif()

# Written only when changed, so an unchanged set compiles nothing.
file(WRITE ${_gen}/embedded_data.S.new "${_asm}")
file(COPY_FILE ${_gen}/embedded_data.S.new ${_gen}/embedded_data.S ONLY_IF_DIFFERENT)
file(WRITE ${_gen}/embedded_table.cpp.new "${_cpp}")
file(COPY_FILE ${_gen}/embedded_table.cpp.new ${_gen}/embedded_table.cpp ONLY_IF_DIFFERENT)
set_source_files_properties(${_gen}/embedded_data.S PROPERTIES OBJECT_DEPENDS "${_deps}")

list(LENGTH _embed_files _count)
message(STATUS "Embedding ${_count} files from ui/ and assets/")
set(TAVRIN_EMBED_SRCS ${_gen}/embedded_data.S ${_gen}/embedded_table.cpp ${_page_outputs})
