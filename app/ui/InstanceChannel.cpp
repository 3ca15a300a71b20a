/*
 * Maps the instance channel and its lock to paths inside the private runtime folder, converting
 * names the way QFile encodes file names.
 */
#include "InstanceChannel.h"

#include <QFile>

#include "runtime/RuntimeDir.h"

using tovra::runtime::RuntimeDir;

bool EnsurePrivateDir(const QString& dir) {
    return RuntimeDir::OpenAt(QFile::encodeName(dir).toStdString()).has_value();
}

QString InstanceChannelPath(const QString& name) {
    const auto dir = RuntimeDir::Open();
    if (!dir) return {};
    return QFile::decodeName(
        QByteArray::fromStdString(dir->File(QFile::encodeName(name).toStdString())));
}

QString InstanceLockPath(const QString& channel) {
    return channel + ".lock";
}
