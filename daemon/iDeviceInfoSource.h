#pragma once

#include <sys/epoll.h>

#include <string>

/// An event source of the daemon's loop: something with one descriptor to watch that learns
/// about devices when it becomes readable. The loop treats every source alike through this
/// interface, and a test can drive a source through it.
class iDeviceInfoSource {
public:
    virtual ~iDeviceInfoSource() = default;

    /// The descriptor to watch; -1 while closed.
    virtual int getFileHandle() = 0;

    /// Handles one readiness event on the descriptor. The loop ignores the result.
    virtual bool processEvent(epoll_event& event) = 0;

    /// Opens the descriptor. The string is an interface name or address ("" for none), the
    /// number a source-specific parameter. Returns the new descriptor; throws on failure.
    virtual int Open(std::string Interface, unsigned int Parameter) = 0;

    /// Closes the descriptor.
    virtual bool Close() = 0;

    /// The loop gives up the descriptor after an error event: close it now, exactly once, so
    /// that a later Close() cannot close a number that may belong to another descriptor by
    /// then.
    virtual void releaseFileHandle() = 0;
};
