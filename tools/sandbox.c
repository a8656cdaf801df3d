/* The sandbox of the end-to-end tests and the demo: runs one command in a
 * private mount namespace, so that the program can use its fixed paths
 * without touching this machine:
 *   ROOT/korvanex  is mounted on /opt/korvanex
 *   ROOT/vair      is mounted on /vair (the storage-pool mount root)
 *   FAKEBIN/...    (with --fakebin) are placed in /usr/bin (fake virsh, ssh, ...)
 *   FAKESBIN/...   (with --fakesbin) are placed in /usr/sbin (fake lvcreate,
 *                  lsmod, ...; "/sbin/..." paths reach them, as /sbin is a
 *                  link to /usr/sbin on Debian 12)
 * With --share SOURCE PATH (repeatable), the directory PATH of the sandbox
 * (below /vair, say "/vair/NFS/nfs1"; it must exist) is a mount of its own
 * whose source in the mount table is the text SOURCE, as a node's NFS share
 * or ACFS is ("nas01.corp.local:/export/nfs1", "/dev/vairacfs/acfs1"): an
 * overlay whose upper layer is that very directory, so that what the
 * program writes there is in the test's directory, and what a stand-in
 * makes there from outside (a new volume's file) is seen inside. Its work
 * directory is PATH's parent + "/.kx-share-work-" + PATH's last component,
 * on the same mount as PATH. The mount's type reads "overlay".
 * With --private-dev, /dev is an overlay of the machine's /dev with a private
 * upper layer: the device nodes are the machine's, but links and directories
 * that a fake makes there (/dev/mapper/...) stay inside the namespace.
 * The namespace sees the machine's root file system through an overlay whose
 * upper layer is a tmpfs: /opt/korvanex, /vair and /usr/bin can be changed
 * inside it while nothing outside changes. /proc, /sys, /dev, /tmp, /run,
 * /var/tmp, /root and /home are the machine's own (bound), so files that a
 * test keeps under /tmp are shared with it. The command runs in the current
 * directory (PWD names it) and keeps the process id of this program (it is
 * exec'd), so a test can signal it directly. Needs root.
 *
 * It is one process that makes every mount itself: the tests start it for
 * every run of the program, thousands of times, and on a busy machine every
 * program started costs its share of a wait for a CPU.
 *
 * usage: sandbox --root ROOT [--fakebin FAKEBIN] [--fakesbin FAKESBIN]
 *                [--share SOURCE PATH]... [--private-dev] [--] command [args...]
 * Exits 125 when the sandbox cannot be made; 126 or 127 when the command
 * cannot be started (not executable, not found), as a shell does. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#define BASE "/mnt"

static void die(const char* format, ...) {
  va_list args;
  va_start(args, format);
  fputs("sandbox: ", stderr);
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
  va_end(args);
  exit(125);
}

static void usage(void) {
  die("usage: tools/sandbox --root ROOT [--fakebin FAKEBIN] [--fakesbin FAKESBIN] [--share SOURCE PATH]... "
      "[--private-dev] [--] command [args...]");
}

/* PATH joined with SUFFIX, or the end of the run when it does not fit. */
static void join(char* out, const char* path, const char* suffix) {
  if (snprintf(out, PATH_MAX, "%s%s", path, suffix) >= PATH_MAX) die("path too long: %s%s", path, suffix);
}

/* mkdir -p */
static void make_directories(const char* path) {
  char buffer[PATH_MAX];
  join(buffer, path, "");
  for (char* p = buffer + 1;; ++p) {
    if (*p == '/' || *p == '\0') {
      char saved = *p;
      *p = '\0';
      if (mkdir(buffer, 0755) != 0 && errno != EEXIST) die("cannot create %s: %s", buffer, strerror(errno));
      struct stat st;
      if (stat(buffer, &st) != 0 || !S_ISDIR(st.st_mode)) die("not a directory: %s", buffer);
      *p = saved;
      if (saved == '\0') break;
    }
  }
}

