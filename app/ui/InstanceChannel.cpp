#include "InstanceChannel.h"

#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

bool EnsurePrivateDir(const QString& dir) {
    const QByteArray path = QFile::encodeName(dir);
    if (mkdir(path.constData(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    // lstat: a symbolic link planted by someone else must not redirect the socket.
    if (lstat(path.constData(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
    if ((st.st_mode & 077) != 0 && chmod(path.constData(), 0700) != 0) return false;
    return true;
}

QString InstanceChannelPath(const QString& name) {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    QString dir;
    if (runtime.startsWith('/') && EnsurePrivateDir(runtime + "/tovra"))
        dir = runtime + "/tovra";
    else if (const QString fallback = QString("/tmp/tovra-%1").arg(geteuid());
             EnsurePrivateDir(fallback))
        dir = fallback;
    else
        return {};
    return dir + '/' + name;
}
