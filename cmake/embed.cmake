# Embeds text files into the program as constexpr string views.
#
# Every file listed in src/**/*.embed (one relative path per line, relative
# to the .embed file) becomes a header generated/embedded/<name>.hpp that
# declares `inline constexpr std::string_view <symbol>`; the symbol is the
# file name with every non-alphanumeric character replaced by '_', prefixed
# with "embedded_".  Example: src/core/schema.sql -> embedded/core_schema_sql.hpp,
# corvane::embedded::core_schema_sql.

set(CORVANE_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_one.cmake)

function(corvane_embed_files target)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*.embed)
  set(outputs)
  foreach(list_file ${lists})
    get_filename_component(dir ${list_file} DIRECTORY)
    file(STRINGS ${list_file} entries)
    foreach(entry ${entries})
      string(STRIP "${entry}" entry)
      if(entry STREQUAL "" OR entry MATCHES "^#")
        continue()
      endif()
      set(input ${dir}/${entry})
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/src ${input})
      string(MAKE_C_IDENTIFIER "${rel}" symbol)
      set(output ${CMAKE_BINARY_DIR}/generated/embedded/${symbol}.hpp)
      add_custom_command(
        OUTPUT ${output}
        COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DSYMBOL=${symbol}
                -P ${CORVANE_EMBED_SCRIPT}
        DEPENDS ${input} ${CORVANE_EMBED_SCRIPT}
        COMMENT "Embedding ${rel}")
      list(APPEND outputs ${output})
    endforeach()
  endforeach()
  add_custom_target(${target}_embedded DEPENDS ${outputs})
  add_dependencies(${target} ${target}_embedded)
endfunction()
