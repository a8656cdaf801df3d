/* Preload library for the end-to-end tests: changes a few things the program
 * gets from the C library, each switched on by an environment variable.
 *
 * KX_CRASH_TRIGGER=FILE: every log line is stamped with the local time; once
 *   FILE exists, the program's next call of localtime_r stores through a
 *   null pointer: a real memory fault (not a raised signal) inside a log
 *   write.
 * KX_SLEEP_DIVISOR=N: every sleep of the program lasts 1/N of what it asks
 *   for, so that its one-second polls (300 of them before a time-out) pass
 *   quickly against a stand-in that answers at once; so do its timers
 *   (setitimer of the real-time clock, alarm), so that a deadline of minutes
 *   strikes within seconds.
 * KX_HTTP_HOLD_TRIGGER=FILE: every connect() of the program (the HTTP
 *   library makes one per request) runs under a mutex of this library, as
 *   under a lock of the HTTP library. Once FILE exists, the main thread's
 *   next connect() creates FILE.held and waits there, holding the mutex,
 *   until FILE is removed: a main flow stopped inside the HTTP library with
 *   its lock held. A connect() of any other thread waits for the mutex
 *   meanwhile.
 * KX_HOLD_MALLOC_TRIGGER=FILE: while FILE exists, the next allocation of
 *   the program's main thread (the C library's __libc_malloc, which the
 *   program's own malloc calls) creates FILE.held and waits until FILE is
 *   removed: the main flow is held inside the allocator, as a slow
 *   allocation would hold it, while the test sends its signals.
 * KX_RAISE_AT_START=N: the program raises signal N while the libraries are
 *   being initialised, before its main function runs.
 * KX_DEAF_CHILD=FILE: when the program starts, it gets a child that writes
 *   its process id into FILE.pid and lives for a minute; a SIGTERM does not
 *   end it but creates FILE, so a test knows when the program began to end
 *   its processes (which then takes the second of grace).
 * KX_HOLD_STATIC_TRIGGER=FILE: while FILE exists, the first function-local
 *   static that the main thread begins to initialise from its first log
 *   line on (once it has opened the logger's settings file, which the first
 *   line reads), while the program runs a second thread (its signal worker),
 *   holds it: the main thread creates FILE.held and waits, inside that first
 *   initialisation, until FILE is removed. Any other thread that reaches the
 *   same static meanwhile waits for it, as it would for a slow
 *   initialisation.
 * KX_HOLD_REMOVAL_TRIGGER=FILE with KX_HOLD_REMOVAL_NAME=NAME: while FILE
 *   exists, the main thread's first removal (unlink or unlinkat) of a path
 *   whose last component is NAME creates FILE.held and waits, before the
 *   removal, until FILE is removed: the main flow held at a chosen moment of
 *   its clean-up (say the removal of the restore directory) while the test
 *   sends its signals. With KX_HOLD_REMOVAL_ANY_THREAD=1 the removal of any
 *   thread is held (the shutdown's worker in its clean-up, say, until the
 *   shutdown's deadline strikes).
 * KX_HOLD_RENAME_TRIGGER=FILE: while FILE exists, the main thread's first
 *   renameat2 (the rename of the run's private directory into its name)
 *   creates FILE.before and waits until FILE.before is removed, renames,
 *   then creates FILE.after and waits until FILE is removed: the run held
 *   just before and just after its directory gets its name.
 * KX_RENAME_NOREPLACE_UNSUPPORTED=1: renameat2 with flags fails with EINVAL,
 *   as on a file system that does not know them (NFS).
 *
 * Only the program itself is armed: the sandbox's own tools load the library
 * too but pass every call through, and the program's children do not
 * inherit it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static char* crash_trigger;
static long sleep_divisor = 1;
static char hold_malloc_trigger[4096];
static char hold_malloc_marker[4096 + 8];
static char* hold_trigger;
static char* hold_marker;
static char hold_static_trigger[4096];
static char hold_static_marker[4096 + 8];
static int hold_static_done;
static volatile int logger_settings_opened;

/* The C library's functions that this library stands in front of. They
 * are looked up when the library is initialised, as a lookup takes the
 * dynamic loader's lock: a program whose main flow stopped inside dlopen
 * holds it, and its other threads must still get through. */
