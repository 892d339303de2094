#pragma once

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <string>

#include "daemon/iDeviceInfoSource.h"

class Config;

/// Reads the command line (-d, -n, -c FILE). Prints the usage line and exits with status 0 on
/// -h, -p, -f, an unknown option or a missing argument; prints the version and exits with
/// status 0 on -V/--version.
void parse_commandline(int argc, char** argv, bool& debug, std::string& configfile, bool& daemon);

/// Refuses to start when the pid file names a running process of this program (throws
/// std::runtime_error), removes a stale one, then forks and detaches. The parent exits with status
/// 0; returns true in the child. Throws std::system_error when fork, setsid or chdir fail.
bool daemonize(Config& config);

/// Writes the process id to path, never through a link or file already there (see StateFile);
/// an empty path writes nothing. A failure is only logged.
void write_pidfile(const std::string& path);

/// Whether pid is a running process of this same program: its executable (or, when that
/// cannot be read, its command name) is this process's own. A pid taken over by another
/// program is not.
bool pid_runs_this_program(pid_t pid);

/// Removes what an earlier run, killed while writing, left of its temporary files beside each
/// file the daemon writes (pid file, rules, matches, dump and DNS cache files).
void remove_leftover_temporaries(const Config& config);

/// The largest buffer the account look-ups grow to for one entry.
constexpr size_t kMaxAccountBuffer = size_t{4} << 20;

struct AccountIds {
    uid_t Uid = 0;
    gid_t Gid = 0;
};

/// Looks up the uid of User and the gid of Group, with a buffer of InitialSize bytes that is
/// doubled while an entry does not fit (a group with many members), up to kMaxAccountBuffer.
/// Logs and throws std::system_error when either is missing or cannot be read.
AccountIds lookup_account(const std::string& User, const std::string& Group, size_t InitialSize);

/// Switches to the configured User and Group, keeping CAP_NET_ADMIN and CAP_NET_RAW (also for
/// the programs the daemon runs) and dropping every other capability. Throws on any failure.
bool drop_process_privileges(Config& config);

/// Blocks SIGTERM, SIGHUP, SIGUSR1 and SIGUSR2 and returns a non-blocking signal descriptor
/// for them; with an existing descriptor (fd >= 0) re-applies the set to it. Throws
/// std::system_error when blocking fails.
int setup_signal_fd(int fd);

/// Registers the source's descriptor with epoll, edge-triggered, and records it in map.
/// Throws std::system_error on failure.
bool add_epoll_filehandle(int epfd, std::map<int, iDeviceInfoSource*>& map,
                          iDeviceInfoSource& source);

/// After an error event on fd that is not to be reopened: has its source (if any) release the
/// descriptor, or closes it, so that it is closed exactly once.
void close_failed_filehandle(iDeviceInfoSource* source, int fd);
