# POSIX side. Writes a C++ file that defines one char array holding a text
# file, NUL-terminated:  cmake -DIN=file -DOUT=file.cpp -DNAME=symbol -P embed_text.cmake
file(READ "${IN}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUT}" "// Generated from ${IN}.\nnamespace pal::user32 {\nextern const char ${NAME}[];\nconst char ${NAME}[] = {${bytes}0};\n}\n")
