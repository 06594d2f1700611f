# Writes the launcher entry from its template at install time, with the
# program's path as installed. The path goes into the entry's Exec key as one
# argument: quoted when it holds a character the Exec syntax reserves, with
# the quoting's and the string value's escapes, so that no prefix, however
# named, changes what a launcher runs.
function(quillmere_exec_argument path out)
  # A line break cannot be written in a key's value, and a percent sign,
  # although the entry format lets it be doubled, is not taken so in a
  # program's path by GIO, which then drops the whole entry.
  if(path MATCHES "[\n\r%]")
    message(FATAL_ERROR
      "The program's path cannot hold a line break or a percent sign (the launcher entry "
      "could not name it): \"${path}\"")
  endif()
  set(arg "${path}")
  # Inside double quotes, ", `, $ and \ are escaped with a backslash.
  if(arg MATCHES "[] \t\"'\\\\><~|&;$*?#()`[]")
    string(REPLACE "\\" "\\\\" arg "${arg}")
    string(REPLACE "\"" "\\\"" arg "${arg}")
    string(REPLACE "`" "\\`" arg "${arg}")
    string(REPLACE "$" "\\$" arg "${arg}")
    set(arg "\"${arg}\"")
  endif()
  # The key's value is a string, in which a backslash is itself escaped.
  string(REPLACE "\\" "\\\\" arg "${arg}")
  set(${out} "${arg}" PARENT_SCOPE)
endfunction()

function(quillmere_write_launcher_entry template output executable)
  quillmere_exec_argument("${executable}" QUILLMERE_EXEC)
  configure_file("${template}" "${output}" @ONLY)
endfunction()
