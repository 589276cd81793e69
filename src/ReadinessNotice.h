#pragma once

#include <string>

// Tells the service manager that the service is ready, over the datagram socket systemd names
// in $NOTIFY_SOCKET (a path, or an abstract name written with a leading '@'). Without the
// variable nothing is sent. Returns an empty text on success or when nothing was asked,
// else what went wrong.
std::string notifyReady();
