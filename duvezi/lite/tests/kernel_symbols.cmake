# Each build of the micro-kernel source may export only its table accessor and its int8 block:
# any other symbol (an inline helper, a library template) could be picked by the linker for
# code of another build and run instructions the processor lacks.
# Usage: cmake -DNM=<nm> -DOBJECTS="<obj>;<obj>;<obj>" -P kernel_symbols.cmake
foreach(obj IN LISTS OBJECTS)
  execute_process(COMMAND "${NM}" -C --defined-only --extern-only "${obj}"
                  OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${obj}")
  endif()
  string(REGEX REPLACE "[0-9a-f]+ [A-Za-z] " "" names "${out}")
  string(REGEX REPLACE "\n$" "" names "${names}")
  string(REPLACE "\n" ";" names "${names}")
  # The unwinder's personality reference is data, not code of the build.
  list(FILTER names EXCLUDE REGEX "^DW\\.ref\\.")
  foreach(name IN LISTS names)
    if(NOT name MATCHES "^zizir::vessil::(Kern(Scalar|Avx2|Avx512)|Block(Scalar|Avx2|Vnni))\\(")
      message(FATAL_ERROR "${obj} exports ${name}")
    endif()
  endforeach()
  list(LENGTH names count)
  if(NOT count EQUAL 2)
    message(FATAL_ERROR "${obj} exports ${count} symbols, not its table and its block")
  endif()
endforeach()
