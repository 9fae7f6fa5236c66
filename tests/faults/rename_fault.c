// A library that the native end-to-end tests preload into the updater (LD_PRELOAD) to make one
// rename fail as a failing disk would: every rename whose destination is the path in
// HT_FAIL_RENAME_ONTO fails with EIO, an error the updater neither waits on (as on a file a
// program holds) nor can get round. Every other call goes to the C library unchanged.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// Whether `path` (relative to the folder `dir` unless absolute) is the marked destination.
static int isMarked(int dir, const char* path) {
  const char* marked = getenv("HT_FAIL_RENAME_ONTO");
  if (marked == NULL || *marked == '\0' || path == NULL) return 0;
  if (path[0] == '/') return strcmp(path, marked) == 0;
  char folder[PATH_MAX];
  if (dir == AT_FDCWD) {
    if (getcwd(folder, sizeof folder) == NULL) return 0;
  } else {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
    const ssize_t n = readlink(link, folder, sizeof folder - 1);
    if (n < 0) return 0;
    folder[n] = '\0';
  }
  char full[2 * PATH_MAX];
  snprintf(full, sizeof full, "%s/%s", folder, path);
  return strcmp(full, marked) == 0;
}

static void* next(const char* name) {
  return dlsym(RTLD_NEXT, name);
}

int rename(const char* from, const char* to) {
  if (isMarked(AT_FDCWD, to)) {
    errno = EIO;
    return -1;
  }
  int (*real)(const char*, const char*) = (int (*)(const char*, const char*))next("rename");
  return real(from, to);
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
  if (isMarked(toDir, to)) {
    errno = EIO;
    return -1;
  }
  int (*real)(int, const char*, int, const char*) = (int (*)(int, const char*, int, const char*))next("renameat");
  return real(fromDir, from, toDir, to);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) {
  if (isMarked(toDir, to)) {
    errno = EIO;
    return -1;
  }
  int (*real)(int, const char*, int, const char*, unsigned int) =
      (int (*)(int, const char*, int, const char*, unsigned int))next("renameat2");
  if (real == NULL) {
    errno = ENOSYS;
    return -1;
  }
  return real(fromDir, from, toDir, to, flags);
}
