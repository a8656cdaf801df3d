"""The code of the stand-in fake_virsh (see there for what it does)."""

# Each call starts a new interpreter, and the tests start thousands of them:
# what is imported here is what every call needs. json is standin_json (see
# there); ctypes, string and urllib.parse are imported where they are used.
import fcntl
import os
import sys
import time

import standin_json as json

NODE = os.uname().nodename
LC_CTYPE = 0  # glibc's number of the category


def locale_of(category):
    """The locale that virsh would take for `category` ("LC_CTYPE",
    "LC_MESSAGES") from the environment ("" for C). Read from the
    environment this process was started with: Python itself sets
    LC_CTYPE when it finds the C locale."""
    with open("/proc/self/environ", "rb") as f:
        environ = dict(entry.partition(b"=")[::2] for entry in f.read().split(b"\0") if entry)
    for name in (b"LC_ALL", category.encode(), b"LANG"):
        value = environ.get(name, b"").decode("utf-8", "replace")
        if value:
            return value
    return ""


def table_locale_is_utf8():
    """Whether the locale of virsh's tables has the UTF-8 character set
    (the C locale has not)."""
    codeset = locale_of("LC_CTYPE").partition(".")[2].partition("@")[0]
    return codeset.lower().replace("-", "") == "utf8"


# What libvirt's translations make of the texts of domjobinfo that the
# program reads, for a Russian message locale.
RUSSIAN = {"Job type:": "Тип задания:", "Operation:": "Операция:", "None": "Нет",
           "Unbounded": "Без ограничений", "Snapshot": "Снимок",
           "Requested operation is not valid: domain is not running":
               "Запрошенная операция недопустима: домен не запущен"}

# What virsh says when its connection to the hypervisor is lost.
CONNECTION_LOST = "End of file while reading data: Input/output error"


def translated(text):
    """`text` in virsh's message locale (only Russian is known here)."""
    return RUSSIAN.get(text, text) if locale_of("LC_MESSAGES").startswith("ru") else text


def printed_form(path):
    """A path as virsh 9.0 prints it in a table: a character that is valid
    and printable in the locale as it is; each byte of anything else as
    "\\x%02x" of a signed char cut to four characters (so every byte >=
    0x80 reads "\\xff"); a backslash followed by "x" as "\\x5c"."""
    data = os.fsencode(path)
    libc = None
    if max(data, default=0) >= 0x80 and table_locale_is_utf8():
        # Only bytes >= 0x80 are read by the locale's rules (the C library's
        # iswprint): ctypes is loaded for those alone.
        import ctypes
        libc = ctypes.CDLL(None)
        libc.setlocale.restype = ctypes.c_char_p
        if not libc.setlocale(LC_CTYPE, b"C.UTF-8"):
            libc = None

    def escaped(byte):
        return "\\xff" if byte >= 0x80 else "\\x%02x" % byte

    out, i = [], 0
    while i < len(data):
        c = data[i]
        if c == 0x5c and data[i + 1:i + 2] == b"x":
            out.append("\\x5c")
            i += 1
        elif c < 0x80:
            out.append(chr(c) if 0x20 <= c < 0x7f else escaped(c))
            i += 1
        else:
            length = 2 if 0xc2 <= c <= 0xdf else 3 if 0xe0 <= c <= 0xef else 4 if 0xf0 <= c <= 0xf4 else 0
            try:
                char = data[i:i + length].decode("utf-8") if libc and length else ""
            except UnicodeDecodeError:
                char = ""
            if len(char) != 1:
                out.append(escaped(c))
                i += 1
            elif libc.iswprint(ord(char)):
                out.append(char)
                i += length
            else:
                out.extend(escaped(b) for b in data[i:i + length])
                i += length
    return "".join(out)


def through_xml(path):
    """A path as it is read back from an XML attribute (the snapshot's XML
    that virsh writes, the domain's XML that domblklist reads)."""
    return path.replace("\t", " ").replace("\n", " ").replace("\r", " ")


def fail(message, code=1):
    sys.stderr.write("error: " + message + "\n")
    sys.exit(code)


def load_scenario():
    path = os.environ.get("KX_FAKE_HV_SCENARIO")
    if not path:
        fail("KX_FAKE_HV_SCENARIO is not set")
    with open(path) as f:
        text = f.read().replace("$NODE", NODE)
    scenario = json.loads(text)
    scenario.setdefault("state", path + ".state")
    return scenario


def record(scenario, entry):
    if scenario.get("record"):
        with open(scenario["record"], "a") as f:
            f.write(json.dumps(entry) + "\n")


