# Writes the polkit action from its template at install time, with the
# install helper's path as installed, escaped for XML so that no prefix,
# however named, makes the policy unreadable or names another program.
function(quillmere_write_polkit_policy template output helper)
  if(helper MATCHES "[\n\r]")
    message(FATAL_ERROR "The install helper's path cannot hold a line break: \"${helper}\"")
  endif()
  string(REPLACE "&" "&amp;" helper "${helper}")
  string(REPLACE "<" "&lt;" helper "${helper}")
  string(REPLACE ">" "&gt;" helper "${helper}")
  set(QUILLMERE_INSTALL_HELPER "${helper}")
  configure_file("${template}" "${output}" @ONLY)
endfunction()
