/* Preload library for the end-to-end tests: changes two things the program
 * gets from the C library, each switched on by an environment variable.
 *
 * KX_CRASH_TRIGGER=FILE: every log line is stamped with the local time; once
 *   FILE exists, the program's next call of localtime_r stores through a
 *   null pointer: a real memory fault (not a raised signal) inside a log
 *   write.
 * KX_SLEEP_DIVISOR=N: every sleep of the program lasts 1/N of what it asks
 *   for, so that its one-second polls (300 of them before a time-out) pass
 *   quickly against a stand-in that answers at once.
 *
 * Only the program itself is armed: the sandbox's own tools load the library
 * too but pass every call through, and the program's children do not
 * inherit it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static char* crash_trigger;
static long sleep_divisor = 1;

__attribute__((constructor)) static void arm(void) {
    if (strcmp(program_invocation_short_name, "kx_module_aerodisk-vm") != 0) return;
    const char* path = getenv("KX_CRASH_TRIGGER");
    if (path != NULL) crash_trigger = strdup(path);
    const char* divisor = getenv("KX_SLEEP_DIVISOR");
    if (divisor != NULL && atol(divisor) > 1) sleep_divisor = atol(divisor);
    unsetenv("LD_PRELOAD");
}

struct tm* localtime_r(const time_t* when, struct tm* result) {
    static struct tm* (*real)(const time_t*, struct tm*);
    if (real == NULL) real = (struct tm * (*)(const time_t*, struct tm*)) dlsym(RTLD_NEXT, "localtime_r");
    if (crash_trigger != NULL) {
        const int saved = errno;
        if (access(crash_trigger, F_OK) == 0) {
            volatile int* volatile nowhere = NULL;
            *nowhere = 1;
        }
        errno = saved;
    }
    return real(when, result);
}

static struct timespec shortened(const struct timespec* request) {
    const long long total = (long long)request->tv_sec * 1000000000LL + request->tv_nsec;
    const long long part = total / sleep_divisor;
    struct timespec result = {(time_t)(part / 1000000000LL), (long)(part % 1000000000LL)};
    return result;
}

int nanosleep(const struct timespec* request, struct timespec* remaining) {
    static int (*real)(const struct timespec*, struct timespec*);
    if (real == NULL) real = (int (*)(const struct timespec*, struct timespec*))dlsym(RTLD_NEXT, "nanosleep");
    if (sleep_divisor == 1 || request == NULL) return real(request, remaining);
    const struct timespec shorter = shortened(request);
    return real(&shorter, remaining);
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec* request, struct timespec* remaining) {
    static int (*real)(clockid_t, int, const struct timespec*, struct timespec*);
    if (real == NULL)
        real = (int (*)(clockid_t, int, const struct timespec*, struct timespec*))dlsym(RTLD_NEXT, "clock_nanosleep");
    if (sleep_divisor == 1 || request == NULL || (flags & TIMER_ABSTIME) != 0)
        return real(clock, flags, request, remaining);
    const struct timespec shorter = shortened(request);
    return real(clock, flags, &shorter, remaining);
}