class State:
    """The state file, locked for the life of one call. The lock is a file
    of its own (PATH.lock) and a save replaces the state file whole (a
    temporary file beside it, then rename), so a test that reads the state
    file while a call runs sees the old content or the new, never a part."""

    def __init__(self, path):
        self.path = path
        self.file = open(path + ".lock", "a")
        fcntl.flock(self.file, fcntl.LOCK_EX)
        try:
            with open(path) as f:
                text = f.read()
        except FileNotFoundError:
            text = ""
        self.data = json.loads(text) if text.strip() else {}
        self.data.setdefault("overlays", {})   # "domain/target" -> overlay path
        self.data.setdefault("processes", {})  # pid -> {"polls": n, "exitcode": k}
        self.data.setdefault("next_pid", 1000)

    def save(self):
        temporary = "%s.%d.tmp" % (self.path, os.getpid())
        with open(temporary, "w") as f:
            f.write(json.dumps(self.data))
        os.replace(temporary, self.path)


# Per command: the positional arguments in their order (the last one, when
# marked "*", takes every further word), the options that take a value, the
# options that may repeat, and the flags.
SYNTAX = {
    "domblklist": (["domain"], {"domain"}, set(), {"details", "inactive"}),
    "snapshot-create-as": (["domain", "name", "description", "diskspec*"],
                           {"domain", "name", "description", "diskspec", "memspec"}, {"diskspec"},
                           {"disk-only", "quiesce", "atomic", "no-metadata", "print-xml", "reuse-external",
                            "halt", "live"}),
    "blockcommit": (["domain", "path"], {"domain", "path", "bandwidth", "base", "top", "timeout"}, set(),
                    {"active", "verbose", "pivot", "shallow", "keep-relative", "wait", "async", "delete",
                     "keep-overlay", "bytes"}),
    "qemu-agent-command": (["domain", "cmd*"], {"domain", "timeout", "cmd"}, {"cmd"},
                           {"async", "block", "pretty"}),
    "domjobinfo": (["domain"], {"domain"}, set(), {"completed", "keep-completed", "anystats", "rawstats"}),
    "blockjob": (["domain", "path"], {"domain", "path", "bandwidth"}, set(),
                 {"abort", "async", "pivot", "info", "raw", "bytes"}),
}


def parse_arguments(command, args):
    """The options and positional arguments of `args`, as virsh reads them."""
    positional, valued, repeated, flags = SYNTAX[command]
    opts = {}

    def assign(name, value):
        if name in repeated:
            opts.setdefault(name, []).append(value)
        elif name in opts:
            fail("option --%s already provided" % name)
        else:
            opts[name] = value

    i, data_only = 0, False
    while i < len(args):
        word = args[i]
        i += 1
        if word == "--" and not data_only:
            data_only = True
            continue
        if word.startswith("--") and not data_only:
            name, eq, value = word[2:].partition("=")
            if name in flags and not eq:
                opts[name] = True
            elif name in valued:
                if not eq:
                    if i >= len(args):
                        fail("expected syntax: --%s <string>" % name)
                    value = args[i]
                    i += 1
                assign(name, value)
            else:
                fail("command '%s' doesn't support option --%s" % (command, name))
            continue
        for slot in positional:
            name = slot.rstrip("*")
            if slot.endswith("*") or name not in opts:
                assign(name, word)
                break
        else:
            fail("unexpected data '%s'" % word)
    return opts


def split_diskspec(text):
    """The fields of a diskspec: a single comma ends a field, ",," is a comma."""
    fields, current, i = [], "", 0
    while i < len(text):
        if text[i] == ",":
            if text[i + 1:i + 2] == ",":
                current += ","
                i += 2
                continue
            fields.append(current)
            current = ""
        else:
            current += text[i]
        i += 1
    fields.append(current)
    return fields


def find_domain(scenario, name, uri, state=None):
    for dom in scenario.get("domains", []):
        if dom["name"] == name:
            break
    else:
        fail("failed to get domain '%s'" % name)
    if state is not None:
        dom = dict(dom, disks=dom["disks"] + state.data.get("attached", {}).get(name, []))
    node = dom.get("node", NODE)
    if node != NODE and uri.startswith("qemu+ssh://") and "@" in uri:
        # libvirt reads the user part as RFC 3986 does: no raw "@" in it,
        # percent-encoded bytes decoded.
        import string
        import urllib.parse
        user, rest = uri[len("qemu+ssh://"):].split("@", 1)
        allowed = set(string.ascii_letters + string.digits + "-._~!$&'()*+,;=:%")
        if not set(user) <= allowed:
            fail("Unable to parse URI %s" % uri)
        uri = "qemu+ssh://%s@%s" % (urllib.parse.unquote(user), rest)
    expected = "qemu:///system" if node == NODE else \
        "qemu+ssh://%s@%s/system" % (scenario.get("admin", "root"), node)
    if uri != expected:
        fail("failed to connect to the hypervisor: domain %s is not at %s" % (name, uri))
    return dom


