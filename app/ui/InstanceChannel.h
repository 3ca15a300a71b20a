// Where the single-instance socket lives. A bare local-server name would be a socket in the
// shared /tmp, the same for every user, so one user's start could reach (and quit) another
// user's instance. The socket is therefore placed in a folder only this user can enter:
// $XDG_RUNTIME_DIR/tovra, or /tmp/tovra-<uid> when there is no runtime folder.
#pragma once

#include <QString>

// Full path of the socket for `name`, creating the private folder (0700) when needed. Empty when
// no safe folder could be had (then the application runs without the channel).
QString InstanceChannelPath(const QString& name);

// Checks or creates `dir` as a folder owned by this user with no access for anyone else.
bool EnsurePrivateDir(const QString& dir);
