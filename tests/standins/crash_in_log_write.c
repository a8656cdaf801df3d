/* Preload library for the end-to-end tests: makes the program crash with a
 * real memory fault (not a raised signal) inside a log write.
 *
 * Every log line is stamped with the local time; once the file named by
 * KX_CRASH_TRIGGER exists, the program's next call of localtime_r stores
 * through a null pointer. Only the program itself is armed: the sandbox's
 * own tools load the library too but pass every call through, and the
 * program's children do not inherit it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static char* trigger;

__attribute__((constructor)) static void arm(void) {
    if (strcmp(program_invocation_short_name, "kx_module_aerodisk-vm") != 0) return;
    const char* path = getenv("KX_CRASH_TRIGGER");
    if (path != NULL) trigger = strdup(path);
    unsetenv("LD_PRELOAD");
}

struct tm* localtime_r(const time_t* when, struct tm* result) {
    static struct tm* (*real)(const time_t*, struct tm*);
    if (real == NULL) real = (struct tm * (*)(const time_t*, struct tm*)) dlsym(RTLD_NEXT, "localtime_r");
    if (trigger != NULL) {
        const int saved = errno;
        if (access(trigger, F_OK) == 0) {
            volatile int* volatile nowhere = NULL;
            *nowhere = 1;
        }
        errno = saved;
    }
    return real(when, result);
}
