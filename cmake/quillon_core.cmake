# The engine and the network library: plain C++ with no Python header, built alike by
# everything that uses them (the extension, the core test, the benchmarks).
include_guard(GLOBAL)

get_filename_component(QUILLON_ROOT ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)

# What every target of ours is compiled and linked with; quillon_core passes it on.
add_library(quillon_options INTERFACE)
target_compile_features(quillon_options INTERFACE cxx_std_20)
target_compile_options(quillon_options INTERFACE
  -ffp-contract=off)  # no fused multiply-add: gradients must round exactly as written

# The checking build (make check): AddressSanitizer and UndefinedBehaviorSanitizer on
# our targets and mimalloc, every report fatal, plus the standard library's own checks.
option(QUILLON_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(QUILLON_SANITIZE)
  set(sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_compile_options(quillon_options INTERFACE ${sanitize_flags})
  target_compile_definitions(quillon_options INTERFACE _GLIBCXX_ASSERTIONS)
  target_link_options(quillon_options INTERFACE ${sanitize_flags})
endif()

# Warnings for our own sources, given PRIVATE to each target that compiles them.
set(QUILLON_WARNINGS -Wall -Wextra)
# Clang warns where a vector of neurons or layers destroys its elements: the classes have
# virtual functions and, by design, no virtual destructor, each being destroyed as itself
# (nn/module.hpp). Marking them final would say so too, but changes how their calls are
# inlined: the networks' calls on nodes took 3 to 6 % longer (make bench).
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND QUILLON_WARNINGS -Wno-delete-non-abstract-non-virtual-dtor)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/mimalloc.cmake)

add_library(quillon_core STATIC
  ${QUILLON_ROOT}/engine/backward.cpp
  ${QUILLON_ROOT}/engine/node_allocator.cpp
  ${QUILLON_ROOT}/engine/operands.cpp
  ${QUILLON_ROOT}/engine/ops.cpp
  ${QUILLON_ROOT}/engine/parameters.cpp
  ${QUILLON_ROOT}/engine/weighted_sum.cpp
  ${QUILLON_ROOT}/nn/array_input.cpp
  ${QUILLON_ROOT}/nn/input_checks.cpp
  ${QUILLON_ROOT}/nn/layer.cpp
  ${QUILLON_ROOT}/nn/mlp.cpp
  ${QUILLON_ROOT}/nn/neuron.cpp
  ${QUILLON_ROOT}/nn/optimiser_steps.cpp
  ${QUILLON_ROOT}/nn/row_evaluation.cpp)
# sqrt without errno: the same correctly rounded result, but a loop that can vectorise.
set_source_files_properties(${QUILLON_ROOT}/nn/optimiser_steps.cpp PROPERTIES COMPILE_OPTIONS -fno-math-errno)
set_target_properties(quillon_core PROPERTIES POSITION_INDEPENDENT_CODE ON)  # linked into the shared extension
# What the C library offers to give memory back and to read the address-space cap
# (engine/node_allocator.cpp, and the core test's exhausted address space): glibc has
# both, macOS the cap alone, Windows neither.
include(CheckCXXSymbolExists)
check_cxx_symbol_exists(malloc_trim malloc.h QUILLON_HAVE_MALLOC_TRIM)
check_cxx_symbol_exists(RLIMIT_AS sys/resource.h QUILLON_HAVE_RLIMIT_AS)
target_compile_definitions(quillon_core PUBLIC
  $<$<BOOL:${QUILLON_HAVE_MALLOC_TRIM}>:QUILLON_HAVE_MALLOC_TRIM>
  $<$<BOOL:${QUILLON_HAVE_RLIMIT_AS}>:QUILLON_HAVE_RLIMIT_AS>)
# Includes are written from the project root ("engine/node.hpp").
target_include_directories(quillon_core PUBLIC ${QUILLON_ROOT})
target_compile_options(quillon_core PRIVATE ${QUILLON_WARNINGS})
target_link_libraries(quillon_core PUBLIC quillon_options mimalloc)