typedef int (*nanosleep_function)(const struct timespec*, struct timespec*);
static struct tm* (*real_localtime_r)(const time_t*, struct tm*);
static nanosleep_function real_nanosleep;
static int (*real_clock_nanosleep)(clockid_t, int, const struct timespec*, struct timespec*);
static int (*real_setitimer)(__itimer_which_t, const struct itimerval*, struct itimerval*);
static unsigned int (*real_alarm)(unsigned int);
static int (*real_connect)(int, const struct sockaddr*, socklen_t);
static int (*real_cxa_guard_acquire)(int64_t*);
static int (*real_open)(const char*, int, ...);
static int (*real_unlink)(const char*);
static int (*real_unlinkat)(int, const char*, int);
static char hold_removal_trigger[4096];
static char hold_removal_marker[4096 + 8];
static char hold_removal_name[256];
static int hold_removal_done;
static int hold_removal_any_thread;
static int (*real_renameat2)(int, const char*, int, const char*, unsigned int);
static char hold_rename_trigger[4096];
static char hold_rename_before[4096 + 8];
static char hold_rename_after[4096 + 8];
static int hold_rename_done;
static int rename_flags_unsupported;

static void look_up_real_functions(void) {
    if (real_connect != NULL) return;
    real_localtime_r = (struct tm * (*)(const time_t*, struct tm*)) dlsym(RTLD_NEXT, "localtime_r");
    real_nanosleep = (nanosleep_function)dlsym(RTLD_NEXT, "nanosleep");
    real_clock_nanosleep =
        (int (*)(clockid_t, int, const struct timespec*, struct timespec*))dlsym(RTLD_NEXT, "clock_nanosleep");
    real_setitimer = (int (*)(__itimer_which_t, const struct itimerval*, struct itimerval*))dlsym(RTLD_NEXT, "setitimer");
    real_alarm = (unsigned int (*)(unsigned int))dlsym(RTLD_NEXT, "alarm");
    real_cxa_guard_acquire = (int (*)(int64_t*))dlsym(RTLD_NEXT, "__cxa_guard_acquire");
    real_open = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
    real_unlink = (int (*)(const char*))dlsym(RTLD_NEXT, "unlink");
    real_unlinkat = (int (*)(int, const char*, int))dlsym(RTLD_NEXT, "unlinkat");
    real_renameat2 = (int (*)(int, const char*, int, const char*, unsigned int))dlsym(RTLD_NEXT, "renameat2");
    real_connect = (int (*)(int, const struct sockaddr*, socklen_t))dlsym(RTLD_NEXT, "connect");
}

static int look_up_allocator(void);

/* ---- a child that outlives a SIGTERM ---- */

static char deaf_child_marker[4096];

static void deaf_child_on_term(int signal_number) {
    (void)signal_number;
    const int fd = open(deaf_child_marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
}

static void start_deaf_child(const char* marker) {
    if (strlen(marker) + 5 >= sizeof deaf_child_marker) return;
    const pid_t child = fork();
    if (child != 0) return;
    strcpy(deaf_child_marker, marker);
    /* The program's output is not held open by the child. */
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) {
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        close(null_fd);
    }
    char pid_file[sizeof deaf_child_marker];
    strcpy(pid_file, marker);
    strcat(pid_file, ".pid");
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = deaf_child_on_term;
    sigaction(SIGTERM, &action, NULL);
    for (int s = 1; s < 32; ++s)
        if (s != SIGTERM && s != SIGKILL && s != SIGSTOP) signal(s, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, NULL);
    char digits[16];
    int length = 0;
    for (pid_t rest = getpid(); rest > 0; rest /= 10) digits[length++] = (char)('0' + rest % 10);
    char text[16];
    for (int i = 0; i < length; ++i) text[i] = digits[length - 1 - i];
    const int fd = open(pid_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        if (write(fd, text, (size_t)length) < 0) {
        }
        close(fd);
    }
    const struct timespec step = {0, 100 * 1000 * 1000};
    for (int i = 0; i < 600; ++i) syscall(SYS_nanosleep, &step, NULL);
    _exit(0);
}

