# Writes the page template and its script as C strings into a header:
#   cmake -DPAGE=view.html -DSCRIPT=view.js -DOUT=view_template.h -P embed.cmake
# Bytes are written as numbers, so the files may hold any text.
function(as_bytes path variable)
  file(READ "${path}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  set(${variable} "${bytes}" PARENT_SCOPE)
endfunction()

as_bytes("${PAGE}" page)
as_bytes("${SCRIPT}" script)
file(WRITE "${OUT}.tmp"
"// Generated from brindle/view/view.html and view.js by brindle/view/embed.cmake.\n"
"#pragma once\n\nnamespace brindle::view_template {\n\n"
"inline const unsigned char kPage[] = {\n${page}0};\n\n"
"inline const unsigned char kScript[] = {\n${script}0};\n\n"
"}  // namespace brindle::view_template\n")
file(RENAME "${OUT}.tmp" "${OUT}")
