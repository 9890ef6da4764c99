# Assembles a runtime bundle directory: copies the libraries into OUT/lib and writes
# OUT/manifest.json naming the interface version and the SHA-256 of every file, so the
# binding finds and verifies our runtime exactly as it would any other build.
# Inputs: OUT, ID, ABI, RELEASE, LIBS (";"-separated library paths, load order).
file(REMOVE_RECURSE "${OUT}")
file(MAKE_DIRECTORY "${OUT}/lib")
set(libraries "")
set(files "")
foreach(lib IN LISTS LIBS)
  get_filename_component(name "${lib}" NAME)
  file(COPY_FILE "${lib}" "${OUT}/lib/${name}")
  file(SHA256 "${OUT}/lib/${name}" digest)
  if(libraries)
    string(APPEND libraries ", ")
    string(APPEND files ",\n")
  endif()
  string(APPEND libraries "\"lib/${name}\"")
  string(APPEND files "      \"lib/${name}\": \"${digest}\"")
endforeach()
file(WRITE "${OUT}/manifest.json" "{
  \"schema_version\": 2,
  \"runtime\": {
    \"id\": \"${ID}\",
    \"release_version\": \"${RELEASE}\",
    \"corvel_abi\": \"${ABI}\",
    \"platform\": {\"os\": \"linux\", \"arch\": \"x86_64\"},
    \"backend\": {\"kind\": \"cpu\"},
    \"libraries\": [${libraries}],
    \"files\": {
${files}
    }
  },
  \"build\": {\"source\": \"corvel stand-in runtime\"}
}
")
