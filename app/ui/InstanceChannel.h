// Where the single-instance socket and its lock live. A bare local-server name would be a socket
// in the shared /tmp, the same for every user, so one user's start could reach (and quit) another
// user's instance. Both are therefore placed in this user's private runtime folder
// ($XDG_RUNTIME_DIR/tovra, or /tmp/tovra-<uid> when there is no runtime folder).
#pragma once

#include <QString>

// Full path of the socket for `name`, creating the private folder (0700) when needed. Empty when
// no safe folder could be had (then the application runs without the channel).
QString InstanceChannelPath(const QString& name);

// The file whose lock makes the one instance, beside the socket at `channel`.
QString InstanceLockPath(const QString& channel);

// Checks or creates `dir` by the private runtime folder's rule.
bool EnsurePrivateDir(const QString& dir);
