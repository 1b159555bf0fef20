# mimalloc (third_party/mimalloc, version 3.4.3), built as one unit that does not
# replace malloc: only the engine's blocks come from it. With sanitizers on, it tells
# AddressSanitizer about every block it hands out and takes back.
enable_language(C)
add_library(mimalloc STATIC ${CMAKE_CURRENT_LIST_DIR}/../third_party/mimalloc/src/static.c)
target_include_directories(mimalloc SYSTEM PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../third_party/mimalloc/include)
# MI_NO_GETENV: the module reads no environment variables, the allocator neither.
target_compile_definitions(mimalloc PRIVATE MI_STATIC_LIB MI_DEBUG=0 MI_NO_GETENV
  $<$<BOOL:${QUILLON_SANITIZE}>:MI_TRACK_ASAN=1>)
target_compile_options(mimalloc PRIVATE -fvisibility=hidden -w)  # third-party: its warnings are not ours
target_link_libraries(mimalloc PRIVATE quillon_options)  # the sanitizers of make check
set_target_properties(mimalloc PROPERTIES POSITION_INDEPENDENT_CODE ON)
