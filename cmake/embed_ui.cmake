# Compiles the console's built files into the program as a read-only tree.
# Each file becomes an .incbin in one generated assembly file; a generated
# C++ table names them. An empty or missing folder gives an empty tree, which
# the agent answers with its "UI not built" reply.
function(pelrin_embed_ui target dist)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${dist}/*")
  list(SORT files)
  set(asm "/* generated: console files */\n\t.section .rodata\n")
  set(decl "")
  set(rows "")
  set(i 0)
  foreach(f ${files})
    file(RELATIVE_PATH rel "${dist}" "${f}")
    string(APPEND asm "\t.balign 16\n\t.global pelrin_ui_${i}\n\t.global pelrin_ui_${i}_end\npelrin_ui_${i}:\n\t.incbin \"${f}\"\npelrin_ui_${i}_end:\n")
    string(APPEND decl "extern \"C\" const char pelrin_ui_${i}[];\nextern \"C\" const char pelrin_ui_${i}_end[];\n")
    string(APPEND rows "    t.add(\"${rel}\", std::string_view(pelrin_ui_${i}, static_cast<size_t>(pelrin_ui_${i}_end - pelrin_ui_${i})));\n")
    math(EXPR i "${i} + 1")
  endforeach()
  string(APPEND asm "\t.section .note.GNU-stack,\"\",%progbits\n")
  set(gen "${CMAKE_BINARY_DIR}/generated")
  file(CONFIGURE OUTPUT "${gen}/webui_files.S" CONTENT "${asm}" @ONLY)
  file(CONFIGURE OUTPUT "${gen}/webui_files.cc" CONTENT
"// generated: console files\n#include \"webui/embedded.h\"\n${decl}\nnamespace pelrin::webui {\nconst base::FileTree& files() {\n  static const base::FileTree tree = [] {\n    base::FileTree t;\n${rows}    return t;\n  }();\n  return tree;\n}\n}  // namespace pelrin::webui\n" @ONLY)
  add_library(${target} STATIC "${gen}/webui_files.S" "${gen}/webui_files.cc")
  set_source_files_properties("${gen}/webui_files.S" PROPERTIES OBJECT_DEPENDS "${files}")
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC pelrin_base)
endfunction()
