# hr31vnt_page_files(TARGET FOLDER): a program's page, the files of its source FOLDER
# (relative to the calling directory), copied to the same folder of the build tree, where
# the program in the build tree looks for them; TARGET the copying, part of ALL.
function(hr31vnt_page_files target folder)
  file(GLOB files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*)
  set(copies "")
  foreach(file IN LISTS files)
    get_filename_component(name ${file} NAME)
    set(copy ${CMAKE_CURRENT_BINARY_DIR}/${folder}/${name})
    add_custom_command(OUTPUT ${copy} COMMAND ${CMAKE_COMMAND} -E copy ${file} ${copy}
                       DEPENDS ${file} VERBATIM)
    list(APPEND copies ${copy})
  endforeach()
  add_custom_target(${target} ALL DEPENDS ${copies})
endfunction()
