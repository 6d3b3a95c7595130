# Turns every file of the front end's build output into one C++ source: the bytes are pulled in
# with the assembler's .incbin (fast to compile whatever their size), and a sorted table gives
# each file's path, content type and SHA-256. The digests also make the source change whenever
# a file's content does, so the compiler (and ccache) never reuse stale bytes.
#   cmake -DDIST=<build output> -DOUT=<generated .cpp> -P embed_assets.cmake

file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${DIST}" "${DIST}/*")
list(SORT files)

function(content_type path out)
  string(REGEX MATCH "\\.[^./]*$" ext "${path}")
  string(TOLOWER "${ext}" ext)
  set(t "application/octet-stream")
  if(ext STREQUAL ".html")
    set(t "text/html; charset=utf-8")
  elseif(ext STREQUAL ".js" OR ext STREQUAL ".mjs")
    set(t "text/javascript; charset=utf-8")
  elseif(ext STREQUAL ".css")
    set(t "text/css; charset=utf-8")
  elseif(ext STREQUAL ".json" OR ext STREQUAL ".map")
    set(t "application/json; charset=utf-8")
  elseif(ext STREQUAL ".webmanifest")
    set(t "application/manifest+json")
  elseif(ext STREQUAL ".svg")
    set(t "image/svg+xml")
  elseif(ext STREQUAL ".png")
    set(t "image/png")
  elseif(ext STREQUAL ".jpg" OR ext STREQUAL ".jpeg")
    set(t "image/jpeg")
  elseif(ext STREQUAL ".gif")
    set(t "image/gif")
  elseif(ext STREQUAL ".webp")
    set(t "image/webp")
  elseif(ext STREQUAL ".ico")
    set(t "image/x-icon")
  elseif(ext STREQUAL ".woff2")
    set(t "font/woff2")
  elseif(ext STREQUAL ".woff")
    set(t "font/woff")
  elseif(ext STREQUAL ".txt")
    set(t "text/plain; charset=utf-8")
  endif()
  set(${out} "${t}" PARENT_SCOPE)
endfunction()

# A C++ string literal body for text that may hold quotes or backslashes.
function(c_escape text out)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(asm "")
set(decls "")
set(rows "")
set(i 0)
foreach(rel IN LISTS files)
  set(abs "${DIST}/${rel}")
  file(SIZE "${abs}" size)
  file(SHA256 "${abs}" sha)
  content_type("${rel}" type)
  set(sym "talvik_frontend_file_${i}")
  # The assembler reads the path inside a string, and the asm() text is itself a C string.
  c_escape("${abs}" abs_asm)
  c_escape("${abs_asm}" abs_c)
  c_escape("/${rel}" path_c)
  string(APPEND asm
    "    \".balign 16\\n\"\n"
    "    \".globl ${sym}\\n\"\n"
    "    TALVIK_HIDDEN(\"${sym}\")\n"
    "    \"${sym}:\\n\"\n"
    "    \".incbin \\\"${abs_c}\\\"\\n\"  // sha256 ${sha}\n"
    "    \".byte 0\\n\"\n")
  string(APPEND decls "extern \"C\" const unsigned char ${sym}[];\n")
  string(APPEND rows
    "    {\"${path_c}\", \"${type}\", \"${sha}\", {${sym}, ${size}}},\n")
  math(EXPR i "${i} + 1")
endforeach()

set(body "// Generated from the front end's build output by embed_assets.cmake; do not edit.\n")
string(APPEND body "#include \"frontend/embedded_assets.h\"\n\n")
if(i GREATER 0)
  string(APPEND body
    "#if defined(__ELF__)\n"
    "#define TALVIK_HIDDEN(sym) \".hidden \" sym \"\\n\"\n"
    "#define TALVIK_RODATA \".section .rodata\\n\"\n"
    "#elif defined(_WIN32)\n"
    "#define TALVIK_HIDDEN(sym) \"\"\n"
    "#define TALVIK_RODATA \".section .rdata,\\\"dr\\\"\\n\"\n"
    "#else\n"
    "#error \"embedding the front end needs an ELF or PE target\"\n"
    "#endif\n\n"
    "// Each file is followed by a zero byte (not counted) so that text can be read as a C string.\n"
    "asm(TALVIK_RODATA\n${asm}    \".text\\n\");\n\n"
    "${decls}\n"
    "namespace talvik::frontend::detail {\n"
    "namespace {\n"
    "const EmbeddedFile kFiles[] = {\n${rows}};\n"
    "}  // namespace\n\n"
    "std::span<const EmbeddedFile> table() { return kFiles; }\n"
    "}  // namespace talvik::frontend::detail\n")
else()
  string(APPEND body
    "namespace talvik::frontend::detail {\n"
    "std::span<const EmbeddedFile> table() { return {}; }\n"
    "}  // namespace talvik::frontend::detail\n")
endif()

# Rewrite only on change, so that an unchanged build output compiles nothing.
file(WRITE "${OUT}.tmp" "${body}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