def disk_of(dom, target):
    for d in dom["disks"]:
        if d["target"] == target:
            return d
    fail("no disk with target '%s'" % target)


def cmd_domblklist(scenario, state, uri, opts):
    dom = find_domain(scenario, opts.get("domain"), uri, state)
    for d in dom["disks"]:
        source = state.data["overlays"].get(dom["name"] + "/" + d["target"], d["source"])
        print("  %s     %s\t%s   %s" % (d["type"], d["device"], d["target"], printed_form(through_xml(source))))


def cmd_snapshot_create(scenario, state, uri, opts):
    dom = find_domain(scenario, opts.get("domain"), uri, state)
    snapshot_name = opts.get("name", "snapshot")
    diskspecs = opts.get("diskspec", [])
    if not diskspecs:
        fail("refusing a snapshot without --diskspec")
    if not opts.get("disk-only") or not opts.get("atomic"):
        fail("only atomic disk-only snapshots are supported here")
    planned, named = [], set()
    for diskspec in diskspecs:
        parts = split_diskspec(diskspec)
        fields = {"target": parts[0]}
        for p in parts[1:]:
            if "=" not in p:
                fail("unable to parse diskspec: %s" % diskspec)
            key, value = p.split("=", 1)
            fields[key] = value
        target, overlay = fields["target"], fields.get("file")
        overlay = through_xml(overlay) if overlay is not None else None
        disk_of(dom, target)
        named.add(target)
        if fields.get("snapshot") == "no" and overlay is None:
            continue
        if fields.get("snapshot") != "external" or not overlay:
            fail("bad diskspec '%s'" % diskspec)
        planned.append((target, overlay))
    # A writable disk that no diskspec names gets the hypervisor's own
    # external overlay beside its image.
    for d in dom["disks"]:
        if d["target"] not in named and d["device"] == "disk" and not d.get("readonly"):
            planned.append((d["target"], d.get("image", d["source"]) + "." + snapshot_name))
    for target, overlay in planned:
        if not os.path.isdir(os.path.dirname(overlay)):
            fail("cannot create overlay '%s'" % overlay)
        # A link standing at the path is followed, as a file is opened.
        if os.path.exists(overlay):
            fail("external snapshot file for disk %s already exists: %s" % (target, overlay))
        if dom["name"] + "/" + target in state.data["overlays"]:
            fail("disk '%s' already has an overlay" % target)
    # Atomic: when one overlay cannot be written, the ones made so far are
    # removed and no disk is switched to an overlay.
    made = []
    try:
        for target, overlay in planned:
            made.append(overlay)
            with open(overlay, "w") as f:
                f.write(scenario.get("writes", {}).get(target, ""))
    except OSError as e:
        for overlay in made:
            if os.path.exists(overlay):
                os.remove(overlay)
        fail("cannot create overlay: %s" % e)
    for target, overlay in planned:
        state.data["overlays"][dom["name"] + "/" + target] = overlay


