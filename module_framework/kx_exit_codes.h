// The exit codes of a module program: what KxModuleUniversal::run() returns
// and main() gives back to the caller. The values are fixed (the caller acts
// on them); README.md ("Exit codes") says which road gives which code.
//
// An unscoped enumeration, so a code converts to the unsigned int of run()
// and to the int of the module's helpers whose values become run()'s.
#pragma once

enum KxExitCode : unsigned int {
    kExitOk = 0,                     // success; a capability query answers yes
    kExitNoOperation = 1,            // no operation selected; the configuration upgrade failed
    kExitSetup = 2,                  // configuration, client check, listing, lock or snapshot container
    kExitBackupTypeUnsupported = 3,  // the "no" of the backup type query
    kExitNoTmpDirectory = 4,         // a backup without -d
    kExitNoArchiveName = 5,          // a backup without a usable -n
    kExitBackupFailed = 6,
    kExitRestoreFailed = 7,
    kExitRestricted = 11,            // the local restriction list forbids the resource
    kExitClientDefinedStorage = 12,  // an operation on a client-defined storage failed
    kExitUnexpected = 13,
    kExitUsage = 14,                 // no, wrong or refused options; the "no" of --need_esign, --autonomous
    kExitNoDeduplication = 15,       // the "no" of the deduplication query
    kExitNoArchiving = 16,           // the "no" of the archiving query
    kExitStopped = 17,               // stopped by SIGINT, SIGTERM, SIGHUP, SIGQUIT or SIGSEGV
    kExitDefect = 100,               // finished, but the data mover reported its defect status
};
