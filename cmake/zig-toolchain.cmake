# Cross-builds with zig's clang, for the portable wheels (scripts/wheels).
#
# zig links against stubs of any glibc version it is told, so the wheel asks
# for nothing newer than that version on the board, and it links its own
# libc++ and libc++abi statically, so the board needs no libstdc++ (only
# libgcc_s, see LORV_ZIG_UNWINDER, which every glibc system has). A
# distribution's cross g++ links against that distribution's glibc instead
# and so lifts the floor to its version.
#
# Set with -D (scripts/wheels passes them through scikit-build-core):
#   LORV_ZIG         the zig executable (the `ziglang` package on PyPI ships one)
#   LORV_ZIG_TARGET  zig's target with the glibc floor, e.g. aarch64-linux-gnu.2.17
#   LORV_ZIG_CPU     zig's -mcpu value; empty for the architecture's baseline
#   LORV_ZIG_UNWINDER  the target's libgcc_s.so.1, linked against so that C++
#                    unwinding goes through the unwinder glibc itself uses
#                    (pthread_exit unwinds with libgcc_s); zig would link its
#                    own libunwind statically, and the two do not mix
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES LORV_ZIG LORV_ZIG_TARGET LORV_ZIG_CPU LORV_ZIG_UNWINDER)
foreach(var LORV_ZIG LORV_ZIG_TARGET LORV_ZIG_UNWINDER)
  if(NOT ${var})
    message(FATAL_ERROR "zig-toolchain.cmake needs -D${var}=...")
  endif()
endforeach()

string(REGEX MATCH "^[^-]+" target_arch "${LORV_ZIG_TARGET}")
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${target_arch})

set(zig_flags -target ${LORV_ZIG_TARGET})
if(LORV_ZIG_CPU)
  list(APPEND zig_flags -mcpu=${LORV_ZIG_CPU})
endif()
set(CMAKE_C_COMPILER "${LORV_ZIG}" cc ${zig_flags})
set(CMAKE_CXX_COMPILER "${LORV_ZIG}" c++ ${zig_flags})

# The archiver must read the target's objects; zig brings llvm-ar.
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "\"${LORV_ZIG}\" ar qc <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "\"${LORV_ZIG}\" ar q <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_FINISH "\"${LORV_ZIG}\" ranlib <TARGET>")
endforeach()

# Programs and headers of the build machine stay usable (the host's Python
# runs the build); the target's Python headers come in as a path.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# Strip at link time: the build machine's strip may not read the target's
# objects (scripts/wheels turns scikit-build-core's install strip off).
set(CMAKE_SHARED_LINKER_FLAGS_INIT -s)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -s)
set(CMAKE_EXE_LINKER_FLAGS_INIT -s)

# The _Unwind_* functions come from the shared libgcc_s, so the linker takes
# none of them from zig's libunwind.
set(CMAKE_C_STANDARD_LIBRARIES_INIT "\"${LORV_ZIG_UNWINDER}\"")
set(CMAKE_CXX_STANDARD_LIBRARIES_INIT "\"${LORV_ZIG_UNWINDER}\"")

# CMake's own checks (FindThreads and the like) compile and archive only:
# a test executable would link against the target's libgcc_s, which asks for
# a newer glibc than the floor (_dl_find_object, 2.35), and the linker
# refuses that for an executable though it is fine for a shared object that
# the board's own libgcc_s satisfies at run time.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
