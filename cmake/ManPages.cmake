# hr31vnt_man_page(TOOL SUMMARY): the manual page of one of our programs, made by help2man
# from what `TOOL --help` prints, installed as share/man/man1/TOOL.1.gz. SUMMARY is the
# line of its NAME section. In a cross build the program runs under the emulator.
find_program(HR31VNT_HELP2MAN help2man)
if(NOT HR31VNT_HELP2MAN)
  message(FATAL_ERROR "help2man makes the manual pages: install it (scripts/install-deps does)")
endif()

function(hr31vnt_man_page tool summary)
  set(dir ${PROJECT_BINARY_DIR}/man)
  # help2man names the page after the program it runs: a script of the tool's name.
  set(runner ${dir}/run/${tool})
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator)
  file(GENERATE OUTPUT ${runner} CONTENT "#!/bin/sh\nexec ${emulator} \"$<TARGET_FILE:${tool}>\" \"$@\"\n")
  # The version is given, not asked of the tool (its --version prints the same one); the
  # help texts are UTF-8.
  add_custom_command(OUTPUT ${dir}/${tool}.1.gz
    COMMAND chmod +x ${runner}
    COMMAND ${HR31VNT_HELP2MAN} --no-info --locale=C.UTF-8 --version-string=${PROJECT_VERSION}
            --name=${summary} --output=${dir}/${tool}.1 ${runner}
    COMMAND gzip -9nf ${dir}/${tool}.1
    DEPENDS ${tool} VERBATIM)
  add_custom_target(${tool}_man_page ALL DEPENDS ${dir}/${tool}.1.gz)
  install(FILES ${dir}/${tool}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endfunction()
