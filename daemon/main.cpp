/*
 * Parses the command line first, because the resulting daemon flag decides whether log messages
 * also go to stderr, then returns the result of Daemon's Run.
 */
#include <syslog.h>

#include <string>

#include "daemon/Daemon.h"
#include "daemon/ProcessFrame.h"

int main(int argc, char** argv) {
    std::string configfile = "/etc/vornel/vornel.yml";
    bool debug = false;
    bool daemon = true;
    parse_commandline(argc, argv, debug, configfile, daemon);

    const int options = daemon ? (LOG_PID | LOG_NOWAIT) : (LOG_PID | LOG_NOWAIT | LOG_PERROR);
    openlog(argv[0], options, LOG_UUCP);

    Daemon vornel(configfile, debug, daemon);
    return vornel.Run();
}
