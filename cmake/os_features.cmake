# Which of the faster or safer calls that only some POSIX systems have this
# one offers, each tested by compiling a use of it. The results are written
# into os_config.h (from src/os/posix/os_config.h.in) in the build tree, as
# DROMEL_HAVE_<NAME>: the POSIX layer takes a call where it is 1 and its
# portable form elsewhere; DROMEL_OS_CONFIG_DIR is the folder that holds it.
# DROMEL_PORTABLE=ON takes the portable forms of the Linux-only calls here
# too, so that the paths of macOS and the BSDs are built and tested on Linux.
include(CheckCXXSourceCompiles)

option(DROMEL_PORTABLE "Use only the portable POSIX calls, as on macOS and the BSDs" OFF)

# dromel_os_feature(NAME LINUX_ONLY CODE): tests CODE, a function body
# that uses the call, and records the result in DROMEL_HAVE_NAME.
function(dromel_os_feature name linux_only code)
  if(DROMEL_PORTABLE AND linux_only)
    set(DROMEL_HAVE_${name} 0 PARENT_SCOPE)
    return()
  endif()
  check_cxx_source_compiles("
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>
#if __has_include(<sys/sendfile.h>)
#include <sys/sendfile.h>
#endif
#if __has_include(<sys/un.h>)
#include <sys/socket.h>
#include <sys/un.h>
#endif
int main() { ${code} }" DROMEL_TEST_${name})
  if(DROMEL_TEST_${name})
    set(DROMEL_HAVE_${name} 1 PARENT_SCOPE)
  else()
    set(DROMEL_HAVE_${name} 0 PARENT_SCOPE)
  endif()
endfunction()

# An unnamed new file that vanishes if the run is killed.
dromel_os_feature(O_TMPFILE ON "return open(\".\", O_TMPFILE | O_WRONLY, 0600);")
# Naming such a file through /proc/self/fd.
dromel_os_feature(PROC_SELF_FD_LINK ON
  "return linkat(AT_FDCWD, \"/proc/self/fd/3\", AT_FDCWD, \"n\", AT_SYMLINK_FOLLOW);")
# Exchanging two names of a folder in one step.
dromel_os_feature(RENAME_EXCHANGE ON "return renameat2(AT_FDCWD, \"a\", AT_FDCWD, \"b\", RENAME_EXCHANGE);")
# A socket bound to a name of no file, freed when the process ends (Linux's
# abstract namespace; elsewhere such a name is a file's).
dromel_os_feature(ABSTRACT_SOCKET ON "sockaddr_un a{}; a.sun_family = AF_UNIX; return __linux__ + bind(socket(AF_UNIX, SOCK_STREAM, 0), reinterpret_cast<sockaddr*>(&a), sizeof(sa_family_t) + 2);")
# Starting the write-back of a file's pages without waiting for it.
dromel_os_feature(SYNC_FILE_RANGE ON "return sync_file_range(0, 0, 0, SYNC_FILE_RANGE_WRITE);")
# The processors this process may run on.
dromel_os_feature(SCHED_GETAFFINITY ON "cpu_set_t set; return sched_getaffinity(0, sizeof set, &set) + CPU_COUNT(&set);")
# How much memory the system can give: Linux's /proc/meminfo, or what it has free.
dromel_os_feature(PROC_MEMINFO ON "return __linux__ - 1;")
dromel_os_feature(AVPHYS_PAGES ON "return sysconf(_SC_AVPHYS_PAGES) > 0;")
# Which pages of a mapping are in the system's cache.
dromel_os_feature(MINCORE ON "unsigned char in = 0; return mincore(nullptr, 1, &in);")
# Reading a file into the system's cache without copying it: sent to the
# null device.
dromel_os_feature(SENDFILE ON "return static_cast<int>(sendfile(1, 0, nullptr, 1));")
# macOS: a sync that reaches the drive's own storage.
dromel_os_feature(F_FULLFSYNC OFF "return fcntl(0, F_FULLFSYNC);")

set(DROMEL_OS_FEATURES O_TMPFILE PROC_SELF_FD_LINK RENAME_EXCHANGE ABSTRACT_SOCKET SYNC_FILE_RANGE SCHED_GETAFFINITY PROC_MEMINFO AVPHYS_PAGES MINCORE SENDFILE F_FULLFSYNC)
set(DROMEL_OS_CONFIG_DIR "${PROJECT_BINARY_DIR}/generated")
configure_file("${PROJECT_SOURCE_DIR}/src/os/posix/os_config.h.in" "${DROMEL_OS_CONFIG_DIR}/os_config.h")
set(dromel_found)
foreach(feature ${DROMEL_OS_FEATURES})
  list(APPEND dromel_found DROMEL_HAVE_${feature}=${DROMEL_HAVE_${feature}})
endforeach()
message(STATUS "dromel OS features: ${dromel_found}")
