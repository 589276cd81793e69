#!/usr/bin/env python3
"""Stops the event loop of a running vx-vault-accessor as a deadlock would: its I/O threads
(named http-io) are held in a ptrace stop while every other thread runs on. When the process
gets SIGABRT (the service manager's watchdog), every thread is let go and the signal is passed
on, so the crash handler can attach to and dump all threads. Used by tools/package-test.sh.

    hold-io-threads.py PID SECONDS

Prints "held N I/O threads" once they are stopped; exits 0 once the signal came and was passed
on, 1 when none came within SECONDS (the threads are let go then too).
"""
import ctypes
import os
import signal
import sys
import time

PTRACE_CONT, PTRACE_DETACH = 7, 17
PTRACE_SEIZE, PTRACE_INTERRUPT = 0x4206, 0x4207
WALL = 0x40000000  # __WALL: threads are not children

libc = ctypes.CDLL(None, use_errno=True)
libc.ptrace.restype = ctypes.c_long
libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]


def ptrace(request, tid, data=0):
    if libc.ptrace(request, tid, None, ctypes.c_void_p(data)) == -1:
        err = ctypes.get_errno()
        raise OSError(err, f"ptrace({request}, {tid}): {os.strerror(err)}")


def stop_event(status):
    return status >> 16  # 0 for a signal-delivery stop


def let_go(threads, io, signalled=None):
    # Threads that run are stopped first: only a stopped tracee can be detached.
    for tid in [t for t in threads if t not in io and t != signalled]:
        try:
            ptrace(PTRACE_INTERRUPT, tid)
        except OSError:
            continue
        while True:
            try:
                _, status = os.waitpid(tid, WALL)
            except ChildProcessError:
                break
            if os.WIFSTOPPED(status):
                pending = 0 if stop_event(status) else os.WSTOPSIG(status)
                ptrace(PTRACE_DETACH, tid, pending)
                break
            if os.WIFEXITED(status) or os.WIFSIGNALED(status):
                break
    for tid in io:
        ptrace(PTRACE_DETACH, tid, 0)
    if signalled is not None:
        ptrace(PTRACE_DETACH, signalled, signal.SIGABRT)


def main():
    pid, seconds = int(sys.argv[1]), float(sys.argv[2])
    threads = set()
    io = set()
    for tid in map(int, os.listdir(f"/proc/{pid}/task")):
        with open(f"/proc/{pid}/task/{tid}/comm") as comm:
            name = comm.read().strip()
        ptrace(PTRACE_SEIZE, tid)
        threads.add(tid)
        if name == "http-io":
            io.add(tid)
    if not io:
        let_go(threads, io)
        sys.exit("no http-io threads in process %d" % pid)
    for tid in io:
        ptrace(PTRACE_INTERRUPT, tid)
    held = set()
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        tid, status = os.waitpid(-1, WALL | os.WNOHANG)
        if tid == 0:
            time.sleep(0.02)
            continue
        if os.WIFEXITED(status) or os.WIFSIGNALED(status):
            threads.discard(tid)
            io.discard(tid)
            continue
        if not os.WIFSTOPPED(status):
            continue
        if tid in io:
            held.add(tid)
            if held == io:
                print("held %d I/O threads" % len(io), flush=True)
            continue
        sig = os.WSTOPSIG(status)
        if stop_event(status) == 0 and sig == signal.SIGABRT:
            let_go(threads, io, signalled=tid)
            print("SIGABRT arrived; threads let go", flush=True)
            return 0
        ptrace(PTRACE_CONT, tid, 0 if stop_event(status) else sig)
    let_go(threads, io)
    print("no SIGABRT within %g s; threads let go" % seconds, flush=True)
    return 1


if __name__ == "__main__":
    sys.exit(main())
