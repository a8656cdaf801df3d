"""The code of the stand-in fake_ssh (see there for what it does)."""

# Each call starts a new interpreter, and the tests start thousands of them:
# json is standin_json (see there), and shlex (which imports re) is imported
# only for words that hold quotes or backslashes.
import os
import sys

import standin_json as json

NODE = os.uname().nodename


def remote_words(text):
    """`text` split into words as a remote (POSIX) shell splits it, as
    shlex.split does. Without quotes and backslashes, a word is a run of
    characters other than shlex's blanks (space, tab, line feed, carriage
    return)."""
    if "'" in text or '"' in text or "\\" in text:
        import shlex
        return shlex.split(text)
    return [word for word in text.translate({9: " ", 10: " ", 13: " "}).split(" ") if word]


def node_out_of_reach(scenario, path, key):
    """Whether the node is out of reach for this call, as fake_virsh
    tells it ("outage", and the "down" time of complete_later)."""
    import virsh_standin
    state = virsh_standin.State(scenario.get("state", path + ".state"))
    try:
        return virsh_standin.node_out_of_reach(scenario, state, key)
    finally:
        state.save()
        state.file.close()


def main(argv):
    path = os.environ.get("KX_FAKE_HV_SCENARIO")
    if not path:
        sys.stderr.write("ssh: KX_FAKE_HV_SCENARIO is not set\n")
        return 255
    with open(path) as f:
        scenario = json.loads(f.read().replace("$NODE", NODE))
    if scenario.get("record"):
        with open(scenario["record"], "a") as f:
            f.write(json.dumps({"program": "ssh", "argv": argv}) + "\n")
    if len(argv) < 2 or "@" not in argv[0]:
        sys.stderr.write("usage: ssh user@host command\n")
        return 255
    # ssh takes the host after the last "@": an account may hold one.
    admin = argv[0].rsplit("@", 1)[0]
    if admin != scenario.get("admin", "root"):
        sys.stderr.write("%s: Permission denied (publickey).\n" % argv[0])
        return 255
    words = remote_words(" ".join(argv[1:]))
    if node_out_of_reach(scenario, path, "ssh:" + (words[0] if words else "")):
        sys.stderr.write("ssh: connect to host %s port 22: Connection refused\n" % argv[0].rsplit("@", 1)[1])
        return 255
    if words and words[0] in scenario.get("ssh_fail", []):
        sys.stderr.write("%s: failed (scenario)\n" % words[0])
        return 1
    if len(words) == 3 and words[:2] == ["test", "-d"]:
        return 0 if os.path.isdir(words[2]) else 1
    if len(words) == 7 and words[:2] == ["test", "-e"] and words[3:6] == ["||", "test", "-L"] \
            and words[2] == words[6]:
        return 0 if os.path.lexists(words[2]) else 1
    if len(words) == 2 and words[0] == "mkdir":
        try:
            os.mkdir(words[1])
        except OSError as e:
            sys.stderr.write("mkdir: %s\n" % e)
            return 1
        return 0
    if len(words) == 3 and words[:2] == ["/bin/rm", "-rf"]:
        if os.path.isdir(words[2]):
            sys.stderr.write("rm: refusing to remove a directory here: %s\n" % words[2])
            return 1
        if os.path.lexists(words[2]):
            os.remove(words[2])
        return 0
    sys.stderr.write("sh: unknown command: %s\n" % " ".join(words))
    return 127