__attribute__((constructor)) static void arm(void) {
    look_up_real_functions();
    if (strcmp(program_invocation_short_name, "kx_module_aerodisk-vm") != 0) return;
    look_up_allocator();
    const char* path = getenv("KX_CRASH_TRIGGER");
    if (path != NULL) crash_trigger = strdup(path);
    const char* divisor = getenv("KX_SLEEP_DIVISOR");
    if (divisor != NULL && atol(divisor) > 1) sleep_divisor = atol(divisor);
    const char* hold = getenv("KX_HTTP_HOLD_TRIGGER");
    if (hold != NULL) {
        hold_trigger = strdup(hold);
        hold_marker = malloc(strlen(hold) + sizeof ".held");
        if (hold_marker != NULL) strcat(strcpy(hold_marker, hold), ".held");
    }
    const char* hold_malloc = getenv("KX_HOLD_MALLOC_TRIGGER");
    if (hold_malloc != NULL && strlen(hold_malloc) < sizeof hold_malloc_trigger) {
        strcpy(hold_malloc_marker, hold_malloc);
        strcat(hold_malloc_marker, ".held");
        strcpy(hold_malloc_trigger, hold_malloc);
    }
    const char* hold_static = getenv("KX_HOLD_STATIC_TRIGGER");
    if (hold_static != NULL && strlen(hold_static) < sizeof hold_static_trigger) {
        strcpy(hold_static_marker, hold_static);
        strcat(hold_static_marker, ".held");
        strcpy(hold_static_trigger, hold_static);
    }
    const char* hold_removal = getenv("KX_HOLD_REMOVAL_TRIGGER");
    const char* hold_removal_of = getenv("KX_HOLD_REMOVAL_NAME");
    if (hold_removal != NULL && hold_removal_of != NULL && strlen(hold_removal) < sizeof hold_removal_trigger &&
        strlen(hold_removal_of) < sizeof hold_removal_name) {
        strcpy(hold_removal_marker, hold_removal);
        strcat(hold_removal_marker, ".held");
        strcpy(hold_removal_name, hold_removal_of);
        strcpy(hold_removal_trigger, hold_removal);
        const char* any_thread = getenv("KX_HOLD_REMOVAL_ANY_THREAD");
        hold_removal_any_thread = any_thread != NULL && strcmp(any_thread, "1") == 0;
    }
    const char* hold_rename = getenv("KX_HOLD_RENAME_TRIGGER");
    if (hold_rename != NULL && strlen(hold_rename) < sizeof hold_rename_trigger) {
        strcat(strcpy(hold_rename_before, hold_rename), ".before");
        strcat(strcpy(hold_rename_after, hold_rename), ".after");
        strcpy(hold_rename_trigger, hold_rename);
    }
    const char* unsupported = getenv("KX_RENAME_NOREPLACE_UNSUPPORTED");
    rename_flags_unsupported = unsupported != NULL && strcmp(unsupported, "1") == 0;
    const char* deaf_child = getenv("KX_DEAF_CHILD");
    if (deaf_child != NULL) start_deaf_child(deaf_child);
    const char* raise_at_start = getenv("KX_RAISE_AT_START");
    unsetenv("LD_PRELOAD");
    if (raise_at_start != NULL) raise(atoi(raise_at_start));
}

/* The C library's allocator entry points. While they are being looked up,
 * allocations come from a small area of this library, which is never given
 * back. */
static void* (*real_libc_malloc)(size_t);
static void (*real_libc_free)(void*);
static char lookup_area[1 << 16];
static size_t lookup_used;
static __thread int looking_up;

static int in_lookup_area(const void* pointer) {
    return (const char*)pointer >= lookup_area && (const char*)pointer < lookup_area + sizeof lookup_area;
}

static int look_up_allocator(void) {
    if (real_libc_malloc != NULL && real_libc_free != NULL) return 1;
    if (looking_up) return 0;
    looking_up = 1;
    real_libc_free = (void (*)(void*))dlsym(RTLD_NEXT, "__libc_free");
    real_libc_malloc = (void* (*)(size_t))dlsym(RTLD_NEXT, "__libc_malloc");
    looking_up = 0;
    return real_libc_malloc != NULL && real_libc_free != NULL;
}

/* Holds the main thread while the trigger file exists; looks for the file
 * at most every 10 ms, so allocations stay cheap. */
