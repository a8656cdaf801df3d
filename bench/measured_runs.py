#!/usr/bin/env python3
"""Runs a list of processes one after another and measures each one; the
helper of bench/process_cost, started inside the sandbox so that the
programs see their fixed paths.

usage: measured_runs.py JOBS.json RESULTS.json

JOBS.json: {"runs": [{"argv": [...], "env": {...}, "output": FILE or null,
                      "probe": LIBRARY or null, "probe_out": FILE or null}]}
Each run is started with posix_spawn (standard input /dev/null, standard
output and error to "output" or /dev/null) and collected with wait4. With
"probe", the library is preloaded and told where to write its report.
RESULTS.json: one object per run: "wall" (seconds from the spawn to the
collected exit), "cpu" (user + system seconds of the process and of every
descendant it waited for), "maxrss_kib" (the largest peak resident set among
them) and "exit" (the exit code, or 128 + the signal number).
"""
import json
import os
import sys
import time


def run_one(job):
    env = dict(os.environ)
    env.update(job.get("env") or {})
    if job.get("probe"):
        env["LD_PRELOAD"] = job["probe"]
        env["KX_PROBE_OUT"] = job["probe_out"]
    out = job.get("output") or os.devnull
    actions = [(os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
               (os.POSIX_SPAWN_OPEN, 1, out, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644),
               (os.POSIX_SPAWN_DUP2, 1, 2)]
    argv = job["argv"]
    started = time.perf_counter_ns()
    pid = os.posix_spawn(argv[0], argv, env, file_actions=actions)
    _, status, usage = os.wait4(pid, 0)
    wall = (time.perf_counter_ns() - started) / 1e9
    code = os.waitstatus_to_exitcode(status)
    return {"wall": wall, "cpu": usage.ru_utime + usage.ru_stime, "maxrss_kib": usage.ru_maxrss,
            "exit": code if code >= 0 else 128 - code}


def main():
    with open(sys.argv[1]) as f:
        jobs = json.load(f)
    results = [run_one(job) for job in jobs["runs"]]
    with open(sys.argv[2], "w") as f:
        json.dump(results, f)


if __name__ == "__main__":
    main()