static void make_directory(const char* path) {
  if (mkdir(path, 0755) != 0) die("cannot create %s: %s", path, strerror(errno));
}

/* The absolute, resolved form of an existing directory. */
static char* directory_of(const char* path, const char* what) {
  char* resolved = realpath(path, NULL);
  struct stat st;
  if (!resolved || stat(resolved, &st) != 0 || !S_ISDIR(st.st_mode)) die("%s is no directory: %s", what, path);
  return resolved;
}

static void mount_or_die(const char* source, const char* target, const char* type, unsigned long flags,
                         const char* options) {
  if (mount(source, target, type, flags, options) != 0)
    die("cannot mount %s on %s: %s", source ? source : type, target, strerror(errno));
}

static int is_directory(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

/* Whether PATH is a mount point of this namespace (its line in mountinfo). */
static int is_mount_point(const char* path) {
  FILE* table = fopen("/proc/self/mountinfo", "r");
  if (!table) return 0;
  char* line = NULL;
  size_t size = 0;
  int found = 0;
  while (!found && getline(&line, &size, table) > 0) {
    char point[PATH_MAX];
    /* id parent major:minor root mount-point ... (blanks in paths are
     * written as \040; the paths asked about here have none) */
    if (sscanf(line, "%*s %*s %*s %*s %4095s", point) == 1 && strcmp(point, path) == 0) found = 1;
  }
  free(line);
  fclose(table);
  return found;
}

/* Copies the file FROM to TO with mode 0755, replacing what stands there. */
static void install_program(const char* from, const char* to) {
  int in = open(from, O_RDONLY | O_CLOEXEC);
  if (in < 0) die("cannot read %s: %s", from, strerror(errno));
  if (unlink(to) != 0 && errno != ENOENT) die("cannot replace %s: %s", to, strerror(errno));
  int out = open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
  if (out < 0) die("cannot create %s: %s", to, strerror(errno));
  char buffer[65536];
  for (;;) {
    ssize_t n = read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die("cannot read %s: %s", from, strerror(errno));
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out, buffer + done, (size_t)(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) die("cannot write %s: %s", to, strerror(errno));
      done += w;
    }
  }
  if (fchmod(out, 0755) != 0 || close(out) != 0) die("cannot write %s: %s", to, strerror(errno));
  close(in);
}

/* The share PATH of the sandbox (see --share) as a mount whose source is
 * SOURCE; NUMBER tells the shares apart. Called before the chroot, so every
 * path is under BASE "/root". */
static void mount_share(const char* source, const char* path, int number) {
  if (path[0] != '/' || strstr(path, "/..") || strchr(path, ',') || strchr(path, ':'))
    die("--share needs an absolute path without \"..\", \",\" or \":\": %s", path);
  char target[PATH_MAX], lower[PATH_MAX], work[PATH_MAX], options[3 * PATH_MAX + 64];
  join(target, BASE "/root", path);
  if (!is_directory(target)) die("--share: no directory %s", path);
  snprintf(lower, sizeof lower, BASE "/share-lower-%d", number);
  make_directory(lower);
  const char* name = strrchr(target, '/');
  if (snprintf(work, sizeof work, "%.*s/.kx-share-work-%s", (int)(name - target), target, name + 1) >= PATH_MAX)
    die("path too long: %s", path);
  make_directories(work);
  if (snprintf(options, sizeof options, "lowerdir=%s,upperdir=%s,workdir=%s", lower, target, work) >=
      (int)sizeof options)
    die("path too long: %s", path);
  mount_or_die(source, target, "overlay", 0, options);
}

static int visible(const struct dirent* entry) { return entry->d_name[0] != '.'; }

/* Every regular file of DIR (links followed, as the shell's [ -f ]) into
 * TARGET, executable. */
