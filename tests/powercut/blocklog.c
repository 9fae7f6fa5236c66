/* blocklog: a FUSE file system holding one file, "disk", whose bytes live in a backing file and
 * whose every write and flush is appended to a log, so that a loop device over "disk" records
 * what a file system on it sent to its block device, in order.
 *
 *   blocklog <backing file> <log file> <mount point> [FUSE options]
 *
 * Log records (little-endian): 'W' u64 offset u32 length, then the bytes written; 'F' u64 0
 * u32 0 for each flush (fsync) of "disk", which the loop device issues for every flush request.
 * Each record is written whole before the request is answered, so the log is the order in
 * which the device acknowledged the requests. */
#define FUSE_USE_VERSION 31
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int backing = -1;
static int logfd = -1;
static off_t disk_size;

static int write_all(int fd, const void* buf, size_t n) {
  const char* p = buf;
  while (n > 0) {
    ssize_t got = write(fd, p, n);
    if (got < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    p += got;
    n -= (size_t)got;
  }
  return 0;
}

static int log_record(char type, uint64_t offset, const char* data, uint32_t length) {
  char head[13];
  head[0] = type;
  memcpy(head + 1, &offset, 8);
  memcpy(head + 9, &length, 4);
  int rc = write_all(logfd, head, sizeof head);
  if (rc == 0 && length > 0) rc = write_all(logfd, data, length);
  return rc;
}

static int bl_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  (void)fi;
  memset(st, 0, sizeof *st);
  if (strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  if (strcmp(path, "/disk") != 0) return -ENOENT;
  st->st_mode = S_IFREG | 0600;
  st->st_nlink = 1;
  st->st_size = disk_size;
  return 0;
}

static int bl_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t off, struct fuse_file_info* fi,
                      enum fuse_readdir_flags flags) {
  (void)off;
  (void)fi;
  (void)flags;
  if (strcmp(path, "/") != 0) return -ENOENT;
  fill(buf, ".", NULL, 0, 0);
  fill(buf, "..", NULL, 0, 0);
  fill(buf, "disk", NULL, 0, 0);
  return 0;
}

static int bl_open(const char* path, struct fuse_file_info* fi) {
  if (strcmp(path, "/disk") != 0) return -ENOENT;
  /* No page cache of ours in between: every write of the loop device reaches the log at once. */
  fi->direct_io = 1;
  return 0;
}

static int bl_read(const char* path, char* buf, size_t n, off_t off, struct fuse_file_info* fi) {
  (void)path;
  (void)fi;
  ssize_t got = pread(backing, buf, n, off);
  return got < 0 ? -errno : (int)got;
}

static int bl_write(const char* path, const char* buf, size_t n, off_t off, struct fuse_file_info* fi) {
  (void)path;
  (void)fi;
  if (off + (off_t)n > disk_size) return -ENOSPC;
  int rc = log_record('W', (uint64_t)off, buf, (uint32_t)n);
  if (rc != 0) return rc;
  size_t done = 0;
  while (done < n) {
    ssize_t put = pwrite(backing, buf + done, n - done, off + (off_t)done);
    if (put < 0) return -errno;
    done += (size_t)put;
  }
  return (int)n;
}

static int bl_fsync(const char* path, int datasync, struct fuse_file_info* fi) {
  (void)path;
  (void)datasync;
  (void)fi;
  return log_record('F', 0, NULL, 0);
}

static const struct fuse_operations ops = {
    .getattr = bl_getattr,
    .readdir = bl_readdir,
    .open = bl_open,
    .read = bl_read,
    .write = bl_write,
    .fsync = bl_fsync,
};

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: blocklog <backing file> <log file> <mount point> [FUSE options]\n");
    return 2;
  }
  backing = open(argv[1], O_RDWR);
  if (backing < 0) {
    perror(argv[1]);
    return 1;
  }
  struct stat st;
  if (fstat(backing, &st) != 0) {
    perror(argv[1]);
    return 1;
  }
  disk_size = st.st_size;
  logfd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
  if (logfd < 0) {
    perror(argv[2]);
    return 1;
  }
  /* Single-threaded and in the foreground: requests are answered one at a time, in order. */
  char* fargs[16];
  int fargc = 0;
  fargs[fargc++] = argv[0];
  fargs[fargc++] = "-f";
  fargs[fargc++] = "-s";
  fargs[fargc++] = argv[3];
  for (int i = 4; i < argc && fargc < 15; ++i) fargs[fargc++] = argv[i];
  fargs[fargc] = NULL;
  return fuse_main(fargc, fargs, &ops, NULL);
}
