# Build settings shared by every target of the project, carried by one INTERFACE target.
option(ZEB_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(ZEB_TSAN "Build with ThreadSanitizer" OFF)
option(ZEB_FUZZ "Build the libFuzzer targets of tests/fuzz (clang), with AddressSanitizer and \
UndefinedBehaviorSanitizer" OFF)
option(ZEB_WERROR "Treat compiler warnings as errors (scripts/test turns it on)" OFF)

add_library(zeb_flags INTERFACE)
target_compile_features(zeb_flags INTERFACE cxx_std_17)
target_compile_options(zeb_flags INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wformat=2
  -Wconversion -Wcast-qual -Wmissing-declarations)
# Debian's hardening: a protected stack, stack clash probes, control-flow protection, checked
# string and memory functions (which need an optimised build), position-independent programs,
# and relocations read-only and bound at start (below). scripts/test checks the binaries with
# hardening-check.
target_compile_options(zeb_flags INTERFACE
  -fstack-protector-strong -fstack-clash-protection -fcf-protection
  $<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2>)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)
# Not -Wnull-dereference: at -O2 GCC reports it on paths inlined from Boost.Asio's scheduler and
# the JSON library's accessors, which no change here can meet.
if(ZEB_WERROR)
  target_compile_options(zeb_flags INTERFACE -Werror)
endif()
# Only the libraries a binary calls are recorded as needed: every other one costs each start
# its loading and relocation, and resident memory.
target_link_options(zeb_flags INTERFACE -Wl,-z,relro -Wl,-z,now -Wl,--as-needed)
# Boost.Log is linked as a shared library; the placeholders setting silences a
# deprecation notice that Boost 1.74's own headers trigger.
target_compile_definitions(zeb_flags INTERFACE BOOST_LOG_DYN_LINK BOOST_BIND_GLOBAL_PLACEHOLDERS)

if(ZEB_SANITIZE)
  target_compile_options(zeb_flags INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                             -fno-sanitize-recover=undefined)
  target_link_options(zeb_flags INTERFACE -fsanitize=address,undefined)
endif()
if(ZEB_TSAN)
  # GCC warns that ThreadSanitizer cannot see the fences in the library headers (Boost.Asio's
  # atomics); the agent's own code uses none, so that warning is no error here.
  target_compile_options(zeb_flags INTERFACE -fsanitize=thread -fno-omit-frame-pointer
                                             -Wno-error=tsan)
  target_link_options(zeb_flags INTERFACE -fsanitize=thread)
endif()
if(ZEB_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ZEB_FUZZ needs clang: configure with CC=clang-14 CXX=clang++-14")
  endif()
  # Everything is instrumented for coverage; the fuzz targets alone link libFuzzer's main.
  target_compile_options(zeb_flags INTERFACE -fsanitize=fuzzer-no-link,address,undefined
                                             -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(zeb_flags INTERFACE -fsanitize=address,undefined)
endif()
