#include "Platform/Qt/FileManagerReveal.h"

#include "Platform/Core/Log.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QFileInfo>
#include <QGuiApplication>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace FileManagerReveal {

namespace {

void openFolder(const QString& file) {
    const QUrl folder = QUrl::fromLocalFile(QFileInfo(file).absolutePath());
    if (!QDesktopServices::openUrl(folder)) Log::error("FileManagerReveal", "no handler opened the folder");
}

}  // namespace

void show(const std::string& path) {
    const QString file = QString::fromStdString(path);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return openFolder(file);
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"),
                                                       QStringLiteral("/org/freedesktop/FileManager1"),
                                                       QStringLiteral("org.freedesktop.FileManager1"),
                                                       QStringLiteral("ShowItems"));
    call << QStringList{QUrl::fromLocalFile(file).toString()} << QString();
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), QGuiApplication::instance());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [file](QDBusPendingCallWatcher* finished) {
        if (finished->isError()) openFolder(file);
        finished->deleteLater();
    });
}

}  // namespace FileManagerReveal
