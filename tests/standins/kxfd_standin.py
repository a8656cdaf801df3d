"""The code of the stand-in fake_kxfd (see there for what it does)."""

# Each call starts a new interpreter, and the tests start thousands of them:
# what is imported here is what every call needs. json is standin_json (see
# there); the signal functions are taken from _signal, which the interpreter
# has loaded already (signal itself imports enum for its names); tarfile and
# subprocess are imported where they are used.
import _signal
import os
import sys
import time

import standin_json as json

# The directory of the stand-in as it was started (the path the program ran,
# links not followed), where its control file and its record lie; this
# module's own directory is that of the file a link leads to.
HERE = os.path.dirname(os.path.abspath(sys.argv[0]))


def control():
    values = {}
    path = os.path.join(HERE, "kxfd.control.json")
    if os.path.exists(path):
        with open(path) as f:
            values.update({k: str(v) for k, v in json.load(f).items()})
    values.update({k: v for k, v in os.environ.items() if k.startswith("KXFD_")})
    return values


CTL = control()


def record(entry):
    path = CTL.get("KXFD_RECORD") or os.path.join(HERE, "kxfd.calls")
    with open(path, "a") as f:
        f.write(json.dumps(entry) + "\n")


def on_tstp(signum, frame):
    record({"signal": "TSTP"})
    os.kill(os.getpid(), _signal.SIGSTOP)


def on_cont(signum, frame):
    record({"signal": "CONT"})


def on_term(signum, frame):
    record({"signal": "TERM"})
    os._exit(143)


def parse(argv):
    """Options with a value -> dict of lists; flags -> set."""
    flags = {"-2", "-5", "-E", "--verify", "--numeric-owner", "--set-to-numeric"}
    values, seen, i = {}, set(), 0
    while i < len(argv):
        a = argv[i]
        if a in flags:
            seen.add(a)
            i += 1
        elif a.startswith("-") and i + 1 < len(argv):
            values.setdefault(a, []).append(argv[i + 1])
            i += 2
        else:
            i += 1
    return values, seen


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def wait_for(path):
    while path and not os.path.exists(path):
        time.sleep(0.02)


def wait_if_told():
    if CTL.get("KXFD_READY_FILE"):
        open(CTL["KXFD_READY_FILE"], "w").close()
    wait_for(CTL.get("KXFD_WAIT_FILE"))


def announced_pid():
    if "KXFD_PID" in CTL:
        return CTL["KXFD_PID"]
    if CTL.get("KXFD_ANNOUNCE") == "shell":
        return str(os.getppid())
    if CTL.get("KXFD_ANNOUNCE") == "helper":
        import subprocess
        return str(subprocess.Popen(["sleep", "600"]).pid)
    return str(os.getpid())


def flood():
    left = int(CTL.get("KXFD_FLOOD_BYTES", "0"))
    line = "kxfd: chunk of a long report that the program only keeps in part\n"
    block = line * (1 << 14)
    while left > 0:
        sys.stdout.write(block)
        left -= len(block)
    sys.stdout.flush()


def leave_behind():
    """The helpers that the data mover leaves when it exits."""
    if CTL.get("KXFD_LEAVE_ON_OUTPUT") or CTL.get("KXFD_LEAVE_RUNNING", "0") != "0":
        import subprocess
    if CTL.get("KXFD_LEAVE_ON_OUTPUT"):
        subprocess.Popen(["sleep", CTL["KXFD_LEAVE_ON_OUTPUT"]])
    with open(os.devnull, "w") as null:
        for _ in range(int(CTL.get("KXFD_LEAVE_RUNNING", "0"))):
            subprocess.Popen(["sleep", "600"], stdout=null, stderr=null)
    # Started without subprocess, which would collect them: nobody waits
    # for these.
    orphans = int(CTL.get("KXFD_LEAVE_ORPHANS", "0"))
    for _ in range(orphans):
        os.posix_spawn("/bin/true", ["true"], os.environ,
                       file_actions=[(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)])
    if orphans:
        time.sleep(1)


def start_run():
    wait_for(CTL.get("KXFD_PID_WAIT_FILE"))
    if CTL.get("KXFD_NO_PID_LINE") != "1":
        say("KXFD PID: " + announced_pid())
    for _ in range(int(CTL.get("KXFD_PROGRESS_LINES", "0"))):
        sys.stdout.write("Packed: 1%\n")
    sys.stdout.flush()
    flood()
    if CTL.get("KXFD_WAIT_AT") != "end":
        wait_if_told()
    code = int(CTL.get("KXFD_EXIT", "0"))
    if code not in (0, 100):
        say("kxfd: error: told to fail")
        leave_behind()
        sys.exit(code)
    return code


def finish(code):
    leave_behind()
    if CTL.get("KXFD_SIGNAL"):
        sig = int(CTL["KXFD_SIGNAL"])
        _signal.signal(sig, _signal.SIG_DFL)
        os.kill(os.getpid(), sig)
    sys.exit(code)


