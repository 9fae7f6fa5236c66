/* switching_file: a FUSE file system holding one read-only file, "package.zip", whose bytes come
 * from one file to the first reads and from another after them: every byte read is the first
 * file's until <after> bytes have been served in all, and the second's from then on, whatever
 * the offsets asked for. Its size is the first file's; the second is read as if cut or padded
 * with zeros to it. A package on a share whose server an attacker runs can behave the same way.
 *
 *   switching_file <first> <second> <after> <mount point>
 *
 * Reads reach it as the reader made them (direct_io: no page cache in between, no read-ahead),
 * one at a time (single-threaded). It mounts, then goes to the background, so that it has
 * returned once the mount is there; it ends when the mount is taken away (fusermount3 -u).
 * Exit status 0 when mounted; 77, with the reason on standard error, when FUSE can't be had here
 * (no /dev/fuse, no permission to mount); 1 for any other failure. */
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

static const char* kName = "/package.zip";

struct content {
  char* bytes;
  size_t size;
};

static struct content first;
static struct content second;
static uint64_t switch_after;
static uint64_t served; /* bytes handed out so far, by every read */

static int read_whole(const char* path, struct content* out) {
  FILE* f = fopen(path, "rb");
  if (f == NULL) return -1;
  size_t room = 1 << 16;
  out->bytes = malloc(room);
  out->size = 0;
  for (;;) {
    if (out->bytes == NULL) break;
    size_t got = fread(out->bytes + out->size, 1, room - out->size, f);
    out->size += got;
    if (out->size < room) break;
    room *= 2;
    out->bytes = realloc(out->bytes, room);
  }
  int failed = out->bytes == NULL || ferror(f);
  fclose(f);
  return failed ? -1 : 0;
}

static int sf_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  (void)fi;
  memset(st, 0, sizeof *st);
  if (strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  if (strcmp(path, kName) != 0) return -ENOENT;
  st->st_mode = S_IFREG | 0444;
  st->st_nlink = 1;
  st->st_size = (off_t)first.size;
  return 0;
}

static int sf_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t off, struct fuse_file_info* fi,
                      enum fuse_readdir_flags flags) {
  (void)off;
  (void)fi;
  (void)flags;
  if (strcmp(path, "/") != 0) return -ENOENT;
  fill(buf, ".", NULL, 0, 0);
  fill(buf, "..", NULL, 0, 0);
  fill(buf, kName + 1, NULL, 0, 0);
  return 0;
}

static int sf_open(const char* path, struct fuse_file_info* fi) {
  if (strcmp(path, kName) != 0) return -ENOENT;
  if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EACCES;
  fi->direct_io = 1;
  return 0;
}

static char byte_at(const struct content* c, uint64_t at) { return at < c->size ? c->bytes[at] : 0; }

static int sf_read(const char* path, char* buf, size_t n, off_t off, struct fuse_file_info* fi) {
  (void)path;
  (void)fi;
  if (off < 0 || (uint64_t)off >= first.size) return 0;
  if (n > first.size - (uint64_t)off) n = first.size - (uint64_t)off;
  for (size_t i = 0; i < n; ++i) {
    const struct content* from = served < switch_after ? &first : &second;
    buf[i] = byte_at(from, (uint64_t)off + i);
    ++served;
  }
  return (int)n;
}

static const struct fuse_operations ops = {
    .getattr = sf_getattr,
    .readdir = sf_readdir,
    .open = sf_open,
    .read = sf_read,
};

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: switching_file <first> <second> <after> <mount point>\n");
    return 1;
  }
  if (read_whole(argv[1], &first) != 0 || read_whole(argv[2], &second) != 0) {
    perror("switching_file: can't read the files to serve");
    return 1;
  }
  char* end = NULL;
  switch_after = strtoull(argv[3], &end, 10);
  if (end == argv[3] || *end != '\0') {
    fprintf(stderr, "switching_file: <after> is not a number: %s\n", argv[3]);
    return 1;
  }
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    fprintf(stderr, "no usable /dev/fuse here (%s)\n", strerror(errno));
    return 77;
  }
  char* fargv[] = {argv[0], NULL};
  struct fuse_args args = FUSE_ARGS_INIT(1, fargv);
  struct fuse* fuse = fuse_new(&args, &ops, sizeof ops, NULL);
  if (fuse == NULL) return 1;
  if (fuse_mount(fuse, argv[4]) != 0) {
    fprintf(stderr, "can't mount a FUSE file system at %s (mounting takes root, or a fusermount3 that allows it)\n",
            argv[4]);
    fuse_destroy(fuse);
    return 77;
  }
  if (fuse_daemonize(0) != 0) {
    fuse_unmount(fuse);
    fuse_destroy(fuse);
    return 1;
  }
  const int looped = fuse_loop(fuse);
  fuse_unmount(fuse);
  fuse_destroy(fuse);
  return looped == 0 ? 0 : 1;
}
