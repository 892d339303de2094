# Runs a program under the system call allow-list of a systemd unit with
# SystemCallFilter=@system-service and SystemCallErrorNumber=EPERM: every call of the group
# (its nested groups expanded, as systemd-analyze lists them) is allowed, any other fails with
# EPERM. The filter is loaded into this process, which then executes the program.
#
#   python3 syscall_filter.py PROGRAM [ARGUMENT...]
#
# Needs python3-seccomp and systemd-analyze; the process must hold no-new-privileges (or
# CAP_SYS_ADMIN) for the filter to load.
import errno
import os
import subprocess
import sys

import seccomp


def expand(group, seen):
    listing = subprocess.run(["systemd-analyze", "syscall-filter", group],
                             capture_output=True, text=True, check=True).stdout
    calls = set()
    for line in listing.splitlines()[1:]:
        word = line.strip()
        if not word or word.startswith("#"):
            continue
        if word.startswith("@"):
            if word not in seen:
                seen.add(word)
                calls |= expand(word, seen)
        else:
            calls.add(word)
    return calls


def main():
    if len(sys.argv) < 2:
        sys.stderr.write("usage: syscall_filter.py PROGRAM [ARGUMENT...]\n")
        return 2
    allowed = seccomp.SyscallFilter(defaction=seccomp.ERRNO(errno.EPERM))
    for call in sorted(expand("@system-service", {"@system-service"})):
        try:
            allowed.add_rule(seccomp.ALLOW, call)
        except (RuntimeError, ValueError):
            pass  # a call this architecture does not have
    allowed.load()
    sys.stderr.write("sysfilter: system call filter loaded\n")
    os.execv(sys.argv[1], sys.argv[1:])


if __name__ == "__main__":
    sys.exit(main())