def read_list(path):
    """[(host path, name in archive)] from a resource-list file."""
    entries = []
    with open(path) as f:
        lines = f.read().split("\n")
    if not lines or lines[0] != "KXFD file list:":
        return [(path, os.path.basename(path))]
    for line in lines[1:]:
        if not line:
            continue
        if not line.startswith("   ") or " : " not in line:
            raise SystemExit("kxfd: malformed list line: " + line)
        src, name = line[3:].split(" : ", 1)
        entries.append((src, name))
    return entries


def backup(values, seen):
    import tarfile
    code = start_run()
    entries = read_list(values["-c"][-1])
    if "-n" in values:
        archive = values["-n"][-1]
    else:
        store = os.path.join(HERE, "kxfd-media", values["-M"][-1])
        os.makedirs(store, exist_ok=True)
        archive = os.path.join(store, values["-N"][-1] + ".tar")
    total = 0
    with tarfile.open(archive, "w") as tar:
        for n, (src, name) in enumerate(entries, 1):
            tar.add(src, arcname=name, recursive=False)
            total += os.path.getsize(src)
            say("Packed: %d%%" % (100 * n // max(len(entries), 1)))
    meta = {"archive": archive, "files": [[name, os.path.getsize(src)] for src, name in entries],
            "reference": values.get("-S", [None])[-1]}
    if CTL.get("KXFD_NO_META") != "1":
        with open(values["-m"][-1], "w") as f:
            if CTL.get("KXFD_EMPTY_META") != "1":
                json.dump(meta, f)
    if "-g" in values:
        with open(values["-g"][-1], "wb") as f:
            f.write(b"fake signature\n")
    say("Transferred: %d bytes" % total)
    say("kxfd: archive written to " + archive)
    finish(code)


def restore(values, seen):
    import tarfile
    code = start_run()
    if "-r" in values:
        archive = values["-r"][-1]
    else:
        with open(values["-m"][-1]) as f:
            archive = json.load(f)["archive"]
    target = values["-d"][-1]
    with tarfile.open(archive) as tar:
        members = tar.getmembers()
        for n, member in enumerate(members, 1):
            if n > int(CTL.get("KXFD_FAIL_AFTER_MEMBERS", len(members))):
                say("kxfd: error: told to fail halfway")
                sys.exit(1)
            name = member.name
            if "/" in name or name in ("", ".", ".."):
                raise SystemExit("kxfd: refusing member name " + name)
            if name == CTL.get("KXFD_FIFO_MEMBER"):
                os.mkfifo(os.path.join(target, name), 0o600)
            else:
                with tar.extractfile(member) as src, open(os.path.join(target, name), "wb") as dst:
                    dst.write(src.read())
            say("Unpacked: %d%%" % (100 * n // max(len(members), 1)))
    say("kxfd: archive extracted to " + target)
    if CTL.get("KXFD_WAIT_AT") == "end":
        wait_if_told()
    finish(code)


def listing(values):
    """The record's files, in the form KXFD_LIST_FORM gives: "NAME SIZE"
    lines (the default), "title" (a title line first), "long" (lines as tar
    prints them), "empty" (nothing)."""
    with open(values["-l"][-1]) as f:
        meta = json.load(f)
    form = CTL.get("KXFD_LIST_FORM", "")
    if form == "title":
        say("Files of the archive:")
    for name, size in ([] if form == "empty" else meta["files"]):
        if form == "long":
            say("-rw-r--r-- root/root %12d 2026-01-01 00:00 %s" % (size, name))
        else:
            say("%s %d" % (name, size))
    sys.exit(int(CTL.get("KXFD_LIST_EXIT", "0")))


def main():
    if CTL.get("KXFD_ANNOUNCE") == "shell" and "KXFD_BELOW_SHELL" not in os.environ:
        # The shell stays between the program and the data mover (it has
        # more to do after the data mover).
        os.environ["KXFD_BELOW_SHELL"] = "1"
        os.execv("/bin/sh", ["sh", "-c", '"$0" "$@"; exit $?'] + sys.argv)
    if CTL.get("KXFD_DEFAULT_STOP") != "1":
        _signal.signal(_signal.SIGTSTP, on_tstp)
        _signal.signal(_signal.SIGCONT, on_cont)
    _signal.signal(_signal.SIGTERM, on_term)
    # Signals that this data mover does not end by ("HUP TERM").
    for name in CTL.get("KXFD_IGNORE", "").split():
        _signal.signal(getattr(_signal, "SIG" + name), _signal.SIG_IGN)
    argv = sys.argv[1:]
    record({"argv": argv})
    values, seen = parse(argv)
    if "--verify" in seen:
        wait_if_told()
        sys.exit(0 if CTL.get("KXFD_VERIFY") == "valid" else 1)
    if "-l" in values:
        listing(values)
    elif "-d" in values:
        restore(values, seen)
    elif "-c" in values:
        backup(values, seen)
    else:
        say("kxfd: unknown command line")
        sys.exit(2)