static void hold_if_triggered(void) {
    static struct timespec next_look;
    if (hold_malloc_trigger[0] == '\0' || syscall(SYS_gettid) != getpid()) return;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    if (now.tv_sec < next_look.tv_sec || (now.tv_sec == next_look.tv_sec && now.tv_nsec < next_look.tv_nsec)) return;
    next_look = now;
    next_look.tv_nsec += 10 * 1000 * 1000;
    if (next_look.tv_nsec >= 1000000000L) {
        next_look.tv_sec += 1;
        next_look.tv_nsec -= 1000000000L;
    }
    const int saved = errno;
    if (access(hold_malloc_trigger, F_OK) == 0) {
        const int fd = open(hold_malloc_marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) close(fd);
        const struct timespec pause_a_little = {0, 5 * 1000 * 1000};
        while (access(hold_malloc_trigger, F_OK) == 0) syscall(SYS_nanosleep, &pause_a_little, NULL);
    }
    errno = saved;
}

void* __libc_malloc(size_t size) {
    if (!look_up_allocator()) {
        const size_t start = (lookup_used + 15) & ~(size_t)15;
        if (start + size > sizeof lookup_area) return NULL;
        lookup_used = start + size;
        return lookup_area + start;
    }
    hold_if_triggered();
    return real_libc_malloc(size);
}

void __libc_free(void* pointer) {
    if (pointer == NULL || in_lookup_area(pointer)) return;
    if (look_up_allocator()) real_libc_free(pointer);
}

struct tm* localtime_r(const time_t* when, struct tm* result) {
    look_up_real_functions();
    if (crash_trigger != NULL) {
        const int saved = errno;
        if (access(crash_trigger, F_OK) == 0) {
            volatile int* volatile nowhere = NULL;
            *nowhere = 1;
        }
        errno = saved;
    }
    return real_localtime_r(when, result);
}

static struct timespec shortened(const struct timespec* request) {
    const long long total = (long long)request->tv_sec * 1000000000LL + request->tv_nsec;
    const long long part = total / sleep_divisor;
    struct timespec result = {(time_t)(part / 1000000000LL), (long)(part % 1000000000LL)};
    return result;
}

int nanosleep(const struct timespec* request, struct timespec* remaining) {
    look_up_real_functions();
    if (sleep_divisor == 1 || request == NULL) return real_nanosleep(request, remaining);
    const struct timespec shorter = shortened(request);
    return real_nanosleep(&shorter, remaining);
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec* request, struct timespec* remaining) {
    look_up_real_functions();
    if (sleep_divisor == 1 || request == NULL || (flags & TIMER_ABSTIME) != 0)
        return real_clock_nanosleep(clock, flags, request, remaining);
    const struct timespec shorter = shortened(request);
    return real_clock_nanosleep(clock, flags, &shorter, remaining);
}

/* ---- timers, shortened like the sleeps ---- */

static struct timeval shortened_interval(const struct timeval* interval) {
    const long long total = (long long)interval->tv_sec * 1000000LL + interval->tv_usec;
    long long part = total / sleep_divisor;
    if (total > 0 && part == 0) part = 1; /* a zero value would disarm the timer */
    struct timeval result = {(time_t)(part / 1000000LL), (suseconds_t)(part % 1000000LL)};
    return result;
}

int setitimer(__itimer_which_t which, const struct itimerval* value, struct itimerval* old) {
    look_up_real_functions();
    if (sleep_divisor == 1 || value == NULL || which != ITIMER_REAL) return real_setitimer(which, value, old);
    struct itimerval shorter;
    shorter.it_interval = shortened_interval(&value->it_interval);
    shorter.it_value = shortened_interval(&value->it_value);
    return real_setitimer(which, &shorter, old);
}

unsigned int alarm(unsigned int seconds) {
    look_up_real_functions();
    if (sleep_divisor == 1) return real_alarm(seconds);
    struct itimerval value = {{0, 0}, {(time_t)seconds, 0}};
    struct itimerval old;
    if (setitimer(ITIMER_REAL, &value, &old) != 0) return 0;
    return (unsigned int)old.it_value.tv_sec + (old.it_value.tv_usec != 0 ? 1 : 0);
}

/* ---- a lock of the HTTP library, held by the main flow on demand ---- */

static pthread_mutex_t http_lock = PTHREAD_MUTEX_INITIALIZER;

