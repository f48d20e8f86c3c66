#!/usr/bin/env python3
# Runs a command while one or more temporary local development servers are up.
#
# usage: with_server.py --server "CMD" --port N [--server "CMD" --port N ...]
#                       [--host 127.0.0.1] [--timeout 60] [--cwd DIR] -- COMMAND...
#
# Each server command is started in its own process group through the shell,
# then the script waits until every port accepts TCP connections on the host
# (127.0.0.1 by default). It then runs COMMAND, and finally stops every server
# (SIGTERM to the group, SIGKILL after 5 seconds), whatever COMMAND's outcome.
# The exit status is COMMAND's, or 1 when a server did not come up in time.
# Server output goes to with_server-<n>.log in the working folder.
import argparse
import os
import signal
import socket
import subprocess
import sys
import time


def port_open(host, port):
    # Every address of the host counts: ::1 is IPv6 only, and "localhost"
    # may name a server that listens on just one of its two addresses.
    try:
        addresses = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM)
    except socket.gaierror:
        return False
    for family, kind, proto, _, address in addresses:
        with socket.socket(family, kind, proto) as s:
            s.settimeout(0.5)
            if s.connect_ex(address) == 0:
                return True
    return False


def stop(proc):
    if proc.poll() is not None:
        return
    try:
        os.killpg(proc.pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()


def main():
    parser = argparse.ArgumentParser(description="Run a command while local servers are up.")
    parser.add_argument("--server", action="append", required=True, help="shell command that starts a server")
    parser.add_argument("--port", action="append", type=int, required=True, help="port the matching server listens on")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--timeout", type=float, default=60.0, help="seconds to wait for all ports")
    parser.add_argument("--cwd", default=None, help="folder to start the servers in")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()

    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("give the command to run after --")
    if len(args.server) != len(args.port):
        parser.error("give one --port for each --server")
    if args.host not in ("127.0.0.1", "localhost", "::1"):
        parser.error("only local servers are supported")

    procs, logs = [], []
    try:
        for n, cmd in enumerate(args.server, start=1):
            log = open(f"with_server-{n}.log", "wb")
            logs.append(log)
            procs.append(subprocess.Popen(cmd, shell=True, cwd=args.cwd, stdout=log, stderr=subprocess.STDOUT,
                                          start_new_session=True))
            print(f"started server {n}: {cmd} (log: with_server-{n}.log)")

        deadline = time.monotonic() + args.timeout
        pending = list(zip(args.port, procs))
        while pending:
            for port, proc in list(pending):
                if proc.poll() is not None:
                    print(f"server for port {port} exited with status {proc.returncode}", file=sys.stderr)
                    return 1
                if port_open(args.host, port):
                    print(f"port {port} is ready")
                    pending.remove((port, proc))
            if pending and time.monotonic() > deadline:
                ports = ", ".join(str(p) for p, _ in pending)
                print(f"timed out after {args.timeout:.0f}s waiting for port(s) {ports}", file=sys.stderr)
                return 1
            if pending:
                time.sleep(0.2)

        return subprocess.run(command).returncode
    finally:
        for proc in reversed(procs):
            stop(proc)
        for log in logs:
            log.close()


if __name__ == "__main__":
    sys.exit(main())
