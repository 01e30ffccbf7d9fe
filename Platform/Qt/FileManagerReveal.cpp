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

void openFolders(const QStringList& files) {
    QStringList folders;
    for (const QString& file : files) {
        const QString folder = QFileInfo(file).absolutePath();
        if (!folders.contains(folder)) folders.append(folder);
    }
    for (const QString& folder : folders) {
        if (!QDesktopServices::openUrl(QUrl::fromLocalFile(folder))) {
            Log::error("FileManagerReveal", "no handler opened the folder");
        }
    }
}

}  // namespace

void show(const std::vector<std::string>& paths) {
    if (paths.empty()) return;
    QStringList files, uris;
    for (const std::string& path : paths) {
        files.append(QString::fromStdString(path));
        uris.append(QUrl::fromLocalFile(files.back()).toString());
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return openFolders(files);
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"),
                                                       QStringLiteral("/org/freedesktop/FileManager1"),
                                                       QStringLiteral("org.freedesktop.FileManager1"),
                                                       QStringLiteral("ShowItems"));
    call << uris << QString();
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), QGuiApplication::instance());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [files](QDBusPendingCallWatcher* finished) {
        if (finished->isError()) openFolders(files);
        finished->deleteLater();
    });
}

}  // namespace FileManagerReveal
