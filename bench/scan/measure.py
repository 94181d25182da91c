#!/usr/bin/env python3
"""Runs a command and prints one line: wall seconds, CPU seconds (user + system, its child
processes included) and peak memory in MiB, as the sum of the proportional set sizes of the
command's whole process tree (pages shared between its processes counted once), sampled every
20 ms. Usage: measure.py COMMAND... ; the command's output is discarded."""
import os, subprocess, sys, time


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
peak = 0
while True:
    pid, status, usage = os.wait4(child.pid, os.WNOHANG)
    if pid == child.pid:
        break
    peak = max(peak, pss_kib(tree(child.pid)))
    time.sleep(0.02)
wall = time.monotonic() - start
print('%.2f %.2f %.1f' % (wall, usage.ru_utime + usage.ru_stime, peak / 1024.0))