def cmd_blockcommit(scenario, state, uri, opts, due=None):
    """The merge; with `due`, only the start of the hypervisor's commit job,
    which copies until then and then waits for its pivot."""
    dom = find_domain(scenario, opts.get("domain"), uri, state)
    target = opts.get("path")
    if not (opts.get("active") and opts.get("pivot")):
        fail("only active commits with pivot are supported here")
    key = dom["name"] + "/" + target
    overlay = state.data["overlays"].get(key)
    if overlay is None:
        fail("disk '%s' has no overlay to commit" % target)
    if key in state.data.get("commit_jobs", {}):
        fail("block copy still active: disk '%s' already in active block job" % target)
    if "blockcommit:" + target in scenario.get("fail", []):
        fail("block commit of '%s' failed" % target)
    if due is not None:
        # "unsized": for its first seconds the job does not know its size
        # yet, and shows 100 % as a job of size 0 does, though not ready.
        later = scenario.get("complete_later", {}).get("blockcommit:" + target, {})
        state.data.setdefault("commit_jobs", {})[key] = {"began": time.time(), "due": due,
                                                         "unsized": later.get("unsized", 0)}
        return
    progress = scenario.get("progress", {}).get("blockcommit:" + target)
    if progress:
        # The state file stays locked meanwhile, as the job holds the disk.
        lines = progress.get("lines", 10)
        for n in range(lines):
            sys.stdout.write("Block commit: [%3d %%]\r" % (100 * n // lines))
            sys.stdout.flush()
            time.sleep(progress.get("interval", 0.1))
    if "blockcommit:" + target in scenario.get("no_pivot", []):
        print("Block commit: [100 %]")
        return
    elsewhere = scenario.get("pivot_to", {}).get("blockcommit:" + target)
    if elsewhere:
        state.data["overlays"][key] = elsewhere
        print("Block commit: [100 %]")
        print("Successfully pivoted")
        return
    print("Block commit: [100 %]")
    finish_commit(dom, state, target)


def finish_commit(dom, state, target):
    """The end of a commit and its pivot: the overlay's changes are in the
    image, and the disk runs on the image again."""
    key = dom["name"] + "/" + target
    d = disk_of(dom, target)
    with open(state.data["overlays"][key]) as f:
        changes = f.read()
    with open(d.get("image", d["source"]), "a") as f:
        f.write(changes)
    del state.data["overlays"][key]
    print("Successfully pivoted")


def cmd_blockjob(scenario, state, uri, opts):
    """The block job of a disk: --info shows a commit job ("Active Block
    Commit: [ p %]", 100 once it waits for its pivot, and while it does not
    know its size yet) or none; --pivot ends a job that is ready."""
    dom = find_domain(scenario, opts.get("domain"), uri, state)
    target = opts.get("path")
    key = dom["name"] + "/" + target
    job = state.data.get("commit_jobs", {}).get(key)
    if opts.get("pivot"):
        if job is None:
            fail("No active block job '%s'" % target)
        if time.time() < job["due"]:
            fail("block copy still active: disk '%s' not ready for pivot yet" % target)
        del state.data["commit_jobs"][key]
        finish_commit(dom, state, target)
    elif job is None:
        print("No current block job for %s" % target)
    else:
        done = (time.time() - job["began"]) / max(job["due"] - job["began"], 0.001)
        if time.time() - job["began"] < job.get("unsized", 0):
            done = 1
        print("Active Block Commit: [%3d %%]" % (100 if done >= 1 else min(99, int(100 * done))))


def cmd_agent(scenario, state, uri, opts):
    dom = find_domain(scenario, opts.get("domain"), uri)
    guest = scenario.get("guest", {})
    if not guest.get("agent", True):
        fail("Guest agent is not responding: QEMU guest agent is not connected")
    request = json.loads(" ".join(opts.get("cmd", [])))
    arguments = request.get("arguments", {})
    if request.get("execute") == "guest-exec":
        path, arg = arguments["path"], arguments.get("arg", [])
        if path in guest.get("scripts", {}) and arg:
            attach(scenario, state, "guest:" + arg[0])
        record(scenario, {"program": "guest", "path": path, "arg": arg, "domain": dom["name"]})
        scripts = guest.get("scripts", {})
        if path == "/usr/bin/test":
            known = set(guest.get("files", [])) | set(scripts)
            # "probe_polls": how many polls each probe in turn takes (the
            # last one for every later probe), default none.
            probes = state.data.get("probes", 0)
            state.data["probes"] = probes + 1
            polls = guest.get("probe_polls", [0])
            run = {"polls": polls[min(probes, len(polls) - 1)],
                   "exitcode": 0 if arg[:1] == ["-f"] and arg[1:] and arg[1] in known else 1}
        elif path in scripts:
            run = scripts[path].get(arg[0] if arg else "", {"polls": 0, "exitcode": 0})
        else:
            fail("internal error: Guest agent command failed, error was "
                 "'Failed to execute child process \"%s\" (No such file or directory)'" % path)
        pid = state.data["next_pid"]
        state.data["next_pid"] = pid + 1
        state.data["processes"][str(pid)] = {"polls": run.get("polls", 0), "exitcode": run.get("exitcode", 0),
                                             "agent_error": run.get("agent_error")}
        print(json.dumps({"return": {"pid": pid}}, separators=(",", ":")))
        print()
    elif request.get("execute") == "guest-exec-status":
        proc = state.data["processes"].get(str(arguments.get("pid")))
        if proc is None:
            fail("internal error: unable to execute QEMU agent command 'guest-exec-status': "
                 "Invalid parameter 'pid'")
        if proc.get("agent_error") is not None:
            # The guest's agent answers with an error object of its own
            # words, which libvirt passes on inside its message.
            fail("internal error: unable to execute QEMU agent command 'guest-exec-status': "
                 + proc["agent_error"])
        if proc["polls"] > 0:
            proc["polls"] -= 1
            print('{"return":{"exited":false}}')
        else:
            print('{"return":{"exitcode":%d,"exited":true}}' % proc["exitcode"])
        print()
    else:
        fail("unsupported agent command")


def cmd_domjobinfo(scenario, state, uri, opts):
    dom = find_domain(scenario, opts.get("domain"), uri)
    if any(job["opts"].get("domain") == dom["name"] for job in state.data.get("pending", [])):
        rows = [("Job type:", "Unbounded"), ("Operation:", "Snapshot")]
    else:
        rows = [("Job type:", "None")]
    text = "".join("%-17s %s\n" % (translated(k), translated(v)) for k, v in rows) + "\n"
    sys.stdout.flush()
    sys.stdout.buffer.write(text.encode("utf-8"))


COMMANDS = {
    "domjobinfo": cmd_domjobinfo,
    "domblklist": cmd_domblklist,
    "snapshot-create-as": cmd_snapshot_create,
    "blockcommit": cmd_blockcommit,
    "qemu-agent-command": cmd_agent,
    "blockjob": cmd_blockjob,
}


def daemon(scenario):
    """The hypervisor's own service: pending work is done when its time has
    come, whatever became of the virsh that asked for it."""
    while True:
        complete_due_work(scenario)
        time.sleep(0.1)


def complete_due_work(scenario):
    """Does the pending work whose time has come, under the state's lock."""
    state = State(scenario["state"])
    try:
        complete_pending(scenario, state)
    finally:
        state.save()
        state.file.close()


def main(argv):
    if argv[:1] == ["--daemon"] and argv[1:]:
        # The daemon is told its scenario on the command line, so that it is
        # not mistaken for a process of the program's run.
        os.environ["KX_FAKE_HV_SCENARIO"] = argv[1]
    scenario = load_scenario()
    if argv[:1] == ["--daemon"]:
        daemon(scenario)
    if argv[:1] == ["--shut-off"] and argv[1:]:
        shut_off(scenario, argv[1])
        return
    record(scenario, {"program": "virsh", "argv": argv})
    uri = None
    i = 0
    while i < len(argv) and argv[i].startswith("-"):
        if argv[i] == "-c":
            uri = argv[i + 1]
            i += 2
        else:
            i += 1
    if i >= len(argv) or argv[i] not in COMMANDS:
        fail("unknown command")
    command = argv[i]
    opts = parse_arguments(command, argv[i + 1:])
    key = command + (":" + opts["path"] if command == "blockcommit" and "path" in opts else "")
    if command == "qemu-agent-command":
        try:
            request = json.loads(" ".join(opts.get("cmd", [])))
            if request.get("execute") == "guest-exec":
                key = "guest-exec:" + " ".join(request.get("arguments", {}).get("arg", []))
        except ValueError:
            pass
    hang_until_killed(scenario.get("wait", {}), key, command, scenario.get("wait_seconds", 60))
    if command in scenario.get("fail", []):
        fail("%s failed (scenario)" % command)
    later = scenario.get("complete_later", {}).get(key)
    state = State(scenario["state"])
    try:
        # Only the first call named KEY stands for work of complete_later.
        if later and key in state.data.setdefault("later_begun", []):
            later = None
        elif later:
            state.data["later_begun"].append(key)
        if node_out_of_reach(scenario, state, key):
            # A node whose packets are dropped: the connection attempt
            # waits before it fails ("hang" seconds of the outage).
            time.sleep(state.data.get("unreached_hang", 0))
            fail(CONNECTION_LOST)
        if key in scenario.get("shut_off_at", []):
            # The guest shuts down as this call comes: its domain runs no
            # more, and its pending work is never done.
            state.data.setdefault("shut_off", []).append(opts.get("domain"))
        if command != "domblklist" and opts.get("domain") in state.data.get("shut_off", []):
            fail(translated("Requested operation is not valid: domain is not running"))
        complete_pending(scenario, state)
        if later:
            due = time.time() + later.get("seconds", 2)
            if command == "blockcommit":
                cmd_blockcommit(scenario, state, uri, opts, due)
            else:
                state.data.setdefault("pending", []).append(
                    {"command": command, "uri": uri, "opts": opts, "due": due})
            if "down" in later:
                state.data["down_until"] = time.time() + later["down"]
        else:
            attach(scenario, state, command)
            COMMANDS[command](scenario, state, uri, opts)
    finally:
        state.save()
        state.file.close()
    if later:
        open(later["ready"], "w").close()
        if "exit" in later:
            # The client lost its connection to the daemon: it ends at once,
            # while the daemon's job goes on.
            fail("End of file while reading data: Input/output error", later["exit"])
        time.sleep(max(0.0, due - time.time()))
        if command == "blockcommit":
            pivot_when_ready(scenario, uri, opts)
        else:
            complete_due_work(scenario)
    sys.stdout.flush()
    hang_until_killed(scenario.get("wait_after", {}), key, command, scenario.get("wait_seconds", 60))
    if command in scenario.get("fail_after", []):
        fail("%s failed after its work (scenario)" % command)


def pivot_when_ready(scenario, uri, opts):
    """A merge's virsh that lived to its job's end pivots it."""
    state = State(scenario["state"])
    try:
        cmd_blockjob(scenario, state, uri, dict(opts, pivot=True))
    finally:
        state.save()
        state.file.close()


def shut_off(scenario, domain):
    """The guest shuts down now (a test's own call, say while the data
    mover runs)."""
    state = State(scenario["state"])
    try:
        state.data.setdefault("shut_off", []).append(domain)
    finally:
        state.save()
        state.file.close()


def node_out_of_reach(scenario, state, key):
    """Whether the call `key` finds the node out of reach: within the
    "down" time of complete_later, or of an "outage", or among an
    outage's calls. The first call of an outage's key begins it (the N-th
    for a key written "KEY#N")."""
    if state.data.get("down_until", 0) > time.time():
        return True
    if state.data.get("unreached_calls", 0) > 0:
        state.data["unreached_calls"] -= 1
        return True
    # The calls named `key` so far, this one included: "KEY#N" names the
    # N-th of them.
    seen = state.data.setdefault("calls_named", {})
    seen[key] = seen.get(key, 0) + 1
    name = next((name for name in scenario.get("outage", {})
                 if name.partition("#")[0] == key and int(name.partition("#")[2] or 1) == seen[key]), None)
    if name is None or name in state.data.setdefault("outages_begun", []):
        return False
    outage = scenario["outage"][name]
    state.data["outages_begun"].append(name)
    # With "next" the named call is answered, and the outage begins with
    # the call right after it.
    lost_now = not outage.get("next")
    state.data["unreached_calls"] = outage.get("calls", 1) - (1 if lost_now else 0)
    state.data["unreached_hang"] = outage.get("hang", 0)
    if "seconds" in outage:
        state.data["down_until"] = time.time() + outage["seconds"]
    return lost_now


def attach(scenario, state, key):
    """Attaches the disk that the scenario attaches at `key`, once."""
    disk = scenario.get("attach", {}).get(key)
    if disk and key not in state.data.setdefault("attached_at", []):
        state.data["attached_at"].append(key)
        d = dict(disk)
        state.data.setdefault("attached", {}).setdefault(d.pop("domain"), []).append(d)


def complete_pending(scenario, state):
    """Does the pending work whose time has come, as the hypervisor would
    have done it meanwhile (its output goes nowhere)."""
    pending = state.data.get("pending", [])
    left = []
    for job in pending:
        if job["opts"].get("domain") in state.data.get("shut_off", []):
            continue
        if job["due"] > time.time():
            left.append(job)
            continue
        out = sys.stdout
        sys.stdout = open(os.devnull, "w")
        try:
            COMMANDS[job["command"]](scenario, state, job["uri"], job["opts"])
        except SystemExit:
            pass
        finally:
            sys.stdout.close()
            sys.stdout = out
    state.data["pending"] = left


def hang_until_killed(waits, key, command, seconds):
    """The first call named in `waits` creates its READY_FILE and hangs:
    until it is killed, for at most `seconds`, or until the test creates
    READY_FILE.release (once it has seen what it waits for meanwhile)."""
    ready = waits.get(key) or waits.get(command)
    if ready and not os.path.exists(ready):
        open(ready, "w").close()
        release = ready + ".release"
        end = time.monotonic() + seconds
        while not os.path.exists(release):
            left = end - time.monotonic()
            if left <= 0:
                break
            time.sleep(min(left, 0.05))

