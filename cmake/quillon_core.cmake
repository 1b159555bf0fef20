# The engine and the network library: plain C++ with no Python header, built alike by
# everything that uses them (the extension, the core test, the benchmarks). Include it
# before defining other targets, so that the sanitizer flags reach them too.
include_guard(GLOBAL)

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)

# The checking build (make check): AddressSanitizer and UndefinedBehaviorSanitizer on
# everything compiled below, every report fatal, plus the standard library's own checks.
option(QUILLON_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(QUILLON_SANITIZE)
  set(SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_compile_options(${SANITIZE_FLAGS})
  add_compile_definitions(_GLIBCXX_ASSERTIONS)
  add_link_options(${SANITIZE_FLAGS})
endif()

include(${CMAKE_CURRENT_LIST_DIR}/mimalloc.cmake)

get_filename_component(QUILLON_ROOT ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)
file(GLOB QUILLON_CORE_SOURCES CONFIGURE_DEPENDS ${QUILLON_ROOT}/engine/*.cpp ${QUILLON_ROOT}/nn/*.cpp)
add_library(quillon_core STATIC ${QUILLON_CORE_SOURCES})
set_target_properties(quillon_core PROPERTIES POSITION_INDEPENDENT_CODE ON)  # linked into the shared extension
target_compile_options(quillon_core PUBLIC -Wall -Wextra
  -ffp-contract=off)  # no fused multiply-add: gradients must round exactly as written
target_link_libraries(quillon_core PUBLIC mimalloc)
