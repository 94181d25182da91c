#!/usr/bin/env python3
"""Runs a command and prints one line: wall seconds, CPU seconds (user + system, its child
processes included), peak memory in MiB as the sum of the proportional set sizes of the
command's whole process tree (pages shared between its processes counted once, sampled every
20 ms: a run of a few milliseconds may show 0), and the largest resident set of any one of its
processes in MiB (exact). Usage: measure.py COMMAND... ; the command's output is discarded."""
import os, subprocess, sys, threading, time


def tree(root):
    kids = {}
    for pid in os.listdir('/proc'):
        if not pid.isdigit():
            continue
        try:
            with open('/proc/%s/stat' % pid) as f:
                ppid = int(f.read().rsplit(')', 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        kids.setdefault(ppid, []).append(int(pid))
    out, todo = [], [root]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(kids.get(p, []))
    return out


def pss_kib(pids):
    total = 0
    for p in pids:
        try:
            with open('/proc/%d/smaps_rollup' % p) as f:
                for line in f:
                    if line.startswith('Pss:'):
                        total += int(line.split()[1])
                        break
        except OSError:
            pass
    return total


start = time.monotonic()
child = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
ended = threading.Event()
result = {}


def wait():
    # The wall time ends when the command does, not at the next sample.
    _, _, result['usage'] = os.wait4(child.pid, 0)
    result['wall'] = time.monotonic() - start
    ended.set()


threading.Thread(target=wait, daemon=True).start()
peak = 0
while not ended.is_set():
    peak = max(peak, pss_kib(tree(child.pid)))
    ended.wait(0.02)
usage = result['usage']
print('%.4f %.3f %.1f %.1f' % (result['wall'], usage.ru_utime + usage.ru_stime, peak / 1024.0,
                              usage.ru_maxrss / 1024.0))