static void copy_programs(const char* dir, const char* target) {
  struct dirent** entries;
  int count = scandir(dir, &entries, visible, alphasort);
  if (count < 0) die("cannot list %s: %s", dir, strerror(errno));
  for (int i = 0; i < count; ++i) {
    char from[PATH_MAX], to[PATH_MAX], name[PATH_MAX];
    join(name, "/", entries[i]->d_name);
    join(from, dir, name);
    join(to, target, name);
    struct stat st;
    if (stat(from, &st) == 0 && S_ISREG(st.st_mode)) install_program(from, to);
    free(entries[i]);
  }
  free(entries);
}

int main(int argc, char** argv) {
  const char* root_arg = NULL;
  const char* fakebin_arg = NULL;
  const char* fakesbin_arg = NULL;
  int private_dev = 0;
  /* --share SOURCE PATH, in argv: the index of each SOURCE */
  int shares[64];
  int share_count = 0;
  int i = 1;
  while (i < argc) {
    const char* a = argv[i];
    if ((!strcmp(a, "--root") || !strcmp(a, "--fakebin") || !strcmp(a, "--fakesbin")) && i + 1 >= argc) usage();
    if (!strcmp(a, "--share")) {
      if (i + 2 >= argc) usage();
      if (share_count == (int)(sizeof shares / sizeof shares[0])) die("too many shares");
      shares[share_count++] = i + 1;
      i += 3;
    } else if (!strcmp(a, "--root")) {
      root_arg = argv[i + 1];
      i += 2;
    } else if (!strcmp(a, "--fakebin")) {
      fakebin_arg = argv[i + 1];
      i += 2;
    } else if (!strcmp(a, "--fakesbin")) {
      fakesbin_arg = argv[i + 1];
      i += 2;
    } else if (!strcmp(a, "--private-dev")) {
      private_dev = 1;
      ++i;
    } else if (!strcmp(a, "--")) {
      ++i;
      break;
    } else if (a[0] == '-') {
      die("unknown option %s", a);
    } else {
      break;
    }
  }
  if (i >= argc) usage();
  if (!root_arg || !*root_arg) die("--root is required");
  if (geteuid() != 0) die("must run as root");

  make_directories(root_arg);
  char* root_dir = directory_of(root_arg, "--root");
  char* fakebin = fakebin_arg && *fakebin_arg ? directory_of(fakebin_arg, "--fakebin") : NULL;
  char* fakesbin = fakesbin_arg && *fakesbin_arg ? directory_of(fakesbin_arg, "--fakesbin") : NULL;
  char* cwd = getcwd(NULL, 0);
  if (!cwd) die("cannot read the current directory: %s", strerror(errno));
  /* The command's PWD names the directory it runs in, as a shell's cd
   * leaves it: the caller's PWD when it names that directory, else its
   * resolved path. */
  const char* caller_pwd = getenv("PWD");
  struct stat here, there;
  const char* pwd = caller_pwd && caller_pwd[0] == '/' && stat(caller_pwd, &there) == 0 && stat(".", &here) == 0 &&
                            here.st_dev == there.st_dev && here.st_ino == there.st_ino
                        ? caller_pwd
                        : cwd;
  /* ROOT/korvanex and ROOT/vair are made here and opened before the tmpfs
   * covers /mnt (a ROOT below /mnt would be hidden by it, and the command's
   * files would go to the tmpfs and be lost); they are bound from
   * descriptors opened in the new namespace (a bind takes its source from
   * there). */
  char korvanex[PATH_MAX], vair[PATH_MAX];
  join(korvanex, root_dir, "/korvanex");
  join(vair, root_dir, "/vair");
  make_directories(korvanex);
  make_directories(vair);

  /* Every mount below is made in this process's own namespace, never in
   * the caller's: the namespace is made first and nothing of it propagates
   * back. */
  if (unshare(CLONE_NEWNS) != 0) die("cannot make a mount namespace: %s", strerror(errno));
  mount_or_die(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL);
  int korvanex_fd = open(korvanex, O_PATH | O_DIRECTORY | O_CLOEXEC);
  int vair_fd = open(vair, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (korvanex_fd < 0 || vair_fd < 0) die("cannot open %s: %s", korvanex_fd < 0 ? korvanex : vair, strerror(errno));

  if (!is_directory(BASE)) die("no %s to mount the sandbox on", BASE);
  mount_or_die("kxsandbox", BASE, "tmpfs", 0, "mode=700");
  make_directory(BASE "/upper");
  make_directory(BASE "/work");
  make_directory(BASE "/root");
  /* The overlay's lower layer is "/", so a directory of "/" is one in the
   * overlay too. */
  mount_or_die("overlay", BASE "/root", "overlay", 0, "lowerdir=/,upperdir=" BASE "/upper,workdir=" BASE "/work");
  static const char* const shared[] = {"/proc", "/sys", "/dev", "/tmp", "/run", "/var/tmp", "/root", "/home"};
  char target[PATH_MAX];
  for (size_t k = 0; k < sizeof shared / sizeof shared[0]; ++k) {
    if (!is_directory(shared[k])) continue;
    join(target, BASE "/root", shared[k]);
    mount_or_die(shared[k], target, NULL, MS_BIND | MS_REC, NULL);
  }
  if (private_dev) {
    make_directory(BASE "/devupper");
    make_directory(BASE "/devwork");
    mount_or_die("overlay", BASE "/root/dev", "overlay", 0,
                 "lowerdir=/dev,upperdir=" BASE "/devupper,workdir=" BASE "/devwork");
    static const char* const dev_mounts[] = {"/dev/pts", "/dev/shm"};
    for (size_t k = 0; k < 2; ++k) {
      if (!is_mount_point(dev_mounts[k])) continue;
      join(target, BASE "/root", dev_mounts[k]);
      mount_or_die(dev_mounts[k], target, NULL, MS_BIND | MS_REC, NULL);
    }
  }
  make_directories(BASE "/root/opt/korvanex");
  make_directories(BASE "/root/vair");
  char source[64];
  snprintf(source, sizeof source, "/proc/self/fd/%d", korvanex_fd);
  mount_or_die(source, BASE "/root/opt/korvanex", NULL, MS_BIND, NULL);
  snprintf(source, sizeof source, "/proc/self/fd/%d", vair_fd);
  mount_or_die(source, BASE "/root/vair", NULL, MS_BIND, NULL);
  close(korvanex_fd);
  close(vair_fd);
  for (int k = 0; k < share_count; ++k) mount_share(argv[shares[k]], argv[shares[k] + 1], k);
  if (fakebin) copy_programs(fakebin, BASE "/root/usr/bin");
  if (fakesbin) copy_programs(fakesbin, BASE "/root/usr/sbin");

  if (chroot(BASE "/root") != 0) die("cannot enter the sandbox: %s", strerror(errno));
  if (chdir(cwd) != 0) die("cannot enter %s: %s", cwd, strerror(errno));
  if (setenv("PWD", pwd, 1) != 0) die("cannot set PWD: %s", strerror(errno));
  if (getenv("PATH")) {
    execvp(argv[i], argv + i);
  } else {
    /* Without PATH, the command is looked for where a shell looks by
     * default (/usr/sbin too), and gets the environment without PATH, as
     * the sandbox got it. */
    size_t n = 0;
    while (environ[n]) ++n;
    char** env = calloc(n + 1, sizeof *env);
    if (!env) die("out of memory");
    memcpy(env, environ, n * sizeof *env);
    if (setenv("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", 1) != 0)
      die("cannot set PATH: %s", strerror(errno));
    execvpe(argv[i], argv + i, env);
  }
  int error = errno;
  fprintf(stderr, "sandbox: %s: %s\n", argv[i], strerror(error));
  return error == ENOENT || error == ENOTDIR ? 127 : 126;
}
