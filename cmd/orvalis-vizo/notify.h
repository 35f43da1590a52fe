// The service manager's readiness protocol (sd_notify(3)): one datagram of
// "KEY=value" lines to the AF_UNIX socket named by $NOTIFY_SOCKET, a path or,
// with a leading '@', an abstract name. Without the variable nothing is sent,
// so the daemon runs the same outside systemd.
#pragma once

#include <string>
#include <string_view>

namespace vizo::notify {

// Sends `state` (e.g. "READY=1") once; false when there is no socket to send
// to or the send failed. A failure is never fatal to the caller: the service
// manager then times the start out, which is its own report.
bool Send(std::string_view state);

}  // namespace vizo::notify