int connect(int fd, const struct sockaddr* address, socklen_t length) {
    look_up_real_functions();
    if (hold_trigger == NULL || hold_marker == NULL) return real_connect(fd, address, length);
    pthread_mutex_lock(&http_lock);
    if (gettid() == getpid() && access(hold_trigger, F_OK) == 0) {
        const int marker = open(hold_marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (marker >= 0) close(marker);
        const struct timespec pause = {0, 10000000};
        while (access(hold_trigger, F_OK) == 0) real_nanosleep(&pause, NULL);
    }
    errno = 0;
    const int result = real_connect(fd, address, length);
    const int saved = errno;
    pthread_mutex_unlock(&http_lock);
    errno = saved;
    return result;
}

/* ---- the first initialisation of a function-local static, held ---- */

/* Whether the process runs more than one thread now (raw reads only). */
static int runs_several_threads(void) {
    const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[4096];
    const ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0) return 0;
    text[got] = '\0';
    const char* threads = strstr(text, "\nThreads:");
    return threads != NULL && atoi(threads + 9) > 1;
}

/* Creates MARKER, then waits until TRIGGER is removed. */
static void wait_while_triggered(const char* trigger, const char* marker) {
    const int fd = open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
    const struct timespec pause = {0, 10000000};
    while (access(trigger, F_OK) == 0) syscall(SYS_nanosleep, &pause, NULL);
}

int __cxa_guard_acquire(int64_t* guard) {
    look_up_real_functions();
    const int first = real_cxa_guard_acquire(guard);
    if (first == 1 && hold_static_trigger[0] != '\0' && !hold_static_done && logger_settings_opened &&
        syscall(SYS_gettid) == getpid()) {
        const int saved = errno;
        if (access(hold_static_trigger, F_OK) == 0 && runs_several_threads()) {
            hold_static_done = 1;
            wait_while_triggered(hold_static_trigger, hold_static_marker);
        }
        errno = saved;
    }
    return first;
}

int open(const char* path, int flags, ...) {
    look_up_real_functions();
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list arguments;
        va_start(arguments, flags);
        mode = (mode_t)va_arg(arguments, int);
        va_end(arguments);
    }
    if (hold_static_trigger[0] != '\0' && syscall(SYS_gettid) == getpid()) {
        const char* const name = "/kx_logger.config";
        const size_t length = strlen(path), name_length = strlen(name);
        if (length >= name_length && strcmp(path + length - name_length, name) == 0) logger_settings_opened = 1;
    }
    return real_open(path, flags, mode);
}

/* ---- the removal of a chosen file, held ---- */

static void hold_removal_of(const char* path) {
    if (hold_removal_trigger[0] == '\0' || hold_removal_done || path == NULL ||
        (!hold_removal_any_thread && syscall(SYS_gettid) != getpid()))
        return;
    const char* slash = strrchr(path, '/');
    if (strcmp(slash != NULL ? slash + 1 : path, hold_removal_name) != 0) return;
    const int saved = errno;
    if (access(hold_removal_trigger, F_OK) == 0) {
        hold_removal_done = 1;
        wait_while_triggered(hold_removal_trigger, hold_removal_marker);
    }
    errno = saved;
}

int unlink(const char* path) {
    look_up_real_functions();
    hold_removal_of(path);
    return real_unlink(path);
}

int unlinkat(int directory, const char* path, int flags) {
    look_up_real_functions();
    hold_removal_of(path);
    return real_unlinkat(directory, path, flags);
}

/* ---- the rename of the run's private directory, held ---- */

int renameat2(int old_directory, const char* old_path, int new_directory, const char* new_path, unsigned int flags) {
    look_up_real_functions();
    if (rename_flags_unsupported && flags != 0) {
        errno = EINVAL;
        return -1;
    }
    const int hold = hold_rename_trigger[0] != '\0' && !hold_rename_done && syscall(SYS_gettid) == getpid() &&
                     access(hold_rename_trigger, F_OK) == 0;
    if (!hold) return real_renameat2(old_directory, old_path, new_directory, new_path, flags);
    hold_rename_done = 1;
    wait_while_triggered(hold_rename_before, hold_rename_before);
    const int result = real_renameat2(old_directory, old_path, new_directory, new_path, flags);
    const int saved = errno;
    wait_while_triggered(hold_rename_trigger, hold_rename_after);
    errno = saved;
    return result;
}
